#pragma once
// A device open on a simulated card: the card's reader, as the backend sees it.
#include <memory>

#include "block_device.h"
#include "simulated_card.h"

namespace corvane {

class SimCardDevice final : public BlockDevice {
public:
    explicit SimCardDevice(std::shared_ptr<SimulatedCard> card);

    [[nodiscard]] std::uint32_t Probe(std::uint64_t& sectorCount, bool thorough) override;
    [[nodiscard]] bool ReadOnly() const override;
    [[nodiscard]] std::uint32_t ReadSectors(void* buffer, std::uint64_t first, std::uint32_t count,
                                            std::uint32_t& done) override;
    [[nodiscard]] std::uint32_t WriteSectors(const void* buffer, std::uint64_t first, std::uint32_t count,
                                             std::uint32_t& done) override;
    [[nodiscard]] std::uint32_t EraseSectors(std::uint64_t first, std::uint32_t count) override;
    [[nodiscard]] std::uint32_t EraseStep() const override { return kEraseStep; }
    void WaitWhileFormatHeld(const std::atomic<bool>& stop) override;
    void WakeFormatWaiters() override;

private:
    static constexpr std::uint32_t kEraseStep = 256;  // 128 KiB

    std::shared_ptr<SimulatedCard> card_;
    std::uint64_t pulls_ = 0;  // the card's pulls when this device first found it in
    bool seen_ = false;
};

}  // namespace corvane

#pragma once
// A card that lives in memory, for tests.  Its bytes are kept in 64 KiB
// chunks, each either stored or all one value, so that a card of any size
// costs memory only for what was written and an erase to 0xFF costs nothing.
//
// A card is shared by the store that names it and by every device open on it.
// It goes from the store (destroyed, or remade under its name) by being
// retired; devices still open on it then find no medium.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace corvane {

class SimulatedCard {
public:
    // A zero-filled card; throws std::bad_alloc when its chunk table cannot be had.
    explicit SimulatedCard(std::uint32_t sectorCount);
    SimulatedCard(const SimulatedCard&) = delete;
    SimulatedCard& operator=(const SimulatedCard&) = delete;

    [[nodiscard]] std::uint32_t SectorCount() const noexcept { return sectorCount_; }
    [[nodiscard]] std::uint64_t Size() const noexcept;

    // The test interface's access to the bytes, whatever the card's state.
    // CVN_E_OUT_OF_RANGE for a range that leaves the card.
    [[nodiscard]] std::uint32_t ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) const;
    [[nodiscard]] std::uint32_t WriteBytes(std::uint64_t offset, const void* buffer, std::uint64_t length);
    // Whole card to an image file, and an image file of exactly this size in.
    [[nodiscard]] std::uint32_t SaveImage(const std::string& imagePath) const;
    [[nodiscard]] std::uint32_t LoadImage(const std::string& imagePath);
    // The whole sectors of an image file: CVN_E_NO_DEVICE when it cannot be
    // opened, CVN_E_INVALID_ARG when it holds no sector or more than a card can.
    [[nodiscard]] static std::uint32_t ImageSectors(const std::string& imagePath, std::uint32_t& sectorCount);

    // A device's access to sectors (the range checked by the caller), for a
    // device that found the card in after `pulls` pulls: CVN_E_NOT_READY when
    // the card is out, was pulled since or is retired, CVN_E_WRITE_PROTECTED
    // for writes and erases while it is write-protected.
    [[nodiscard]] std::uint32_t ReadMedium(std::uint64_t pulls, std::uint64_t first, std::uint32_t count,
                                           void* buffer) const;
    [[nodiscard]] std::uint32_t WriteMedium(std::uint64_t pulls, std::uint64_t first, std::uint32_t count,
                                            const void* buffer);
    [[nodiscard]] std::uint32_t EraseMedium(std::uint64_t pulls, std::uint64_t first, std::uint32_t count);

    // In the reader and not retired.
    [[nodiscard]] bool Available() const;
    // How often the card was pulled out of its reader: a device that saw it
    // in tells by this that it was out in between, even if it is back.
    [[nodiscard]] std::uint64_t Pulls() const;
    [[nodiscard]] bool ReadOnly() const;
    void SetPresent(bool present);
    void SetReadOnly(bool readOnly);
    void SetFormatHold(bool hold);
    void Retire();
    // A power cut (see CVNT_ArmCut): `writes` more writes land whole, the one
    // after lands its first tornSectors sectors, and nothing after it.
    void ArmCut(std::uint32_t writes, std::uint32_t tornSectors);
    void ClearCut();
    [[nodiscard]] bool CutReached() const;

    // Returns once the format hold is off, the card is out, or stop is set.
    void WaitWhileFormatHeld(const std::atomic<bool>& stop) const;
    void WakeFormatWaiters() const;

private:
    static constexpr std::uint64_t kChunkBytes = 64 * 1024;

    [[nodiscard]] bool AvailableLocked() const REQUIRES(mutex_) { return present_ && !retired_; }
    [[nodiscard]] bool SameCardLocked(std::uint64_t pulls) const REQUIRES(mutex_) {
        return AvailableLocked() && pulls == pulls_;
    }
    [[nodiscard]] bool InRange(std::uint64_t offset, std::uint64_t length) const noexcept;
    [[nodiscard]] std::size_t ChunkCount() const noexcept;
    void CopyOut(std::uint64_t offset, unsigned char* out, std::uint64_t length) const REQUIRES(mutex_);
    void CopyIn(std::uint64_t offset, const unsigned char* in, std::uint64_t length) REQUIRES(mutex_);
    void Fill(std::uint64_t offset, std::uint64_t length, unsigned char value) REQUIRES(mutex_);
    // Gives chunk index stored bytes (filled with its value) to change in part.
    unsigned char* Materialize(std::size_t index) REQUIRES(mutex_);

    const std::uint32_t sectorCount_;
    mutable base::Mutex mutex_;
    mutable base::CondVar formatHeld_;  // told when the hold, the card's presence or its retirement changes
    // Under mutex_: the card's bytes and its state.
    std::vector<std::unique_ptr<unsigned char[]>> chunks_ GUARDED_BY(mutex_);  // null: all fill_[i]
    std::vector<unsigned char> fill_ GUARDED_BY(mutex_);
    bool present_ GUARDED_BY(mutex_) = true;
    bool readOnly_ GUARDED_BY(mutex_) = false;
    bool formatHold_ GUARDED_BY(mutex_) = false;
    bool retired_ GUARDED_BY(mutex_) = false;
    std::uint64_t pulls_ GUARDED_BY(mutex_) = 0;
    bool cutArmed_ GUARDED_BY(mutex_) = false;
    bool cutReached_ GUARDED_BY(mutex_) = false;
    std::uint32_t writesBeforeCut_ GUARDED_BY(mutex_) = 0;
    std::uint32_t tornSectors_ GUARDED_BY(mutex_) = 0;
};

}  // namespace corvane

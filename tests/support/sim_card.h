#pragma once
// Simulated cards for tests: a card in memory, opened by the library through
// its "sim:NAME" device name, and copied to and from image files for the oracles.
#include <cstdint>
#include <string>
#include <vector>

#include "corvane_test.h"

namespace nuvra::test {

class SimCard {
public:
    // A zero-filled simulated card of sectorCount sectors, with a name unique
    // to this process and test.
    explicit SimCard(std::uint32_t sectorCount);
    // A simulated card loaded from an image file.
    static SimCard FromImage(const std::string& imagePath);
    SimCard(SimCard&& other) noexcept;
    SimCard& operator=(SimCard&&) = delete;
    SimCard(const SimCard&) = delete;
    ~SimCard();

    // The device name to pass to CVN_OpenDev / NUVRA_OpenDev ("sim:...").
    [[nodiscard]] const std::string& DeviceName() const { return device_; }
    // The name the test interface takes (without "sim:").
    [[nodiscard]] const std::string& Name() const { return name_; }
    void SaveTo(const std::string& imagePath) const;
    void LoadFrom(const std::string& imagePath);
    void Write(std::uint64_t offset, const void* data, std::uint64_t length);
    void Read(std::uint64_t offset, void* data, std::uint64_t length) const;
    [[nodiscard]] std::string ReadSector(std::uint32_t sector) const;
    [[nodiscard]] CvntCounters Counters() const;
    // The requests logged since the last reset, oldest first (at most the first 4096).
    [[nodiscard]] std::vector<CvntRequest> Requests() const;
    void ResetCounters();

private:
    SimCard() = default;
    std::string name_;
    std::string device_;
};

}  // namespace nuvra::test

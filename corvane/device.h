#pragma once
// One device opened through CVN_OpenDev, as the C API reaches it by its
// handle: each function is the CVN_* function of the same name for this
// device.  The library's own is OpenedDevice, the rules of the C API over a
// backend; a test build puts a device of its own in front of one
// (device_source.h).
#include <cstdint>

namespace corvane {

class Device {
public:
    virtual ~Device() = default;

    [[nodiscard]] virtual std::uint32_t TestMediaReady() = 0;
    // The device has lost its medium for good (a passing not-ready does not count).
    [[nodiscard]] virtual bool MediumLost() = 0;
    [[nodiscard]] virtual std::uint32_t ReadCapacity(std::uint32_t& lastSector, std::uint32_t& sectorSize) = 0;
    // done gets the sectors moved, also on failure.
    [[nodiscard]] virtual std::uint32_t Read(void* buffer, std::uint32_t firstSector, std::uint16_t count,
                                             std::uint16_t& done) = 0;
    [[nodiscard]] virtual std::uint32_t Write(const void* buffer, std::uint32_t firstSector, std::uint16_t count,
                                              std::uint16_t& done) = 0;
    virtual void BeginWriteRun() = 0;
    virtual void EndWriteRun() = 0;
    [[nodiscard]] virtual std::uint32_t Format() = 0;
    // Keeps value and gives the one kept before.
    virtual std::uint32_t SetTimeout(std::uint32_t value) = 0;
    virtual void SetWindowList(std::uint32_t* windowList) = 0;
    // The address SetWindowList kept last (null before).
    [[nodiscard]] virtual std::uint32_t* WindowList() = 0;
    // Stops a running physical format; later calls answer CVN_E_BAD_HANDLE.
    virtual void Close() = 0;
};

}  // namespace corvane

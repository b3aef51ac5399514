#pragma once
// A device of a test build: the test interface stands in front of the
// device opened on a name, as a test VFS stands in front of a file.  The
// faults armed on the name answer in the device's place, and every read,
// write and media test on a handle is counted (reads and writes logged too)
// in the name's book, whatever the device then answers.  A request that a
// fault answers never reaches the device: nothing moves, and the device
// knows nothing of it.
#include <cstdint>
#include <memory>

#include "device.h"
#include "fault_injector.h"

namespace corvane {

class InstrumentedDevice final : public Device {
public:
    // book is that of the device's name; its injector outlives this device.
    InstrumentedDevice(std::unique_ptr<Device> device, FaultInjector::Book& book);

    [[nodiscard]] std::uint32_t TestMediaReady() override;
    [[nodiscard]] bool MediumLost() override { return device_->MediumLost(); }
    [[nodiscard]] std::uint32_t ReadCapacity(std::uint32_t& lastSector, std::uint32_t& sectorSize) override {
        return device_->ReadCapacity(lastSector, sectorSize);
    }
    [[nodiscard]] std::uint32_t Read(void* buffer, std::uint32_t firstSector, std::uint16_t count,
                                     std::uint16_t& done) override;
    [[nodiscard]] std::uint32_t Write(const void* buffer, std::uint32_t firstSector, std::uint16_t count,
                                      std::uint16_t& done) override;
    void BeginWriteRun() override { device_->BeginWriteRun(); }
    void EndWriteRun() override { device_->EndWriteRun(); }
    [[nodiscard]] std::uint32_t Format() override { return device_->Format(); }
    std::uint32_t SetTimeout(std::uint32_t value) override { return device_->SetTimeout(value); }
    void SetWindowList(std::uint32_t* windowList) override { device_->SetWindowList(windowList); }
    [[nodiscard]] std::uint32_t* WindowList() override { return device_->WindowList(); }
    void Close() override { device_->Close(); }

private:
    // A read or write of kind (CVNT_FAULT_*): the fault armed for it, or
    // forward() to the device, then the count and the log.
    template <typename Forward>
    [[nodiscard]] std::uint32_t Request(std::uint32_t kind, bool haveBuffer, std::uint32_t firstSector,
                                        std::uint16_t count, std::uint16_t& done, Forward&& forward);

    const std::unique_ptr<Device> device_;
    FaultInjector::Book& book_;
};

}  // namespace corvane

/*
 * Puts the faults and counters of a device name in front of the device itself. Reads and writes
 * share Request, which asks the book for a fault, forwards the call if there is none, and then
 * records the answer; a media test needs no record, as Consult counts it.
 */
#include "instrumented_device.h"

#include <utility>

namespace corvane {

InstrumentedDevice::InstrumentedDevice(std::unique_ptr<Device> device, FaultInjector::Book& book)
    : device_(std::move(device)), book_(book) {}

std::uint32_t InstrumentedDevice::TestMediaReady() {
    if (const auto fault = FaultInjector::Consult(book_, CVNT_FAULT_READY)) return *fault;
    return device_->TestMediaReady();
}

template <typename Forward>
std::uint32_t InstrumentedDevice::Request(std::uint32_t kind, bool haveBuffer, std::uint32_t firstSector,
                                          std::uint16_t count, std::uint16_t& done, Forward&& forward) {
    // A request without a buffer is the device's to refuse; no fault counts it.
    const auto fault = haveBuffer ? FaultInjector::Consult(book_, kind) : std::nullopt;
    // Cleared first, so a request answered by a fault is reported and recorded with no sectors
    // moved.
    done = 0;
    // Tests whether there is a fault, not its code, so one armed with CVN_OK still keeps the
    // request from the device.
    const std::uint32_t r = fault ? *fault : forward();
    FaultInjector::Record(book_, kind, firstSector, count, r, done);
    return r;
}

std::uint32_t InstrumentedDevice::Read(void* buffer, std::uint32_t firstSector, std::uint16_t count,
                                       std::uint16_t& done) {
    // The lambda holds done by reference, so the count the device sets is the one Request records.
    return Request(CVNT_FAULT_READ, buffer != nullptr, firstSector, count, done,
                   [&] { return device_->Read(buffer, firstSector, count, done); });
}

std::uint32_t InstrumentedDevice::Write(const void* buffer, std::uint32_t firstSector, std::uint16_t count,
                                        std::uint16_t& done) {
    return Request(CVNT_FAULT_WRITE, buffer != nullptr, firstSector, count, done,
                   [&] { return device_->Write(buffer, firstSector, count, done); });
}

}  // namespace corvane

/*
 * Passes opens and listings to the current device source, and keeps opened devices in the handle
 * table until they are removed.
 */
#include "corvane_library.h"

#include <memory>

#include "base/no_destructor.h"

namespace corvane {

CorvaneLibrary& CorvaneLibrary::Instance() {
    static base::NoDestructor<CorvaneLibrary> library;
    return *library.get();
}

std::uint32_t CorvaneLibrary::OpenDevice(const std::string& name, std::uint32_t& handle) {
    std::unique_ptr<Device> device;
    const std::uint32_t r = source_.load(std::memory_order_acquire)->Open(name, device);
    if (r != CVN_OK) return r;
    return handles.Add(std::move(device), handle);
}

std::vector<CvnDeviceEntry> CorvaneLibrary::ListDevices() const {
    std::vector<CvnDeviceEntry> entries;
    source_.load(std::memory_order_acquire)->List(entries);
    return entries;
}

void CorvaneLibrary::CloseEveryDevice() {
    for (std::uint32_t handle = 1; handle <= HandleTable::kCapacity; ++handle) {
        // Remove hands over ownership, so the device is destroyed at the end of its turn; handles
        // without one give null.
        const std::unique_ptr<Device> device = handles.Remove(handle);
        if (device) device->Close();
    }
}

void CorvaneLibrary::SetDeviceSource(DeviceSource& source) noexcept {
    // Pairs with the acquire loads: a thread that sees the new pointer also sees what was written
    // to the source before.
    source_.store(&source, std::memory_order_release);
}

}  // namespace corvane

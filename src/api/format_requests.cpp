// The registry's side of the format exports: a Device of its own for the name,
// opened but not mounted, and the record of a physical format that runs.
#include <new>

#include "api/registry.h"
#include "corvane.h"

namespace nuvra {

namespace {

// Steps shared by both formats: a free handle slot must exist (it is not
// taken), a temporary handle, the name not in use here, and an opened Device.
Result PrepareFormat(Registry& registry, const char* name, std::unique_ptr<DeviceHandle>& handle,
                     std::unique_ptr<Device>& device) {
    if (!registry.HasFreeHandleSlot()) return NUVRA_E_TOO_MANY;
    try {
        handle = std::make_unique<DeviceHandle>();
    } catch (const std::bad_alloc&) {
        return NUVRA_E_TOO_MANY;
    }
    if (registry.DeviceInUse(name)) return NUVRA_E_DEVICE_IN_USE;
    if (registry.DeviceClosing(name)) return NUVRA_E_BUSY;
    try {
        device = std::make_unique<Device>();
    } catch (const std::bad_alloc&) {
        return NUVRA_E_NO_MEMORY;
    }
    return device->Open(name);
}

}  // namespace

Result Registry::Format(const char* name, std::uint32_t templateSet) {
    const Result nameCheck = CheckDeviceName(name);
    if (!Ok(nameCheck)) return nameCheck;
    Semaphore* semaphore = registrySemaphore_.get();
    if (semaphore == nullptr) return NUVRA_E_BUSY;
    SemaphoreTry lock(*semaphore);
    if (!lock.Owns()) return NUVRA_E_BUSY;

    std::unique_ptr<DeviceHandle> handle;
    std::unique_ptr<Device> device;
    Result r = PrepareFormat(*this, name, handle, device);
    if (Ok(r)) r = device->LogicalFormat(templateSet);
    return r;
}

Result Registry::MediaFormat(const char* name) {
    const Result nameCheck = CheckDeviceName(name);
    if (!Ok(nameCheck)) return nameCheck;
    Semaphore* semaphore = registrySemaphore_.get();
    if (semaphore == nullptr || !semaphore->TryAcquire()) return NUVRA_E_BUSY;

    std::unique_ptr<DeviceHandle> handle;
    std::unique_ptr<Device> device;
    Result r = PrepareFormat(*this, name, handle, device);
    if (Ok(r)) r = device->StartMediaFormat();
    if (!Ok(r)) {
        handle.reset();
        device.reset();
        semaphore->Release();
        return r;
    }
    // The registry semaphore stays taken until a poll sees the end.
    std::lock_guard<std::mutex> hold(guard_);
    formatDevice_ = std::move(device);
    formatHandle_ = std::move(handle);
    return NUVRA_OK;
}

Result Registry::IsFormatDone() {
    std::shared_ptr<Device> device;
    {
        std::lock_guard<std::mutex> hold(guard_);
        device = formatDevice_;
    }
    // Nothing runs, so nothing is left to wait for.
    if (device == nullptr) return NUVRA_OK;
    const Result r = device->PollMediaFormat();
    // Let go of this poll's share first, so that the Device (and with it the
    // card's name) is gone before the registry semaphore is released.
    device.reset();
    // Only "still running" keeps the registry held.  Besides its end (ended,
    // or ready again), a format is over when it failed or its card went away:
    // such a card never answers "ended", and waiting for it would keep every
    // open and format refused for as long as the process lives.
    if (r != CVN_E_FORMAT_RUNNING) EndPhysicalFormat();
    return r;
}

void Registry::EndPhysicalFormat() {
    std::shared_ptr<Device> device;
    std::unique_ptr<DeviceHandle> handle;
    {
        std::lock_guard<std::mutex> hold(guard_);
        device = std::move(formatDevice_);
        handle = std::move(formatHandle_);
    }
    if (!device) return;
    handle.reset();
    device.reset();  // closes the block device, which stops an erase still running
    if (registrySemaphore_) registrySemaphore_->Release();
}

}  // namespace nuvra

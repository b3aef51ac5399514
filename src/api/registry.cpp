#include "api/registry.h"

#include <cstring>
#include <new>

#include "api/no_destructor.h"
#include "volume/options.h"

namespace nuvra {

namespace {
std::atomic<std::uint32_t> lastResult{0};
}  // namespace

std::uint32_t LastResult() noexcept { return lastResult.load(std::memory_order_relaxed); }
void SetLastResult(std::uint32_t code) noexcept { lastResult.store(code, std::memory_order_relaxed); }

Registry& Registry::Instance() {
    static NoDestructor<Registry> instance;
    return *instance.get();
}

bool LibraryAttach() {
    ResetOptions();
    return Registry::Instance().Attach();
}

void LibraryDetach() { Registry::Instance().Detach(); }

bool Registry::Attach() {
    std::lock_guard<std::mutex> hold(guard_);
    for (int i = 0; i < kHandleSlots; ++i) handleAddresses_[static_cast<std::size_t>(i)].store(nullptr);
    try {
        registrySemaphore_ = std::make_unique<Semaphore>();
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void Registry::Detach() {
    for (int i = 0; i < kHandleSlots; ++i) {
        DeviceHandle* handle = handleAddresses_[static_cast<std::size_t>(i)].load();
        if (handle != nullptr) (void)CloseHandle(handle);
    }
    EndPhysicalFormat();
    std::lock_guard<std::mutex> hold(guard_);
    if (registrySemaphore_) registrySemaphore_->Release();
    registrySemaphore_.reset();
}

DeviceHandle* Registry::FindHandle(const void* handle) const noexcept {
    if (handle == nullptr) return nullptr;
    for (const auto& entry : handleAddresses_) {
        DeviceHandle* candidate = entry.load(std::memory_order_acquire);
        if (candidate != nullptr && static_cast<const void*>(candidate) == handle) return candidate;
    }
    return nullptr;
}

Result Registry::AdmitRequest(const char* name) const noexcept {
    if (const Result nameCheck = CheckDeviceName(name); !Ok(nameCheck)) return nameCheck;
    return registrySemaphore_ ? NUVRA_OK : NUVRA_E_BUSY;
}

Result Registry::CheckDeviceName(const char* name) noexcept {
    if (name == nullptr || name[0] == '\0') return NUVRA_E_INVALID_ARG;
    if (std::strlen(name) >= kDeviceNameBytes) return NUVRA_E_INVALID_ARG;
    return NUVRA_OK;
}

Result Registry::MakeDevice(const char* name, std::unique_ptr<Device>& device) {
    try {
        device = std::make_unique<Device>();
    } catch (const std::bad_alloc&) {
        return NUVRA_E_NO_MEMORY;
    }
    Result r = device->Open(name);
    if (Ok(r)) r = device->Mount();
    if (!Ok(r)) device.reset();
    return r;
}

Result Registry::OpenDev(const char* name, DeviceHandle*& handle) {
    handle = nullptr;
    if (const Result refusal = AdmitRequest(name); !Ok(refusal)) return refusal;
    Semaphore* semaphore = registrySemaphore_.get();
    SemaphoreTry lock(*semaphore);
    if (!lock.Owns()) return NUVRA_E_BUSY;

    std::unique_ptr<DeviceHandle> made;
    try {
        made = std::make_unique<DeviceHandle>();
    } catch (const std::bad_alloc&) {
        return NUVRA_E_TOO_MANY;
    }

    // Only opens and formats fill the tables, and they hold the registry
    // semaphore, so the free slots found here stay free until filled below.
    // A Device to share is attached to at once, under the same guard as the
    // search: a close on another thread may bring its count to 0 and destroy
    // it as soon as the guard is let go.
    int handleSlot = -1;
    int deviceSlot = -1;
    {
        std::lock_guard<std::mutex> hold(guard_);
        for (int i = 0; i < kHandleSlots && handleSlot < 0; ++i) {
            if (!handles_[static_cast<std::size_t>(i)]) handleSlot = i;
        }
        if (handleSlot < 0) return NUVRA_E_TOO_MANY;
        if (ClosingLocked(name)) return NUVRA_E_BUSY;
        for (auto& device : devices_) {
            if (device && device->handleCount != 0 && std::strcmp(device->Name(), name) == 0) {
                handle = AttachLocked(handleSlot, std::move(made), device.get());
                return NUVRA_OK;
            }
        }
        for (int i = 0; i < kDeviceSlots && deviceSlot < 0; ++i) {
            if (!devices_[static_cast<std::size_t>(i)]) deviceSlot = i;
        }
        if (deviceSlot < 0) return NUVRA_E_TOO_MANY;
    }

    std::unique_ptr<Device> fresh;
    const Result r = MakeDevice(name, fresh);
    if (!Ok(r)) return r;

    std::lock_guard<std::mutex> hold(guard_);
    Device* target = fresh.get();
    devices_[static_cast<std::size_t>(deviceSlot)] = std::move(fresh);
    handle = AttachLocked(handleSlot, std::move(made), target);
    return NUVRA_OK;
}

DeviceHandle* Registry::AttachLocked(int slot, std::unique_ptr<DeviceHandle> made, Device* device) {
    (void)made->Attach(device);
    DeviceHandle* handle = made.get();
    handles_[static_cast<std::size_t>(slot)] = std::move(made);
    handleAddresses_[static_cast<std::size_t>(slot)].store(handle, std::memory_order_release);
    return handle;
}

Result Registry::CloseDev(DeviceHandle* handle) {
    const Result closed = handle->CloseAll();
    if (closed == NUVRA_E_BUSY) return closed;

    // Detach under the guard; destroy outside it, since a Device's end may
    // still write its FAT.
    // Until it is gone the Device still holds its card's name: an open or a
    // format of that name meanwhile is busy, not "in use elsewhere".
    std::unique_ptr<DeviceHandle> doomedHandle;
    std::unique_ptr<Device> doomedDevice;
    int doomedSlot = -1;
    {
        std::lock_guard<std::mutex> hold(guard_);
        Device* device = handle->GetDevice();
        if (device != nullptr && device->handleCount > 0) device->handleCount -= 1;
        if (device != nullptr && device->handleCount == 0) {
            for (int i = 0; i < kDeviceSlots; ++i) {
                auto& entry = devices_[static_cast<std::size_t>(i)];
                if (entry.get() != device) continue;
                std::memcpy(closingNames_[static_cast<std::size_t>(i)].data(), device->Name(), kDeviceNameBytes);
                doomedDevice = std::move(entry);
                doomedSlot = i;
            }
        }
        for (int i = 0; i < kHandleSlots; ++i) {
            auto& entry = handles_[static_cast<std::size_t>(i)];
            if (entry.get() == handle) {
                handleAddresses_[static_cast<std::size_t>(i)].store(nullptr, std::memory_order_release);
                handleClosing_[static_cast<std::size_t>(i)] = false;
                doomedHandle = std::move(entry);
            }
        }
    }
    doomedHandle.reset();
    doomedDevice.reset();
    if (doomedSlot >= 0) {
        std::lock_guard<std::mutex> hold(guard_);
        closingNames_[static_cast<std::size_t>(doomedSlot)][0] = '\0';
    }
    return closed;
}

int Registry::HandleSlotLocked(const void* address) const noexcept {
    if (address == nullptr) return -1;
    for (int i = 0; i < kHandleSlots; ++i) {
        if (handles_[static_cast<std::size_t>(i)].get() == address) return i;
    }
    return -1;
}

Result Registry::EnterHandle(const void* address, DeviceHandle*& handle, int& slot) {
    handle = nullptr;
    slot = -1;
    std::lock_guard<std::mutex> hold(guard_);
    const int found = HandleSlotLocked(address);
    if (found < 0) return NUVRA_E_BAD_HANDLE;
    const auto index = static_cast<std::size_t>(found);
    if (handleClosing_[index]) return NUVRA_E_BUSY;
    handleUsers_[index] += 1;
    handle = handles_[index].get();
    slot = found;
    return NUVRA_OK;
}

void Registry::LeaveHandle(int slot) {
    std::lock_guard<std::mutex> hold(guard_);
    handleUsers_[static_cast<std::size_t>(slot)] -= 1;
}

Result Registry::CloseHandle(const void* address) {
    DeviceHandle* handle = nullptr;
    int slot = -1;
    {
        std::lock_guard<std::mutex> hold(guard_);
        slot = HandleSlotLocked(address);
        if (slot < 0) return NUVRA_E_BAD_HANDLE;
        const auto index = static_cast<std::size_t>(slot);
        // Another call inside the handle may be using it, or its Device,
        // without the handle's semaphore (a media query, say).
        if (handleClosing_[index] || handleUsers_[index] != 0) return NUVRA_E_BUSY;
        handleClosing_[index] = true;
        handle = handles_[index].get();
    }
    const Result r = CloseDev(handle);
    if (r == NUVRA_E_BUSY) {
        std::lock_guard<std::mutex> hold(guard_);
        handleClosing_[static_cast<std::size_t>(slot)] = false;
    }
    return r;
}

bool Registry::ClosingLocked(const char* name) const {
    for (const auto& closing : closingNames_) {
        if (closing[0] != '\0' && std::strcmp(closing.data(), name) == 0) return true;
    }
    return false;
}

bool Registry::DeviceClosing(const char* name) const {
    std::lock_guard<std::mutex> hold(guard_);
    return ClosingLocked(name);
}

bool Registry::HasFreeHandleSlot() const {
    std::lock_guard<std::mutex> hold(guard_);
    for (const auto& entry : handles_) {
        if (!entry) return true;
    }
    return false;
}

bool Registry::DeviceInUse(const char* name) const {
    std::lock_guard<std::mutex> hold(guard_);
    for (const auto& device : devices_) {
        if (device && device->handleCount != 0 && std::strcmp(device->Name(), name) == 0) return true;
    }
    return false;
}

int Registry::OpenHandleCount() const {
    std::lock_guard<std::mutex> hold(guard_);
    int n = 0;
    for (const auto& entry : handles_) n += entry ? 1 : 0;
    return n;
}

int Registry::OpenDeviceCount() const {
    std::lock_guard<std::mutex> hold(guard_);
    int n = 0;
    for (const auto& entry : devices_) n += entry ? 1 : 0;
    return n;
}

}  // namespace nuvra

#include "api/registry.h"

#include <cstring>
#include <new>
#include <thread>

#include "base/no_destructor.h"
#include "base/scope_guard.h"
#include "dir/tree.h"
#include "file/file_ops.h"
#include "volume/mount_hooks.h"
#include "volume/options.h"

namespace nuvra {

namespace {
// Each thread's own: a failure must read back as that failure on the thread
// that made the call, whatever other threads did since.
thread_local std::uint32_t lastResult = 0;

// What a mount loads above the volume, and what a mounted Device's last
// writes give the card: the root directory; the clusters failed closes left
// to no entry; the directories failed writes left dirty.
class CardSteps final : public MountHooks {
public:
    constexpr CardSteps() = default;

    // A Device being mounted or destroyed is no one else's: these run
    // without its operation semaphore.
    Result Load(Device& device) const override NO_THREAD_SAFETY_ANALYSIS {
        FileOps files(device);
        return Tree(device, files).LoadRoot();
    }
    void BeforeLastFatWrite(Device& device) const noexcept override NO_THREAD_SAFETY_ANALYSIS {
        FileOps(device).GiveBackUnnamedClusters();
    }
    void AfterLastFatWrite(Device& device) const noexcept override NO_THREAD_SAFETY_ANALYSIS {
        FileOps files(device);
        Tree(device, files).WriteBackDirectories();
    }
};

constexpr CardSteps kCardSteps;

}  // namespace

std::uint32_t LastResult() noexcept { return lastResult; }
void SetLastResult(std::uint32_t code) noexcept { lastResult = code; }

Registry& Registry::Instance() {
    static base::NoDestructor<Registry> instance;
    return *instance.get();
}

bool LibraryAttach() {
    ResetOptions();
    return Registry::Instance().Attach();
}

void LibraryDetach() { Registry::Instance().Detach(); }

bool Registry::Attach() {
    base::MutexLock hold(guard_);
    if (!detached_) return true;
    detached_ = false;
    formatOutcome_ = NUVRA_OK;
    registrySemaphore_.GiveBackHold();
    return true;
}

void Registry::Detach() {
    {
        base::MutexLock hold(guard_);
        if (detached_ || detaching_) return;
        detaching_ = true;
    }
    // Opens, formats and the poll holding a format's last share give the
    // semaphore back soon; once it is ours no new one starts.  A physical
    // format started meanwhile is stopped too.
    for (;;) {
        EndPhysicalFormat();
        if (registrySemaphore_.TryTakeHold()) break;
        std::this_thread::yield();
    }
    UnmountEveryVolume();
    CloseEveryHandle();
    base::MutexLock hold(guard_);
    detaching_ = false;
    detached_ = true;
    formatOutcome_ = NUVRA_OK;
}

void Registry::CloseEveryHandle() {
    for (HandleSlot& slot : handles_) {
        DeviceHandle* handle = slot.published.load();
        if (handle == nullptr) continue;
        // Busy while a call is still inside the handle (none can enter now)
        // or a close of it runs on another thread; that ends soon.
        while (CloseHandle(handle) == NUVRA_E_BUSY) std::this_thread::yield();
    }
}

DeviceHandle* Registry::FindHandle(const void* handle) const noexcept {
    if (handle == nullptr) return nullptr;
    for (const HandleSlot& slot : handles_) {
        DeviceHandle* candidate = slot.published.load(std::memory_order_acquire);
        if (candidate != nullptr && static_cast<const void*>(candidate) == handle) return candidate;
    }
    return nullptr;
}

Result Registry::AdmitRequest(const char* name) noexcept { return CheckDeviceName(name); }

Result Registry::CheckDeviceName(const char* name) noexcept {
    if (name == nullptr || name[0] == '\0') return NUVRA_E_INVALID_ARG;
    if (std::strlen(name) >= kDeviceNameBytes) return NUVRA_E_INVALID_ARG;
    return NUVRA_OK;
}

Result Registry::MakeDevice(const char* name, CardRule rule, std::unique_ptr<Device>& device) {
    device = base::TryMake<Device>();
    if (!device) return NUVRA_E_NO_MEMORY;
    Result r = device->Open(name);
    if (Ok(r)) r = device->Mount(kCardSteps, rule);
    if (!Ok(r)) device.reset();
    return r;
}

Result Registry::OpenDev(const char* name, DeviceHandle*& handle) {
    handle = nullptr;
    if (const Result refusal = AdmitRequest(name); !Ok(refusal)) return refusal;
    SemaphoreTry lock(registrySemaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;

    std::unique_ptr<DeviceHandle> made = base::TryMake<DeviceHandle>();
    if (!made) return NUVRA_E_TOO_MANY;

    // Only opens and formats fill the tables, and they hold the registry
    // semaphore, so the free slots found here stay free until filled below.
    int handleSlot = -1;
    DevicePlace place;
    {
        base::MutexLock hold(guard_);
        for (int i = 0; i < kHandleSlots && handleSlot < 0; ++i) {
            if (!handles_[static_cast<std::size_t>(i)].handle) handleSlot = i;
        }
        if (handleSlot < 0) return NUVRA_E_TOO_MANY;
        if (const Result r = PlaceUserLocked(name, place); !Ok(r)) return r;
        if (place.shared != nullptr) {
            handle = AttachLocked(handleSlot, std::move(made), place.shared);
            return NUVRA_OK;
        }
    }

    std::unique_ptr<Device> fresh;
    const Result r =
        MakeDevice(name, (Options() & NUVRA_OPT_ANY_CARD) != 0 ? CardRule::kAnyCard : CardRule::kCardStandard, fresh);
    if (!Ok(r)) return r;

    base::MutexLock hold(guard_);
    Device* target = EnterDeviceLocked(place.freeSlot, std::move(fresh));
    handle = AttachLocked(handleSlot, std::move(made), target);
    return NUVRA_OK;
}

Result Registry::PlaceUserLocked(const char* name, DevicePlace& place) {
    place = DevicePlace{};
    if (ClosingLocked(name)) return NUVRA_E_BUSY;
    for (DeviceSlot& slot : devices_) {
        Device* device = slot.device.get();
        if (device != nullptr && device->userCount != 0 && std::strcmp(device->Name(), name) == 0) {
            device->userCount += 1;
            place.shared = device;
            return NUVRA_OK;
        }
    }
    for (int i = 0; i < kDeviceSlots; ++i) {
        if (!devices_[static_cast<std::size_t>(i)].device) {
            place.freeSlot = i;
            return NUVRA_OK;
        }
    }
    return NUVRA_E_TOO_MANY;
}

Device* Registry::EnterDeviceLocked(int slot, std::unique_ptr<Device> fresh) {
    Device* device = fresh.get();
    device->userCount = 1;
    devices_[static_cast<std::size_t>(slot)].device = std::move(fresh);
    return device;
}

void Registry::ReleaseUserLocked(Device* device, std::unique_ptr<Device>& doomed, ClosingDevice& record) {
    if (device == nullptr) return;
    if (device->userCount > 0) device->userCount -= 1;
    if (device->userCount != 0) return;
    for (DeviceSlot& entry : devices_) {
        if (entry.device.get() != device) continue;
        std::memcpy(record.name.data(), device->Name(), kDeviceNameBytes);
        record.next = closing_;
        closing_ = &record;
        doomed = std::move(entry.device);
    }
}

void Registry::ForgetClosing(const ClosingDevice& record) {
    base::MutexLock hold(guard_);
    for (ClosingDevice** link = &closing_; *link != nullptr; link = &(*link)->next) {
        if (*link != &record) continue;
        *link = record.next;
        break;
    }
}

DeviceHandle* Registry::AttachLocked(int slot, std::unique_ptr<DeviceHandle> made, Device* device) {
    // The device counts this user already (PlaceUserLocked, EnterDeviceLocked).
    (void)made->Attach(device);
    DeviceHandle* handle = made.get();
    HandleSlot& entry = handles_[static_cast<std::size_t>(slot)];
    entry.handle = std::move(made);
    entry.published.store(handle, std::memory_order_release);
    return handle;
}

Result Registry::CloseDev(DeviceHandle* handle) {
    const Result closed = handle->CloseAll();
    if (closed == NUVRA_E_BUSY) return closed;

    // Detach under the guard; destroy outside it, since a Device's end may
    // still write its FAT.
    // Until it is gone the Device still holds its card's name: an open or a
    // format of that name meanwhile is busy, not "in use elsewhere".  Its
    // slot is free at once for another card.
    std::unique_ptr<DeviceHandle> doomedHandle;
    std::unique_ptr<Device> doomedDevice;
    ClosingDevice closingRecord;
    {
        base::MutexLock hold(guard_);
        ReleaseUserLocked(handle->GetDevice(), doomedDevice, closingRecord);
        for (HandleSlot& entry : handles_) {
            if (entry.handle.get() == handle) {
                entry.published.store(nullptr, std::memory_order_release);
                entry.closing = false;
                doomedHandle = std::move(entry.handle);
            }
        }
    }
    const bool wasClosing = doomedDevice != nullptr;
    doomedHandle.reset();
    doomedDevice.reset();
    if (wasClosing) ForgetClosing(closingRecord);
    return closed;
}

int Registry::HandleSlotLocked(const void* address) const noexcept {
    if (address == nullptr) return -1;
    for (int i = 0; i < kHandleSlots; ++i) {
        if (handles_[static_cast<std::size_t>(i)].handle.get() == address) return i;
    }
    return -1;
}

Result Registry::EnterHandle(const void* address, DeviceHandle*& handle, int& slot) {
    handle = nullptr;
    slot = -1;
    base::MutexLock hold(guard_);
    const int found = HandleSlotLocked(address);
    if (found < 0) return NUVRA_E_BAD_HANDLE;
    HandleSlot& entry = handles_[static_cast<std::size_t>(found)];
    if (entry.closing || detaching_) return NUVRA_E_BUSY;
    entry.users += 1;
    handle = entry.handle.get();
    slot = found;
    return NUVRA_OK;
}

void Registry::LeaveHandle(int slot) {
    base::MutexLock hold(guard_);
    handles_[static_cast<std::size_t>(slot)].users -= 1;
}

Result Registry::CloseHandle(const void* address) {
    DeviceHandle* handle = nullptr;
    int slot = -1;
    {
        base::MutexLock hold(guard_);
        slot = HandleSlotLocked(address);
        if (slot < 0) return NUVRA_E_BAD_HANDLE;
        HandleSlot& entry = handles_[static_cast<std::size_t>(slot)];
        // Another call inside the handle may be using it, or its Device,
        // without the handle's semaphore (a media query, say).
        if (entry.closing || entry.users != 0) return NUVRA_E_BUSY;
        entry.closing = true;
        handle = entry.handle.get();
    }
    const Result r = CloseDev(handle);
    if (r == NUVRA_E_BUSY) {
        base::MutexLock hold(guard_);
        handles_[static_cast<std::size_t>(slot)].closing = false;
    }
    return r;
}

bool Registry::ClosingLocked(const char* name) const {
    for (const ClosingDevice* c = closing_; c != nullptr; c = c->next) {
        if (std::strcmp(c->name.data(), name) == 0) return true;
    }
    return false;
}

bool Registry::DeviceClosing(const char* name) const {
    base::MutexLock hold(guard_);
    return ClosingLocked(name);
}

bool Registry::HasFreeHandleSlot() const {
    base::MutexLock hold(guard_);
    for (const HandleSlot& slot : handles_) {
        if (!slot.handle) return true;
    }
    return false;
}

bool Registry::DeviceInUse(const char* name) const {
    base::MutexLock hold(guard_);
    for (const DeviceSlot& slot : devices_) {
        const Device* device = slot.device.get();
        if (device != nullptr && device->userCount != 0 && std::strcmp(device->Name(), name) == 0) return true;
    }
    return false;
}

int Registry::OpenHandleCount() const {
    base::MutexLock hold(guard_);
    int n = 0;
    for (const HandleSlot& slot : handles_) n += slot.handle ? 1 : 0;
    return n;
}

int Registry::OpenDeviceCount() const {
    base::MutexLock hold(guard_);
    int n = 0;
    for (const DeviceSlot& slot : devices_) n += slot.device ? 1 : 0;
    return n;
}

}  // namespace nuvra

// The library's load and unload steps, here because both C APIs link the
// registry (a static library's program takes only the objects it calls
// into).  The Windows DLL runs them from DllMain instead (dll_main_win32.cpp).
#if !defined(NUVRA_ENTRY_POINT_DLLMAIN)
namespace {
__attribute__((constructor)) void NuvraLoad() { (void)nuvra::LibraryAttach(); }
__attribute__((destructor)) void NuvraUnload() { nuvra::LibraryDetach(); }
}  // namespace
#endif  // !NUVRA_ENTRY_POINT_DLLMAIN

#pragma once
// The process-wide bookkeeping of what is open: the Devices in use (6), the
// device handles given out (16), the volumes of nuvra_fs.h mounted (16),
// the registry semaphore that keeps opens and formats apart, and the running
// physical format.  One short internal guard
// keeps the lookups and changes of both tables and of handle counts apart
// from a close that runs without the registry semaphore; it is never held
// across medium access.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "api/device_handle.h"
#include "api/fs_volume.h"
#include "base/mutex.h"
#include "platform/result.h"
#include "platform/semaphore.h"
#include "volume/device.h"

namespace nuvra {

inline constexpr int kDeviceSlots = 6;
inline constexpr int kHandleSlots = 16;
inline constexpr int kVolumeSlots = 16;

class Registry {
public:
    // The one registry of the process; built on first use, never destroyed.
    static Registry& Instance();

    // Detached until Attach: every open and format is busy.
    Registry() noexcept { (void)registrySemaphore_.TryTakeHold(); }
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    virtual ~Registry() = default;

    // Process attach: frees the registry semaphore for opens and formats.
    // True (also when already attached).
    bool Attach() EXCLUDES(guard_);
    // Process detach, safe while other threads still call: calls that come
    // into a handle meanwhile are busy; it stops a running physical format,
    // waits for the opens, formats and polls under way, closes every handle as
    // a close does (waiting for the calls inside each), and keeps the registry
    // semaphore taken until the next Attach, so every later open or format is
    // busy.  A second Detach does nothing.
    void Detach() EXCLUDES(guard_);

    // A valid handle stands in the handle table (compared as addresses).
    // Reads only the published addresses, without the guard.
    [[nodiscard]] DeviceHandle* FindHandle(const void* handle) const noexcept NO_THREAD_SAFETY_ANALYSIS;

    Result OpenDev(const char* name, DeviceHandle*& handle) EXCLUDES(guard_);
    // Closes a handle the caller found in the table (NUVRA_CloseDev goes
    // through CloseHandle, which makes sure no other call is inside it).
    Result CloseDev(DeviceHandle* handle) EXCLUDES(guard_);

    // An export's stay inside a handle, from the handle check to its answer:
    // NUVRA_E_BAD_HANDLE for an address that is not in the table,
    // NUVRA_E_BUSY while a close of the handle or a detach runs, else
    // NUVRA_OK with the handle and its slot, to be given back with LeaveHandle.
    Result EnterHandle(const void* address, DeviceHandle*& handle, int& slot) EXCLUDES(guard_);
    void LeaveHandle(int slot) EXCLUDES(guard_);
    // NUVRA_CloseDev: NUVRA_E_BAD_HANDLE for an address that is not in the
    // table, NUVRA_E_BUSY (nothing done) while another call is inside the
    // handle, else CloseDev.  A call that comes in meanwhile is busy.
    Result CloseHandle(const void* address) EXCLUDES(guard_);

    // --- volumes of nuvra_fs.h (api/volume_mounts.cpp) -----------------------
    // Mounts the card of name for a volume: shares the Device in use under
    // that name, or makes one by the rule of NUVRA_OPT_ANY_CARD.  Waits for
    // the registry semaphore, and for a close of that name, as long as a
    // call of nuvra_fs.h waits for its turn (NUVRA_E_BUSY after).
    Result MountVolume(const char* name, std::uint32_t flags, FsVolume*& volume) EXCLUDES(guard_);
    // Closes the volume's files and walks, then the volume; its Device goes
    // with its last user.  The first failing close's code.
    Result UnmountVolume(FsVolume* volume) EXCLUDES(guard_);
    [[nodiscard]] int MountedVolumeCount() const EXCLUDES(guard_);

    // --- format requests (api/format_requests.cpp) ---------------------------
    Result Format(const char* name, std::uint32_t templateSet);
    // The same for a card of any size: one of no table size gets a layout
    // fitted to it (FormatAnySize).
    Result FormatFitted(const char* name, std::uint32_t templateSet);
    Result MediaFormat(const char* name) EXCLUDES(guard_);
    // The running physical format's state: still running, its end code
    // once, or the code it failed with.  With none running, NUVRA_OK unless
    // the last one failed (a pulled card, an erase error): its code then
    // stays the answer until another starts or the library is detached, so a
    // format that did not finish never reads as done.
    Result IsFormatDone() EXCLUDES(guard_);

    // --- for the format requests and tests -----------------------------------
    [[nodiscard]] bool HasFreeHandleSlot() const EXCLUDES(guard_);
    // A Device in use under exactly that name (userCount above 0).
    [[nodiscard]] bool DeviceInUse(const char* name) const EXCLUDES(guard_);
    // A Device of exactly that name lost its last handle and is being
    // destroyed by a close on another thread: it still holds the card.
    [[nodiscard]] bool DeviceClosing(const char* name) const EXCLUDES(guard_);
    [[nodiscard]] Semaphore* RegistrySemaphore() noexcept { return &registrySemaphore_; }
    [[nodiscard]] int OpenHandleCount() const EXCLUDES(guard_);
    [[nodiscard]] int OpenDeviceCount() const EXCLUDES(guard_);

private:
    // The two logical formats: a Device of its own for name, opened, then
    // formatter on it.
    using LogicalFormatter = Result (*)(Device& device, std::uint32_t templateSet);
    Result LogicalFormatWith(const char* name, std::uint32_t templateSet, LogicalFormatter formatter);
    // Checks a device name: not null, not empty, at most 63 characters.
    static Result CheckDeviceName(const char* name) noexcept;
    // What every open and format checks before it tries the registry
    // semaphore: a usable name.  (A detached registry keeps the semaphore.)
    static Result AdmitRequest(const char* name) noexcept;
    // Creates, opens and mounts a Device for name by rule.
    static Result MakeDevice(const char* name, CardRule rule, std::unique_ptr<Device>& device);
    // Attaches a new handle to device and enters it in the handle table at
    // slot; the guard is held.
    DeviceHandle* AttachLocked(int slot, std::unique_ptr<DeviceHandle> made, Device* device) REQUIRES(guard_);
    [[nodiscard]] bool ClosingLocked(const char* name) const REQUIRES(guard_);
    // The handle-table slot of an address, or -1; the guard is held.
    [[nodiscard]] int HandleSlotLocked(const void* address) const noexcept REQUIRES(guard_);
    // Stops a running physical format: destroys its Device and handle (or
    // leaves that to the poll that holds the last share).
    void EndPhysicalFormat() EXCLUDES(guard_);
    // Where a new user of the card of name goes, the guard held: a Device
    // in use under the name, counted one more user at once (a close on
    // another thread may otherwise destroy it when the guard goes), or a free
    // device slot for a new one.  NUVRA_E_BUSY while a Device of that name
    // closes, NUVRA_E_TOO_MANY without a slot.
    struct DevicePlace {
        Device* shared = nullptr;
        int freeSlot = -1;
    };
    Result PlaceUserLocked(const char* name, DevicePlace& place) REQUIRES(guard_);
    // A free volume slot, and the Device to share (a new volume entered for
    // it then) or the device slot for a new one; PlaceUserLocked's codes.
    Result PlaceVolumeLocked(const char* name, bool readOnly, int& volumeSlot, DevicePlace& place, FsVolume*& volume)
        REQUIRES(guard_);
    // Enters a Device made for its first user at slot.
    Device* EnterDeviceLocked(int slot, std::unique_ptr<Device> fresh) REQUIRES(guard_);
    struct ClosingDevice;
    // Counts a user of device out; with its last, takes the Device from its
    // slot into doomed and keeps its name in record as closing until
    // ForgetClosing.
    void ReleaseUserLocked(Device* device, std::unique_ptr<Device>& doomed, ClosingDevice& record) REQUIRES(guard_);
    void ForgetClosing(const ClosingDevice& record) EXCLUDES(guard_);
    // Unmounts every volume still mounted (a detach).
    void UnmountEveryVolume() EXCLUDES(guard_);
    // Closes every handle in the table, waiting out the calls inside each.
    // Reads the published addresses without the guard; CloseHandle checks
    // each under it.
    void CloseEveryHandle() EXCLUDES(guard_) NO_THREAD_SAFETY_ANALYSIS;

    // One slot of the Device table.
    struct DeviceSlot {
        std::unique_ptr<Device> device;
    };
    // A Device that a close took out of its slot and is still destroying: it
    // holds its card's name lock until it is gone, and an open or a format of
    // that name meanwhile is busy.  The record lives in the closing call's
    // frame, linked into closing_ for exactly as long as the destruction
    // runs, so that no other card's open or close of the slot can touch it.
    struct ClosingDevice {
        std::array<char, kDeviceNameBytes> name{};
        ClosingDevice* next = nullptr;
    };
    // One slot of the handle table.
    struct HandleSlot {
        std::unique_ptr<DeviceHandle> handle;
        // The handle as the lock-free handle check sees it: published once
        // the slot is filled, withdrawn before it is emptied.  Read without
        // the guard; written under it.
        std::atomic<DeviceHandle*> published{nullptr};
        int users = 0;         // calls inside the handle
        bool closing = false;  // a close of the handle runs
    };

    // Keeps opens and formats apart; taken from a detach to the next attach.
    // Never destroyed: a running format's last share releases it, perhaps
    // after a detach.
    Semaphore registrySemaphore_;
    // guard_ guards both tables (but for HandleSlot::published, which is
    // also read without it), the closing Devices, every Device's
    // userCount, the detach state and the format record; it is never held
    // across medium access.
    mutable base::Mutex guard_;
    std::array<DeviceSlot, kDeviceSlots> devices_ GUARDED_BY(guard_);
    std::array<HandleSlot, kHandleSlots> handles_ GUARDED_BY(guard_);
    // The mounted volumes, each counted among its Device's users.
    std::array<std::unique_ptr<FsVolume>, kVolumeSlots> volumes_ GUARDED_BY(guard_);
    // The Devices being destroyed by closes under way, latest first.
    ClosingDevice* closing_ GUARDED_BY(guard_) = nullptr;
    // A detach runs: no call may enter a handle.
    bool detaching_ GUARDED_BY(guard_) = false;
    // Detached: the registry semaphore is held for good until Attach.
    bool detached_ GUARDED_BY(guard_) = true;

    // The running physical format: its Device and temporary handle, and the
    // registry semaphore that it holds from its start to its end.
    class RunningFormat {
    public:
        RunningFormat(std::unique_ptr<Device> formatDevice, std::unique_ptr<DeviceHandle> formatHandle,
                      Semaphore& held) noexcept
            : device(std::move(formatDevice)), handle(std::move(formatHandle)), registrySemaphore(held) {}
        RunningFormat(const RunningFormat&) = delete;
        RunningFormat& operator=(const RunningFormat&) = delete;
        // Destroys the handle and the Device (which gives up the card's name),
        // then gives the registry semaphore back.
        virtual ~RunningFormat();

        std::unique_ptr<Device> device;
        std::unique_ptr<DeviceHandle> handle;
        Semaphore& registrySemaphore;
    };
    // Shared with the polls under way: the one that lets go of it last ends
    // it, so a poll never works on a Device another poll has destroyed, and
    // the registry is free only once the card's name is.
    std::shared_ptr<RunningFormat> format_ GUARDED_BY(guard_);
    // What a poll answers while no format runs: NUVRA_OK, or the code the last
    // physical format failed with.
    Result formatOutcome_ GUARDED_BY(guard_) = NUVRA_OK;
};

// The calling thread's last result; 0 until a call on that thread sets it.
[[nodiscard]] std::uint32_t LastResult() noexcept;
void SetLastResult(std::uint32_t code) noexcept;

// The library's load and unload steps (the shared library runs them from its
// constructor and destructor; tests drive them to start afresh).
bool LibraryAttach();
void LibraryDetach();

}  // namespace nuvra

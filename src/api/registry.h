#pragma once
// The process-wide bookkeeping of what is open: the Devices in use (6), the
// device handles given out (16), the registry semaphore that keeps opens and
// formats apart, and the running physical format.  One short internal guard
// keeps the lookups and changes of both tables and of handle counts apart
// from a close that runs without the registry semaphore; it is never held
// across medium access.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "api/device_handle.h"
#include "platform/result.h"
#include "platform/semaphore.h"
#include "volume/device.h"

namespace nuvra {

inline constexpr int kDeviceSlots = 6;
inline constexpr int kHandleSlots = 16;

class Registry {
public:
    // The one registry of the process; built on first use, never destroyed.
    static Registry& Instance();

    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    virtual ~Registry() = default;

    // Process attach: clears the handle table, creates the registry semaphore.
    // False when the semaphore cannot be had.
    bool Attach();
    // Process detach: closes every open handle as a close does, stops a
    // running physical format, releases and drops the registry semaphore.
    void Detach();

    // A valid handle stands in the handle table (compared as addresses).
    [[nodiscard]] DeviceHandle* FindHandle(const void* handle) const noexcept;

    Result OpenDev(const char* name, DeviceHandle*& handle);
    // Closes a handle the caller found in the table (NUVRA_CloseDev goes
    // through CloseHandle, which makes sure no other call is inside it).
    Result CloseDev(DeviceHandle* handle);

    // An export's stay inside a handle, from the handle check to its answer:
    // NUVRA_E_BAD_HANDLE for an address that is not in the table,
    // NUVRA_E_BUSY while a close of the handle runs, else NUVRA_OK with the
    // handle and its slot, to be given back with LeaveHandle.
    Result EnterHandle(const void* address, DeviceHandle*& handle, int& slot);
    void LeaveHandle(int slot);
    // NUVRA_CloseDev: NUVRA_E_BAD_HANDLE for an address that is not in the
    // table, NUVRA_E_BUSY (nothing done) while another call is inside the
    // handle, else CloseDev.  A call that comes in meanwhile is busy.
    Result CloseHandle(const void* address);

    // --- format requests (api/format_requests.cpp) ---------------------------
    Result Format(const char* name, std::uint32_t templateSet);
    Result MediaFormat(const char* name);
    Result IsFormatDone();

    // --- for the format requests and tests -----------------------------------
    [[nodiscard]] bool HasFreeHandleSlot() const;
    // A Device in use under exactly that name (handleCount above 0).
    [[nodiscard]] bool DeviceInUse(const char* name) const;
    // A Device of exactly that name lost its last handle and is being
    // destroyed by a close on another thread: it still holds the card.
    [[nodiscard]] bool DeviceClosing(const char* name) const;
    [[nodiscard]] Semaphore* RegistrySemaphore() noexcept { return registrySemaphore_.get(); }
    [[nodiscard]] int OpenHandleCount() const;
    [[nodiscard]] int OpenDeviceCount() const;

private:
    // Checks a device name: not null, not empty, at most 63 characters.
    static Result CheckDeviceName(const char* name) noexcept;
    // What every open and format checks before it tries the registry
    // semaphore: a usable name, and a registry that is attached.
    Result AdmitRequest(const char* name) const noexcept;
    // Creates, opens and mounts a Device for name.
    static Result MakeDevice(const char* name, std::unique_ptr<Device>& device);
    // Attaches a new handle to device and enters it in the handle table at
    // slot; the guard is held.
    DeviceHandle* AttachLocked(int slot, std::unique_ptr<DeviceHandle> made, Device* device);
    [[nodiscard]] bool ClosingLocked(const char* name) const;
    // The handle-table slot of an address, or -1; the guard is held.
    [[nodiscard]] int HandleSlotLocked(const void* address) const noexcept;
    // Stops a running physical format: destroys its Device and handle.
    void EndPhysicalFormat();

    // One slot of the Device table.
    struct DeviceSlot {
        std::unique_ptr<Device> device;
        // The name of a Device that a close took out of this slot and is
        // still destroying (empty when none): it holds its card until gone.
        std::array<char, kDeviceNameBytes> closingName{};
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

    std::unique_ptr<Semaphore> registrySemaphore_;
    // guard_ guards both tables (but for HandleSlot::published, which is
    // also read without it) and every Device's handleCount.
    mutable std::mutex guard_;
    std::array<DeviceSlot, kDeviceSlots> devices_;
    std::array<HandleSlot, kHandleSlots> handles_;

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
    std::shared_ptr<RunningFormat> format_;
};

// The process-wide last result, as a relaxed atomic; 0 until a call sets it.
[[nodiscard]] std::uint32_t LastResult() noexcept;
void SetLastResult(std::uint32_t code) noexcept;

// The library's load and unload steps (the shared library runs them from its
// constructor and destructor; tests drive them to start afresh).
bool LibraryAttach();
void LibraryDetach();

}  // namespace nuvra

#pragma once
// The open devices by block handle.  Handles are small numbers, 1 to
// kCapacity; 0 is never one.  A freed handle is given out again only after
// the others have been, so that a stale handle seldom names a new device.
//
// Calls find their device without a lock: the media test runs before every
// file call of the library above, and a lock per call would cost more than
// the test itself.  Each slot counts the calls inside it, and the removal of
// a device waits until the calls that may have found it have left.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "opened_device.h"

namespace corvane {

class HandleTable {
public:
    static constexpr std::uint32_t kCapacity = 64;

    // CVN_E_TOO_MANY when every handle is taken.
    [[nodiscard]] std::uint32_t Add(std::unique_ptr<OpenedDevice> device, std::uint32_t& handle);
    // Gives body(device) for the device of handle, which stays in the table
    // until body returns; none when the handle names no device.
    template <typename Body>
    [[nodiscard]] std::uint32_t With(std::uint32_t handle, std::uint32_t none, Body&& body);
    // Takes the device out of the table once no call is inside it; null for
    // a handle that names none.
    [[nodiscard]] std::unique_ptr<OpenedDevice> Remove(std::uint32_t handle);

private:
    struct Slot {
        std::unique_ptr<OpenedDevice> device;      // under mutex_
        bool draining = false;                     // under mutex_: Remove waits for its calls
        std::atomic<OpenedDevice*> live{nullptr};  // device, for calls without the mutex
        std::atomic<std::uint32_t> calls{0};       // calls inside With on this slot
    };

    // Counts one call into a slot for the scope, also when body throws.
    class Inside {
    public:
        explicit Inside(Slot& slot) noexcept : slot_(slot) { slot_.calls.fetch_add(1, std::memory_order_seq_cst); }
        ~Inside() { slot_.calls.fetch_sub(1, std::memory_order_release); }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

    private:
        Slot& slot_;
    };

    std::mutex mutex_;
    std::array<Slot, kCapacity> slots_;  // device and draining under mutex_
    std::uint32_t next_ = 0;             // under mutex_: the slot to try first
};

template <typename Body>
std::uint32_t HandleTable::With(std::uint32_t handle, std::uint32_t none, Body&& body) {
    if (handle == 0 || handle > kCapacity) return none;
    Slot& slot = slots_[handle - 1];
    // The count goes up before the device is read, and Remove clears the
    // device before it reads the count: either this call sees no device, or
    // Remove sees this call and waits for it.
    const Inside inside(slot);
    OpenedDevice* device = slot.live.load(std::memory_order_seq_cst);
    return device != nullptr ? body(*device) : none;
}

}  // namespace corvane

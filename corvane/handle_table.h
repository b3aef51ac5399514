#pragma once
// The open devices by block handle.  Handles are small numbers, 1 to
// kCapacity; 0 is never one.  A freed handle is given out again only after
// the others have been, so that a stale handle seldom names a new device.
//
// Calls find their device without a lock: the media test runs before every
// file call of the library above, and a lock per call would cost more than
// the test itself.  Each handle counts the calls inside it, and the removal
// of a device waits until the calls that may have found it have left.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "base/mutex.h"
#include "device.h"

namespace corvane {

class HandleTable {
public:
    static constexpr std::uint32_t kCapacity = 64;

    // CVN_E_TOO_MANY when every handle is taken.
    [[nodiscard]] std::uint32_t Add(std::unique_ptr<Device> device, std::uint32_t& handle) EXCLUDES(mutex_);
    // Gives body(device) for the device of handle, which stays in the table
    // until body returns; none when the handle names no device.
    template <typename Body>
    [[nodiscard]] std::uint32_t With(std::uint32_t handle, std::uint32_t none, Body&& body);
    // Takes the device out of the table once no call is inside it; null for
    // a handle that names none.
    [[nodiscard]] std::unique_ptr<Device> Remove(std::uint32_t handle) EXCLUDES(mutex_);

private:
    // A handle's device as Add and Remove keep it.
    struct Slot {
        std::unique_ptr<Device> device;
        bool draining = false;  // Remove waits for the handle's calls to leave
    };
    // The same handle's device as calls find it, and the calls inside it.
    struct Live {
        std::atomic<Device*> device{nullptr};
        std::atomic<std::uint32_t> calls{0};
    };

    // Counts one call into a handle for the scope, also when body throws.
    class Inside {
    public:
        explicit Inside(Live& live) noexcept : live_(live) { live_.calls.fetch_add(1, std::memory_order_seq_cst); }
        ~Inside() { live_.calls.fetch_sub(1, std::memory_order_release); }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

    private:
        Live& live_;
    };

    base::Mutex mutex_;
    std::array<Slot, kCapacity> slots_ GUARDED_BY(mutex_);  // by handle - 1
    std::uint32_t next_ GUARDED_BY(mutex_) = 0;             // the slot to try first
    // By handle - 1 as well, apart from slots_ because calls read it without
    // the mutex: the device of each slot, set and cleared under the mutex.
    std::array<Live, kCapacity> live_;
};

template <typename Body>
std::uint32_t HandleTable::With(std::uint32_t handle, std::uint32_t none, Body&& body) {
    if (handle == 0 || handle > kCapacity) return none;
    Live& live = live_[handle - 1];
    // The count goes up before the device is read, and Remove clears the
    // device before it reads the count: either this call sees no device, or
    // Remove sees this call and waits for it.
    const Inside inside(live);
    Device* device = live.device.load(std::memory_order_seq_cst);
    return device != nullptr ? body(*device) : none;
}

}  // namespace corvane

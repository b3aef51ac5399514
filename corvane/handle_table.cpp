/*
 * Add puts a device into a free slot and publishes it in live_ for calls to find; Remove withdraws
 * it there, waits for calls inside to leave, then passes ownership to its caller.
 */
#include "handle_table.h"

#include <thread>
#include <utility>

#include "corvane.h"

namespace corvane {

std::uint32_t HandleTable::Add(std::unique_ptr<Device> device, std::uint32_t& handle) {
    const base::MutexLock lock(mutex_);
    for (std::uint32_t tried = 0; tried < kCapacity; ++tried) {
        // The search wraps: with next_ at 63 it tries index 63 (handle 64), then index 0 (handle
        // 1).
        const std::uint32_t index = (next_ + tried) % kCapacity;
        Slot& slot = slots_[index];
        if (slot.device || slot.draining) continue;
        slot.device = std::move(device);
        live_[index].device.store(slot.device.get(), std::memory_order_seq_cst);
        next_ = (index + 1) % kCapacity;
        handle = index + 1;
        return CVN_OK;
    }
    return CVN_E_TOO_MANY;
}

std::unique_ptr<Device> HandleTable::Remove(std::uint32_t handle) {
    if (handle == 0 || handle > kCapacity) return nullptr;
    const std::uint32_t index = handle - 1;
    std::unique_ptr<Device> device;
    {
        const base::MutexLock lock(mutex_);
        Slot& slot = slots_[index];
        if (!slot.device || slot.draining) return nullptr;
        live_[index].device.store(nullptr, std::memory_order_seq_cst);
        device = std::move(slot.device);
        slot.draining = true;  // no Add reuses the slot before its calls have left
    }
    // Calls that found the device are at most one medium request long.
    while (live_[index].calls.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    {
        // Locked again only now: waiting under the mutex would hold up Add and Remove for every
        // other handle.
        const base::MutexLock lock(mutex_);
        slots_[index].draining = false;
    }
    return device;
}

}  // namespace corvane

#include "handle_table.h"

#include <utility>

namespace corvane {

std::uint32_t HandleTable::Add(std::shared_ptr<OpenedDevice> device, std::uint32_t& handle) {
    const std::lock_guard lock(mutex_);
    for (std::uint32_t tried = 0; tried < kCapacity; ++tried) {
        const std::uint32_t slot = (next_ + tried) % kCapacity;
        if (slots_[slot]) continue;
        slots_[slot] = std::move(device);
        next_ = (slot + 1) % kCapacity;
        handle = slot + 1;
        return CVN_OK;
    }
    return CVN_E_TOO_MANY;
}

std::shared_ptr<OpenedDevice> HandleTable::Find(std::uint32_t handle) const {
    if (handle == 0 || handle > kCapacity) return nullptr;
    const std::lock_guard lock(mutex_);
    return slots_[handle - 1];
}

std::shared_ptr<OpenedDevice> HandleTable::Remove(std::uint32_t handle) {
    if (handle == 0 || handle > kCapacity) return nullptr;
    const std::lock_guard lock(mutex_);
    return std::exchange(slots_[handle - 1], nullptr);
}

}  // namespace corvane

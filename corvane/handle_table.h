#pragma once
// The open devices by block handle.  Handles are small numbers, 1 to
// kCapacity; 0 is never one.  A freed handle is given out again only after
// the others have been, so that a stale handle seldom names a new device.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "opened_device.h"

namespace corvane {

class HandleTable {
public:
    static constexpr std::uint32_t kCapacity = 64;

    // CVN_E_TOO_MANY when every handle is taken.
    [[nodiscard]] std::uint32_t Add(std::shared_ptr<OpenedDevice> device, std::uint32_t& handle);
    // The device of handle, or null.
    [[nodiscard]] std::shared_ptr<OpenedDevice> Find(std::uint32_t handle) const;
    // Takes the device out of the table; null for a handle that names none.
    [[nodiscard]] std::shared_ptr<OpenedDevice> Remove(std::uint32_t handle);

private:
    mutable std::mutex mutex_;
    std::array<std::shared_ptr<OpenedDevice>, kCapacity> slots_;
    std::uint32_t next_ = 0;  // the slot to try first
};

}  // namespace corvane

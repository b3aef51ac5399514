#pragma once
// What the rooms above the volume do with a mounted card: the mount's last
// step, and the Device's last writes before it lets the card go.  The Device
// is given one at its mount and reaches nothing above the volume any other
// way; the one who mounts it (the registry) says what these steps are.
#include "platform/result.h"

namespace nuvra {

class Device;

class MountHooks {
public:
    MountHooks(const MountHooks&) = delete;
    MountHooks& operator=(const MountHooks&) = delete;

    // Once the FAT is loaded: loads the root directory into the Device.
    virtual Result Load(Device& device) const = 0;
    // The destruction's, before the FAT's last write: the clusters that
    // cached nodes took and no entry names go back to the FAT, so that the
    // card does not lose them.
    virtual void BeforeLastFatWrite(Device& device) const noexcept = 0;
    // The destruction's, once the FAT is on the card: every directory that
    // failed writes left dirty is written.
    virtual void AfterLastFatWrite(Device& device) const noexcept = 0;

protected:
    // Hooks are constant objects that live as long as the process; none is
    // ever deleted through this interface.
    constexpr MountHooks() = default;
    ~MountHooks() = default;
};

}  // namespace nuvra

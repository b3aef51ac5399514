// The registry's side of nuvra_mount and nuvra_unmount: a volume is one
// more user of its card's Device, beside the device handles of nuvra.h.
#include <chrono>
#include <cstring>
#include <thread>

#include "api/fs_volume.h"
#include "api/registry.h"
#include "base/scope_guard.h"

namespace nuvra {
namespace {

// How often a mount looks again at a card of its name that is closing.
constexpr std::chrono::milliseconds kClosingPoll{1};

}  // namespace

Result Registry::MountVolume(const char* name, std::uint32_t flags, FsVolume*& volume) {
    volume = nullptr;
    if (const Result refusal = AdmitRequest(name); !Ok(refusal)) return refusal;
    if ((flags & ~NUVRA_MOUNT_READ_ONLY) != 0) return NUVRA_E_INVALID_ARG;
    const bool readOnly = (flags & NUVRA_MOUNT_READ_ONLY) != 0;
    {
        // A detached library holds its semaphore until it is attached again.
        base::MutexLock hold(guard_);
        if (detached_ || detaching_) return NUVRA_E_BUSY;
    }
    const auto deadline = std::chrono::steady_clock::now() + kDefaultTurnWait;
    const SemaphoreWait lock(registrySemaphore_, kDefaultTurnWait);
    if (!lock.Owns()) return NUVRA_E_BUSY;

    // Only opens, mounts and formats fill the tables, and they hold the
    // registry semaphore, so the free slots found here stay free until
    // filled below.
    int volumeSlot = -1;
    DevicePlace place;
    for (;;) {
        Result placed = NUVRA_OK;
        {
            base::MutexLock hold(guard_);
            placed = PlaceVolumeLocked(name, readOnly, volumeSlot, place, volume);
        }
        if (placed != NUVRA_E_BUSY) {
            if (!Ok(placed) || volume != nullptr) return placed;
            break;
        }
        // The card of that name is still closing on another thread.
        if (std::chrono::steady_clock::now() >= deadline) return NUVRA_E_BUSY;
        std::this_thread::sleep_for(kClosingPoll);
    }

    std::unique_ptr<Device> fresh;
    if (const Result r = MakeDevice(name, CardRule::kAnyCard, fresh); !Ok(r)) return r;
    std::unique_ptr<FsVolume> made = base::TryMake<FsVolume>(*fresh, readOnly);
    if (!made) return NUVRA_E_NO_MEMORY;  // the Device goes, writing nothing it has not
    base::MutexLock hold(guard_);
    (void)EnterDeviceLocked(place.freeSlot, std::move(fresh));
    volume = made.get();
    volumes_[static_cast<std::size_t>(volumeSlot)] = std::move(made);
    return NUVRA_OK;
}

Result Registry::PlaceVolumeLocked(const char* name, bool readOnly, int& volumeSlot, DevicePlace& place,
                                   FsVolume*& volume) {
    volumeSlot = -1;
    for (int i = 0; i < kVolumeSlots && volumeSlot < 0; ++i) {
        if (!volumes_[static_cast<std::size_t>(i)]) volumeSlot = i;
    }
    if (volumeSlot < 0) return NUVRA_E_TOO_MANY;
    if (const Result r = PlaceUserLocked(name, place); !Ok(r) || place.shared == nullptr) return r;
    std::unique_ptr<FsVolume> made = base::TryMake<FsVolume>(*place.shared, readOnly);
    if (!made) {
        place.shared->userCount -= 1;  // others use the card: it stays
        return NUVRA_E_NO_MEMORY;
    }
    volume = made.get();
    volumes_[static_cast<std::size_t>(volumeSlot)] = std::move(made);
    return NUVRA_OK;
}

Result Registry::UnmountVolume(FsVolume* volume) {
    const Result closed = volume->CloseEverything();
    std::unique_ptr<FsVolume> doomedVolume;
    std::unique_ptr<Device> doomedDevice;
    ClosingDevice closingRecord;
    {
        base::MutexLock hold(guard_);
        for (std::unique_ptr<FsVolume>& slot : volumes_) {
            if (slot.get() == volume) doomedVolume = std::move(slot);
        }
        if (doomedVolume) ReleaseUserLocked(&volume->GetDevice(), doomedDevice, closingRecord);
    }
    const bool wasClosing = doomedDevice != nullptr;
    doomedVolume.reset();
    doomedDevice.reset();
    if (wasClosing) ForgetClosing(closingRecord);
    return closed;
}

void Registry::UnmountEveryVolume() {
    for (int i = 0; i < kVolumeSlots; ++i) {
        FsVolume* volume = nullptr;
        {
            base::MutexLock hold(guard_);
            volume = volumes_[static_cast<std::size_t>(i)].get();
        }
        if (volume != nullptr) (void)UnmountVolume(volume);
    }
}

int Registry::MountedVolumeCount() const {
    base::MutexLock hold(guard_);
    int n = 0;
    for (const std::unique_ptr<FsVolume>& slot : volumes_) n += slot ? 1 : 0;
    return n;
}

}  // namespace nuvra

#pragma once
// One card reader opened by name with its card mounted: the block handle, the
// named semaphore that keeps the card to this object across all processes, the
// operation semaphore that lets one directory or file operation run at a time,
// the volume state (geometry and FAT), the root directory and the caches of
// subdirectories and file nodes, and the window list.  What works on the
// directories and files lives in their rooms (dir/tree.h, file/file_ops.h),
// the formats in format/format.h; all of them take a Device.
#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/mutex.h"
#include "nuvra.h"
#include "platform/named_semaphore.h"
#include "platform/result.h"
#include "platform/semaphore.h"
#include "volume/object_cache.h"
#include "volume/volume.h"

namespace nuvra {

class Directory;
class FileNode;
class MountHooks;

inline constexpr int kCacheSlots = 16;

inline constexpr unsigned kWindowListEntries = 32;
// How long a call of nuvra_fs.h waits for its turn on a busy card while the
// device has no timeout of its own.
inline constexpr std::chrono::milliseconds kDefaultTurnWait{30000};
inline constexpr unsigned kDeviceNameBytes = 64;  // 63 characters and a NUL

class Device {
public:
    Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    // Of a mounted card: gives the hooks' first step its turn, flushes a FAT
    // that is still dirty, once, and then the hooks' last step (the
    // directories left dirty).  Releases and closes the semaphores, closes
    // the block device and deletes every cached object.
    virtual ~Device();

    // Opens the block device and takes the card's name for this object.
    // Open and Mount run before anyone else has the Device, so without its
    // operation semaphore.
    Result Open(const char* deviceName) NO_THREAD_SAFETY_ANALYSIS;
    // Tests the medium, sets up the caches, reads the boot record and the
    // FAT, then lets hooks load what the rooms above keep (the root
    // directory).  hooks stay with the Device for its destruction.
    // rule kAnyCard: partitioned cards of any size mount too (NUVRA_OPT_ANY_CARD's
    // rule).
    Result Mount(const MountHooks& hooks, CardRule rule) NO_THREAD_SAFETY_ANALYSIS;
    // Runs without the operation semaphore, beside the operations: the FAT
    // counts under its own guard, and the geometry stays as the mount left it.
    Result QueryMediaAttributes(MediaAttributes* attributes) NO_THREAD_SAFETY_ANALYSIS;
    // Asks the block library for the capacity and looks it up in the
    // geometry table (Volume::MatchCapacity); reads nothing the operation
    // semaphore guards.
    Result MatchCapacity(std::uint32_t& row, std::uint32_t& capacityBytes) const NO_THREAD_SAFETY_ANALYSIS;
    int AddWindow(std::uint32_t value) noexcept;
    // Gives the block library the timeout and keeps it for TurnWait.
    std::uint32_t SetTimeout(std::uint32_t value) noexcept;
    // The longest a call of nuvra_fs.h waits for the operation semaphore:
    // the device's timeout once one is set, else kDefaultTurnWait.
    [[nodiscard]] std::chrono::milliseconds TurnWait() const noexcept;
    // Up to three media tests in a row while the medium answers not ready.
    Result WaitMediaReady();

    [[nodiscard]] const char* Name() const noexcept { return name_.data(); }
    // The block handle, fixed from Open to the destruction: read without the
    // operation semaphore.
    [[nodiscard]] std::uint32_t BlockHandle() const noexcept NO_THREAD_SAFETY_ANALYSIS { return volume_.blockHandle; }
    // Lets one directory or file operation run at a time; it guards the
    // volume (geometry and FAT), the root directory and both caches.
    [[nodiscard]] Semaphore& OperationSemaphore() noexcept RETURN_CAPABILITY(operationSemaphore_) {
        return operationSemaphore_;
    }
    // For an operation its caller runs with the operation semaphore held.
    void AssertOperationHeld() const noexcept ASSERT_CAPABILITY(operationSemaphore_) {
        assert(operationSemaphore_.IsTaken());
    }
    [[nodiscard]] Volume& GetVolume() noexcept REQUIRES(operationSemaphore_) { return volume_; }
    [[nodiscard]] ObjectCache<FileNode>& FileCache() noexcept REQUIRES(operationSemaphore_) { return fileCache_; }
    [[nodiscard]] const ObjectCache<FileNode>& FileCache() const noexcept REQUIRES(operationSemaphore_) {
        return fileCache_;
    }
    [[nodiscard]] ObjectCache<Directory>& DirectoryCache() noexcept REQUIRES(operationSemaphore_) {
        return directoryCache_;
    }
    [[nodiscard]] const ObjectCache<Directory>& DirectoryCache() const noexcept REQUIRES(operationSemaphore_) {
        return directoryCache_;
    }
    // The root directory the mount loaded (empty before).
    [[nodiscard]] HeldObject<Directory>& Root() noexcept REQUIRES(operationSemaphore_) { return rootDirectory_; }
    [[nodiscard]] const HeldObject<Directory>& Root() const noexcept REQUIRES(operationSemaphore_) {
        return rootDirectory_;
    }

    // Its users: raised by a device handle's attach and a volume's mount,
    // lowered by their closes; guarded by the registry.
    std::uint32_t userCount = 0;

private:
    std::array<char, kDeviceNameBytes> name_{};
    std::unique_ptr<NamedSemaphore> nameSemaphore_;
    bool nameHeld_ = false;
    // Given at the mount; null until then.
    const MountHooks* hooks_ = nullptr;
    Semaphore operationSemaphore_;
    std::atomic<std::uint32_t> timeout_{0};  // milliseconds; 0: none set
    bool blockOpen_ = false;
    // What operationSemaphore_ guards.
    Volume volume_ GUARDED_BY(operationSemaphore_);
    HeldObject<Directory> rootDirectory_ GUARDED_BY(operationSemaphore_);
    ObjectCache<FileNode> fileCache_ GUARDED_BY(operationSemaphore_);
    ObjectCache<Directory> directoryCache_ GUARDED_BY(operationSemaphore_);
    // Changed only through std::atomic_ref (AddWindow).
    alignas(
        std::atomic_ref<std::uint32_t>::required_alignment) std::array<std::uint32_t, kWindowListEntries> windowList_{};
};

// The operation semaphore for one operation of a Device: tried at once, as
// every call of nuvra.h tries it, or already held by the caller (a call of
// nuvra_fs.h waited for its turn and runs its operations in it).  The
// analysis takes the scope as holding the semaphore: every user checks
// Owns() first and returns at once, touching nothing, when it does not.
class SCOPED_CAPABILITY OperationTurn {
public:
    OperationTurn(Semaphore& semaphore, bool held) noexcept ACQUIRE(semaphore)
        : semaphore_(semaphore), mine_(!held && semaphore_.TryTakeHold()), owns_(held || mine_) {}
    OperationTurn(const OperationTurn&) = delete;
    OperationTurn& operator=(const OperationTurn&) = delete;
    ~OperationTurn() RELEASE() {
        if (mine_) semaphore_.GiveBackHold();
    }
    [[nodiscard]] bool Owns() const noexcept { return owns_; }

private:
    Semaphore& semaphore_;
    bool mine_;
    bool owns_;
};

}  // namespace nuvra

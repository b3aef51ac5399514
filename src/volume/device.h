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
#include <cstdint>
#include <memory>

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
    Result Open(const char* deviceName);
    // Tests the medium, sets up the caches, reads the boot record and the
    // FAT, then lets hooks load what the rooms above keep (the root
    // directory).  hooks stay with the Device for its destruction.
    Result Mount(const MountHooks& hooks);
    Result QueryMediaAttributes(MediaAttributes* attributes);
    int AddWindow(std::uint32_t value) noexcept;
    std::uint32_t SetTimeout(std::uint32_t value) noexcept;
    // Up to three media tests in a row while the medium answers not ready.
    Result WaitMediaReady();

    [[nodiscard]] const char* Name() const noexcept { return name_.data(); }
    [[nodiscard]] std::uint32_t BlockHandle() const noexcept { return volume_.blockHandle; }
    [[nodiscard]] Volume& GetVolume() noexcept { return volume_; }
    [[nodiscard]] Semaphore& OperationSemaphore() noexcept { return operationSemaphore_; }
    [[nodiscard]] ObjectCache<FileNode>& FileCache() noexcept { return fileCache_; }
    [[nodiscard]] const ObjectCache<FileNode>& FileCache() const noexcept { return fileCache_; }
    [[nodiscard]] ObjectCache<Directory>& DirectoryCache() noexcept { return directoryCache_; }
    [[nodiscard]] const ObjectCache<Directory>& DirectoryCache() const noexcept { return directoryCache_; }
    // The root directory the mount loaded (empty before).
    [[nodiscard]] HeldObject<Directory>& Root() noexcept { return rootDirectory_; }
    [[nodiscard]] const HeldObject<Directory>& Root() const noexcept { return rootDirectory_; }

    // Raised by a handle's attach, lowered by its close; guarded by the registry.
    std::uint32_t handleCount = 0;

private:
    std::array<char, kDeviceNameBytes> name_{};
    std::unique_ptr<NamedSemaphore> nameSemaphore_;
    bool nameHeld_ = false;
    // Given at the mount; null until then.
    const MountHooks* hooks_ = nullptr;
    Semaphore operationSemaphore_;
    bool blockOpen_ = false;
    Volume volume_;
    HeldObject<Directory> rootDirectory_;
    ObjectCache<FileNode> fileCache_;
    ObjectCache<Directory> directoryCache_;
    // Changed only through std::atomic_ref (AddWindow).
    alignas(
        std::atomic_ref<std::uint32_t>::required_alignment) std::array<std::uint32_t, kWindowListEntries> windowList_{};
};

}  // namespace nuvra

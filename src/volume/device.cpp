#include "volume/device.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "medium/medium.h"
#include "volume/mount_hooks.h"

namespace nuvra {

namespace {
inline constexpr int kMediaTries = 3;
}

Device::Device() = default;

Device::~Device() {
    // The one write of a destruction: what failed writes left dirty gets one
    // more chance before the card is let go, the FAT first, and the
    // directories only once it is on the card (an entry there must never
    // name a cluster the card's FAT calls free).  Clusters that a failed
    // close left to no entry go back to the FAT before it is written.
    // Only a mount loads a FAT, and the mount holds the hooks.
    if (blockOpen_ && volume_.fat.IsLoaded() && hooks_ != nullptr) {
        hooks_->BeforeLastFatWrite(*this);
        const WriteRun run(volume_.blockHandle);
        const bool fatOnCard = !volume_.fat.IsDirty() || Ok(volume_.fat.Flush());
        if (fatOnCard) hooks_->AfterLastFatWrite(*this);
        // The boot sector's copy of the label follows the root's label entry.
        volume_.WritePendingBootLabel();
    }
    if (nameSemaphore_ && nameHeld_) nameSemaphore_->Release();
    nameSemaphore_.reset();
    if (blockOpen_) (void)CloseDevice(volume_.blockHandle);
    directoryCache_.Destroy();
    fileCache_.Destroy();
    rootDirectory_.Clear();
}

Result Device::Open(const char* deviceName) {
    const std::size_t length = deviceName == nullptr ? 0 : std::strlen(deviceName);
    if (length == 0 || length >= kDeviceNameBytes) return NUVRA_E_INVALID_ARG;
    std::memcpy(name_.data(), deviceName, length + 1);

    nameSemaphore_ = NamedSemaphore::Open(name_.data());
    if (!nameSemaphore_) return NUVRA_E_NO_MEMORY;
    if (!nameSemaphore_->TryAcquire()) return NUVRA_E_DEVICE_IN_USE;
    nameHeld_ = true;

    std::uint32_t handle = 0;
    const Result r = OpenDevice(name_.data(), handle);
    if (!Ok(r)) return r;
    volume_.blockHandle = handle;
    blockOpen_ = true;
    (void)SetWindowList(handle, windowList_.data());
    return NUVRA_OK;
}

Result Device::WaitMediaReady() {
    Result r = NUVRA_E_NOT_READY;
    for (int i = 0; i < kMediaTries && r == NUVRA_E_NOT_READY; ++i) r = TestMediaReady(BlockHandle());
    return r;
}

Result Device::Mount(const MountHooks& hooks, CardRule rule) {
    hooks_ = &hooks;
    directoryCache_.Destroy();
    fileCache_.Destroy();
    rootDirectory_.Clear();

    Result r = WaitMediaReady();
    if (!Ok(r)) return r;

    if (!directoryCache_.Init(kCacheSlots) || !fileCache_.Init(kCacheSlots)) {
        directoryCache_.Destroy();
        fileCache_.Destroy();
        return NUVRA_E_NO_MEMORY;
    }

    r = volume_.MountFromMedium(rule);
    if (!Ok(r)) return r;

    return hooks.Load(*this);
}

Result Device::QueryMediaAttributes(MediaAttributes* attributes) {
    if (attributes == nullptr) return NUVRA_E_INVALID_ARG;
    std::uint32_t row = 0;
    std::uint32_t capacity = 0;
    const Result r = volume_.MatchCapacity(row, capacity);
    if (capacity == 0) return r;

    std::uint32_t used = 0, free = 0, bad = 0;
    if (volume_.fat.IsLoaded()) volume_.fat.CountClusters(used, free, bad);
    const std::uint64_t clusterBytes = volume_.params.bytesPerCluster;
    // Volumes larger than the 32-bit fields can say are reported at the ceiling.
    const auto bytes = [clusterBytes](std::uint32_t clusters) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(clusters * clusterBytes, 0xFFFFFFFFu));
    };
    MediaAttributes out{};
    out.totalBytes = capacity;
    out.usedBytes = bytes(used);
    out.freeBytes = bytes(free);
    out.badBytes = bytes(bad);
    out.reserved = 0;
    std::memcpy(attributes, &out, sizeof out);
    return NUVRA_OK;
}

Result Device::MatchCapacity(std::uint32_t& row, std::uint32_t& capacityBytes) const {
    return volume_.MatchCapacity(row, capacityBytes);
}

int Device::AddWindow(std::uint32_t value) noexcept {
    // Handles of one Device may add at the same moment, without any lock:
    // each entry is claimed by a compare-and-swap, so no value overwrites
    // another.  The list stays plain numbers, as the block library sees it.
    for (auto& entry : windowList_) {
        std::uint32_t expected = 0;
        if (std::atomic_ref<std::uint32_t>(entry).compare_exchange_strong(expected, value)) return 1;
    }
    return 0;
}

std::uint32_t Device::SetTimeout(std::uint32_t value) noexcept {
    timeout_.store(value, std::memory_order_relaxed);
    return nuvra::SetTimeout(BlockHandle(), value);
}

std::chrono::milliseconds Device::TurnWait() const noexcept {
    const std::uint32_t timeout = timeout_.load(std::memory_order_relaxed);
    return timeout == 0 ? kDefaultTurnWait : std::chrono::milliseconds{timeout};
}

}  // namespace nuvra

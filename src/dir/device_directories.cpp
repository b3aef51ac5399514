// The Device's own directories: the root it owns, loaded at the mount, and
// the cache of subdirectories that operations find and fill.
#include <memory>

#include "dir/directory.h"
#include "base/scope_guard.h"
#include "volume/device.h"

namespace nuvra {

Result Device::LoadRootDirectory() {
    std::unique_ptr<Directory> root = base::TryMake<Directory>();
    if (!root) return NUVRA_E_NO_MEMORY;
    const Result r = root->Load(volume_, 0, 0, nullptr, nullptr, true);
    if (!Ok(r)) return r;
    root->refCount += 1;  // the Device's own reference
    rootDirectory_ = std::move(root);
    return NUVRA_OK;
}

Directory* Device::RootDirectory() const noexcept { return static_cast<Directory*>(rootDirectory_.get()); }

void Device::WriteBackDirectories() noexcept {
    if (Directory* root = RootDirectory(); root != nullptr && root->HasDirtyClusters()) (void)root->WriteBack(false);
    if (!directoryCache_.IsInitialised()) return;
    for (int i = 0; i < directoryCache_.SlotCount(); ++i) {
        auto* d = static_cast<Directory*>(directoryCache_.Get(static_cast<std::uint32_t>(i), false));
        if (d != nullptr && d->HasDirtyClusters()) (void)d->WriteBack(false);
    }
}

Directory* Device::FindDirectory(std::uint32_t cluster) const {
    if (cluster == 0) return RootDirectory();
    if (!directoryCache_.IsInitialised()) return nullptr;
    return static_cast<Directory*>(directoryCache_.Get(cluster, true));
}

namespace {

// A directory the cache may give up: no handle stands in it (or below it), no
// open file lives in it, and all its changes are on the card.
[[nodiscard]] bool MayGiveUp(const CachedObject& object) noexcept {
    const auto& d = static_cast<const Directory&>(object);
    return d.refCount <= 0 && !d.HasDirtyClusters();
}

}  // namespace

Result Device::InsertDirectory(std::unique_ptr<Directory> directory) {
    GiveBackDirectorySlots();
    const CachedObject* oldest = directoryCache_.LeastRecent();
    if (oldest == nullptr || MayGiveUp(*oldest)) {
        directoryCache_.Insert(std::move(directory));
        return NUVRA_OK;
    }
    // The oldest that may go gives its slot; when none may (a handle stands
    // deeper than the cache has slots), the directory gets a slot of its own.
    if (const int victim = directoryCache_.LeastRecentWhere(MayGiveUp); victim >= 0) {
        directoryCache_.Promote(victim);
        directoryCache_.DropFront();
        directoryCache_.Insert(std::move(directory));
        return NUVRA_OK;
    }
    return directoryCache_.InsertBeyond(std::move(directory)) >= 0 ? NUVRA_OK : NUVRA_E_NO_MEMORY;
}

void Device::GiveBackDirectorySlots() {
    if (directoryCache_.IsInitialised()) directoryCache_.GiveBackExtraSlots(MayGiveUp);
}

}  // namespace nuvra

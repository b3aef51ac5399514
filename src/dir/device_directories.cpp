// The Device's own directories: the root it owns, loaded at the mount, and
// the cache of subdirectories that operations find and fill.
#include <memory>

#include "dir/directory.h"
#include "platform/scope_guard.h"
#include "volume/device.h"

namespace nuvra {

Result Device::LoadRootDirectory() {
    std::unique_ptr<Directory> root = TryMake<Directory>();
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

Result Device::InsertDirectory(std::unique_ptr<Directory> directory) {
    // Never give up a directory a handle stands in (or below), an open file
    // lives in, or whose changes are not yet on the card: move such ones to
    // the front and look at the next candidate.
    for (int tries = 0; tries < directoryCache_.SlotCount(); ++tries) {
        const auto* candidate = static_cast<const Directory*>(directoryCache_.LeastRecent());
        if (candidate == nullptr || (candidate->refCount <= 0 && !candidate->HasDirtyClusters())) {
            directoryCache_.Insert(std::move(directory));
            return NUVRA_OK;
        }
        directoryCache_.Promote(directoryCache_.InsertAtIndex());
    }
    return NUVRA_E_TOO_MANY;
}

}  // namespace nuvra

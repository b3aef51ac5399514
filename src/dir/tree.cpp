// The Device's own directories (the root it holds, loaded at the mount, and
// the cache of subdirectories that operations find and fill), and the
// operations that read the tree: list, attributes, change directory.
#include "dir/tree.h"

#include <cstring>
#include <memory>
#include <new>

#include "base/scope_guard.h"
#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "medium/medium.h"
#include "volume/device.h"

namespace nuvra {

Result Tree::LoadRoot() {
    std::unique_ptr<Directory> root = base::TryMake<Directory>();
    if (!root) return NUVRA_E_NO_MEMORY;
    const Result r = root->Load(device_.GetVolume(), 0, 0, nullptr, nullptr);
    if (!Ok(r)) return r;
    root->AddReference();  // the Device's own reference
    device_.Root().Reset(std::move(root));
    return NUVRA_OK;
}

Directory* Tree::RootDirectory() const noexcept { return device_.Root().Get(); }

void Tree::WriteBackDirectories() noexcept {
    if (Directory* root = RootDirectory(); root != nullptr && root->HasDirtyClusters()) (void)root->WriteBack();
    const ObjectCache<Directory>& cache = device_.DirectoryCache();
    if (!cache.IsInitialised()) return;
    for (int i = 0; i < cache.SlotCount(); ++i) {
        Directory* d = cache.AtSlot(i);
        if (d != nullptr && d->HasDirtyClusters()) (void)d->WriteBack();
    }
}

Directory* FindDirectory(Device& device, std::uint32_t cluster) {
    if (cluster == 0) return device.Root().Get();
    const ObjectCache<Directory>& cache = device.DirectoryCache();
    if (!cache.IsInitialised()) return nullptr;
    return cache.FindByKey(cluster);
}

Directory* Tree::FindDirectory(std::uint32_t cluster) const { return nuvra::FindDirectory(device_, cluster); }

namespace {

// A directory the cache may give up: no handle stands in it (or below it), no
// open file lives in it, and all its changes are on the card.
[[nodiscard]] bool MayGiveUp(const Directory& d) noexcept { return d.RefCount() <= 0 && !d.HasDirtyClusters(); }

}  // namespace

Result Tree::InsertDirectory(std::unique_ptr<Directory> directory) {
    ObjectCache<Directory>& cache = device_.DirectoryCache();
    GiveBackDirectorySlots();
    const Directory* oldest = cache.LeastRecent();
    if (oldest == nullptr || MayGiveUp(*oldest)) {
        cache.Insert(std::move(directory));
        return NUVRA_OK;
    }
    // The oldest that may go gives its slot; when none may (a handle stands
    // deeper than the cache has slots), the directory gets a slot of its own.
    if (const int victim = cache.LeastRecentWhere(MayGiveUp); victim >= 0) {
        cache.Promote(victim);
        cache.DropFront();
        cache.Insert(std::move(directory));
        return NUVRA_OK;
    }
    return cache.InsertBeyond(std::move(directory)) >= 0 ? NUVRA_OK : NUVRA_E_NO_MEMORY;
}

void Tree::AssertTurnHeld() const noexcept { device_.AssertOperationHeld(); }

void Tree::GiveBackDirectorySlots() {
    ObjectCache<Directory>& cache = device_.DirectoryCache();
    if (cache.IsInitialised()) cache.GiveBackExtraSlots(MayGiveUp);
    ReleaseIdleDirectories(device_);
}

void ReleaseIdleDirectories(Device& device) {
    ObjectCache<Directory>& cache = device.DirectoryCache();
    if (!cache.IsInitialised()) return;
    const auto drop = [&cache](int slot) {
        cache.Promote(slot);
        cache.DropFront();
    };
    const auto large = [](const Directory& d) { return MayGiveUp(d) && d.HeldBytes() > kIdleDirectoryBytes; };
    // Each drop empties a slot, so neither walk takes more steps than there are slots.
    for (int slot = cache.LeastRecentWhere(large); slot >= 0; slot = cache.LeastRecentWhere(large)) drop(slot);
    const auto held = [&cache] {
        std::size_t bytes = 0;
        for (int i = 0; i < cache.SlotCount(); ++i) {
            if (const Directory* d = cache.AtSlot(i); d != nullptr) bytes += d->HeldBytes();
        }
        return bytes;
    };
    while (held() > kDirectoryMemoryCap) {
        const int slot = cache.LeastRecentWhere(MayGiveUp);
        if (slot < 0) return;
        drop(slot);
    }
}

Result Tree::ListDir(std::uint32_t current, DirListing* records, std::uint32_t* count) {
    const OperationTurn turn(device_.OperationSemaphore(), turnHeld_);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    const Directory* directory = FindDirectory(current);
    if (directory == nullptr) return NUVRA_E_INTERNAL;
    return directory->List(records, *count);
}

Result Tree::GetAttribute(std::uint32_t current, const char* name, EntryInfo* info) {
    const OperationTurn turn(device_.OperationSemaphore(), turnHeld_);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    const Directory* directory = FindDirectory(current);
    if (directory == nullptr) return NUVRA_E_INTERNAL;
    return directory->GetEntryInfo(name, info, nullptr);
}

// Entering the directory at cluster again would make the tree a loop (only
// a damaged card names one so).  Every directory above a handle is cached, so
// the walk up takes at most as many steps as the cache has slots.
bool Tree::IsOnPathUp(std::uint32_t from, std::uint32_t cluster) const {
    std::uint32_t at = from;
    const int slots = device_.DirectoryCache().SlotCount();
    for (int steps = 0; steps <= slots && at != 0; ++steps) {
        if (at == cluster) return true;
        const Directory* directory = FindDirectory(at);
        if (directory == nullptr) return false;
        at = directory->ParentCluster();
    }
    return false;
}

Result Tree::ChangeDir(std::uint32_t& current, const char* name) {
    const OperationTurn turn(device_.OperationSemaphore(), turnHeld_);
    if (!turn.Owns()) return NUVRA_E_BUSY;
    return ChangeDirHeld(current, name);
}

Result Tree::ChangeDirHeld(std::uint32_t& current, const char* name) {
    Volume& volume = device_.GetVolume();
    const Result ready = TestMediaReady(volume.blockHandle);
    if (!Ok(ready)) return ready;
    if (std::strcmp(name, ".") == 0) return NUVRA_OK;

    Directory* here = FindDirectory(current);
    if (here == nullptr) return NUVRA_E_INTERNAL;

    if (std::strcmp(name, "..") == 0) {
        // Up goes to the parent the handle came from, never where a card's
        // ".." entry points.
        if (current == 0) return NUVRA_OK;
        here->DropReference();
        here->DropStandingHandle();
        current = here->ParentCluster();
        // The directory left may be one the cache took beyond its slots.
        GiveBackDirectorySlots();
        return NUVRA_OK;
    }
    if (std::strcmp(name, "\\") == 0) {
        Result r = NUVRA_OK;
        while (current != 0 && Ok(r)) r = ChangeDirHeld(current, "..");
        return r;
    }

    const std::uint32_t cluster = here->FindDirectoryCluster(name);
    if (IsOnPathUp(current, cluster)) return NUVRA_E_NOT_DIR;
    Directory* entered = nullptr;
    if (const Result r = LoadChild(*here, cluster, name, entered); !Ok(r)) return r;

    current = cluster;
    entered->AddReference();
    entered->AddStandingHandle();
    EntryInfo info{};
    if (Ok(here->GetEntryInfo(name, &info, nullptr))) entered->SetReadOnly(info.attributes & dirent::kReadOnly);
    return NUVRA_OK;
}

Result Tree::LoadChild(Directory& here, std::uint32_t cluster, const char* name, Directory*& child) {
    child = nullptr;
    if (!IsDataCluster(device_.GetVolume().params, cluster)) return NUVRA_E_NOT_DIR;
    Directory* entered = FindDirectory(cluster);
    // A directory has one parent.  A second entry that names its cluster
    // (only a damaged card holds one) would take the handle up into the
    // parent it was loaded under, not back here.
    if (entered != nullptr && entered->ParentCluster() != here.FirstCluster()) return NUVRA_E_NOT_DIR;
    if (entered == nullptr) {
        std::unique_ptr<Directory> loaded = base::TryMake<Directory>();
        if (!loaded) return NUVRA_E_INTERNAL;
        const Result r = loaded->Load(device_.GetVolume(), cluster, here.FirstCluster(), name, here.Path().c_str());
        if (!Ok(r)) return r;
        entered = loaded.get();
        const Result inserted = InsertDirectory(std::move(loaded));
        if (!Ok(inserted)) return inserted;
    }
    child = entered;
    return NUVRA_OK;
}

void Tree::LeaveDirectories(std::uint32_t& current) noexcept {
    device_.AssertOperationHeld();
    // Every directory above a handle is cached with the handle's reference
    // on it, so the walk ends at the root within the cache's size.
    for (int steps = device_.DirectoryCache().SlotCount(); current != 0 && steps >= 0; --steps) {
        Directory* here = FindDirectory(current);
        if (here == nullptr) break;
        here->DropReference();
        here->DropStandingHandle();
        current = here->ParentCluster();
    }
    current = 0;
    GiveBackDirectorySlots();
}

}  // namespace nuvra

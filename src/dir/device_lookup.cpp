// The Device's operations that read the tree: list, attributes, change directory.
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "volume/device.h"
#include "medium/medium.h"

namespace nuvra {

Result Device::ListDir(std::uint32_t current, DirListing* records, std::uint32_t* count) {
    SemaphoreTry lock(operationSemaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;
    const Directory* directory = FindDirectory(current);
    if (directory == nullptr) return NUVRA_E_INTERNAL;
    return directory->List(records, *count);
}

Result Device::GetAttribute(std::uint32_t current, const char* name, EntryInfo* info) {
    SemaphoreTry lock(operationSemaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;
    const Directory* directory = FindDirectory(current);
    if (directory == nullptr) return NUVRA_E_INTERNAL;
    return directory->GetEntryInfo(name, info, nullptr);
}

namespace {

// True when cluster is the directory at from or one it lies in: entering it
// again would make the tree a loop (only a damaged card names one so).  Every
// directory above a handle is cached, so the walk up takes at most as many
// steps as the cache has slots.
bool IsOnPathUp(Device& device, std::uint32_t from, std::uint32_t cluster) {
    std::uint32_t at = from;
    const int slots = device.DirectoryCache().SlotCount();
    for (int steps = 0; steps <= slots && at != 0; ++steps) {
        if (at == cluster) return true;
        const Directory* directory = device.FindDirectory(at);
        if (directory == nullptr) return false;
        at = directory->parentCluster;
    }
    return false;
}

}  // namespace

Result Device::ChangeDir(std::uint32_t& current, const char* name, bool nested) {
    std::optional<SemaphoreTry> lock;
    if (!nested) {
        lock.emplace(operationSemaphore_);
        if (!lock->Owns()) return NUVRA_E_BUSY;
    }

    const Result ready = TestMediaReady(volume_.blockHandle);
    if (!Ok(ready)) return ready;
    if (std::strcmp(name, ".") == 0) return NUVRA_OK;

    Directory* here = FindDirectory(current);
    if (here == nullptr) return NUVRA_E_INTERNAL;

    if (std::strcmp(name, "..") == 0) {
        // Up goes to the parent the handle came from, never where a card's
        // ".." entry points.
        if (current == 0) return NUVRA_OK;
        here->refCount -= 1;
        current = here->parentCluster;
        // The directory left may be one the cache took beyond its slots.
        GiveBackDirectorySlots();
        return NUVRA_OK;
    }
    if (std::strcmp(name, "\\") == 0) {
        Result r = NUVRA_OK;
        while (current != 0 && Ok(r)) r = ChangeDir(current, "..", true);
        return r;
    }

    const std::uint32_t cluster = here->FindCluster(name, true);
    if (cluster < 2 || cluster >= volume_.params.fatEntryCount) return NUVRA_E_NOT_DIR;
    if (IsOnPathUp(*this, current, cluster)) return NUVRA_E_NOT_DIR;

    Directory* entered = FindDirectory(cluster);
    // A directory has one parent.  A second entry that names its cluster
    // (only a damaged card holds one) would take the handle up into the
    // parent it was loaded under, not back here.
    if (entered != nullptr && entered->parentCluster != here->firstCluster) return NUVRA_E_NOT_DIR;
    if (entered == nullptr) {
        std::unique_ptr<Directory> loaded;
        try {
            loaded = std::make_unique<Directory>();
        } catch (const std::bad_alloc&) {
            return NUVRA_E_INTERNAL;
        }
        const Result r = loaded->Load(volume_, cluster, here->firstCluster, name, here->path.c_str(), true);
        if (!Ok(r)) return r;
        entered = loaded.get();
        const Result inserted = InsertDirectory(std::move(loaded));
        if (!Ok(inserted)) return inserted;
    }

    current = cluster;
    entered->refCount += 1;
    EntryInfo info{};
    if (Ok(here->GetEntryInfo(name, &info, nullptr))) entered->SetReadOnly(info.attributes & dirent::kReadOnly);
    return NUVRA_OK;
}

void Device::LeaveDirectories(std::uint32_t& current) noexcept {
    // Every directory above a handle is cached with the handle's reference
    // on it, so the walk ends at the root within the cache's size.
    for (int steps = DirectoryCache().SlotCount(); current != 0 && steps >= 0; --steps) {
        Directory* here = FindDirectory(current);
        if (here == nullptr) break;
        here->refCount -= 1;
        current = here->parentCluster;
    }
    current = 0;
    GiveBackDirectorySlots();
}

}  // namespace nuvra

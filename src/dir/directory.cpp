// Loading a directory into memory and writing its changed clusters back.
#include "dir/directory.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "dir/dir_entry.h"
#include "medium/medium.h"
#include "platform/dos_clock.h"
#include "platform/le.h"
#include "volume/volume.h"

namespace nuvra {

namespace {

constexpr char kDotName[dirent::kNameLength + 1] = ".          ";
constexpr char kDotDotName[dirent::kNameLength + 1] = "..         ";

// A subdirectory is read and written a cluster at a time; the cluster size
// must be whole sectors of the block library, and hold whole entries.
[[nodiscard]] bool ClusterGeometryUsable(const VolumeParams& p) noexcept {
    return p.sectorsPerCluster != 0 && p.bytesPerCluster == std::uint32_t{p.sectorsPerCluster} * kSectorSize;
}

void PutDotEntry(std::uint8_t* e, const char* rawName, std::uint32_t cluster, const DosDateTime& when) noexcept {
    std::memcpy(e + dirent::kName, rawName, dirent::kNameLength);
    e[dirent::kAttributes] = dirent::kDirectory;
    StoreLe16(e + dirent::kTime, when.time);
    StoreLe16(e + dirent::kDate, when.date);
    // Cluster numbers lie below fatEntryCount, which fits 16 bits on FAT12/16.
    StoreLe16(e + dirent::kFirstCluster, static_cast<std::uint16_t>(cluster));
}

}  // namespace

Result Directory::Load(Volume& vol, std::uint32_t first, std::uint32_t parent, const char* dirName,
                       const char* parentPath) {
    return Fill(vol, first, parent, dirName, parentPath, Source::kCard);
}

Result Directory::LayOutNew(Volume& vol, std::uint32_t first, std::uint32_t parent, const char* dirName,
                            const char* parentPath) {
    return Fill(vol, first, parent, dirName, parentPath, Source::kNew);
}

Result Directory::Fill(Volume& vol, std::uint32_t first, std::uint32_t parent, const char* dirName,
                       const char* parentPath, Source source) {
    volume_ = &vol;
    firstCluster = first;
    parentCluster_ = parent;
    entriesPerCluster_ = vol.params.bytesPerCluster / dirent::kSize;
    clusters_.clear();
    entryBuffer_.clear();
    clusterCount_ = 0;
    entryCount_ = 0;
    names_.Clear();
    usedBelow_ = 0;

    Result r = NUVRA_OK;
    try {
        if (first == 0) {
            r = LoadRootRegion();
            if (Ok(r)) {
                name_ = "\\";
                path_ = "\\";
            }
        } else if (!IsDataCluster(vol.params, first)) {
            r = NUVRA_E_DIR_CHAIN;  // names no directory
        } else if (!ClusterGeometryUsable(vol.params)) {
            r = NUVRA_E_BAD_FORMAT;
        } else {
            r = source == Source::kCard ? LoadChain(first) : LayOutCluster(first);
            if (Ok(r)) SetNameAndPath(dirName, parentPath);
        }
    } catch (const std::bad_alloc&) {
        r = NUVRA_E_NO_MEMORY;
    }
    if (!Ok(r)) Empty();
    return r;
}

void Directory::Empty() noexcept {
    clusters_ = {};
    entryBuffer_ = {};
    clusterCount_ = 0;
    entryCount_ = 0;
}

// The root region in one read.  Its buffer covers every sector of the region;
// only the first rootEntryCount entries are used.
Result Directory::LoadRootRegion() {
    const VolumeParams& p = volume_->params;
    const std::uint64_t regionBytes = std::uint64_t{p.rootDirSectors} * kSectorSize;
    if (p.rootDirSectors == 0 || p.rootDirSectors > 0xFFFF ||
        std::uint64_t{p.rootEntryCount} * dirent::kSize > regionBytes)
        return NUVRA_E_BAD_FORMAT;
    entryBuffer_.assign(static_cast<std::size_t>(regionBytes), 0);
    const Result r = ReadSectors(volume_->blockHandle, entryBuffer_.data(), p.rootDirFirstSector, p.rootDirSectors);
    if (!Ok(r)) return r;
    clusterCount_ = 0;
    entryCount_ = p.rootEntryCount;
    clusters_.assign(1, DirCluster{0, 0});
    return NUVRA_OK;
}

// Sizes the buffers for n clusters, refusing a chain whose entry count or
// byte size would not fit the fields that hold them.
Result Directory::SizeForClusters(std::uint32_t n) {
    const VolumeParams& p = volume_->params;
    const std::uint64_t bytes = std::uint64_t{n} * p.bytesPerCluster;
    const std::uint64_t entries = std::uint64_t{n} * entriesPerCluster_;
    if (n == 0 || n > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
        entries > std::numeric_limits<std::uint32_t>::max() || bytes > std::numeric_limits<std::size_t>::max())
        return NUVRA_E_DIR_CHAIN;
    clusters_.assign(n, DirCluster{});
    entryBuffer_.assign(static_cast<std::size_t>(bytes), 0);
    entryCount_ = 0;
    return NUVRA_OK;
}

// Walks the chain from c into clusters, all in memory, so that a chain found
// broken anywhere reads nothing.  The walk must end exactly where its length
// said, and every link must name a data cluster (the table gives a link past
// its end back as it is).
Result Directory::CollectChain(std::uint32_t c) {
    const VolumeParams& p = volume_->params;
    const FatTable& fat = volume_->fat;
    const std::size_t n = clusters_.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!IsDataCluster(p, c)) return NUVRA_E_DIR_CHAIN;
        clusters_[i] = DirCluster{c, 0};
        c = fat.NextCluster(c);
        if (c == FatTable::kBroken || (c == FatTable::kEndOfChain) != (i + 1 == n)) return NUVRA_E_DIR_CHAIN;
    }
    return NUVRA_OK;
}

// Reads the chain from c, one request per cluster, in chain order.
Result Directory::LoadChain(std::uint32_t c) {
    const VolumeParams& p = volume_->params;
    // The walk is bounded by fatEntryCount, so a cycle comes back as 0 too.
    const std::uint32_t n = volume_->fat.ChainLength(c, 0);
    if (n == 0) return NUVRA_E_DIR_CHAIN;
    if (const Result r = SizeForClusters(n); !Ok(r)) return r;
    if (const Result r = CollectChain(c); !Ok(r)) return r;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint8_t* at = entryBuffer_.data() + std::size_t{i} * p.bytesPerCluster;
        const Result r =
            ReadSectors(volume_->blockHandle, at, p.ClusterToSector(clusters_[i].cluster), p.sectorsPerCluster);
        if (!Ok(r)) return r;
        entryCount_ += entriesPerCluster_;
    }
    clusterCount_ = static_cast<std::int32_t>(n);
    return NUVRA_OK;
}

// A directory just given its one cluster: "." and ".." with the same time
// stamp, every other entry never used.  Written later by the creator.
Result Directory::LayOutCluster(std::uint32_t c) {
    if (const Result r = SizeForClusters(1); !Ok(r)) return r;
    const DosDateTime now = DosNow();
    PutDotEntry(Entry(0), kDotName, c, now);
    PutDotEntry(Entry(1), kDotDotName, parentCluster_, now);
    clusters_[0] = DirCluster{c, 1};
    clusterCount_ = 1;
    entryCount_ = entriesPerCluster_;
    return NUVRA_OK;
}

// A child of the root is \NAME; of any other directory PARENT\NAME.
void Directory::SetNameAndPath(const char* dirName, const char* parentPath) {
    name_ = dirName != nullptr ? dirName : "";
    const std::size_t parentLength = parentPath != nullptr ? std::strlen(parentPath) : 0;
    path_.assign(parentPath != nullptr ? parentPath : "");
    if (parentLength > 1) path_ += '\\';
    path_ += name_;
}

std::uint32_t Directory::PartSectors() const noexcept {
    return static_cast<std::uint32_t>(entryBuffer_.size() / clusters_.size() / kSectorSize);
}

Result Directory::WritePart(std::size_t i, std::uint32_t first, std::uint32_t end) {
    if (end <= first) return NUVRA_OK;
    const VolumeParams& p = volume_->params;
    const std::size_t partBytes = entryBuffer_.size() / clusters_.size();
    const std::uint32_t start = IsRoot() ? p.rootDirFirstSector : p.ClusterToSector(clusters_[i].cluster);
    return WriteSectors(volume_->blockHandle, entryBuffer_.data() + i * partBytes + std::size_t{first} * kSectorSize,
                        start + first, end - first);
}

Result Directory::WriteBack() { return WriteParts(false); }

Result Directory::WriteBackAll() { return WriteParts(true); }

Result Directory::WriteParts(bool all) {
    if (volume_ == nullptr || clusters_.empty()) return NUVRA_E_INTERNAL;  // never loaded
    const std::uint32_t sectors = PartSectors();
    for (std::size_t i = 0; i < clusters_.size(); ++i) {
        if (!all && clusters_[i].dirty == 0) continue;
        const Result r = WritePart(i, 0, sectors);
        if (!Ok(r)) return r;  // this cluster and those after it stay dirty
        clusters_[i] = DirCluster{clusters_[i].cluster, 0, 0, 0};
    }
    return NUVRA_OK;
}

Result Directory::Commit(std::uint32_t index, EntryOrder order, bool* entryLanded) {
    const bool entryFirst = order == EntryOrder::kEntryFirst;
    if (entryLanded != nullptr) *entryLanded = false;
    if (volume_ == nullptr || clusters_.empty()) return NUVRA_E_INTERNAL;  // never loaded
    if (volume_->fat.IsDirty()) {
        if (const Result r = volume_->fat.Flush(); !Ok(r)) return r;
    }
    const std::uint32_t sectors = PartSectors();
    const std::uint32_t perPart = sectors * (kSectorSize / dirent::kSize);
    const std::size_t entryPart = perPart == 0 || index / perPart >= clusters_.size() ? 0 : index / perPart;
    const std::uint32_t entrySector = perPart == 0 ? 0 : index % perPart / (kSectorSize / dirent::kSize);
    bool landed = clusters_[entryPart].dirty == 0;

    // A part's changed sectors, the entry's own sector first or last when it is among them.
    const auto writePart = [&](std::size_t i) -> Result {
        DirCluster& c = clusters_[i];
        if (c.dirty == 0) return NUVRA_OK;
        const std::uint32_t first = c.dirtyEnd == 0 ? 0 : c.dirtyFirst;
        const std::uint32_t end = c.dirtyEnd == 0 ? sectors : c.dirtyEnd;
        Result r = NUVRA_OK;
        if (i != entryPart || entrySector < first || entrySector >= end) {
            r = WritePart(i, first, end);
        } else {
            const auto entryOnly = [&] {
                const Result w = WritePart(i, entrySector, entrySector + 1);
                landed = Ok(w);
                return w;
            };
            if (entryFirst) r = entryOnly();
            if (Ok(r)) r = WritePart(i, first, entrySector);
            if (Ok(r)) r = WritePart(i, entrySector + 1, end);
            if (Ok(r) && !entryFirst) r = entryOnly();
        }
        if (Ok(r)) c = DirCluster{c.cluster, 0, 0, 0};
        return r;
    };
    Result r = entryFirst ? writePart(entryPart) : NUVRA_OK;
    for (std::size_t i = 0; i < clusters_.size() && Ok(r); ++i) {
        if (i != entryPart) r = writePart(i);
    }
    if (Ok(r) && !entryFirst) r = writePart(entryPart);
    if (entryLanded != nullptr) *entryLanded = landed;
    return r;
}

Result Directory::CommitChange(std::uint32_t index, const std::uint8_t* before, bool* entryLanded) {
    MarkEntryDirty(index);
    bool landed = false;
    const Result r = Commit(index, EntryOrder::kEntryFirst, &landed);
    if (!Ok(r) && !landed) std::memcpy(Entry(index), before, dirent::kSize);
    if (entryLanded != nullptr) *entryLanded = landed;
    return r;
}

void Directory::MarkAllDirty() noexcept {
    for (DirCluster& c : clusters_) c = DirCluster{c.cluster, 1, 0, 0};
}

std::uint32_t Directory::SetReadOnly(std::uint32_t flag) noexcept {
    const std::uint32_t previous = readOnly_;
    readOnly_ = flag != 0 ? 1u : 0u;
    return previous;
}

void Directory::MarkEntryDirty(std::uint32_t index) noexcept {
    names_.Touch(index);
    usedBelow_ = std::min(usedBelow_, index);
    if (clusters_.empty() || index >= entryCount_) return;
    const std::uint32_t perPart = IsRoot() ? entryCount_ : entriesPerCluster_;
    if (perPart == 0) return;
    DirCluster& c = clusters_[IsRoot() ? 0 : index / perPart];
    const std::uint32_t sector = index % perPart / (kSectorSize / dirent::kSize);
    if (c.dirty == 0) {
        c.dirty = 1;
        c.dirtyFirst = sector;
        c.dirtyEnd = sector + 1;
    } else if (c.dirtyEnd != 0) {
        // dirtyEnd 0 already means the whole part.
        c.dirtyFirst = std::min(c.dirtyFirst, sector);
        c.dirtyEnd = std::max(c.dirtyEnd, sector + 1);
    }
}

void Directory::AddWalk(WalkCursor* cursor) { walks_.push_back(cursor); }

void Directory::RemoveWalk(WalkCursor* cursor) noexcept { std::erase(walks_, cursor); }

void Directory::LayOutForTesting(Volume* vol, std::uint32_t first, std::vector<std::uint8_t> entries,
                                 std::uint32_t count, std::uint32_t perCluster,
                                 const std::vector<std::uint32_t>& chain) {
    volume_ = vol;
    firstCluster = first;
    entryBuffer_ = std::move(entries);
    entryCount_ = count;
    entriesPerCluster_ = perCluster;
    clusters_.clear();
    for (const std::uint32_t c : chain) clusters_.push_back(DirCluster{c, 0});
    if (clusters_.empty()) clusters_.push_back(DirCluster{0, 0});
    clusterCount_ = static_cast<std::int32_t>(chain.size());
}

bool Directory::HasDirtyClusters() const noexcept {
    for (const DirCluster& c : clusters_)
        if (c.dirty != 0) return true;
    return false;
}

}  // namespace nuvra

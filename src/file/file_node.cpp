#include "file/file_node.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <vector>

#include "medium/medium.h"
#include "volume/volume.h"

namespace nuvra {

namespace {

[[noreturn]] void Raise(Result code) { throw ResultError{code}; }

// Copies between a caller's buffer and the window in pieces of 1 KB.  For
// longer copies the C library switches to string instructions, which some
// processors run several times slower when the two addresses lie a few bytes
// apart modulo 4 KB, as a caller's buffer (16 bytes into a page, as large
// allocations are) and the page-aligned window always do.  memmove, because
// compilers expand a memcpy of bounded length into those same instructions.
void CopyBytes(void* destination, const void* source, std::size_t count) noexcept {
    constexpr std::size_t kPiece = 1024;
    auto* to = static_cast<std::uint8_t*>(destination);
    const auto* from = static_cast<const std::uint8_t*>(source);
    while (count != 0) {
        const std::size_t n = std::min(count, kPiece);
        std::memmove(to, from, n);
        to += n;
        from += n;
        count -= n;
    }
}

void RaiseIfFailed(Result r) {
    if (!Ok(r)) Raise(r);
}

// Only the offset right after the last listed cluster takes a new cluster.
// Any other offset without one lies past a chain shorter than the size says:
// a cluster appended for it would hold its bytes at the wrong file offset.
void RaiseUnlessListEnd(const FileNode& node, std::uint32_t offset, std::uint32_t bytesPerCluster) {
    if (std::uint64_t{node.clusterCount} * bytesPerCluster != offset) Raise(NUVRA_E_BAD_FORMAT);
}

// A chain that comes back to a cluster it went through is a cycle, not a
// file: within the size it would read one cluster's bytes at two offsets, and
// past it a write that goes on along the chain would overwrite the file's own
// start.  The listed clusters (all data clusters) and the rest of the chain
// after them are walked once, each cluster marked.
bool ChainComesBack(const FatTable& fat, const std::uint32_t* listed, std::uint32_t n, std::uint32_t fatEntryCount) {
    std::vector<bool> seen(fatEntryCount, false);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (seen[listed[i]]) return true;
        seen[listed[i]] = true;
    }
    // A link that names no data cluster (an end, a break, one past the last
    // cluster) ends the walk; every step marks a new cluster, so it ends.
    for (std::uint32_t c = fat.NextCluster(listed[n - 1]); c >= 2 && c < fatEntryCount; c = fat.NextCluster(c)) {
        if (seen[c]) return true;
        seen[c] = true;
    }
    return false;
}

}  // namespace

bool FileNode::IsDataCluster(std::uint32_t cluster) const noexcept {
    return cluster >= 2 && cluster < volume->params.fatEntryCount;
}

Result FileNode::InitFromEntry(Volume& vol, std::uint32_t first, std::uint32_t parent, const EntryInfo& info,
                               const char* name) {
    try {
        shortName.assign(name == nullptr ? "" : name);
    } catch (const std::bad_alloc&) {
        return NUVRA_E_NO_MEMORY;
    }
    size = info.size;
    parentCluster = parent;
    volume = &vol;
    if (first == 0) return NUVRA_E_INTERNAL;

    const std::uint32_t bytesPerCluster = vol.params.bytesPerCluster;
    // The boot-sector check already refuses clusters larger than the window.
    if (bytesPerCluster == 0 || bytesPerCluster > kWindowBytes) return NUVRA_E_BAD_FORMAT;
    if (!IsDataCluster(first)) return NUVRA_E_BAD_FORMAT;

    if (!Ok(EnsureWindow())) return NUVRA_E_INTERNAL;
    windowFirstCluster = kNoWindow;
    windowIndex = 0;
    windowCount = 0;
    windowDirty = 0;

    // No more than one cluster past the whole clusters of the size is listed.
    const std::uint32_t n = vol.fat.ChainLength(first, size / bytesPerCluster + 1);
    if (n == 0) return NUVRA_E_BAD_FORMAT;
    const Result r = vol.fat.ChainToList(first, clusters, n);
    if (!Ok(r)) return r;
    // The FAT hands out a link past the last cluster as if it were one.
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!IsDataCluster(clusters[i])) return NUVRA_E_BAD_FORMAT;
    }
    if (ChainComesBack(vol.fat, clusters.get(), n, vol.params.fatEntryCount)) return NUVRA_E_BAD_FORMAT;
    clusterCount = n;
    clusterCapacity = n;
    currentIndex = 0;
    firstCluster = first;
    entryCluster = first;
    return NUVRA_OK;
}

Result FileNode::EnsureWindow() {
    if (window) return NUVRA_OK;
    try {
        window = std::make_unique_for_overwrite<std::uint8_t[]>(kWindowBytes + kWindowAlignment);
    } catch (const std::bad_alloc&) {
        return NUVRA_E_NO_MEMORY;
    }
    // On a page boundary the block library's copies to and from the window
    // run at their best, whatever the allocator gave.
    const auto address = reinterpret_cast<std::uintptr_t>(window.get());
    windowData = window.get() + (kWindowAlignment - address % kWindowAlignment) % kWindowAlignment;
    return NUVRA_OK;
}

Result FileNode::InitWithoutClusters(Volume& vol, std::uint32_t key, std::uint32_t parent, const char* name) {
    try {
        shortName.assign(name == nullptr ? "" : name);
    } catch (const std::bad_alloc&) {
        return NUVRA_E_NO_MEMORY;
    }
    size = 0;
    parentCluster = parent;
    volume = &vol;
    clusterCount = 0;
    clusterCapacity = 0;
    windowFirstCluster = kNoWindow;
    windowCount = 0;
    windowDirty = 0;
    firstCluster = key;
    entryCluster = 0;
    return NUVRA_OK;
}

bool FileNode::TryLockWriter() noexcept {
    if (writer != 0) return false;
    writer = 1;
    return true;
}

std::uint32_t FileNode::ClusterAt(std::uint32_t offset) noexcept {
    const std::uint32_t index = offset / volume->params.bytesPerCluster;
    if (index >= clusterCount) return 0;
    currentIndex = index;
    return clusters[index];
}

void FileNode::EnsureListRoom() {
    if (clusterCount < clusterCapacity) return;
    // Steps of 16 entries: 5 becomes 32, 16 becomes 32, 17 becomes 48.
    const std::uint32_t capacity = (clusterCapacity + 15) / 16 * 16 + 16;
    std::unique_ptr<std::uint32_t[]> grown;
    try {
        grown = std::make_unique_for_overwrite<std::uint32_t[]>(capacity);
    } catch (const std::bad_alloc&) {
        Raise(NUVRA_E_NO_MEMORY);
    }
    if (clusterCount != 0) std::memcpy(grown.get(), clusters.get(), clusterCount * sizeof(std::uint32_t));
    clusters = std::move(grown);
    clusterCapacity = capacity;
}

void FileNode::AppendCluster(std::uint32_t cluster) {
    EnsureListRoom();
    currentIndex = clusterCount;
    clusters[clusterCount] = cluster;
    clusterCount += 1;
}

std::uint8_t* FileNode::CurrentClusterInWindow() const noexcept {
    assert(currentIndex >= windowIndex && currentIndex - windowIndex < windowCount);
    return windowData + static_cast<std::size_t>(currentIndex - windowIndex) * volume->params.bytesPerCluster;
}

Result FileNode::LoadWindow(std::uint32_t cluster, bool read) {
    assert(currentIndex < clusterCount && clusters[currentIndex] == cluster);
    const VolumeParams& params = volume->params;
    const std::uint32_t bytesPerCluster = params.bytesPerCluster;
    const std::uint32_t limit = kWindowBytes / bytesPerCluster;

    // The window is a stretch of the list, so it is recognised by list index:
    // a cluster that the list holds twice (a damaged chain) is never taken for
    // the copy at another offset.
    if (windowCount != 0 && currentIndex >= windowIndex && currentIndex - windowIndex < windowCount)
        return NUVRA_OK;

    // The next cluster of the file lies right after the window: grow in place.
    if (windowCount != 0 && windowCount < limit && currentIndex == windowIndex + windowCount &&
        cluster == windowFirstCluster + windowCount) {
        if (read) {
            const Result r = ReadSectors(volume->blockHandle, windowData + windowCount * bytesPerCluster,
                                         params.ClusterToSector(cluster), params.sectorsPerCluster);
            if (!Ok(r)) return r;
        }
        windowCount += 1;
        return NUVRA_OK;
    }

    const Result flushed = FlushWindow();
    if (!Ok(flushed)) return flushed;
    windowFirstCluster = cluster;
    windowIndex = currentIndex;
    windowCount = 1;
    // Unread, the window holds the requested cluster alone: it is written
    // back as a whole, so it may hold nothing it neither read nor had
    // overwritten.  A sequential write grows it one cluster at a time.
    if (!read) return NUVRA_OK;

    while (windowCount < limit && windowIndex + windowCount < clusterCount &&
           clusters[windowIndex + windowCount] == cluster + windowCount)
        windowCount += 1;
    const Result r = ReadSectors(volume->blockHandle, windowData, params.ClusterToSector(cluster),
                                 windowCount * params.sectorsPerCluster);
    if (!Ok(r)) {
        windowFirstCluster = kNoWindow;
        windowCount = 0;
    }
    return r;
}

Result FileNode::FlushWindow() {
    if (windowDirty == 0) return NUVRA_OK;
    const VolumeParams& params = volume->params;
    const Result r = WriteSectors(volume->blockHandle, windowData, params.ClusterToSector(windowFirstCluster),
                                  windowCount * params.sectorsPerCluster);
    // A failed write keeps the bytes dirty: a later flush or close tries again.
    if (Ok(r)) windowDirty = 0;
    return r;
}

void FileNode::ReadAt(void* destination, std::uint32_t offset, std::uint32_t length, std::uint32_t& count) {
    count = 0;
    const std::uint32_t cluster = ClusterAt(offset);
    if (cluster == 0) Raise(NUVRA_E_BAD_FORMAT);  // the chain ends before the size does
    RaiseIfFailed(LoadWindow(cluster, true));

    const std::uint64_t bytesPerCluster = volume->params.bytesPerCluster;
    const std::uint64_t windowStart = windowIndex * bytesPerCluster;
    const std::uint64_t inFile = size > windowStart ? size - windowStart : 0;
    const std::uint64_t held = std::min<std::uint64_t>(inFile, windowCount * bytesPerCluster);
    const std::uint64_t start = (currentIndex - windowIndex) * bytesPerCluster + offset % bytesPerCluster;
    if (start >= held) return;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, held - start));
    CopyBytes(destination, windowData + start, n);
    count = n;
}

std::uint32_t FileNode::AddCluster() {
    EnsureListRoom();  // before the FAT changes, so that nothing needs undoing
    RaiseIfFailed(EnsureWindow());
    FatTable& fat = volume->fat;
    // An empty file takes its first cluster; it reaches the entry at the close.
    const std::uint32_t last = clusterCount == 0 ? 0 : LastCluster();
    // A chain longer than its size (written elsewhere) goes on with its own
    // clusters; linking a new one after the last listed would lose them.
    std::uint32_t next = last == 0 ? 0 : fat.NextCluster(last);
    const bool allocated = !IsDataCluster(next);
    if (allocated) {
        const std::optional<std::uint32_t> taken = fat.AllocateCluster(last);
        if (!taken) Raise(NUVRA_E_DISK_FULL);
        next = *taken;
    }
    AppendCluster(next);
    const Result r = LoadWindow(next, false);
    if (!Ok(r)) {
        clusterCount -= 1;
        currentIndex = clusterCount == 0 ? 0 : clusterCount - 1;
        // Unlink and free the new cluster, so that the chain still ends where the size does.
        if (allocated && last != 0) (void)fat.ShrinkChain(last, 1);
        if (allocated && last == 0) (void)fat.FreeChain(next, nullptr);
        Raise(r);
    }
    return next;
}

void FileNode::WriteAt(const void* source, std::uint32_t offset, std::uint32_t length, std::uint32_t& count) {
    count = 0;
    const std::uint32_t bytesPerCluster = volume->params.bytesPerCluster;
    const std::uint32_t r = offset % bytesPerCluster;
    const std::uint32_t n = std::min(bytesPerCluster - r, length);
    const std::uint32_t cluster = ClusterAt(offset);
    if (cluster != 0) {
        // A cluster the write covers wholly is not read first.
        RaiseIfFailed(LoadWindow(cluster, !(r == 0 && length >= bytesPerCluster)));
    } else {
        RaiseUnlessListEnd(*this, offset, bytesPerCluster);
        (void)AddCluster();
        // What the write leaves of a new cluster is zero, not the window's old bytes.
        if (n < bytesPerCluster) std::memset(CurrentClusterInWindow() + r + n, 0, bytesPerCluster - r - n);
    }
    CopyBytes(CurrentClusterInWindow() + r, source, n);
    windowDirty = 1;
    if (offset + n > size) size = offset + n;
    count = n;
}

void FileNode::ExtendTo(std::uint32_t newSize) {
    const std::uint32_t bytesPerCluster = volume->params.bytesPerCluster;
    while (size < newSize) {
        const std::uint32_t r = size % bytesPerCluster;
        const std::uint32_t piece = std::min(bytesPerCluster - r, newSize - size);
        const std::uint32_t cluster = ClusterAt(size);
        if (cluster != 0) {
            RaiseIfFailed(LoadWindow(cluster, !(r == 0 && piece == bytesPerCluster)));
            std::memset(CurrentClusterInWindow() + r, 0, piece);
        } else {
            RaiseUnlessListEnd(*this, size, bytesPerCluster);
            (void)AddCluster();
            std::memset(CurrentClusterInWindow(), 0, bytesPerCluster);
        }
        windowDirty = 1;
        size += piece;
    }
}

}  // namespace nuvra

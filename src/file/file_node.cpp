#include "file/file_node.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <vector>

#include "base/scope_guard.h"
#include "medium/medium.h"
#include "volume/volume.h"

namespace nuvra {

namespace {

[[noreturn]] void Raise(Result code) { throw ResultError{code}; }

// The most sectors the block library moves in one request.
constexpr std::uint32_t kMaxRequestSectors = 0xFFFF;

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

// A file's listed clusters must all be data clusters, and its chain must not
// come back to a cluster it went through: that is a cycle, not a file.
// Within the size it would read one cluster's bytes at two offsets, and past
// it a write that goes on along the chain would overwrite the file's own
// start.  The listed clusters and the rest of the chain after them are walked
// once, each cluster marked.  NUVRA_E_BAD_FORMAT for a chain that fails.
Result CheckFileChain(const FatTable& fat, const std::uint32_t* listed, std::uint32_t n, std::uint32_t fatEntryCount) {
    const std::unique_ptr<std::uint64_t[]> seen = base::TryMakeArray<std::uint64_t>(fatEntryCount / 64 + 1);
    if (!seen) return NUVRA_E_NO_MEMORY;
    const auto firstVisit = [&seen](std::uint32_t c) {
        std::uint64_t& word = seen[c / 64];
        const std::uint64_t bit = std::uint64_t{1} << (c % 64);
        if ((word & bit) != 0) return false;
        word |= bit;
        return true;
    };
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t c = listed[i];
        // The FAT hands out a link past the last cluster as if it were one.
        if (c < 2 || c >= fatEntryCount || !firstVisit(c)) return NUVRA_E_BAD_FORMAT;
    }
    // A link that names no data cluster (an end, a break, one past the last
    // cluster) ends the walk; every step marks a new cluster, so it ends.
    for (std::uint32_t c = fat.NextOf(listed[n - 1]); c >= 2 && c < fatEntryCount; c = fat.NextOf(c)) {
        if (!firstVisit(c)) return NUVRA_E_BAD_FORMAT;
    }
    return NUVRA_OK;
}

}  // namespace

Result FileNode::TestMediumIfDue() noexcept {
    if (!mediaTestDue_) return NUVRA_OK;
    mediaTestDue_ = false;
    return TestMediaReady(volume_->blockHandle);
}

bool FileNode::IsDataCluster(std::uint32_t cluster) const noexcept {
    return cluster >= 2 && cluster < volume_->params.fatEntryCount;
}

Result FileNode::InitFromEntry(Volume& vol, std::uint32_t first, std::uint32_t parent, const EntryInfo& info,
                               const char* name) {
    try {
        shortName_.assign(name == nullptr ? "" : name);
    } catch (const std::bad_alloc&) {
        return NUVRA_E_NO_MEMORY;
    }
    size_ = info.size;
    parentCluster_ = parent;
    volume_ = &vol;
    if (first == 0) return NUVRA_E_INTERNAL;

    const std::uint32_t bytesPerCluster = vol.params.bytesPerCluster;
    // The boot-sector check already refuses clusters larger than the window.
    if (bytesPerCluster == 0 || bytesPerCluster > kWindowBytes) return NUVRA_E_BAD_FORMAT;
    if (!IsDataCluster(first)) return NUVRA_E_BAD_FORMAT;

    windowFirstCluster_ = kNoWindow;
    windowIndex_ = 0;
    windowCount_ = 0;
    windowDirty_ = 0;

    // No more than one cluster past the whole clusters of the size is listed.
    const std::uint32_t n = vol.fat.ChainLength(first, size_ / bytesPerCluster + 1);
    if (n == 0) return NUVRA_E_BAD_FORMAT;
    if (const Result r = vol.fat.ChainToList(first, clusters_, n); !Ok(r)) return r;
    if (const Result r = CheckFileChain(vol.fat, clusters_.get(), n, vol.params.fatEntryCount); !Ok(r)) return r;
    clusterCount_ = n;
    clusterCapacity_ = n;
    currentIndex_ = 0;
    firstCluster = first;
    entryCluster_ = first;
    nextOffset_ = 0;
    return NUVRA_OK;
}

void FileNode::WindowFree::operator()(std::uint8_t* storage) const noexcept {
    ::operator delete[](storage, std::align_val_t{kWindowAlignment});
}

Result FileNode::EnsureWindow(std::uint32_t clusters) {
    const std::uint32_t bytesPerCluster = volume_->params.bytesPerCluster;
    const std::uint32_t limit = kWindowBytes / bytesPerCluster;
    clusters = std::clamp<std::uint32_t>(clusters, 1, limit);
    if (window_ && clusters <= windowCapacity_) return NUVRA_OK;
    // The first load gets what it needs; a window that grows past that gets
    // its whole size at once, so that it is allocated at most twice however
    // it is used.  On a page boundary the block library's copies to and from
    // the window run at their best.
    const std::uint32_t capacity = window_ ? limit : clusters;
    std::unique_ptr<std::uint8_t[], WindowFree> grown(static_cast<std::uint8_t*>(
        ::operator new[](std::size_t{capacity} * bytesPerCluster, std::align_val_t{kWindowAlignment}, std::nothrow)));
    if (!grown) return NUVRA_E_NO_MEMORY;
    if (windowCount_ != 0) std::memcpy(grown.get(), window_.get(), std::size_t{windowCount_} * bytesPerCluster);
    window_ = std::move(grown);
    windowCapacity_ = capacity;
    return NUVRA_OK;
}

Result FileNode::InitWithoutClusters(Volume& vol, std::uint32_t key, std::uint32_t parent, const char* name) {
    try {
        shortName_.assign(name == nullptr ? "" : name);
    } catch (const std::bad_alloc&) {
        return NUVRA_E_NO_MEMORY;
    }
    size_ = 0;
    parentCluster_ = parent;
    volume_ = &vol;
    clusterCount_ = 0;
    clusterCapacity_ = 0;
    windowFirstCluster_ = kNoWindow;
    windowCount_ = 0;
    windowDirty_ = 0;
    firstCluster = key;
    entryCluster_ = 0;
    nextOffset_ = 0;
    return NUVRA_OK;
}

bool FileNode::TakeHandle(std::uint32_t mode) noexcept {
    const bool reads = (mode & NUVRA_MODE_READ) != 0;
    const bool writes = (mode & NUVRA_MODE_WRITE) != 0;
    if (writes) {
        if (writer_ != 0) return false;
        writer_ = 1;
    }
    if (reads) ++readers_;
    if (!reads && !writes) ++holders_;
    ++handles_;
    return true;
}

bool FileNode::IsOnlyHandle(std::uint32_t mode) const noexcept {
    const bool reads = (mode & NUVRA_MODE_READ) != 0;
    const bool writes = (mode & NUVRA_MODE_WRITE) != 0;
    return readers_ == (reads ? 1 : 0) && writer_ == (writes ? 1 : 0) && holders_ == (!reads && !writes ? 1 : 0);
}

void FileNode::ReleaseHandle(std::uint32_t mode) noexcept {
    const bool reads = (mode & NUVRA_MODE_READ) != 0;
    const bool writes = (mode & NUVRA_MODE_WRITE) != 0;
    if (writes) --writer_;
    if (reads) --readers_;
    if (!reads && !writes) --holders_;
    --handles_;
}

std::uint32_t FileNode::ReadableBytes() const noexcept {
    const std::uint64_t chainBytes = std::uint64_t{clusterCount_} * volume_->params.bytesPerCluster;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(size_, chainBytes));
}

// Only the offset right after the last listed cluster takes a new cluster.
// Any other offset without one lies past a chain shorter than the size says:
// a cluster appended for it would hold its bytes at the wrong file offset.
void FileNode::RaiseUnlessListEnd(std::uint32_t offset) const {
    if (std::uint64_t{clusterCount_} * volume_->params.bytesPerCluster != offset) Raise(NUVRA_E_BAD_FORMAT);
}

std::uint32_t FileNode::ClusterAt(std::uint32_t offset) noexcept {
    const std::uint32_t index = offset / volume_->params.bytesPerCluster;
    if (index >= clusterCount_) return 0;
    currentIndex_ = index;
    return clusters_[index];
}

void FileNode::EnsureListRoom(std::uint32_t more) {
    if (more <= clusterCapacity_ - clusterCount_) return;
    // Steps of 16 entries while the list is short (5 becomes 32, 16 becomes
    // 32, 17 becomes 48), then twice the capacity: a file of small clusters
    // lists tens of thousands, and a list grown by 16 at a time would be
    // copied whole every 16 clusters a write takes.
    const std::uint32_t stepped = (clusterCapacity_ + 15) / 16 * 16 + 16;
    const std::uint64_t wanted = std::uint64_t{clusterCount_} + more;
    if (wanted > 0xFFFFFFFFu) Raise(NUVRA_E_NO_MEMORY);
    const std::uint32_t capacity =
        std::max({stepped, std::min(clusterCapacity_, 0x7FFFFFFFu) * 2, static_cast<std::uint32_t>(wanted)});
    std::unique_ptr<std::uint32_t[]> grown;
    try {
        grown = std::make_unique_for_overwrite<std::uint32_t[]>(capacity);
    } catch (const std::bad_alloc&) {
        Raise(NUVRA_E_NO_MEMORY);
    }
    if (clusterCount_ != 0) std::memcpy(grown.get(), clusters_.get(), clusterCount_ * sizeof(std::uint32_t));
    clusters_ = std::move(grown);
    clusterCapacity_ = capacity;
}

std::uint8_t* FileNode::CurrentClusterInWindow() const noexcept {
    assert(currentIndex_ >= windowIndex_ && currentIndex_ - windowIndex_ < windowCount_);
    return window_.get() + static_cast<std::size_t>(currentIndex_ - windowIndex_) * volume_->params.bytesPerCluster;
}

std::uint32_t FileNode::RunFrom(std::uint32_t index, std::uint32_t most) const noexcept {
    std::uint32_t n = 0;
    while (n < most && index + n < clusterCount_ && clusters_[index + n] == clusters_[index] + n) ++n;
    return n;
}

std::uint32_t FileNode::Span(std::uint32_t offset, std::uint32_t length) const noexcept {
    const std::uint32_t bytesPerCluster = volume_->params.bytesPerCluster;
    const std::uint32_t limit = kWindowBytes / bytesPerCluster;
    if (offset == nextOffset_ && !freshSequence_) return limit;
    const std::uint64_t touched =
        (offset % bytesPerCluster + std::uint64_t{length} + bytesPerCluster - 1) / bytesPerCluster;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(touched, 1, limit));
}

std::uint32_t FileNode::RequestClusters() const noexcept {
    return std::max<std::uint32_t>(1, kMaxRequestSectors / volume_->params.sectorsPerCluster);
}

Result FileNode::LoadWindow(std::uint32_t cluster, WindowFill fill, std::uint32_t span) {
    const bool read = fill == WindowFill::kRead;
    assert(currentIndex_ < clusterCount_ && clusters_[currentIndex_] == cluster);
    const VolumeParams& params = volume_->params;
    const std::uint32_t bytesPerCluster = params.bytesPerCluster;
    const std::uint32_t limit = kWindowBytes / bytesPerCluster;
    span = std::clamp<std::uint32_t>(span, 1, limit);

    // The window is a stretch of the list, so it is recognised by list index:
    // a cluster that the list holds twice (a damaged chain) is never taken for
    // the copy at another offset.
    if (InWindow(currentIndex_)) return NUVRA_OK;

    // The next cluster of the file lies right after the window: grow in place,
    // reading as much of the run as the access wants and the window holds.
    if (windowCount_ != 0 && windowCount_ < limit && currentIndex_ == windowIndex_ + windowCount_ &&
        cluster == windowFirstCluster_ + windowCount_) {
        const std::uint32_t n = read ? RunFrom(currentIndex_, std::min(span, limit - windowCount_)) : 1;
        if (const Result r = EnsureWindow(windowCount_ + n); !Ok(r)) return r;
        if (read) {
            const Result r = ReadIntoWindow(window_.get() + windowCount_ * bytesPerCluster, currentIndex_, n);
            if (!Ok(r)) return r;
        }
        windowCount_ += n;
        return NUVRA_OK;
    }

    const Result flushed = FlushWindow();
    if (!Ok(flushed)) return flushed;
    // Unread, the window holds the requested cluster alone: it is written
    // back as a whole, so it may hold nothing it neither read nor had
    // overwritten.  A sequential write grows it one cluster at a time.
    const std::uint32_t count = read ? RunFrom(currentIndex_, span) : 1;
    if (const Result r = EnsureWindow(count); !Ok(r)) return r;
    windowFirstCluster_ = cluster;
    windowIndex_ = currentIndex_;
    windowCount_ = count;
    if (!read) return NUVRA_OK;

    const Result r = ReadIntoWindow(window_.get(), currentIndex_, windowCount_);
    if (!Ok(r)) {
        windowFirstCluster_ = kNoWindow;
        windowCount_ = 0;
    }
    return r;
}

std::uint32_t FileNode::FileSectors(std::uint32_t index, std::uint32_t count) const noexcept {
    const std::uint64_t bytesPerCluster = volume_->params.bytesPerCluster;
    const std::uint64_t start = index * bytesPerCluster;
    const std::uint64_t held = size_ > start ? std::min<std::uint64_t>(size_ - start, count * bytesPerCluster) : 0;
    return static_cast<std::uint32_t>((held + kSectorSize - 1) / kSectorSize);
}

Result FileNode::ReadIntoWindow(std::uint8_t* into, std::uint32_t index, std::uint32_t count) {
    const VolumeParams& params = volume_->params;
    // Past the size a cluster holds nothing of the file: it is not read, and
    // what the window holds there is never read or written (a write that
    // grows the file zeroes the rest of the sector it ends in).
    const std::uint32_t sectors = FileSectors(index, count);
    if (sectors == 0) return NUVRA_OK;
    if (const Result ready = TestMediumIfDue(); !Ok(ready)) return ready;
    return ReadSectors(volume_->blockHandle, into, params.ClusterToSector(clusters_[index]), sectors);
}

Result FileNode::FlushWindow() {
    if (windowDirty_ == 0) return NUVRA_OK;
    const VolumeParams& params = volume_->params;
    // Only the sectors that hold bytes of the file: what lies past the size
    // is no part of it.
    const std::uint32_t sectors = FileSectors(windowIndex_, windowCount_);
    Result r = sectors == 0 ? Result{NUVRA_OK} : TestMediumIfDue();
    if (Ok(r) && sectors != 0)
        r = WriteSectors(volume_->blockHandle, window_.get(), params.ClusterToSector(windowFirstCluster_), sectors);
    // A failed write keeps the bytes dirty: a later flush or close tries again.
    if (Ok(r)) windowDirty_ = 0;
    return r;
}

void FileNode::ReleaseWindow() noexcept {
    if (windowDirty_ != 0) return;
    window_.reset();
    windowCapacity_ = 0;
    windowFirstCluster_ = kNoWindow;
    windowIndex_ = 0;
    windowCount_ = 0;
}

std::uint32_t FileNode::ReadStraight(void* destination, std::uint32_t offset, std::uint32_t length,
                                     bool wholeClusters) {
    const VolumeParams& params = volume_->params;
    const std::uint64_t bytesPerCluster = params.bytesPerCluster;
    const std::uint32_t index = currentIndex_;
    const std::uint64_t within = offset % bytesPerCluster;
    const std::uint64_t wanted =
        wholeClusters ? length / bytesPerCluster * bytesPerCluster : length / kSectorSize * kSectorSize;
    const auto clustersWanted = static_cast<std::uint32_t>((within + wanted + bytesPerCluster - 1) / bytesPerCluster);
    const std::uint32_t run = RunFrom(index, std::min(clustersWanted, RequestClusters()));
    assert(run >= 1);
    const auto n = static_cast<std::uint32_t>(std::min(wanted, run * bytesPerCluster - within));
    RaiseIfFailed(TestMediumIfDue());
    RaiseIfFailed(ReadSectors(
        volume_->blockHandle, destination,
        params.ClusterToSector(clusters_[index]) + static_cast<std::uint32_t>(within / kSectorSize), n / kSectorSize));
    // What a dirty window holds of those bytes is newer than the card.
    if (windowDirty_ != 0) {
        const std::uint64_t from = std::max<std::uint64_t>(offset, windowIndex_ * bytesPerCluster);
        const std::uint64_t to = std::min<std::uint64_t>(
            std::uint64_t{offset} + n, (windowIndex_ + std::uint64_t{windowCount_}) * bytesPerCluster);
        if (from < to) {
            CopyBytes(static_cast<std::uint8_t*>(destination) + (from - offset),
                      window_.get() + (from - windowIndex_ * bytesPerCluster), static_cast<std::size_t>(to - from));
        }
    }
    return n;
}

void FileNode::ReadAt(void* destination, std::uint32_t offset, std::uint32_t length, std::uint32_t& count) {
    count = 0;
    const std::uint32_t cluster = ClusterAt(offset);
    if (cluster == 0) Raise(NUVRA_E_BAD_FORMAT);  // the chain ends before the size does
    const std::uint64_t bytesPerCluster = volume_->params.bytesPerCluster;
    // Outside the window: whole clusters go straight to the caller, and so do
    // whole sectors of an access that does not follow the one before (a
    // sequential one reads on through windows).
    const bool wholeClusters = offset % bytesPerCluster == 0 && length >= bytesPerCluster;
    const bool random = offset != nextOffset_;
    if (!InWindow(currentIndex_) && (wholeClusters || (random && offset % kSectorSize == 0 && length >= kSectorSize))) {
        count = ReadStraight(destination, offset, length, !random);
        Follow(offset + count);
        return;
    }
    RaiseIfFailed(LoadWindow(cluster, WindowFill::kRead, Span(offset, length)));

    const std::uint64_t windowStart = windowIndex_ * bytesPerCluster;
    const std::uint64_t inFile = size_ > windowStart ? size_ - windowStart : 0;
    const std::uint64_t held = std::min<std::uint64_t>(inFile, windowCount_ * bytesPerCluster);
    const std::uint64_t start = (currentIndex_ - windowIndex_) * bytesPerCluster + offset % bytesPerCluster;
    if (start >= held) return;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, held - start));
    CopyBytes(destination, window_.get() + start, n);
    count = n;
    Follow(offset + n);
}

std::uint32_t FileNode::NextForList(bool& allocated) {
    FatTable& fat = volume_->fat;
    // An empty file takes its first cluster; it reaches the entry at the close.
    const std::uint32_t last = clusterCount_ == 0 ? 0 : LastCluster();
    // A chain longer than its size (written elsewhere) goes on with its own
    // clusters; linking a new one after the last listed would lose them.
    const std::uint32_t next = last == 0 ? 0 : fat.NextCluster(last);
    allocated = !IsDataCluster(next);
    return allocated ? fat.AllocateCluster(last).value_or(0) : next;
}

void FileNode::AppendCluster(std::uint32_t cluster, bool allocated) {
    EnsureListRoom();
    if (allocated && firstUnnamed_ == kNoIndex) firstUnnamed_ = clusterCount_;
    currentIndex_ = clusterCount_;
    clusters_[clusterCount_] = cluster;
    clusterCount_ += 1;
}

void FileNode::TrimList(std::uint32_t count) noexcept {
    if (count >= clusterCount_) return;
    // Unlink and free what the node allocated past count, so that the chain
    // ends where the list does (or, for a longer chain's own clusters, where
    // that chain did).
    if (firstUnnamed_ != kNoIndex && firstUnnamed_ < clusterCount_) {
        FatTable& fat = volume_->fat;
        const std::uint32_t from = std::max(count, firstUnnamed_);
        if (from == 0) {
            (void)fat.FreeChain(clusters_[0], nullptr);
        } else {
            (void)fat.ShrinkChain(clusters_[from - 1], 1);
        }
        if (firstUnnamed_ >= count) firstUnnamed_ = kNoIndex;
    }
    CutList(count);
}

void FileNode::CutList(std::uint32_t count) noexcept {
    // The window never holds a cluster the list no longer has: what it held
    // of them is no byte of the file.
    if (windowCount_ != 0 && windowIndex_ >= count) {
        windowFirstCluster_ = kNoWindow;
        windowIndex_ = 0;
        windowCount_ = 0;
        windowDirty_ = 0;
    } else if (windowCount_ != 0 && windowIndex_ + windowCount_ > count) {
        windowCount_ = count - windowIndex_;
    }
    clusterCount_ = count;
    currentIndex_ = count == 0 ? 0 : count - 1;
}

void FileNode::ShrinkTo(std::uint32_t newSize) noexcept {
    if (newSize >= Size()) return;
    const std::uint32_t bytesPerCluster = volume_->params.bytesPerCluster;
    const auto keep = static_cast<std::uint32_t>((std::uint64_t{newSize} + bytesPerCluster - 1) / bytesPerCluster);
    if (keep < clusterCount_) {
        // What the node allocated past the new end is the chain's tail now.
        if (firstUnnamed_ != kNoIndex && firstUnnamed_ >= keep) firstUnnamed_ = kNoIndex;
        CutList(keep);
    }
    size_.store(newSize, std::memory_order_release);
    nextOffset_ = newSize;
}

void FileNode::RestoreExtent(const Extent& extent) noexcept {
    size_.store(extent.size, std::memory_order_release);
    clusterCount_ = extent.clusterCount;
    firstUnnamed_ = extent.firstUnnamed;
    changed_ = extent.changed;
    nextOffset_ = extent.size;
}

void FileNode::GiveBackUnnamedClusters() noexcept {
    if (firstUnnamed_ == kNoIndex) return;
    TrimList(firstUnnamed_);
}

void FileNode::TakeBack(std::uint32_t oldSize, std::uint32_t count) noexcept {
    TrimList(count);
    if (size_ > oldSize) size_ = oldSize;
    nextOffset_ = size_;
}

std::uint32_t FileNode::AddCluster() {
    // Room before the FAT changes, so that nothing needs undoing: the cluster
    // may join the window or start it afresh.
    EnsureListRoom();
    RaiseIfFailed(EnsureWindow(windowCount_ + 1));
    bool allocated = false;
    const std::uint32_t next = NextForList(allocated);
    if (next == 0) Raise(NUVRA_E_DISK_FULL);
    const std::uint32_t before = clusterCount_;
    AppendCluster(next, allocated);
    const Result r = LoadWindow(next, WindowFill::kUnread);
    if (!Ok(r)) {
        TrimList(before);
        Raise(r);
    }
    return next;
}

std::uint32_t FileNode::WriteStraight(const void* source, std::uint32_t offset, std::uint32_t length) {
    const VolumeParams& params = volume_->params;
    const std::uint32_t bytesPerCluster = params.bytesPerCluster;
    const std::uint32_t index = offset / bytesPerCluster;
    // Past the list's end lies no cluster to write to (see RaiseUnlessListEnd).
    if (index > clusterCount_) Raise(NUVRA_E_BAD_FORMAT);
    const std::uint32_t most = std::min(length / bytesPerCluster, RequestClusters());

    // The listed clusters of the run, then new ones at the list's end for as
    // long as each follows the one before on the card.
    const std::uint32_t before = clusterCount_;
    base::UndoOnFailure undo([&] { TrimList(before); });
    std::uint32_t n = index < clusterCount_ ? RunFrom(index, most) : 0;
    while (n < most && index + n == clusterCount_) {
        EnsureListRoom();
        bool allocated = false;
        const std::uint32_t next = NextForList(allocated);
        if (next == 0) {
            if (n == 0) Raise(NUVRA_E_DISK_FULL);
            break;  // the clusters so far go out; the next step reports the full card
        }
        if (n != 0 && next != clusters_[index] + n) {
            // Not the next on the card: it starts the next step's run instead.
            if (allocated) (void)volume_->fat.ShrinkChain(LastCluster(), 1);
            break;
        }
        AppendCluster(next, allocated);
        ++n;
        if (allocated && n < most) {
            // The free clusters right after a new one join the run in one
            // step of the FAT, not one allocation each.
            EnsureListRoom(most - n);
            const std::uint32_t taken = volume_->fat.ExtendRun(next, most - n);
            for (std::uint32_t i = 1; i <= taken; ++i) clusters_[clusterCount_++] = next + i;
            n += taken;
        }
    }
    const std::uint32_t first = clusters_[index];
    RaiseIfFailed(TestMediumIfDue());
    RaiseIfFailed(
        WriteSectors(volume_->blockHandle, source, params.ClusterToSector(first), n * params.sectorsPerCluster));
    undo.Dismiss();
    currentIndex_ = index + n - 1;

    // The window's copies of the run's clusters take the new bytes; a window
    // wholly inside the run is now what the card holds.
    const std::uint32_t from = std::max(index, windowIndex_);
    const std::uint32_t to = std::min(index + n, windowIndex_ + windowCount_);
    if (windowCount_ != 0 && from < to) {
        CopyBytes(window_.get() + std::size_t{from - windowIndex_} * bytesPerCluster,
                  static_cast<const std::uint8_t*>(source) + std::size_t{from - index} * bytesPerCluster,
                  std::size_t{to - from} * bytesPerCluster);
        if (from == windowIndex_ && to == windowIndex_ + windowCount_) windowDirty_ = 0;
    }
    const std::uint32_t written = n * bytesPerCluster;
    if (offset + written > size_) size_ = offset + written;
    return written;
}

void FileNode::WriteAt(const void* source, std::uint32_t offset, std::uint32_t length, std::uint32_t& count) {
    count = 0;
    const std::uint32_t bytesPerCluster = volume_->params.bytesPerCluster;
    const std::uint32_t r = offset % bytesPerCluster;
    if (r == 0 && length >= bytesPerCluster) {
        count = WriteStraight(source, offset, length);
        Follow(offset + count);
        return;
    }
    const std::uint32_t n = std::min(bytesPerCluster - r, length);
    const std::uint32_t cluster = ClusterAt(offset);
    bool read = false;
    if (cluster != 0) {
        // Only bytes of the file that the write leaves as they were need
        // reading first: none when it covers the cluster's part of the file
        // (a cluster past the size holds none).
        const std::uint64_t start = std::uint64_t{offset} - r;
        const std::uint64_t fileEnd = std::min<std::uint64_t>(size_, start + bytesPerCluster);
        read = start < size_ && (r != 0 || offset + n < fileEnd);
        RaiseIfFailed(LoadWindow(cluster, read ? WindowFill::kRead : WindowFill::kUnread, Span(offset, length)));
    } else {
        RaiseUnlessListEnd(offset);
        (void)AddCluster();
    }
    CopyBytes(CurrentClusterInWindow() + r, source, n);
    windowDirty_ = 1;
    if (!read || offset + n > size_) {
        // The file now ends at the write's end, or the window read nothing
        // after it: the rest of that sector goes to the card as zeros, not
        // as whatever the window held.  Past that sector nothing is written.
        const std::uint32_t end = r + n;
        const std::uint32_t sectorEnd = std::min(bytesPerCluster, (end + kSectorSize - 1) / kSectorSize * kSectorSize);
        std::memset(CurrentClusterInWindow() + end, 0, sectorEnd - end);
    }
    if (offset + n > size_) size_ = offset + n;
    count = n;
    Follow(offset + n);
}

void FileNode::ExtendTo(std::uint32_t newSize) {
    const std::uint32_t bytesPerCluster = volume_->params.bytesPerCluster;
    while (size_ < newSize) {
        const std::uint32_t r = size_ % bytesPerCluster;
        const std::uint32_t piece = std::min(bytesPerCluster - r, newSize - size_);
        const std::uint32_t cluster = ClusterAt(size_);
        if (cluster != 0) {
            // Past the size a cluster holds nothing to keep: only the one the
            // size ends inside is read.
            RaiseIfFailed(LoadWindow(cluster, r != 0 ? WindowFill::kRead : WindowFill::kUnread));
            std::memset(CurrentClusterInWindow() + r, 0, bytesPerCluster - r);
        } else {
            RaiseUnlessListEnd(size_);
            (void)AddCluster();
            std::memset(CurrentClusterInWindow(), 0, bytesPerCluster);
        }
        windowDirty_ = 1;
        size_ += piece;
    }
    Follow(size_);
}

}  // namespace nuvra

#pragma once
// The in-memory object of one open (or recently open) file, shared by every
// handle on it, with its cluster list and its data window of up to 128 KB: a
// run of physically consecutive clusters of the file, read and written in
// single requests, whose memory grows with use.  Whole clusters of a consecutive run that a call covers move
// straight between the card and the caller's buffer instead, in one request.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "nuvra.h"
#include "platform/dos_clock.h"
#include "platform/result.h"
#include "volume/cached_object.h"

namespace nuvra {

class Volume;

class FileNode : public CachedObject {
public:
    static constexpr std::uint32_t kNoWindow = 0xFFFFFFFF;

    FileNode() = default;
    ~FileNode() override = default;  // writes nothing back

    // Fills a new node from its directory entry.  NUVRA_E_INTERNAL for first
    // cluster 0, NUVRA_E_BAD_FORMAT for a broken chain, NUVRA_E_NO_MEMORY for
    // the list or the short name.  The window is had when first needed.
    Result InitFromEntry(Volume& volume, std::uint32_t firstCluster, std::uint32_t parentCluster, const EntryInfo& info,
                         const char* shortName);

    // Fills a node for an entry without clusters (an empty file): size 0, no
    // list, no window until its first write takes a cluster.  key is a value
    // that no cluster number takes.
    Result InitWithoutClusters(Volume& volume, std::uint32_t key, std::uint32_t parentCluster, const char* shortName);

    // --- the handles that hold it ----------------------------------------------
    // Counts a handle of that open mode in: a reader, the one writer, or (with
    // neither bit) a holder, which keeps the node alive too.  False, and
    // nothing counted, when the mode writes and a writer holds the node.
    [[nodiscard]] bool TakeHandle(std::uint32_t mode) noexcept;
    // Whether a handle of that mode is the only one left.
    [[nodiscard]] bool IsOnlyHandle(std::uint32_t mode) const noexcept;
    void ReleaseHandle(std::uint32_t mode) noexcept;
    [[nodiscard]] bool IsIdle() const noexcept { return readers_ == 0 && writer_ == 0 && holders_ == 0; }
    [[nodiscard]] std::int32_t Readers() const noexcept { return readers_; }
    [[nodiscard]] std::int32_t Writers() const noexcept { return writer_; }
    // The handles taken and not yet released, each with one reference on the
    // directory that holds the file's entry.
    [[nodiscard]] std::int32_t HandleCount() const noexcept { return handles_; }

    // --- what it stands for -----------------------------------------------------
    // Changed under the Device's operation semaphore, by the one writer, and
    // published whole: a seek from the end reads it without the semaphore.
    [[nodiscard]] std::uint32_t Size() const noexcept { return size_.load(std::memory_order_acquire); }
    // The bytes a read reaches: the size, or the end of the chain where a
    // file's size exceeds its chain (an older writer's or another system's
    // cut, a damaged card): that is its end of file.
    [[nodiscard]] std::uint32_t ReadableBytes() const noexcept;
    [[nodiscard]] std::uint32_t ParentCluster() const noexcept { return parentCluster_; }
    [[nodiscard]] const std::string& ShortName() const noexcept { return shortName_; }
    // Whether the node is the one the open of that entry made: its entry's
    // directory and dotted 8.3 name.
    [[nodiscard]] bool BelongsTo(std::uint32_t parentCluster, const char* shortName) const {
        return parentCluster_ == parentCluster && shortName_ == shortName;
    }
    // The first cluster the file's entry names (0: none yet).  The close
    // finds the entry by its short name and this, and gives it the list's
    // first cluster.
    [[nodiscard]] std::uint32_t EntryCluster() const noexcept { return entryCluster_; }
    void SetEntryCluster(std::uint32_t cluster) noexcept { entryCluster_ = cluster; }
    // Files the node under another key (its place moved, or its entry names
    // its first cluster now).
    void Rekey(std::uint32_t key) noexcept { firstCluster = key; }
    // The file's entry moved: it now stands in the directory of parentCluster
    // under the dotted 8.3 name shortName.  Raises std::bad_alloc (nothing
    // changed).
    void EntryMoved(std::uint32_t parentCluster, const char* shortName) {
        std::string name(shortName);
        parentCluster_ = parentCluster;
        shortName_ = std::move(name);
    }
    // A file opened afresh is read or written from its start, as a sequence;
    // its first access loads only what it touches, so that a file that reads
    // a few bytes holds one cluster.
    void RestartSequence() noexcept {
        nextOffset_ = 0;
        freshSequence_ = true;
    }

    // Whether the node holds what no entry on the card has yet: bytes of a
    // dirty window, or clusters it took that its entry does not name (a
    // close that failed before its entry took them).  The file cache never
    // gives such a node up.
    [[nodiscard]] bool HoldsUnwrittenData() const noexcept { return windowDirty_ != 0 || firstUnnamed_ != kNoIndex; }
    // The entry now names the list's chain and accounts for the size (a
    // writer's close changed it in memory).
    void EntryNamesChain() noexcept { firstUnnamed_ = kNoIndex; }

    // --- what its entry is to be told -------------------------------------------
    // The file's bytes or size changed since its entry was last brought up
    // to date; a change also ends a modification time set meanwhile.
    void MarkChanged() noexcept {
        changed_ = true;
        modifiedSet_.reset();
    }
    [[nodiscard]] bool IsChanged() const noexcept { return changed_; }
    // Its entry holds what the node holds now.
    void MarkEntryUpToDate() noexcept { changed_ = false; }
    // The modification time nuvra_set_times gave the entry since the file's
    // last change: the next write-back keeps it.
    [[nodiscard]] std::optional<DosDateTime> ModifiedTimeSet() const noexcept { return modifiedSet_; }
    void SetModifiedTime(std::optional<DosDateTime> when) noexcept { modifiedSet_ = when; }

    // How long the file is and what of its list the entry names: what a
    // truncate puts back when its entry cannot reach the card.
    struct Extent {
        std::uint32_t size = 0;
        std::uint32_t clusterCount = 0;
        std::uint32_t firstUnnamed = kNoIndex;
        bool changed = false;
    };
    [[nodiscard]] Extent CurrentExtent() const noexcept {
        return Extent{Size(), clusterCount_, firstUnnamed_, changed_};
    }
    // Back to an extent this node had before a ShrinkTo: the list still
    // holds the clusters past the shorter end.
    void RestoreExtent(const Extent& extent) noexcept;
    // Shrinks the file to newSize bytes in memory: its list keeps the
    // clusters that hold them (none for 0), the window lets go of the others.
    // The FAT is not touched (the caller frees the chain's tail once the entry
    // no longer names it); clusters the node took past the new end count as
    // named again, being the FAT's to free.
    void ShrinkTo(std::uint32_t newSize) noexcept;
    // Frees the clusters the node took that its entry does not name, for a
    // node about to go (the unmount, the file's deletion): they hold nothing
    // any entry can reach.  Its unwritten bytes go with them.
    void GiveBackUnnamedClusters() noexcept;
    // Takes the file back to size bytes and its first count listed clusters,
    // what it was before a write that could not complete: the clusters past
    // them that the node took are freed (those of a longer chain stay in
    // it), and the window lets go of them.
    void TakeBack(std::uint32_t size, std::uint32_t count) noexcept;

    // --- its clusters and its window ---------------------------------------------
    // The list's first cluster, the one the entry is to name; 0 while it is empty.
    [[nodiscard]] std::uint32_t ChainStart() const noexcept { return clusterCount_ == 0 ? 0 : clusters_[0]; }
    [[nodiscard]] std::uint32_t ClusterCount() const noexcept { return clusterCount_; }
    // The clusters listed, in file order.
    [[nodiscard]] std::span<const std::uint32_t> Clusters() const noexcept { return {clusters_.get(), clusterCount_}; }
    // How many entries the list has room for (it grows in steps of 16, and
    // by doubling once it is long).
    [[nodiscard]] std::uint32_t ListCapacity() const noexcept { return clusterCapacity_; }
    [[nodiscard]] bool HasWindow() const noexcept { return window_ != nullptr; }
    // The clusters the window's memory holds now: those of its first load,
    // then, once an access needs more, a whole window's worth.
    [[nodiscard]] std::uint32_t WindowCapacity() const noexcept { return windowCapacity_; }
    // The clusters the window holds now.
    [[nodiscard]] std::uint32_t WindowClusters() const noexcept { return windowCount_; }
    [[nodiscard]] bool HasDirtyWindow() const noexcept { return windowDirty_ != 0; }
    // Writes a dirty window back, the sectors that hold bytes of the file;
    // a failed write keeps it dirty.
    Result FlushWindow();
    // Gives the memory of a clean window back (an idle node keeps only its
    // list); a dirty window stays.
    void ReleaseWindow() noexcept;
    // Until DisarmMediaTest, the first request the node makes tests the
    // medium first (a read or write call's test: one the window serves whole
    // makes none).  A failed test is that request's failure.
    void ArmMediaTest() noexcept { mediaTestDue_ = true; }
    void DisarmMediaTest() noexcept { mediaTestDue_ = false; }
    // Copy file bytes out of / into the file at offset, through the window or,
    // for whole clusters of a consecutive run, straight to the card; raise
    // ResultError on failure.  ReadAt's length never reaches past the bytes
    // the chain holds.
    void ReadAt(void* destination, std::uint32_t offset, std::uint32_t length, std::uint32_t& count);
    void WriteAt(const void* source, std::uint32_t offset, std::uint32_t length, std::uint32_t& count);
    // Grows the file with zero bytes to newSize; raises ResultError.
    void ExtendTo(std::uint32_t newSize);

    static constexpr std::uint32_t kNoIndex = 0xFFFFFFFF;

private:
    // What a window load does with the cluster it brings in: reads the
    // sectors that hold bytes of the file, or leaves it unread (the caller
    // overwrites it, or it holds no byte of the file yet).
    enum class WindowFill { kRead, kUnread };

    // The cluster holding a byte offset (making it currentIndex), or 0 when the
    // list does not reach it.
    [[nodiscard]] std::uint32_t ClusterAt(std::uint32_t offset) noexcept;
    [[nodiscard]] std::uint32_t LastCluster() const noexcept { return clusters_[clusterCount_ - 1]; }
    // Adds a cluster at the end of the list, one the node allocated or one
    // of its chain's own; raises NUVRA_E_NO_MEMORY (the list unchanged).
    void AppendCluster(std::uint32_t cluster, bool allocated);
    // Brings a cluster (just made currentIndex) into the window.  Read, the
    // window takes up to span clusters of its run from there on (at least
    // the one, at most what the window holds); unread, the cluster alone.
    // NUVRA_E_NO_MEMORY when the window cannot be had.
    Result LoadWindow(std::uint32_t cluster, WindowFill fill, std::uint32_t span = 1);
    // Only the offset right after the last listed cluster takes a new
    // cluster; raises NUVRA_E_BAD_FORMAT for any other (see file_node.cpp).
    void RaiseUnlessListEnd(std::uint32_t offset) const;
    [[nodiscard]] bool IsDataCluster(std::uint32_t cluster) const noexcept;
    // The armed media test, once; NUVRA_OK when none is due.
    [[nodiscard]] Result TestMediumIfDue() noexcept;
    // Gives the window memory for at least clusters clusters (at most a
    // window's worth), keeping what it holds; NUVRA_E_NO_MEMORY, the window
    // as it was, when that cannot be had.
    Result EnsureWindow(std::uint32_t clusters);
    // The access just made ends at end: the next that starts there follows it.
    void Follow(std::uint32_t end) noexcept {
        nextOffset_ = end;
        freshSequence_ = false;
    }
    // Makes room for more list entries; raises NUVRA_E_NO_MEMORY.
    void EnsureListRoom(std::uint32_t more = 1);
    // The cluster that follows the list's last one: the chain's own next
    // cluster when the FAT already links one, else a newly allocated one
    // (allocated set), linked after the last.  0 when none is free.  The
    // list is not changed.
    [[nodiscard]] std::uint32_t NextForList(bool& allocated);
    // Takes the list back to count entries; the clusters past them that the
    // node allocated are freed again, and the window lets go of them.
    void TrimList(std::uint32_t count) noexcept;
    // Takes the list back to count entries (at most its length) and the
    // window with it; the FAT is not touched.
    void CutList(std::uint32_t count) noexcept;
    // Adds the cluster that follows the list's last one and brings it into
    // the window unread.  Nothing stays allocated when it fails; raises
    // NUVRA_E_DISK_FULL, NUVRA_E_NO_MEMORY or a medium code.
    std::uint32_t AddCluster();
    // Where the list entry currentIndex (which is in the window) starts in it.
    [[nodiscard]] std::uint8_t* CurrentClusterInWindow() const noexcept;
    [[nodiscard]] bool InWindow(std::uint32_t index) const noexcept {
        return windowCount_ != 0 && index >= windowIndex_ && index - windowIndex_ < windowCount_;
    }
    // The clusters from list index on that follow each other on the card, at most most.
    [[nodiscard]] std::uint32_t RunFrom(std::uint32_t index, std::uint32_t most) const noexcept;
    // Of the count clusters from list index on, the sectors from their start
    // that hold bytes of the file.
    [[nodiscard]] std::uint32_t FileSectors(std::uint32_t index, std::uint32_t count) const noexcept;
    // Reads count clusters of the run at list index into the window at into:
    // the sectors that hold bytes of the file.
    [[nodiscard]] Result ReadIntoWindow(std::uint8_t* into, std::uint32_t index, std::uint32_t count);
    // How many clusters a load for an access of length bytes at offset takes.
    [[nodiscard]] std::uint32_t Span(std::uint32_t offset, std::uint32_t length) const noexcept;
    // The largest run of whole clusters one request moves.
    [[nodiscard]] std::uint32_t RequestClusters() const noexcept;
    // Straight between the card and the caller, from offset (in the cluster
    // currentIndex) along its run, at most length bytes: whole clusters
    // (offset is a cluster's start), or for ReadStraight without wholeClusters
    // whole sectors (offset is a sector's start).  Give the bytes moved;
    // raise ResultError.
    [[nodiscard]] std::uint32_t ReadStraight(void* destination, std::uint32_t offset, std::uint32_t length,
                                             bool wholeClusters);
    [[nodiscard]] std::uint32_t WriteStraight(const void* source, std::uint32_t offset, std::uint32_t length);

    // Changed under the Device's operation semaphore, by the one writer;
    // atomic so that a seek from the end reads it without the semaphore.
    std::atomic<std::uint32_t> size_{0};
    std::uint32_t entryCluster_ = 0;
    std::uint32_t parentCluster_ = 0;
    std::string shortName_;
    Volume* volume_ = nullptr;
    std::int32_t readers_ = 0;
    std::int32_t writer_ = 0;
    std::int32_t holders_ = 0;
    std::int32_t handles_ = 0;
    // See MarkChanged and ModifiedTimeSet.
    bool changed_ = false;
    std::optional<DosDateTime> modifiedSet_;
    std::uint32_t clusterCount_ = 0;
    std::uint32_t clusterCapacity_ = 0;
    std::unique_ptr<std::uint32_t[]> clusters_;
    std::uint32_t currentIndex_ = 0;
    static constexpr std::size_t kWindowAlignment = 4096;
    struct WindowFree {
        void operator()(std::uint8_t* storage) const noexcept;
    };
    // The window's storage, on a page boundary.
    std::unique_ptr<std::uint8_t[], WindowFree> window_;
    std::uint32_t windowCapacity_ = 0;  // clusters
    std::uint32_t windowFirstCluster_ = kNoWindow;
    std::uint32_t windowIndex_ = 0;
    std::uint32_t windowCount_ = 0;
    std::uint32_t windowDirty_ = 0;
    // The offset right after the last transfer.  An access that starts there
    // follows the one before and loads whole windows; any other loads only
    // the clusters it touches.
    std::uint32_t nextOffset_ = 0;
    bool mediaTestDue_ = false;
    bool freshSequence_ = true;  // no access since the open: the first loads what it touches
    // The list index of the first cluster the node allocated that its entry
    // does not name yet; kNoIndex when there is none.  Allocated clusters
    // are always the list's tail: each is linked after the one before, and
    // the chain ends there.
    std::uint32_t firstUnnamed_ = kNoIndex;
};

}  // namespace nuvra

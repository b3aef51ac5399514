#pragma once
// The in-memory object of one open (or recently open) file, shared by every
// handle on it, with its cluster list and its 128 KB data window: a run of
// physically consecutive clusters of the file, read and written in single
// requests.  Whole clusters of a consecutive run that a call covers move
// straight between the card and the caller's buffer instead, in one request.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "nuvra.h"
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
    Result InitFromEntry(Volume& volume, std::uint32_t firstCluster, std::uint32_t parentCluster,
                                       const EntryInfo& info, const char* shortName);

    // Fills a node for an entry without clusters (an empty file): size 0, no
    // list, no window until its first write takes a cluster.  key is a value
    // that no cluster number takes.
    Result InitWithoutClusters(Volume& volume, std::uint32_t key, std::uint32_t parentCluster,
                                             const char* shortName);

    [[nodiscard]] bool TryLockWriter() noexcept;
    void AddReader() noexcept { ++readers; }
    void ReleaseWriter() noexcept { --writer; }
    void ReleaseReader() noexcept { --readers; }
    // Handles that hold the node without reading or writing (mode without
    // either bit) keep it alive too.
    void AddHolder() noexcept { ++holders; }
    void ReleaseHolder() noexcept { --holders; }
    [[nodiscard]] bool IsIdle() const noexcept { return readers == 0 && writer == 0 && holders == 0; }
    // Whether the node holds what no entry on the card has yet: bytes of a
    // dirty window, or clusters it took that its entry does not name (a
    // close that failed before its entry took them).  The file cache never
    // gives such a node up.
    [[nodiscard]] bool HoldsUnwrittenData() const noexcept {
        return windowDirty != 0 || firstUnnamed != kNoIndex;
    }
    // The entry now names the list's chain and accounts for the size (a
    // writer's close changed it in memory).
    void EntryNamesChain() noexcept { firstUnnamed = kNoIndex; }
    // Frees the clusters the node took that its entry does not name, for a
    // node about to go (the unmount, the file's deletion): they hold nothing
    // any entry can reach.  Its unwritten bytes go with them.
    void GiveBackUnnamedClusters() noexcept;
    // Takes the file back to size bytes and its first count listed clusters,
    // what it was before a write that could not complete: the clusters past
    // them that the node took are freed (those of a longer chain stay in
    // it), and the window lets go of them.
    void TakeBack(std::uint32_t size, std::uint32_t count) noexcept;

    // The cluster holding a byte offset (making it currentIndex), or 0 when the
    // list does not reach it.
    [[nodiscard]] std::uint32_t ClusterAt(std::uint32_t offset) noexcept;
    [[nodiscard]] std::uint32_t LastCluster() const noexcept { return clusters[clusterCount - 1]; }
    // The list's first cluster, the one the entry is to name; 0 while it is empty.
    [[nodiscard]] std::uint32_t ChainStart() const noexcept { return clusterCount == 0 ? 0 : clusters[0]; }
    // Adds a cluster at the end of the list, one the node allocated or one
    // of its chain's own; raises NUVRA_E_NO_MEMORY (the list unchanged).
    void AppendCluster(std::uint32_t cluster, bool allocated);
    // Brings a cluster (just made currentIndex) into the window.  With read,
    // the window takes up to span clusters of its run from there on (at least
    // the one, at most what the window holds), reading the sectors that hold
    // bytes of the file; without, the cluster alone,
    // unread (the caller overwrites it or it holds no byte of the file yet).
    // NUVRA_E_NO_MEMORY when the window cannot be had.
    Result LoadWindow(std::uint32_t cluster, bool read, std::uint32_t span = 1);
    // Writes a dirty window back, the sectors that hold bytes of the file;
    // a failed write keeps it dirty.
    Result FlushWindow();
    // Gives the memory of a clean window back (an idle node keeps only its
    // list); a dirty window stays.
    void ReleaseWindow() noexcept;
    // Copy file bytes out of / into the file at offset, through the window or,
    // for whole clusters of a consecutive run, straight to the card; raise
    // ResultError on failure.  ReadAt's length never reaches past the bytes
    // the chain holds.
    void ReadAt(void* destination, std::uint32_t offset, std::uint32_t length, std::uint32_t& count);
    void WriteAt(const void* source, std::uint32_t offset, std::uint32_t length, std::uint32_t& count);
    // Grows the file with zero bytes to newSize; raises ResultError.
    void ExtendTo(std::uint32_t newSize);

    // Changed under the Device's operation semaphore, by the one writer;
    // atomic so that a seek from the end reads it without the semaphore.
    std::atomic<std::uint32_t> size{0};
    // The first cluster the file's entry names (0: none yet).  The close
    // finds the entry by its short name and this, and gives it the list's
    // first cluster.
    std::uint32_t entryCluster = 0;
    std::uint32_t parentCluster = 0;
    std::string shortName;
    Volume* volume = nullptr;
    std::int32_t readers = 0;
    std::int32_t writer = 0;
    std::int32_t holders = 0;
    std::uint32_t clusterCount = 0;
    std::uint32_t clusterCapacity = 0;
    std::unique_ptr<std::uint32_t[]> clusters;
    std::uint32_t currentIndex = 0;
    static constexpr std::size_t kWindowAlignment = 4096;
    // The window's storage, and its first byte on a page boundary within it.
    std::unique_ptr<std::uint8_t[]> window;
    std::uint8_t* windowData = nullptr;
    std::uint32_t windowFirstCluster = kNoWindow;
    std::uint32_t windowIndex = 0;
    std::uint32_t windowCount = 0;
    std::uint32_t windowDirty = 0;
    // The offset right after the last transfer.  An access that starts there
    // follows the one before and loads whole windows; any other loads only
    // the clusters it touches.
    std::uint32_t nextOffset = 0;
    // The list index of the first cluster the node allocated that its entry
    // does not name yet; kNoIndex when there is none.  Allocated clusters
    // are always the list's tail: each is linked after the one before, and
    // the chain ends there.
    std::uint32_t firstUnnamed = kNoIndex;

    static constexpr std::uint32_t kNoIndex = 0xFFFFFFFF;

private:
    [[nodiscard]] bool IsDataCluster(std::uint32_t cluster) const noexcept;
    // Allocates the window the first time it is needed; raises NUVRA_E_NO_MEMORY.
    Result EnsureWindow();
    // Makes room for one more list entry; raises NUVRA_E_NO_MEMORY.
    void EnsureListRoom();
    // The cluster that follows the list's last one: the chain's own next
    // cluster when the FAT already links one, else a newly allocated one
    // (allocated set), linked after the last.  0 when none is free.  The
    // list is not changed.
    [[nodiscard]] std::uint32_t NextForList(bool& allocated);
    // Takes the list back to count entries; the clusters past them that the
    // node allocated are freed again, and the window lets go of them.
    void TrimList(std::uint32_t count) noexcept;
    // Adds the cluster that follows the list's last one and brings it into
    // the window unread.  Nothing stays allocated when it fails; raises
    // NUVRA_E_DISK_FULL, NUVRA_E_NO_MEMORY or a medium code.
    std::uint32_t AddCluster();
    // Where the list entry currentIndex (which is in the window) starts in it.
    [[nodiscard]] std::uint8_t* CurrentClusterInWindow() const noexcept;
    [[nodiscard]] bool InWindow(std::uint32_t index) const noexcept {
        return windowCount != 0 && index >= windowIndex && index - windowIndex < windowCount;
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
    // (offset is a cluster's start), or for ReadRun without wholeClusters
    // whole sectors (offset is a sector's start).  Give the bytes moved;
    // raise ResultError.
    [[nodiscard]] std::uint32_t ReadRun(void* destination, std::uint32_t offset, std::uint32_t length,
                                        bool wholeClusters);
    [[nodiscard]] std::uint32_t WriteRun(const void* source, std::uint32_t offset, std::uint32_t length);
};

}  // namespace nuvra

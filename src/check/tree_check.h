#pragma once
// The checker's walk of a card's directories, in the order other checkers
// walk them: a directory's entries are read and judged first ("." and "..",
// long-name runs, 8.3 names, duplicates), then the chain of each of its files
// and subdirectories is followed and owned, cluster by cluster, and only then
// are its subdirectories entered, in the order they stand.  Every mend is
// made in memory as it is found, so each later finding sees the card as the
// repair leaves it.  Every walk is bounded: a cluster has one owner, so the
// chains together visit each cluster once, and only a directory that owns a
// cluster is entered.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "check/check_report.h"
#include "check/checked_directory.h"
#include "check/fat_copies.h"
#include "check/long_name_run.h"
#include "platform/result.h"
#include "volume/volume.h"

namespace nuvra {

class TreeCheck {
public:
    TreeCheck(const Volume& volume, FatCopies& fat, CheckReport& report)
        : volume_(volume),
          fat_(fat),
          report_(report),
          owners_(fat.Count(), 0),
          cutOff_(fat.Count(), false),
          stamps_(fat.Count(), 0) {}
    TreeCheck(const TreeCheck&) = delete;
    TreeCheck& operator=(const TreeCheck&) = delete;
    virtual ~TreeCheck() = default;

    // Walks the root and every directory below it, then frees what the
    // chains cut off their tails and nobody else reached.  The block
    // library's code when a read fails.
    Result Walk();

    // The owner of a cluster after the walk: 0 when no entry reached it.
    [[nodiscard]] bool Owned(std::uint32_t cluster) const noexcept { return owners_[cluster] != 0; }
    // The root, kept loaded for the entries that lost chains are saved under.
    [[nodiscard]] CheckedDirectory& Root() noexcept { return root_; }
    // The directory sectors the mends changed, each directory's in order:
    // the first writes of a repair (they only ever stop entries naming
    // clusters, or rename them).
    [[nodiscard]] std::vector<SectorWrite>& Changes() noexcept { return changes_; }
    // Files and directories that stay, "." and ".." not counted.
    [[nodiscard]] std::uint32_t Files() const noexcept { return files_; }

private:
    // A directory of the walk.
    struct Node {
        std::uint32_t parent = 0;
        std::string name;
        std::uint32_t firstCluster = 0;  // 0: the root
        std::uint16_t time = 0;          // of its entry, for a "." or ".." made anew
        std::uint16_t date = 0;
        std::vector<std::uint32_t> chain;  // until it is entered
    };
    // A file or subdirectory of the directory being checked.
    struct Item {
        std::uint32_t slot = 0;      // its 8.3 entry
        std::uint32_t runFirst = 0;  // the first entry of its long-name run (slot without one)
        std::string longName;
        bool deleted = false;
    };
    // A file that owns clusters, for the messages of a later cross-link.
    struct Owner {
        std::uint32_t node;
        std::string name;
    };

    Result CheckDirectory(std::uint32_t node, CheckedDirectory& dir);
    // Sets "." and ".." right; a slot that holds another entry and finds no
    // free slot to move it to waits for FinishDots.
    void CheckDots(std::uint32_t node, CheckedDirectory& dir);
    // Once the directory's entries are judged (some may have gone): the
    // slots that waited get their entry, or are reported as left.
    void FinishDots(std::uint32_t node, CheckedDirectory& dir);
    // Moves the entry in slot k to the first free slot; false when there is none.
    bool MoveDown(CheckedDirectory& dir, std::uint32_t k);
    void PutDot(std::uint32_t node, CheckedDirectory& dir, std::uint32_t k, const char* how);
    [[nodiscard]] std::vector<Item> ScanEntries(std::uint32_t node, CheckedDirectory& dir);
    void JudgeEntries(std::uint32_t node, CheckedDirectory& dir, std::vector<Item>& items);
    // Follows and owns the item's chain; a directory's clusters go to chain.
    void CheckChain(std::uint32_t node, CheckedDirectory& dir, Item& item, std::vector<std::uint32_t>& chain);
    // Follows the chain from start as far as no other file owns it; when it
    // comes back to itself, ends it before it does and gives the clusters
    // kept, else 0.
    std::uint32_t LoopLength(std::uint32_t start, std::uint32_t self);
    // Marks the rest of a chain, from cluster on, as cut off.
    void CutOffFrom(std::uint32_t cluster);

    void Orphan(std::uint32_t node, CheckedDirectory& dir, const LongNameRun& run);
    void Note(std::uint32_t node, const std::string& text);
    void Delete(CheckedDirectory& dir, Item& item);
    // Gives the item the first rename name no entry of the directory has.
    std::string Rename(CheckedDirectory& dir, Item& item, std::set<std::string>& present);

    [[nodiscard]] std::string NodePath(std::uint32_t node) const;
    [[nodiscard]] std::string ItemName(const CheckedDirectory& dir, const Item& item) const;
    [[nodiscard]] std::string PathOf(std::uint32_t node, const std::string& name) const;

    const Volume& volume_;
    FatCopies& fat_;
    CheckReport& report_;
    std::vector<std::uint32_t> owners_;  // by cluster: index into owned_ + 1, 0 for none
    std::vector<bool> cutOff_;           // by cluster: cut off the tail of a chain longer than its file
    std::vector<std::uint32_t> stamps_;  // by cluster: the owner whose loop search passed it
    std::vector<Owner> owned_;
    std::vector<std::uint32_t> waitingDots_;  // slots 0 and 1 of the directory being checked
    std::vector<Node> nodes_;
    CheckedDirectory root_;
    std::vector<SectorWrite> changes_;
    std::uint32_t files_ = 0;
};

}  // namespace nuvra

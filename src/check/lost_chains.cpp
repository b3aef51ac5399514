/*
 * Gathers the clusters in use that the tree does not own into chains, and saves them as files of a
 * new folder in the root, or frees them when that cannot be done. Gather finds where chains start,
 * Follow walks each one and cuts it where it cannot go on, and Save builds the folder and its root
 * entry. The tree must have claimed its clusters before Reclaim runs, because Owned decides what
 * is lost. All changes are made in memory: in the FAT table, the root's buffer and folder_.
 */
#include "check/lost_chains.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "check/entry_names.h"
#include "dir/dir_entry.h"
#include "platform/dos_clock.h"
#include "platform/le.h"

namespace nuvra {

namespace {

constexpr std::uint32_t kMaxSavedChains = 10000;  // FILE0000.CHK to FILE9999.CHK
constexpr std::uint32_t kMaxFolders = 1000;       // FOUND.000 to FOUND.999

std::string Plural(std::uint64_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// A name with a number of fixed width: "FOUND   %03u", "FILE%04uCHK".
std::string Numbered(const char* format, std::uint32_t n) {
    char text[24];  // room for any 32-bit number
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(n));
    return text;
}

// The 11 characters of a raw 8.3 name.
void StoreRaw(std::uint8_t* rawName, const std::string& text) {
    std::memcpy(rawName, text.data(), dirent::kNameLength);
}

void PutEntry(std::uint8_t* e, const std::uint8_t* rawName, std::uint8_t attributes, std::uint32_t cluster,
              std::uint32_t size, const DosDateTime& when) {
    // Fields not set below stay zero.
    std::memset(e, 0, dirent::kSize);
    std::memcpy(e + dirent::kName, rawName, dirent::kNameLength);
    e[dirent::kAttributes] = attributes;
    StoreLe16(e + dirent::kTime, when.time);
    StoreLe16(e + dirent::kDate, when.date);
    StoreLe16(e + dirent::kFirstCluster, static_cast<std::uint16_t>(cluster));
    StoreLe32(e + dirent::kFileSize, size);
}

}  // namespace

void LostChains::Reclaim() {
    std::string notes;
    Gather(notes);
    if (chains_.empty()) return;
    const std::uint64_t bytes = std::uint64_t{clusters_} * volume_.params.bytesPerCluster;
    std::string text = "Reclaimed " + Plural(clusters_, "unused cluster") + " (" + std::to_string(bytes) +
                       " bytes) in " + Plural(chains_.size(), "chain") + "." + notes;
    std::string where;
    // Save refuses only before its first change, so after a false the table holds the chains just
    // as Gather left them, ready to be freed.
    saved_ = Save(where);
    if (saved_) {
        text += "\nSaved as " + where + ".";
    } else {
        for (const auto& chain : chains_) {
            std::uint32_t c = chain.first;
            for (std::uint32_t i = 0; i < chain.second; ++i) {
                // Read before the entry is cleared, which would lose the way on. The stored length
                // ends the loop, so the end mark is never used as a cluster.
                const std::uint16_t next = fat_.Get(c);
                fat_.Set(c, 0);
                c = next;
            }
        }
        text += "\nFreed: the card has no room to save them.";
    }
    report_.Add(NUVRA_FINDING_LOST, "", text);
}

void LostChains::Gather(std::string& notes) {
    const std::uint32_t count = fat_.Count();
    std::vector<bool> lost(count, false);
    std::vector<bool> linked(count, false);  // another lost cluster links to it
    for (std::uint32_t c = 2; c < count; ++c) {
        const std::uint16_t v = fat_.Get(c);
        // Free and bad clusters are not lost; any other value counts, an end mark included.
        lost[c] = v != 0 && v != fat_.BadMark() && !tree_.Owned(c);
    }
    // Chains must be followed from their heads. In 7 -> 5 -> 6, starting at the lowest number
    // would take 5 and 6 and leave 7 as a chain of its own; marking 5 and 6 as linked makes 7 the
    // start.
    for (std::uint32_t c = 2; c < count; ++c) {
        const std::uint16_t v = fat_.Get(c);
        if (lost[c] && fat_.IsLink(v)) linked[v] = true;
    }
    std::vector<bool> taken(count, false);
    for (std::uint32_t c = 2; c < count; ++c)
        if (lost[c] && !linked[c] && !taken[c]) Follow(c, lost, taken);
    // Every cluster left has a lost cluster before it, and none of them is
    // taken: they form cycles.
    for (std::uint32_t c = 2; c < count; ++c) {
        if (!lost[c] || taken[c]) continue;
        notes += "\nBroke cycle at cluster " + std::to_string(c) + " in free chain.";
        // The link that closes the loop is cut: in 8 -> 9 -> 8 the walk starts at 8, finds 8 taken
        // when it reaches 9, and gives 9 the end mark.
        Follow(c, lost, taken);
    }
}

void LostChains::Follow(std::uint32_t start, const std::vector<bool>& lost, std::vector<bool>& taken) {
    // A file's size is 32 bits: a longer chain is saved as several files.
    const std::uint32_t perFile = 0xFFFFFFFFu / volume_.params.bytesPerCluster;
    std::uint32_t first = start;
    std::uint32_t length = 0;
    // Each step takes a cluster, so the walk ends within the cluster count.
    for (std::uint32_t c = start;;) {
        taken[c] = true;
        ++length;
        ++clusters_;
        const std::uint16_t v = fat_.Get(c);
        if (fat_.IsEnd(v)) break;
        // IsLink comes first, as it keeps v inside the two vectors. A chain that runs into one
        // already taken ends here: if 3 and 4 both link to 9, the walk from 3 keeps 9 and 4
        // becomes a chain of one.
        if (!fat_.IsLink(v) || !lost[v] || taken[v]) {
            fat_.Set(c, fat_.EndMark());
            break;
        }
        // Reached only when a further cluster follows, so the next piece is never empty.
        if (length == perFile) {
            fat_.Set(c, fat_.EndMark());
            chains_.emplace_back(first, length);
            first = v;
            length = 0;
        }
        c = v;
    }
    chains_.emplace_back(first, length);
}

bool LostChains::Save(std::string& where) {
    CheckedDirectory& root = tree_.Root();
    const std::uint32_t chains = Chains();
    if (chains > kMaxSavedChains) return false;

    // A folder name the root does not hold yet.
    std::set<std::string> names;
    for (std::uint32_t i = 0; i < root.EntryCount(); ++i) {
        const std::uint8_t* e = root.Entry(i);
        // Raw padded names, the same 11 characters that Numbered makes below.
        if (!IsFreeSlot(e) && !IsLongNameEntry(e)) names.emplace(reinterpret_cast<const char*>(e), dirent::kNameLength);
    }
    std::uint32_t folder = 0;
    while (folder < kMaxFolders && names.count(Numbered("FOUND   %03u", folder)) != 0) ++folder;
    if (folder == kMaxFolders) return false;
    std::uint8_t folderName[dirent::kNameLength];
    StoreRaw(folderName, Numbered("FOUND   %03u", folder));
    // A free slot that ends no long-name run, which would name the folder.
    std::uint32_t slot = root.EntryCount();
    for (std::uint32_t i = 0; i < root.EntryCount() && slot == root.EntryCount(); ++i)
        if (IsFreeSlot(root.Entry(i)) && (i == 0 || !IsInUseLongName(root.Entry(i - 1)))) slot = i;
    // The root region has a fixed size, so a root without such a slot cannot take the folder.
    if (slot == root.EntryCount()) return false;

    // The folder's clusters: ".", "..", and one entry a chain.
    const std::uint32_t clusterBytes = volume_.params.bytesPerCluster;
    const std::uint64_t folderBytes = (std::uint64_t{chains} + 2) * dirent::kSize;
    // For 100 chains, 102 entries of 32 bytes are 3264 bytes, which take 2 clusters of 2048.
    const auto need = static_cast<std::uint32_t>((folderBytes + clusterBytes - 1) / clusterBytes);
    std::vector<std::uint32_t> clusters;
    // Lost clusters still have nonzero entries, so the folder cannot take one of those it is to
    // save.
    for (std::uint32_t c = 2; c < fat_.Count() && clusters.size() < need; ++c)
        if (fat_.Get(c) == 0) clusters.push_back(c);
    if (need == 0 || clusters.size() < need) return false;
    // The last refusal is behind; from here on the table and the root change.
    for (std::size_t i = 0; i < clusters.size(); ++i)
        fat_.Set(clusters[i], i + 1 < clusters.size() ? static_cast<std::uint16_t>(clusters[i + 1]) : fat_.EndMark());

    const std::uint32_t perCluster = volume_.params.sectorsPerCluster;
    // Zeroed sectors, so the slots after the last file read as the end of the directory.
    folder_.assign(std::size_t{need} * perCluster, SectorWrite{});
    for (std::size_t i = 0; i < clusters.size(); ++i)
        for (std::uint32_t s = 0; s < perCluster; ++s)
            folder_[i * perCluster + s].sector = volume_.params.ClusterToSector(clusters[i]) + s;
    // Entry k is found by position alone, because folder_ holds the sectors in chain order.
    const auto slotAt = [&](std::uint32_t k) {
        constexpr std::uint32_t kPerSector = kSectorSize / dirent::kSize;
        return folder_[k / kPerSector].bytes.data() + std::size_t{k % kPerSector} * dirent::kSize;
    };
    const DosDateTime now = DosNow();
    std::uint8_t name[dirent::kNameLength];
    StoreDotName(name, false);
    PutEntry(slotAt(0), name, dirent::kDirectory, clusters.front(), 0, now);
    StoreDotName(name, true);
    // Cluster 0 in ".." stands for the root directory.
    PutEntry(slotAt(1), name, dirent::kDirectory, 0, 0, now);
    for (std::uint32_t k = 0; k < chains; ++k) {
        StoreRaw(name, Numbered("FILE%04uCHK", k));
        // The true length is unknown, so the size covers whole clusters; Follow's limit a file
        // keeps the product within 32 bits.
        PutEntry(slotAt(k + 2), name, dirent::kArchive, chains_[k].first, chains_[k].second * clusterBytes, now);
    }
    PutEntry(root.Entry(slot), folderName, dirent::kDirectory, clusters.front(), 0, now);
    // Without the mark, the root sector would be left out of TakeChanges and the folder would have
    // no entry on the card.
    root.MarkChanged(slot);

    const std::string folderText = ShortNameText(folderName);
    where = folderText + "/FILE0000.CHK" + (chains > 1 ? " to " + Numbered("FILE%04u.CHK", chains - 1) : std::string());
    return true;
}

}  // namespace nuvra

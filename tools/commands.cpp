// The commands that look at the card and change its tree: info, df, du, ls,
// tree, stat, mkdir, rmdir, rm, mv, attrib, label, map.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "card.h"
#include "layout.h"
#include "tool.h"

namespace nuvractl {
namespace {

// Counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped. "Größe" has 7
// bytes and counts 5, so columns line up where size() would pad too little.
std::size_t TextWidth(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A text as wide as the column or wider comes back uncut and pushes the rest of its line to the
// right. The comparison also keeps width - have, which is unsigned, from wrapping round.
std::string Padded(const std::string& text, std::size_t width) {
    const std::size_t have = TextWidth(text);
    return have >= width ? text : text + std::string(width - have, ' ');
}

// Standard output in one buffer, written when it fills and at the end:
// listings of thousands of entries stay one write or a few.
class Output {
public:
    // Covers the returns that call no Flush themselves. The commands declare their Output after
    // the Card, so it is destroyed first and its text goes out before the card is unmounted.
    ~Output() { Flush(); }
    Output& operator<<(const std::string& text) {
        buffer_ += text;
        // Tested after the append, so the buffer can pass 64 KiB by the length of one piece; no
        // piece is ever split.
        if (buffer_.size() >= 64 * 1024) Flush();
        return *this;
    }
    void Flush() {
        if (!buffer_.empty()) std::fwrite(buffer_.data(), 1, buffer_.size(), stdout);
        buffer_.clear();
        std::fflush(stdout);
    }

private:
    // Text taken by << and not yet handed to stdout; empty after every Flush.
    std::string buffer_;
};

// The paths of a command's card arguments with their wildcards expanded;
// a pattern that matches nothing is told and counted.
std::vector<std::string> ExpandAll(const Card& card, const std::string& operation,
                                   std::vector<std::string>::const_iterator first,
                                   std::vector<std::string>::const_iterator last, int& status) {
    // Paths are joined in the order of the arguments and repeats are kept, so an entry that two
    // patterns match appears twice. status is written on a failure only, which lets callers start
    // it at kExitOk and keep a failure from an earlier step.
    std::vector<std::string> all;
    for (auto it = first; it != last; ++it) {
        std::vector<std::string> paths;
        if (const std::uint32_t r = card.Expand(*it, paths); r != NUVRA_OK) {
            status = Fail(operation, *it, r);
            continue;
        }
        // Expand gives a path without a wildcard back as it is, so an empty result means a pattern
        // without a match. A plain path that does not exist is found out later, by the caller's
        // own Stat.
        if (paths.empty()) status = FailText(operation, *it, "nothing on the card matches");
        all.insert(all.end(), paths.begin(), paths.end());
    }
    return all;
}

// The next multiple of unit: with a unit of 4096, 1 becomes 4096, 4096 stays and 4097 becomes
// 8192, while 0 stays 0. A unit of 0 returns the bytes unchanged instead of dividing by zero.
std::uint64_t RoundUp(std::uint64_t bytes, std::uint64_t unit) {
    return unit == 0 ? bytes : (bytes + unit - 1) / unit * unit;
}

// --- ls and tree --------------------------------------------------------------

struct ListStyle {
    // CmdLs fills this struct by position, so a change in the order of the four flags would swap
    // the meaning of options without a word from the compiler.
    bool all = false;
    bool longForm = false;
    bool recursive = false;
    // Prints the path above each directory's entries; set for a recursive listing or when more
    // than one path is given.
    bool headers = false;
    // Remembers the last quarter hour it worked out, which is why the style travels as a non-const
    // reference through the whole listing.
    TimeFormatter clock;
};

// What a listing shows of an entry.
struct Listed {
    // The texts are held as strings of their own, so a Listed outlasts the entry that a Walk
    // visitor is shown.
    std::string name;
    std::string alias;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::uint32_t attributes = 0;
    bool directory = false;

    explicit Listed(const nuvra_entry& e)
        : name(e.name),
          alias(e.alias),
          size(e.size),
          modified(e.modified),
          attributes(e.attributes),
          directory(IsDir(e)) {}
};

// Either attribute, hidden or system, is enough to leave an entry out. Since ListDirectory
// descends only into entries it kept, everything below a hidden directory is left out too unless
// style.all is set.
bool Shown(const nuvra_entry& entry, const ListStyle& style) {
    return style.all || (entry.attributes & (NUVRA_ATTR_HIDDEN | NUVRA_ATTR_SYSTEM)) == 0;
}

// The short form is the name alone, with "/" after a directory; nameWidth matters to the long form
// only, and must count that slash.
void PrintEntry(Output& out, const Listed& entry, ListStyle& style, std::size_t nameWidth) {
    const std::string name = entry.name + (entry.directory ? "/" : "");
    if (!style.longForm) {
        out << name << "\n";
        return;
    }
    std::string size = entry.directory ? "<DIR>" : std::to_string(entry.size);
    // Right-aligned in ten columns, enough for 4294967295, the largest size a FAT entry can hold.
    // "<DIR>" gets five blanks before it.
    if (size.size() < 10) size.insert(0, 10 - size.size(), ' ');
    // Twelve columns hold the longest 8.3 name: eight characters, the dot and three more.
    out << Padded(name, nameWidth) << "  " << Padded(entry.alias, 12) << "  " << size << "  "
        << style.clock.Text(entry.modified) << "  " << AttributeLetters(entry.attributes) << "\n";
}

// Gathers the shown entries first and prints afterwards, because the width of the name column
// depends on all of them. With style.recursive it then calls itself for each directory it kept, so
// a level is printed whole before the levels below it.
int ListDirectory(Output& out, const Card& card, const std::string& path, const std::string& label, ListStyle& style) {
    std::vector<Listed> entries;
    const std::uint32_t r = card.Walk(path, [&](const nuvra_entry& e) {
        if (Shown(e, style)) entries.emplace_back(e);
    });
    // Comes before any output, so a directory that cannot be read leaves no header and no half
    // list behind.
    if (r != NUVRA_OK) return Fail("ls", path, r);
    if (style.headers) out << path << ":\n";
    if (style.longForm && path == "/" && !label.empty()) out << "volume label: " << label << "\n";
    std::size_t nameWidth = 0;
    std::uint64_t bytes = 0;
    unsigned files = 0;
    for (const Listed& entry : entries) {
        // The added 1 is room for the "/" of a directory. The cap of 40 keeps one very long name
        // from widening every line; such a name just overruns its column.
        nameWidth = std::max(nameWidth, std::min<std::size_t>(TextWidth(entry.name) + 1, 40));
        if (!entry.directory) {
            ++files;
            bytes += entry.size;
        }
    }
    for (const Listed& entry : entries) PrintEntry(out, entry, style, nameWidth);
    // Counts what was listed in this directory alone: hidden files left out above are not in the
    // figures, nor are files of subdirectories.
    if (style.longForm) out << std::to_string(files) << " file(s), " << std::to_string(bytes) << " bytes\n";
    if (!style.recursive) return kExitOk;
    int status = kExitOk;
    for (const Listed& entry : entries) {
        if (!entry.directory) continue;
        out << "\n";
        // A subdirectory that fails does not stop its siblings; the last failure becomes the
        // result of the whole listing.
        if (const int s = ListDirectory(out, card, ChildPath(path, entry.name), label, style); s != kExitOk) status = s;
    }
    return status;
}

// Prints one level with the indent given and calls itself with a longer indent for each directory.
// Unlike ls it filters nothing, so hidden and system entries appear as well.
int Tree(Output& out, const Card& card, const std::string& path, const std::string& indent) {
    std::vector<nuvra_entry> entries;
    if (const std::uint32_t r = card.List(path, entries); r != NUVRA_OK) return Fail("tree", path, r);
    int status = kExitOk;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The last entry of a level gets a corner instead of a branch, so the number of entries
        // must be known before the first is printed; hence List and not Walk.
        const bool last = i + 1 == entries.size();
        out << indent << (last ? "`-- " : "|-- ") << entries[i].name << (IsDir(entries[i]) ? "/" : "") << "\n";
        if (!IsDir(entries[i])) continue;
        // Below an entry with siblings still to come the bar is carried on ("|   "); below the
        // last one there is nothing to connect, so four blanks follow. Both are four columns wide,
        // which keeps the levels aligned.
        if (const int s = Tree(out, card, ChildPath(path, entries[i].name), indent + (last ? "    " : "|   "));
            s != kExitOk)
            status = s;
    }
    return status;
}

// --- du ------------------------------------------------------------------------

// The bytes the clusters of everything below path take (the directories'
// own clusters left out, as mdu and du count files); each directory's line
// unless summary alone.
std::uint64_t DiskUsage(Output& out, const Card& card, const std::string& path, std::uint32_t clusterBytes,
                        bool summaryOnly, int& status) {
    std::vector<nuvra_entry> entries;
    if (const std::uint32_t r = card.List(path, entries); r != NUVRA_OK) {
        status = Fail("du", path, r);
        // An unreadable directory adds nothing to the totals above it; status is what shows that
        // they are incomplete.
        return 0;
    }
    std::uint64_t bytes = 0;
    for (const nuvra_entry& entry : entries) {
        if (IsDir(entry)) {
            bytes += DiskUsage(out, card, ChildPath(path, entry.name), clusterBytes, summaryOnly, status);
        } else {
            // A file takes whole clusters: 1 byte on a card with 4096-byte clusters counts 4096,
            // and an empty file counts 0.
            bytes += RoundUp(entry.size, clusterBytes);
        }
    }
    // Printed after the loop, so subdirectories come before the directory that holds them. Only
    // the printed figure is rounded to KiB, 2560 bytes showing as 3; the exact bytes are returned,
    // so rounding does not add up from level to level.
    if (!summaryOnly) out << std::to_string(RoundUp(bytes, 1024) / 1024) << "\t" << path << "\n";
    return bytes;
}

// --- rm -r -------------------------------------------------------------------

// Removes path and everything below it; a file that cannot go is told and
// the rest goes on.  failed counts what stayed.
void RemoveTree(const Card& card, const std::string& path, unsigned& failed) {
    // The names and kinds alone: the walk ends before the first removal.
    std::vector<std::pair<std::string, bool>> entries;
    const std::uint32_t listed =
        card.Walk(path, [&entries](const nuvra_entry& e) { entries.emplace_back(e.name, IsDir(e)); });
    if (listed != NUVRA_OK) {
        // Counts as one entry however much lies below, since nothing of it could be listed.
        Fail("rm", path, listed);
        ++failed;
        return;
    }
    for (const auto& [name, directory] : entries) {
        // Looked at before each entry, so an interrupt takes effect between two removals. The
        // return adds nothing to failed: what is left was not tried.
        if (Interrupted()) return;
        const std::string child = ChildPath(path, name);
        if (directory) {
            // The contents go first, because the nuvra_rmdir at the end needs an empty directory.
            RemoveTree(card, child, failed);
        } else if (const std::uint32_t r = nuvra_unlink(card.Volume(), child.c_str()); r != NUVRA_OK) {
            Fail("rm", child, r);
            ++failed;
        }
    }
    // Asked again because the loop or a nested call may have stopped early; the directory would
    // then still hold entries, and removing it would only produce a failure to report.
    if (Interrupted()) return;
    // A file that cannot go keeps every directory above it. If it lies in /A/B and both
    // directories answer that they are not empty, failed rises by three, for the file, /A/B and
    // /A, but only the file is told by name.
    if (const std::uint32_t r = nuvra_rmdir(card.Volume(), path.c_str()); r != NUVRA_OK) {
        // A directory a failed file kept needs no second word.
        if (r != NUVRA_E_DIR_NOT_EMPTY || failed == 0) Fail("rm", path, r);
        ++failed;
    }
}

// --- attrib ------------------------------------------------------------------

// "+r", "-hs": attribute changes; false for anything else.
bool ParseAttributeChange(const std::string& text, std::uint32_t& set, std::uint32_t& clear) {
    // A sign needs at least one letter after it; a lone "+" or "-" is not a change.
    if (text.size() < 2 || (text[0] != '+' && text[0] != '-')) return false;
    // Collected apart and merged only once every letter is known, so a text such as "+rx" leaves
    // set and clear untouched and the caller can take it for a path. Merging with |= lets several
    // changes add up: "+r" and "+h" set both.
    std::uint32_t bits = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        switch (text[i]) {
            case 'r':
            case 'R': bits |= NUVRA_ATTR_READ_ONLY; break;
            case 'h':
            case 'H': bits |= NUVRA_ATTR_HIDDEN; break;
            case 's':
            case 'S': bits |= NUVRA_ATTR_SYSTEM; break;
            case 'a':
            case 'A': bits |= NUVRA_ATTR_ARCHIVE; break;
            default: return false;
        }
    }
    (text[0] == '+' ? set : clear) |= bits;
    return true;
}

// The sum of all changes on one command line. With set and clear both 0 there is nothing to
// change, and attributes are shown instead.
struct AttributeChange {
    std::uint32_t set = 0;
    std::uint32_t clear = 0;
    bool recursive = false;
};

// Shows or changes one entry and, when asked, everything below it. The path must start with "/"
// and name something other than the root, since the display drops the first character; CmdAttrib
// turns the root away before it gets here.
int ApplyAttributes(Output& out, const Card& card, const std::string& path, const nuvra_entry& entry,
                    const AttributeChange& change) {
    int status = kExitOk;
    if (change.set == 0 && change.clear == 0) {
        out << AttributeLetters(entry.attributes) << "  " << path.substr(1) << "\n";
    } else {
        // Clearing comes last, so a bit named in both directions ends up cleared: "+h -h" leaves
        // the entry visible.
        const std::uint32_t attributes = (entry.attributes | change.set) & ~change.clear;
        // Entries that already have the wanted attributes are not written, which spares the card
        // needless writes in a recursive run.
        if (attributes != entry.attributes) {
            if (const std::uint32_t r = nuvra_set_attributes(card.Volume(), path.c_str(), attributes); r != NUVRA_OK)
                status = Fail("attrib", path, r);
        }
    }
    // Reached even when the change to the directory itself failed, so its contents are still
    // tried.
    if (!change.recursive || !IsDir(entry)) return status;
    std::vector<nuvra_entry> entries;
    if (const std::uint32_t r = card.List(path, entries); r != NUVRA_OK) return Fail("attrib", path, r);
    for (const nuvra_entry& child : entries) {
        // The listing already carries each child's attributes, so no Stat is needed for it.
        if (const int s = ApplyAttributes(out, card, ChildPath(path, child.name), child, change); s != kExitOk)
            status = s;
    }
    return status;
}

// --- map -----------------------------------------------------------------------

std::string RunsText(const std::vector<std::uint32_t>& clusters, std::size_t& fragments) {
    // Writes a cluster chain as runs of consecutive numbers and counts them: 5, 6, 7, 12 gives
    // "5-7, 12" and 2 fragments. A step backwards, such as 9 then 8, starts a new run. An empty
    // chain gives an empty text and 0.
    std::string text;
    fragments = 0;
    for (std::size_t i = 0; i < clusters.size();) {
        // k moves to the last cluster of the run that starts at i. The bound is tested before
        // clusters[k + 1] is read, and the outer loop has no step of its own because i jumps to k
        // + 1 below.
        std::size_t k = i;
        while (k + 1 < clusters.size() && clusters[k + 1] == clusters[k] + 1) ++k;
        text += (text.empty() ? "" : ", ") + std::to_string(clusters[i]);
        if (k > i) text += "-" + std::to_string(clusters[k]);
        ++fragments;
        i = k + 1;
    }
    return text;
}

}  // namespace

// Joins two sources: the mounted volume tells usage and label, while ReadLayout, called with the
// card's name, tells sectors, FATs and partitioning. Both must succeed before a line is printed.
int CmdInfo(const Args& args) {
    Card card(args.rest[0]);
    if (!card.Open("info", NUVRA_MOUNT_READ_ONLY)) return kExitFailed;
    nuvra_volume_info info{};
    if (const std::uint32_t r = card.Info(info); r != NUVRA_OK) return Fail("info", card.Name(), r);
    std::uint32_t code = NUVRA_OK;
    const std::optional<CardLayout> layout = ReadLayout(card.Name(), code);
    if (!layout) return Fail("info", card.Name(), code);
    const std::optional<std::string> size = CardSizeName(layout->cardSectors);
    Output out;
    out << "card          " << card.Name() << "\n"
        << "capacity      " << std::to_string(info.card_bytes) << " bytes, " << std::to_string(layout->cardSectors)
        << " sectors (" << (size ? "the " + *size + " card size" : "not one of the eight card sizes") << ")\n";
    if (layout->partitioned) {
        out << "layout        partitioned: partition 1 from sector " << std::to_string(layout->volumeStart) << ", "
            << std::to_string(layout->volumeSectors) << " sectors\n";
    } else {
        out << "layout        not partitioned: boot sector at sector 0, " << std::to_string(layout->volumeSectors)
            << " sectors\n";
    }
    // The total includes bad clusters, which are neither used nor free, so both free and bad bytes
    // are taken off it to get the used figure.
    out << "file system   FAT" << std::to_string(info.fat_type) << ", " << std::to_string(info.cluster_bytes)
        << "-byte clusters, " << std::to_string(info.total_clusters) << " clusters\n"
        << "              " << std::to_string(layout->reservedSectors) << " reserved sector(s), "
        << std::to_string(layout->fatCount) << " FAT(s) of " << std::to_string(layout->sectorsPerFat) << " sectors, "
        << std::to_string(layout->rootEntries) << " root entries\n"
        << "used          " << std::to_string(info.total_bytes - info.free_bytes - info.bad_bytes) << " bytes\n"
        << "free          " << std::to_string(info.free_bytes) << " bytes\n"
        << "bad           " << std::to_string(info.bad_bytes) << " bytes\n"
        << "label         " << (info.label[0] == '\0' ? std::string("(none)") : std::string(info.label)) << "\n";
    // Written out before Close, so the report is complete by the time Close may tell a failure of
    // its own.
    out.Flush();
    return card.Close("info");
}

int CmdDf(const Args& args) {
    std::printf("%-24s %12s %12s %12s %10s %5s\n", "card", "total", "used", "free", "bad", "use%");
    int status = kExitOk;
    for (const std::string& name : args.rest) {
        // One card at a time: each is unmounted by its destructor at the end of its pass, also
        // when continue leaves the pass early, and a card that fails does not keep the others from
        // being shown.
        Card card(name);
        if (!card.Open("df", NUVRA_MOUNT_READ_ONLY)) {
            status = kExitFailed;
            continue;
        }
        nuvra_volume_info info{};
        if (const std::uint32_t r = card.Info(info); r != NUVRA_OK) {
            status = Fail("df", name, r);
            continue;
        }
        // Bad clusters count towards the percentage, since nobody can store anything there, but
        // not towards the used column. With 1000 bytes in total, 249 free and 50 bad, 751 are in
        // use and 701 are shown as used.
        const std::uint64_t inUse = info.total_bytes - info.free_bytes;
        const std::uint64_t used = inUse - info.bad_bytes;
        // Rounds up: 751 of 1000 gives (75100 + 999) / 1000 = 76. A nearly empty card therefore
        // shows 1% and not 0, and a nearly full one can show 100% with a little still free. A
        // total of 0 gives 0 instead of a division by zero.
        const unsigned percent =
            info.total_bytes == 0 ? 0 : static_cast<unsigned>((inUse * 100 + info.total_bytes - 1) / info.total_bytes);
        // The casts match %llu, because std::uint64_t is unsigned long on some platforms.
        std::printf("%-24s %12llu %12llu %12llu %10llu %4u%%\n", name.c_str(),
                    static_cast<unsigned long long>(info.total_bytes), static_cast<unsigned long long>(used),
                    static_cast<unsigned long long>(info.free_bytes), static_cast<unsigned long long>(info.bad_bytes),
                    percent);
    }
    return status;
}

int CmdDu(const Args& args) {
    Card card(args.rest[0]);
    if (!card.Open("du", NUVRA_MOUNT_READ_ONLY)) return kExitFailed;
    nuvra_volume_info info{};
    if (const std::uint32_t r = card.Info(info); r != NUVRA_OK) return Fail("du", card.Name(), r);
    // Splitting and joining brings any spelling to one form: "DCIM\100NUVRA/" becomes
    // "/DCIM/100NUVRA". Without a path the whole card is measured.
    const std::string path = CardPath(SplitCardPath(args.rest.size() > 1 ? args.rest[1] : "/"));
    nuvra_entry entry{};
    // The root is taken for a directory without a Stat; entry stays zeroed for it, so the test
    // below must look at the path before the entry.
    if (path != "/") {
        if (const std::uint32_t r = card.Stat(path, entry); r != NUVRA_OK) return Fail("du", path, r);
    }
    Output out;
    int status = kExitOk;
    if (path != "/" && !IsDir(entry)) {
        // Rounded twice, to clusters and then to KiB: a 100-byte file with 512-byte clusters takes
        // 512 bytes and shows as 1.
        out << std::to_string(RoundUp(RoundUp(entry.size, info.cluster_bytes), 1024) / 1024) << "\t" << path << "\n";
    } else {
        const std::uint64_t bytes = DiskUsage(out, card, path, info.cluster_bytes, args.Has('s'), status);
        // Without -s DiskUsage has already printed the line of the top directory, so it is printed
        // here only when DiskUsage kept silent.
        if (args.Has('s')) out << std::to_string(RoundUp(bytes, 1024) / 1024) << "\t" << path << "\n";
    }
    out.Flush();
    // Closed before the result is chosen, so a failure of the unmount is told even when an earlier
    // one decides the exit status.
    const int closed = card.Close("du");
    return status != kExitOk ? status : closed;
}

// Sorts what the arguments name into single entries and directories, prints the entries first as
// one block and then each directory as its own. The volume information is read at the start, for
// the label and for the free bytes in the last line.
int CmdLs(const Args& args) {
    Card card(args.rest[0]);
    if (!card.Open("ls", NUVRA_MOUNT_READ_ONLY)) return kExitFailed;
    nuvra_volume_info info{};
    if (const std::uint32_t r = card.Info(info); r != NUVRA_OK) return Fail("ls", card.Name(), r);
    // args.rest holds the card's name first, so more than two items means at least two paths, and
    // headers are needed to tell their listings apart.
    ListStyle style{args.Has('a'), args.Has('l'), args.Has('R'), args.Has('R') || args.rest.size() > 2, {}};
    std::vector<std::string> patterns(args.rest.begin() + 1, args.rest.end());
    if (patterns.empty()) patterns.emplace_back("/");
    Output out;
    int status = kExitOk;
    // A wildcard lists the entries it matches; a directory named as it is,
    // its contents.
    std::vector<nuvra_entry> files;
    std::vector<std::string> dirs;
    for (auto pattern = patterns.cbegin(); pattern != patterns.cend(); ++pattern) {
        // Each argument is expanded on its own, because the test below must know whether the path
        // came from a wildcard: "DCIM" lists the contents of the folder, "DC*" the folder itself
        // as an entry.
        for (const std::string& path : ExpandAll(card, "ls", pattern, pattern + 1, status)) {
            nuvra_entry entry{};
            if (path == "/") {
                dirs.push_back(path);
            } else if (const std::uint32_t r = card.Stat(path, entry); r != NUVRA_OK) {
                status = Fail("ls", *pattern, r);
            } else if (IsDir(entry) && !HasWildcard(*pattern)) {
                dirs.push_back(path);
            } else {
                files.push_back(entry);
            }
        }
    }
    std::size_t nameWidth = 0;
    // One width for all single entries, whichever argument they came from, with room for the slash
    // as in ListDirectory.
    for (const nuvra_entry& entry : files) nameWidth = std::max(nameWidth, TextWidth(entry.name) + 1);
    for (const nuvra_entry& entry : files) PrintEntry(out, Listed(entry), style, std::min<std::size_t>(nameWidth, 40));
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        // A blank line goes between blocks, but not above the first one when no single entries
        // were printed.
        if (i > 0 || !files.empty()) out << "\n";
        if (const int s = ListDirectory(out, card, dirs[i], info.label, style); s != kExitOk) status = s;
    }
    out << std::to_string(info.free_bytes) << " bytes free\n";
    out.Flush();
    const int closed = card.Close("ls");
    return status != kExitOk ? status : closed;
}

int CmdTree(const Args& args) {
    Card card(args.rest[0]);
    if (!card.Open("tree", NUVRA_MOUNT_READ_ONLY)) return kExitFailed;
    const std::string path = CardPath(SplitCardPath(args.rest.size() > 1 ? args.rest[1] : "/"));
    Output out;
    out << path << "\n";
    // The path is not looked up beforehand; one that cannot be listed is reported by Tree after
    // its own line has been written.
    const int status = Tree(out, card, path, "");
    out.Flush();
    return status;
}

int CmdStat(const Args& args) {
    Card card(args.rest[0]);
    if (!card.Open("stat", NUVRA_MOUNT_READ_ONLY)) return kExitFailed;
    int status = kExitOk;
    Output out;
    for (std::size_t i = 1; i < args.rest.size(); ++i) {
        nuvra_entry e{};
        // Paths are taken literally here, without wildcard expansion; messages and output repeat
        // the argument as it was typed.
        const std::string path = CardPath(SplitCardPath(args.rest[i]));
        if (const std::uint32_t r = card.Stat(path, e); r != NUVRA_OK) {
            status = Fail("stat", args.rest[i], r);
            continue;
        }
        out << args.rest[i] << ": " << (IsDir(e) ? "directory" : "file") << ", " << std::to_string(e.size)
            << " bytes, changed " << TimeText(e.modified) << ", attributes " << AttributeLetters(e.attributes)
            << ", 8.3 name " << e.alias;
        // Turning one side into a std::string makes this compare the texts; two character arrays
        // compared with != would compare addresses. The long name is added only when it says more
        // than the alias.
        if (std::string(e.name) != e.alias) out << ", long name " << e.name;
        // A creation time of 0 stands for none, so the part is left out.
        if (e.created != 0) out << ", created " << TimeText(e.created);
        out << "\n";
    }
    return status;
}

int CmdMkdir(const Args& args) {
    Card card(args.rest[0]);
    if (!card.Open("mkdir")) return kExitFailed;
    int status = kExitOk;
    for (std::size_t i = 1; i < args.rest.size(); ++i) {
        const std::vector<std::string> names = SplitCardPath(args.rest[i]);
        // An argument can shrink to the root without being "/": "A/.." ends with no names either.
        if (names.empty()) {
            status = UsageError("mkdir", "the root directory exists already");
            continue;
        }
        std::vector<std::string> upTo;
        // Grows the path name by name. With -p "A/B/C" makes /A, /A/B and /A/B/C in turn; without
        // it only the last round gets as far as nuvra_mkdir. A break gives up this argument alone,
        // and folders already made for it stay.
        for (std::size_t k = 0; k < names.size(); ++k) {
            upTo.push_back(names[k]);
            const std::string path = CardPath(upTo);
            const bool last = k + 1 == names.size();
            if (!last && !args.Has('p')) continue;  // the parent must be there: the mkdir below says so
            // Checked before the library is called, and printed through Printable because the
            // refused name may hold control characters.
            if (const std::string refusal = RefusedName(names[k]); !refusal.empty()) {
                status = FailText("mkdir", Printable(path), refusal);
                break;
            }
            const std::uint32_t r = nuvra_mkdir(card.Volume(), path.c_str());
            if (r == NUVRA_OK) continue;
            nuvra_entry entry{};
            // With -p a folder that is already there is as good as a new one, the last of the path
            // included. The Stat makes sure it is a folder: a file of that name still ends in the
            // failure below.
            if (r == NUVRA_E_EXISTS && args.Has('p') && card.Stat(path, entry) == NUVRA_OK && IsDir(entry)) continue;
            status = Fail("mkdir", path, r);
            break;
        }
    }
    const int closed = card.Close("mkdir");
    return status != kExitOk ? status : closed;
}

int CmdRmdir(const Args& args) {
    Card card(args.rest[0]);
    if (!card.Open("rmdir")) return kExitFailed;
    int status = kExitOk;
    for (std::size_t i = 1; i < args.rest.size(); ++i) {
        const std::string path = CardPath(SplitCardPath(args.rest[i]));
        if (path == "/") return UsageError("rmdir", "the root directory cannot be deleted");
        // Only an empty directory goes; for one with contents the library answers
        // NUVRA_E_DIR_NOT_EMPTY, and the remaining arguments are still tried.
        if (const std::uint32_t r = nuvra_rmdir(card.Volume(), path.c_str()); r != NUVRA_OK)
            status = Fail("rmdir", args.rest[i], r);
    }
    const int closed = card.Close("rmdir");
    return status != kExitOk ? status : closed;
}

int CmdRm(const Args& args) {
    Card card(args.rest[0]);
    if (!card.Open("rm")) return kExitFailed;
    int status = kExitOk;
    unsigned failed = 0;
    // The patterns are expanded in full before the first removal, so deleting does not disturb the
    // matching.
    for (const std::string& path : ExpandAll(card, "rm", args.rest.begin() + 1, args.rest.end(), status)) {
        if (Interrupted()) break;
        if (path == "/") {
            status = FailText("rm", "/", "the root directory cannot be deleted");
            continue;
        }
        nuvra_entry entry{};
        if (const std::uint32_t r = card.Stat(path, entry); r != NUVRA_OK) {
            status = Fail("rm", path, r);
        } else if (!IsDir(entry)) {
            if (const std::uint32_t u = nuvra_unlink(card.Volume(), path.c_str()); u != NUVRA_OK)
                status = Fail("rm", path, u);
        } else if (!args.Has('r')) {
            status = FailText("rm", path, "is a directory (use rmdir, or rm -r)");
        } else {
            // failed runs on over all arguments and is summed up once after the loop.
            RemoveTree(card, path, failed);
        }
    }
    if (failed != 0) status = FailText("rm", "", std::to_string(failed) + " entries could not be deleted");
    const int closed = card.Close("rm");
    // Asked after Close, so what was deleted is written back first. The comma drops the result of
    // FailText: the message is printed, and the exit status is kExitInterrupted whatever failed
    // before.
    if (Interrupted())
        return FailText("rm", "", "interrupted; what was deleted before stays deleted"), kExitInterrupted;
    return status != kExitOk ? status : closed;
}

// Works out a new path for each source and leaves the move itself to nuvra_rename. Whether the
// target is a folder is looked up again for every source, because a bare name means a different
// path in each source's folder.
int CmdMv(const Args& args) {
    const std::string& target = args.rest.back();
    if (target.empty()) return UsageError("mv", "the new name is empty");
    // A bare name renames in the entry's own folder; a path with a / is
    // taken from the root.
    const bool bare = target.find_first_of("/\\") == std::string::npos;
    Card card(args.rest[0]);
    if (!card.Open("mv")) return kExitFailed;
    int status = kExitOk;
    const std::vector<std::string> sources = ExpandAll(card, "mv", args.rest.begin() + 1, args.rest.end() - 1, status);
    for (const std::string& from : sources) {
        nuvra_entry entry{};
        if (from == "/") {
            status = FailText("mv", from, "the root directory cannot be moved");
            continue;
        }
        if (const std::uint32_t r = card.Stat(from, entry); r != NUVRA_OK) {
            status = Fail("mv", from, r);
            continue;
        }
        // From /DCIM/A.JPG the target "B.JPG" gives /DCIM/B.JPG, while "/B.JPG" gives /B.JPG in
        // the root.
        const std::string to = bare ? ChildPath(ParentPath(from), target) : CardPath(SplitCardPath(target));
        nuvra_entry toEntry{};
        // The root counts as an existing folder without a Stat.
        const bool toExists = to == "/" || card.Stat(to, toEntry) == NUVRA_OK;
        const bool toFolder = to == "/" || (toExists && IsDir(toEntry));
        // A target ending in a slash is not bare, so it is the same path for every source, and the
        // failure would only repeat; hence break and not continue.
        if (NamesFolder(target) && !toFolder) {
            status = FailText("mv", target, "no folder of that name on the card");
            break;
        }
        // Counts the paths after expansion, so a single wildcard with two matches is held to this
        // too. Otherwise the second entry would be sent to the name the first one had just taken.
        if (sources.size() > 1 && !toFolder) {
            status = FailText("mv", target, "is no folder: several entries move into a folder");
            break;
        }
        // An existing folder takes the entry in, unless it is the entry
        // itself under another case.
        const bool itself = toExists && to != "/" && ParentPath(from) == ParentPath(to) &&
                            SameFolded(toEntry.name, entry.name) && toEntry.first_cluster == entry.first_cluster;
        // /A.JPG moved to an existing folder /OLD becomes /OLD/A.JPG. Renaming the folder /DCIM to
        // /dcim finds the folder itself as the target, so the path stays /dcim and only the case
        // changes, instead of the folder being moved into itself.
        const std::string newPath = toFolder && !itself ? ChildPath(to, entry.name) : to;
        const std::vector<std::string> names = SplitCardPath(newPath);
        // Only the last name is examined, as the folders before it must exist already. The test
        // for an empty list keeps back() from being called on one.
        if (const std::string refusal = RefusedName(names.empty() ? "" : names.back()); !refusal.empty()) {
            status = FailText("mv", Printable(newPath), refusal);
            continue;
        }
        const std::uint32_t flags = args.Has('o') ? NUVRA_RENAME_REPLACE : 0;
        const std::uint32_t r = nuvra_rename(card.Volume(), from.c_str(), newPath.c_str(), flags);
        // The hint at -o makes sense only while it was not given; with it, the same code is told
        // like any other failure.
        if (r == NUVRA_E_EXISTS && !args.Has('o')) {
            status = FailText("mv", newPath, "exists on the card (use -o to replace it)");
        } else if (r != NUVRA_OK) {
            status = Fail("mv", from, r);
        }
    }
    const int closed = card.Close("mv");
    return status != kExitOk ? status : closed;
}

int CmdAttrib(const Args& args) {
    AttributeChange change;
    change.recursive = args.Has('r');
    std::vector<std::string> paths;
    for (std::size_t i = 1; i < args.rest.size(); ++i) {
        // Whatever does not read as a change is a path, so changes and paths may stand in any
        // order, and every change applies to every path.
        if (!ParseAttributeChange(args.rest[i], change.set, change.clear)) paths.push_back(args.rest[i]);
    }
    if (paths.empty()) return UsageError("attrib", "no path given");
    Card card(args.rest[0]);
    // The card is mounted for writing only if there is something to change; showing attributes
    // leaves it read-only.
    const bool changes = change.set != 0 || change.clear != 0;
    if (!card.Open("attrib", changes ? 0 : NUVRA_MOUNT_READ_ONLY)) return kExitFailed;
    int status = kExitOk;
    Output out;
    for (const std::string& path : ExpandAll(card, "attrib", paths.begin(), paths.end(), status)) {
        nuvra_entry entry{};
        if (const std::uint32_t r = card.Stat(path, entry); r != NUVRA_OK) {
            status = Fail("attrib", path, r);
        } else if (path == "/") {
            status = UsageError("attrib", "the root directory has no attributes");
        } else if (const int s = ApplyAttributes(out, card, path, entry, change); s != kExitOk) {
            status = s;
        }
    }
    out.Flush();
    const int closed = card.Close("attrib");
    return status != kExitOk ? status : closed;
}

int CmdLabel(const Args& args) {
    const bool setting = args.rest.size() > 1 || args.Has('c');
    // Refused before the card is mounted, so contradictory arguments do not touch it.
    if (args.rest.size() > 1 && args.Has('c')) return UsageError("label", "-c and a new label exclude each other");
    Card card(args.rest[0]);
    // Without a new label or -c the command only prints the label, and a read-only mount is
    // enough.
    if (!card.Open("label", setting ? 0 : NUVRA_MOUNT_READ_ONLY)) return kExitFailed;
    if (!setting) {
        nuvra_volume_info info{};
        if (const std::uint32_t r = card.Info(info); r != NUVRA_OK) return Fail("label", card.Name(), r);
        std::cout << (info.label[0] == '\0' ? std::string("(none)") : std::string(info.label)) << "\n";
        return card.Close("label");
    }
    const std::string label = args.Has('c') ? "" : args.rest[1];
    if (const std::uint32_t r = nuvra_set_label(card.Volume(), label.c_str()); r != NUVRA_OK) {
        // This code gets the rules for a label as its message, where the general text would not
        // say what is wrong with it. Printable is needed because a rejected label may hold control
        // characters.
        if (r == NUVRA_E_INVALID_ARG)
            return FailText("label", Printable(label),
                            "a label is at most 11 characters an 8.3 name may hold, or spaces, and starts with none");
        return Fail("label", card.Name(), r);
    }
    // The result of Close is the result of the command, so a new label that fails in the last
    // write-back does not pass for a success.
    return card.Close("label");
}

int CmdMap(const Args& args) {
    Card card(args.rest[0]);
    if (!card.Open("map", NUVRA_MOUNT_READ_ONLY)) return kExitFailed;
    nuvra_volume_info info{};
    if (const std::uint32_t r = card.Info(info); r != NUVRA_OK) return Fail("map", card.Name(), r);
    std::uint32_t code = NUVRA_OK;
    const std::optional<CardLayout> layout = ReadLayout(card.Name(), code);
    if (!layout) return Fail("map", card.Name(), code);
    // Built once from the layout and used for all paths; it takes the card by name, apart from the
    // mounted volume.
    FatChains chains(card.Name(), *layout);
    int status = kExitOk;
    Output out;
    for (const std::string& path : ExpandAll(card, "map", args.rest.begin() + 1, args.rest.end(), status)) {
        nuvra_entry entry{};
        if (path == "/") {
            out << "/: the root directory lies before the data area, in no cluster\n";
            continue;
        }
        if (const std::uint32_t r = card.Stat(path, entry); r != NUVRA_OK) {
            status = Fail("map", path, r);
            continue;
        }
        // A fresh list for each path, so the clusters of one entry cannot run into the next.
        std::vector<std::uint32_t> clusters;
        if (const std::uint32_t r = chains.Read(entry.first_cluster, clusters); r != NUVRA_OK) {
            status = Fail("map", path, r);
            continue;
        }
        std::size_t fragments = 0;
        const std::string runs = RunsText(clusters, fragments);
        // Four clusters 5, 6, 7, 12 of a 16000-byte file read "A.JPG: 16000 bytes, 4 cluster(s) of
        // 4096 bytes in 2 fragment(s): 5-7, 12". Without any cluster the line ends after the
        // fragment count. Dropping the first character takes off the leading slash; the root was
        // dealt with above.
        out << path.substr(1) << ": " << (IsDir(entry) ? "directory" : std::to_string(entry.size) + " bytes") << ", "
            << std::to_string(clusters.size()) << " cluster(s) of " << std::to_string(info.cluster_bytes)
            << " bytes in " << std::to_string(fragments) << " fragment(s)" << (runs.empty() ? "" : ": " + runs) << "\n";
    }
    out.Flush();
    const int closed = card.Close("map");
    return status != kExitOk ? status : closed;
}

}  // namespace nuvractl

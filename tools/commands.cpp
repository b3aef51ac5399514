// The commands that look at the card and change its tree: info, df, ls,
// tree, stat, mkdir, rmdir, rm, mv, attrib.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "card.h"
#include "card_names.h"
#include "layout.h"
#include "short_name.h"
#include "tool.h"

namespace nuvractl {
namespace {

constexpr std::size_t kChunk = 128 * 1024;

// The parent's names and the last name of a card path; false for the root.
bool SplitLast(const std::string& path, std::vector<std::string>& dir, std::string& name) {
    dir = SplitCardPath(path);
    if (dir.empty()) return false;
    name = dir.back();
    dir.pop_back();
    return true;
}

// Finds the entry a card path names, or tells why not (operation: the command).
std::optional<Entry> Locate(Card& card, const std::string& operation, const std::string& path,
                            std::vector<std::string>& dir, int& status) {
    std::string name;
    if (!SplitLast(path, dir, name)) {
        status = UsageError(operation, "the root directory is no entry");
        return std::nullopt;
    }
    if (const std::uint32_t r = card.Enter(dir); r != NUVRA_OK) {
        status = Fail(operation, path, r);
        return std::nullopt;
    }
    std::optional<Entry> entry = card.Find(name);
    if (!entry || entry->IsLabel()) {
        status = Fail(operation, path, NUVRA_E_NOT_FOUND);
        return std::nullopt;
    }
    return entry;
}

std::size_t TextWidth(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string Padded(const std::string& text, std::size_t width) {
    const std::size_t have = TextWidth(text);
    return have >= width ? text : text + std::string(width - have, ' ');
}

std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// --- ls and tree --------------------------------------------------------------

struct ListStyle {
    bool all = false;
    bool longForm = false;
    bool recursive = false;
    bool headers = false;
};

bool Shown(const Entry& entry, const ListStyle& style) {
    if (entry.IsLabel()) return false;
    return style.all || (entry.info.attributes & (NUVRA_ATTR_HIDDEN | NUVRA_ATTR_SYSTEM)) == 0;
}

void PrintEntry(const Entry& entry, const ListStyle& style, std::size_t nameWidth) {
    const std::string name = entry.Name() + (entry.IsDir() ? "/" : "");
    if (!style.longForm) {
        std::cout << name << "\n";
        return;
    }
    char size[24];
    if (entry.IsDir()) {
        std::snprintf(size, sizeof size, "%10s", "<DIR>");
    } else {
        std::snprintf(size, sizeof size, "%10u", static_cast<unsigned>(entry.info.size));
    }
    std::cout << Padded(name, nameWidth) << "  " << Padded(entry.shortName, 12) << "  " << size << "  "
              << DosDateText(entry.info.date, entry.info.time) << "  " << AttributeLetters(entry.info.attributes)
              << "\n";
}

int ListDirectory(Card& card, const std::vector<std::string>& names, const ListStyle& style) {
    const std::string path = "/" + JoinCardPath(names);
    if (const std::uint32_t r = card.Enter(names); r != NUVRA_OK) return Fail("ls", path, r);
    std::vector<Entry> entries;
    if (const std::uint32_t r = card.List(entries); r != NUVRA_OK) return Fail("ls", path, r);
    if (style.headers) std::cout << path << ":\n";
    std::size_t nameWidth = 0;
    std::uint64_t bytes = 0;
    unsigned files = 0;
    for (const Entry& entry : entries) {
        if (entry.IsLabel() && style.longForm) std::cout << "volume label: " << entry.shortName << "\n";
        if (!Shown(entry, style)) continue;
        nameWidth = std::max(nameWidth, std::min<std::size_t>(TextWidth(entry.Name()) + 1, 40));
        if (!entry.IsDir()) {
            ++files;
            bytes += entry.info.size;
        }
    }
    for (const Entry& entry : entries) {
        if (Shown(entry, style)) PrintEntry(entry, style, nameWidth);
    }
    if (style.longForm) std::cout << files << " file(s), " << bytes << " bytes\n";
    if (!style.recursive) return kExitOk;
    for (const Entry& entry : entries) {
        if (!entry.IsDir() || !Shown(entry, style)) continue;
        std::vector<std::string> inside = names;
        inside.push_back(entry.Name());
        std::cout << "\n";
        if (const int status = ListDirectory(card, inside, style); status != kExitOk) return status;
    }
    return kExitOk;
}

int PrintFree(Card& card) {
    const std::optional<MediaAttributes> media = card.Media();
    if (!media) return FailLast("ls", card.Name());
    std::cout << media->freeBytes << " bytes free\n";
    return kExitOk;
}

int Tree(Card& card, const std::vector<std::string>& names, const std::string& indent) {
    if (const std::uint32_t r = card.Enter(names); r != NUVRA_OK) return Fail("tree", "/" + JoinCardPath(names), r);
    std::vector<Entry> entries;
    if (const std::uint32_t r = card.List(entries); r != NUVRA_OK) return Fail("tree", "/" + JoinCardPath(names), r);
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const Entry& e) { return e.IsLabel(); }),
                  entries.end());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool last = i + 1 == entries.size();
        std::cout << indent << (last ? "`-- " : "|-- ") << entries[i].Name() << (entries[i].IsDir() ? "/" : "") << "\n";
        if (!entries[i].IsDir()) continue;
        std::vector<std::string> inside = names;
        inside.push_back(entries[i].Name());
        if (const int status = Tree(card, inside, indent + (last ? "    " : "|   ")); status != kExitOk) return status;
    }
    return kExitOk;
}

// --- rm -r -------------------------------------------------------------------

int RemoveTree(Card& card, const std::vector<std::string>& names) {
    const std::string path = JoinCardPath(names);
    if (const std::uint32_t r = card.Enter(names); r != NUVRA_OK) return Fail("rm", path, r);
    std::vector<Entry> entries;
    if (const std::uint32_t r = card.List(entries); r != NUVRA_OK) return Fail("rm", path, r);
    for (const Entry& entry : entries) {
        if (entry.IsLabel()) continue;
        if (entry.IsDir()) {
            std::vector<std::string> inside = names;
            inside.push_back(entry.Name());
            if (const int status = RemoveTree(card, inside); status != kExitOk) return status;
            if (const std::uint32_t r = card.Enter(names); r != NUVRA_OK) return Fail("rm", path, r);
        } else if (!NUVRA_Delete(card.Handle(), entry.Name().c_str())) {
            return FailLast("rm", path + "/" + entry.Name());
        }
    }
    std::vector<std::string> parent(names.begin(), names.end() - 1);
    if (const std::uint32_t r = card.Enter(parent); r != NUVRA_OK) return Fail("rm", path, r);
    return NUVRA_DeleteDir(card.Handle(), names.back().c_str()) ? kExitOk : FailLast("rm", path);
}

// --- mv ----------------------------------------------------------------------

// Copies the card file from into the new file to (both in the current directory).
std::uint32_t CopyOnCard(Card& card, const Entry& from, const std::string& to) {
    NUVRA_FILE in = NUVRA_Open(card.Handle(), from.Name().c_str(), NUVRA_MODE_READ);
    if (in == nullptr) return NUVRA_GetError();
    NUVRA_FILE out = NUVRA_Open(card.Handle(), to.c_str(), NUVRA_MODE_WRITE);
    std::uint32_t failure = out == nullptr ? NUVRA_GetError() : NUVRA_OK;
    std::vector<char> buffer(kChunk);
    while (failure == NUVRA_OK) {
        std::uint32_t got = 0;
        std::uint32_t done = 0;
        if (!NUVRA_Read(card.Handle(), in, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &got)) {
            failure = NUVRA_GetError();
        } else if (got == 0) {
            break;
        } else if (!NUVRA_Write(card.Handle(), out, buffer.data(), got, &done)) {
            failure = NUVRA_GetError();
        }
    }
    (void)NUVRA_Close(card.Handle(), in);
    if (out != nullptr && !NUVRA_Close(card.Handle(), out) && failure == NUVRA_OK) failure = NUVRA_GetError();
    return failure;
}

// A file renamed to a long name: a new entry with the name, the data copied,
// the old entry deleted; the new one goes again when a step fails.
int RenameToLongName(Card& card, const Entry& entry, const std::string& path, const std::string& newName) {
    std::string fileName;
    if (const std::uint32_t r = CreateFileEntry(card, newName, fileName); r != NUVRA_OK) return Fail("mv", path, r);
    std::uint32_t r = CopyOnCard(card, entry, fileName);
    if (r == NUVRA_OK) {
        EntryInfo info = entry.info;
        if (!NUVRA_SetAttribute(card.Handle(), fileName.c_str(), &info)) r = NUVRA_GetError();
    }
    if (r == NUVRA_OK && !NUVRA_Delete(card.Handle(), entry.Name().c_str())) r = NUVRA_GetError();
    if (r == NUVRA_OK) return kExitOk;
    (void)NUVRA_Delete(card.Handle(), fileName.c_str());
    return Fail("mv", path, r);
}

// --- attrib ------------------------------------------------------------------

// "+r", "-hs": attribute changes; false for anything else.
bool ParseAttributeChange(const std::string& text, std::uint32_t& set, std::uint32_t& clear) {
    if (text.size() < 2 || (text[0] != '+' && text[0] != '-')) return false;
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

}  // namespace

int CmdInfo(const Args& args) {
    Card card(args.rest[0]);
    if (!card.Open("info")) return kExitFailed;
    const std::optional<MediaAttributes> media = card.Media();
    if (!media) return FailLast("info", card.Name());
    std::uint32_t code = NUVRA_OK;
    const std::optional<CardLayout> layout = ReadLayout(card.Name(), code);
    if (!layout) return Fail("info", card.Name(), code);
    std::string label = layout->bootLabel;
    std::vector<Entry> entries;
    if (card.Enter({}) == NUVRA_OK && card.List(entries) == NUVRA_OK) {
        for (const Entry& entry : entries) {
            if (entry.IsLabel()) label = entry.shortName;
        }
    }
    const std::optional<std::string> size = CardSizeName(layout->cardSectors);
    std::cout << "card          " << card.Name() << "\n"
              << "capacity      " << media->totalBytes << " bytes, " << layout->cardSectors << " sectors ("
              << (size ? "the " + *size + " card size" : "not one of the eight card sizes") << ")\n";
    if (layout->partitioned) {
        std::cout << "layout        partitioned: partition 1 from sector " << layout->volumeStart << ", "
                  << layout->volumeSectors << " sectors\n";
    } else {
        std::cout << "layout        not partitioned: boot sector at sector 0, " << layout->volumeSectors
                  << " sectors\n";
    }
    std::cout << "file system   FAT" << layout->fatBits << ", " << layout->ClusterBytes() << "-byte clusters, "
              << layout->clusters << " clusters\n"
              << "              " << layout->reservedSectors << " reserved sector(s), " << layout->fatCount
              << " FAT(s) of " << layout->sectorsPerFat << " sectors, " << layout->rootEntries << " root entries\n"
              << "used          " << media->usedBytes << " bytes\n"
              << "free          " << media->freeBytes << " bytes\n"
              << "bad           " << media->badBytes << " bytes\n"
              << "label         " << (label.empty() ? "(none)" : label) << "\n";
    return kExitOk;
}

int CmdDf(const Args& args) {
    std::printf("%-24s %12s %12s %12s %10s %5s\n", "card", "total", "used", "free", "bad", "use%");
    int status = kExitOk;
    for (const std::string& name : args.rest) {
        Card card(name);
        if (!card.Open("df")) {
            status = kExitFailed;
            continue;
        }
        const std::optional<MediaAttributes> media = card.Media();
        if (!media) {
            status = FailLast("df", name);
            continue;
        }
        const std::uint64_t inUse = std::uint64_t{media->usedBytes} + media->badBytes;
        const std::uint64_t all = inUse + media->freeBytes;
        const unsigned percent = all == 0 ? 0 : static_cast<unsigned>((inUse * 100 + all - 1) / all);
        std::printf("%-24s %12u %12u %12u %10u %4u%%\n", name.c_str(), static_cast<unsigned>(media->totalBytes),
                    static_cast<unsigned>(media->usedBytes), static_cast<unsigned>(media->freeBytes),
                    static_cast<unsigned>(media->badBytes), percent);
    }
    return status;
}

int CmdLs(const Args& args) {
    Card card(args.rest[0]);
    if (!card.Open("ls")) return kExitFailed;
    ListStyle style{args.Has('a'), args.Has('l'), args.Has('R'), args.Has('R') || args.rest.size() > 2};
    std::vector<std::string> paths(args.rest.begin() + 1, args.rest.end());
    if (paths.empty()) paths.emplace_back("");
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) std::cout << "\n";
        const std::vector<std::string> names = SplitCardPath(paths[i]);
        if (card.Enter(names) == NUVRA_OK) {
            if (const int status = ListDirectory(card, names, style); status != kExitOk) return status;
            continue;
        }
        // Not a directory: the one entry the path names.
        std::vector<std::string> dir;
        int status = kExitOk;
        const std::optional<Entry> entry = Locate(card, "ls", paths[i], dir, status);
        if (!entry) return status;
        PrintEntry(*entry, style, TextWidth(entry->Name()) + 1);
    }
    return PrintFree(card);
}

int CmdTree(const Args& args) {
    Card card(args.rest[0]);
    if (!card.Open("tree")) return kExitFailed;
    const std::vector<std::string> names = SplitCardPath(args.rest.size() > 1 ? args.rest[1] : "");
    std::cout << "/" << JoinCardPath(names) << "\n";
    return Tree(card, names, "");
}

int CmdStat(const Args& args) {
    Card card(args.rest[0]);
    if (!card.Open("stat")) return kExitFailed;
    for (std::size_t i = 1; i < args.rest.size(); ++i) {
        std::vector<std::string> dir;
        int status = kExitOk;
        const std::optional<Entry> entry = Locate(card, "stat", args.rest[i], dir, status);
        if (!entry) return status;
        std::cout << args.rest[i] << ": " << (entry->IsDir() ? "directory" : "file") << ", " << entry->info.size
                  << " bytes, changed " << DosDateText(entry->info.date, entry->info.time) << ", attributes "
                  << AttributeLetters(entry->info.attributes) << ", 8.3 name " << entry->shortName;
        if (!entry->longName.empty()) std::cout << ", long name " << entry->longName;
        std::cout << "\n";
    }
    return kExitOk;
}

int CmdMkdir(const Args& args) {
    Card card(args.rest[0]);
    if (!card.Open("mkdir")) return kExitFailed;
    for (std::size_t i = 1; i < args.rest.size(); ++i) {
        const std::vector<std::string> names = SplitCardPath(args.rest[i]);
        if (names.empty()) return UsageError("mkdir", "the root directory exists already");
        std::vector<std::string> made;
        for (std::size_t k = 0; k < names.size(); ++k) {
            const bool last = k + 1 == names.size();
            std::vector<std::string> upTo = made;
            upTo.push_back(names[k]);
            if (const std::uint32_t r = card.Enter(made); r != NUVRA_OK) return Fail("mkdir", JoinCardPath(made), r);
            const std::optional<Entry> entry = card.Find(names[k]);
            if (entry && entry->IsDir() && (!last || args.Has('p'))) {
                made.push_back(entry->shortName);
                continue;
            }
            if (entry) return Fail("mkdir", JoinCardPath(upTo), NUVRA_E_EXISTS);
            if (!last && !args.Has('p')) return Fail("mkdir", JoinCardPath(upTo), NUVRA_E_NOT_DIR);
            std::string cardName;
            if (const std::uint32_t r = CreateDirEntry(card, names[k], cardName, "mkdir"); r != NUVRA_OK)
                return Fail("mkdir", JoinCardPath(upTo), r);
            made.push_back(cardName);
        }
    }
    return kExitOk;
}

int CmdRmdir(const Args& args) {
    Card card(args.rest[0]);
    if (!card.Open("rmdir")) return kExitFailed;
    for (std::size_t i = 1; i < args.rest.size(); ++i) {
        std::vector<std::string> dir;
        std::string name;
        if (!SplitLast(args.rest[i], dir, name)) return UsageError("rmdir", "the root directory cannot be deleted");
        if (const std::uint32_t r = card.Enter(dir); r != NUVRA_OK) return Fail("rmdir", args.rest[i], r);
        if (!NUVRA_DeleteDir(card.Handle(), name.c_str())) return FailLast("rmdir", args.rest[i]);
    }
    return kExitOk;
}

int CmdRm(const Args& args) {
    Card card(args.rest[0]);
    if (!card.Open("rm")) return kExitFailed;
    for (std::size_t i = 1; i < args.rest.size(); ++i) {
        std::vector<std::string> dir;
        int status = kExitOk;
        const std::optional<Entry> entry = Locate(card, "rm", args.rest[i], dir, status);
        if (!entry) return status;
        if (entry->IsDir()) {
            if (!args.Has('r')) return FailText("rm", args.rest[i], "is a directory (use rmdir, or rm -r)");
            std::vector<std::string> names = dir;
            names.push_back(entry->Name());
            if (const int removed = RemoveTree(card, names); removed != kExitOk) return removed;
        } else if (!NUVRA_Delete(card.Handle(), entry->Name().c_str())) {
            return FailLast("rm", args.rest[i]);
        }
    }
    return kExitOk;
}

int CmdMv(const Args& args) {
    const std::string& path = args.rest[1];
    const std::string& newName = args.rest[2];
    if (newName.find('/') != std::string::npos || SplitCardPath(newName).size() != 1)
        return UsageError("mv", "mv renames in place: NEW is a name, not a path");
    Card card(args.rest[0]);
    if (!card.Open("mv")) return kExitFailed;
    std::vector<std::string> dir;
    int status = kExitOk;
    const std::optional<Entry> entry = Locate(card, "mv", path, dir, status);
    if (!entry) return status;
    const std::string oldName = entry->Name();
    if (card.Find(newName)) return Fail("mv", JoinCardPath(dir) + (dir.empty() ? "" : "/") + newName, NUVRA_E_EXISTS);
    std::string shortName = newName;
    if (!IsPlainShortName(newName)) {
        // Directories take 8.3 names only, so case alone is not kept for them.
        if (entry->IsDir() && IsPlainShortName(Upper(newName))) {
            shortName = Upper(newName);
        } else if (entry->IsDir()) {
            std::vector<Entry> entries;
            std::vector<RawName> taken;
            if (card.List(entries) == NUVRA_OK) {
                for (const Entry& e : entries) taken.push_back(e.raw);
            }
            const std::optional<std::string> alias = MakeShortName(newName, taken);
            if (!alias) return Fail("mv", path, NUVRA_E_DIR_FULL);
            shortName = *alias;
            Note("mv", "directory \"" + newName + "\" is named " + shortName +
                           " on the card (directories take 8.3 names only)");
        } else {
            return RenameToLongName(card, *entry, path, newName);
        }
    }
    return NUVRA_Rename(card.Handle(), oldName.c_str(), shortName.c_str()) ? kExitOk : FailLast("mv", path);
}

int CmdAttrib(const Args& args) {
    std::uint32_t set = 0;
    std::uint32_t clear = 0;
    std::vector<std::string> paths;
    for (std::size_t i = 1; i < args.rest.size(); ++i) {
        if (!ParseAttributeChange(args.rest[i], set, clear)) paths.push_back(args.rest[i]);
    }
    if (paths.empty()) return UsageError("attrib", "no path given");
    Card card(args.rest[0]);
    if (!card.Open("attrib")) return kExitFailed;
    for (const std::string& path : paths) {
        std::vector<std::string> dir;
        int status = kExitOk;
        const std::optional<Entry> entry = Locate(card, "attrib", path, dir, status);
        if (!entry) return status;
        if (set == 0 && clear == 0) {
            std::cout << AttributeLetters(entry->info.attributes) << "  " << path << "\n";
            continue;
        }
        EntryInfo info = entry->info;
        info.attributes = (info.attributes | set) & ~clear;
        if (!NUVRA_SetAttribute(card.Handle(), entry->Name().c_str(), &info)) return FailLast("attrib", path);
    }
    return kExitOk;
}

}  // namespace nuvractl

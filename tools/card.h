#pragma once
// One card mounted through nuvra_fs.h for one command, its paths, and the
// entries of its directories as the tool shows them.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nuvra_fs.h"

namespace nuvractl {

// A card path split into its names ("DCIM/100NUVRA/A.JPG" -> three names),
// "/" or "\" between them; "." is dropped and ".." takes the name before it
// away.
std::vector<std::string> SplitCardPath(const std::string& path);
// "/DCIM/A.JPG" of names; "/" for none.
std::string CardPath(const std::vector<std::string>& names);
// dir ("/DCIM" or "/") joined with a name.
std::string ChildPath(const std::string& dir, const std::string& name);
// The directory part of a card path ("/DCIM" of "/DCIM/A.JPG", "/" of "/A").
std::string ParentPath(const std::string& path);
// True when the path ends in "/" or "\": it means a folder.
bool NamesFolder(const std::string& path);

// True when a name holds a card-side wildcard, '*' or '?'.
bool HasWildcard(const std::string& text);
// A name against a pattern of '*' and '?', without regard to case.
bool MatchesPattern(const std::string& pattern, const std::string& name);
// True when a and b are the same text without regard to case.
bool SameFolded(const std::string& a, const std::string& b);

// Why a name cannot go onto a card (a control character, a DOS device name
// such as CON or NUL.TXT), or "" when it can.
std::string RefusedName(const std::string& name);
// The name with control characters written as \xNN, for a message.
std::string Printable(const std::string& name);

// "RHSA" letters, '-' for each attribute not set.
std::string AttributeLetters(std::uint32_t attributes);
// "YYYY-MM-DD HH:MM" of a card time in local time; blanks for none.
std::string TimeText(std::int64_t seconds);

// TimeText for a listing of many entries: a quarter of an hour's local
// time is worked out once.  Zones change their offset only on the quarter
// hour, so every second of one quarter has the same offset.
class TimeFormatter {
public:
    [[nodiscard]] std::string Text(std::int64_t seconds);

private:
    std::int64_t quarter_ = -1;  // the start of the quarter held, in seconds
    int year_ = 0, month_ = 0, day_ = 0, hour_ = 0, minute_ = 0;
};
// "80 KB", "1.2 MB": bytes in binary units, as a space check tells them.
std::string SizeText(std::uint64_t bytes);

inline bool IsDir(const nuvra_entry& entry) { return entry.is_directory != 0; }

// A card mounted for the length of one command and unmounted by Close (or
// the destructor).
class Card {
public:
    explicit Card(std::string name);
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // Mounts the card (NUVRA_MOUNT_READ_ONLY for a command that only
    // looks); false, with the failure told as what to do about it.
    [[nodiscard]] bool Open(const std::string& operation, std::uint32_t flags = 0);
    // Unmounts it: kExitOk, or the failure of its last write-back told.
    [[nodiscard]] int Close(const std::string& operation);
    [[nodiscard]] nuvra_volume* Volume() const { return volume_; }
    [[nodiscard]] const std::string& Name() const { return name_; }

    [[nodiscard]] std::uint32_t Stat(const std::string& path, nuvra_entry& entry) const;
    // The entries of the directory path, in the order the card holds them.
    [[nodiscard]] std::uint32_t List(const std::string& path, std::vector<nuvra_entry>& entries) const;
    // The same one at a time, kept nowhere: a listing of thousands of
    // entries keeps only what it shows.
    [[nodiscard]] std::uint32_t Walk(const std::string& path,
                                     const std::function<void(const nuvra_entry&)>& visit) const;
    [[nodiscard]] std::uint32_t Info(nuvra_volume_info& info) const;
    // The paths a card path names: itself when it has no wildcard,
    // otherwise every entry whose names match, in the card's order (none
    // when nothing matches).
    [[nodiscard]] std::uint32_t Expand(const std::string& pattern, std::vector<std::string>& paths) const;

private:
    std::string name_;
    nuvra_volume* volume_ = nullptr;
};

// What a local name says when it cannot be opened as a card: "" when it
// may be one (a device, an image of whole sectors).
std::string NotACardImage(const std::string& name);

}  // namespace nuvractl

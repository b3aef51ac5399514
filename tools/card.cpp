/*
 * Handles paths and names on a memory card, turns times, sizes and attributes into text, and wraps
 * a mounted card volume. Paths are cut into names, cleaned and joined again, so the rest works on
 * absolute paths with "/" between names. A Card must be opened with success before its queries
 * run, since they pass the volume handle on unchecked. Wildcards are expanded one path level at a
 * time, by listing folders through Card and matching names by code point without regard to case.
 */
#include "card.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <cwctype>
#include <utility>

#include "tool.h"

namespace nuvractl {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The code points of UTF-8 text; a byte that starts no sequence stands for itself.
std::vector<std::uint32_t> CodePoints(const std::string& text) {
    // The mask 0x7F >> length keeps the payload bits of the lead byte. For C3 A9 the length is 2:
    // C3 & 1F gives 3, and (3 << 6) | 29 gives E9.
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 1;
        // A sequence cut off by the end of the text falls back to single bytes, so the loop below
        // never reads past the end.
        if (i + length > text.size()) length = 1;
        std::uint32_t cp = length == 1 ? lead : lead & (0x7Fu >> length);
        for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        out.push_back(cp);
        i += length;
    }
    return out;
}

// ASCII is folded by hand, so it does not depend on the locale; towupper follows the one in force.
// Values above 0xFFFF stay as they are, as a 16-bit wint_t could not hold them.
std::uint32_t Fold(std::uint32_t cp) {
    if (cp >= 'a' && cp <= 'z') return cp - 'a' + 'A';
    if (cp < 0x80 || cp > 0xFFFF) return cp;
    return static_cast<std::uint32_t>(std::towupper(static_cast<wint_t>(cp)));
}

// "*b" on "abcb": the star first takes nothing, then "a". "b" matches, but "c" is left over, so
// the star grows to "abc" and the last "b" ends the match.
bool Match(const std::vector<std::uint32_t>& p, std::size_t pi, const std::vector<std::uint32_t>& n, std::size_t ni) {
    // Iterative with one star to go back to: linear in practice, never exponential.
    std::size_t star = std::string::npos;
    std::size_t resume = 0;
    while (ni < n.size()) {
        // Tested before the literal case, so a star in the pattern stays a wildcard even where the
        // name has a '*' itself.
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            resume = ni;
        } else if (pi < p.size() && (p[pi] == '?' || Fold(p[pi]) == Fold(n[ni]))) {
            ++pi;
            ++ni;
        } else if (star != std::string::npos) {
            // The last star swallows one more character and the pattern after it starts afresh.
            // Earlier stars need no retry: their shortest match leaves the most text for what
            // follows.
            pi = star + 1;
            ni = ++resume;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

// "CON", "LPT1": the names DOS keeps for its devices, whatever extension follows.
bool IsDeviceName(const std::string& name) {
    // Cut at the first dot and stripped of trailing spaces, so "con .tar.gz" is still found to be
    // CON.
    std::string base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    // One digit from 1 to 9 is required: COM0 and COM10 are ordinary names.
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

}  // namespace

// "/a//b/../c/" gives a, c. A ".." at the root has nothing to remove and stays there, so no path
// climbs above it.
std::vector<std::string> SplitCardPath(const std::string& path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // start may equal the size, which yields one last empty name that is dropped; the next start
    // lies past the end and stops the loop.
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        const std::string name = path.substr(start, end - start);
        if (name == "..") {
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        start = end + 1;
    }
    return names;
}

std::string CardPath(const std::vector<std::string>& names) {
    std::string path;
    for (const std::string& name : names) path += "/" + name;
    return path.empty() ? "/" : path;
}

// The root already is a slash, so it is left out: "/" and "A" give "/A", not "//A".
std::string ChildPath(const std::string& dir, const std::string& name) { return (dir == "/" ? "" : dir) + "/" + name; }

// The root is its own parent, and the result comes back in cleaned form: "A\B\" gives "/A".
std::string ParentPath(const std::string& path) {
    std::vector<std::string> names = SplitCardPath(path);
    if (!names.empty()) names.pop_back();
    return CardPath(names);
}

// Must be asked of the path as typed, because SplitCardPath drops a trailing separator.
bool NamesFolder(const std::string& path) { return !path.empty() && IsSeparator(path.back()); }

bool HasWildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

// '?' stands for one code point, not one byte. The dot is nothing special, so "*.*" does not match
// "README".
bool MatchesPattern(const std::string& pattern, const std::string& name) {
    return Match(CodePoints(pattern), 0, CodePoints(name), 0);
}

// Folding maps one code point to one, so texts of different length in code points cannot be equal.
bool SameFolded(const std::string& a, const std::string& b) {
    const std::vector<std::uint32_t> x = CodePoints(a);
    const std::vector<std::uint32_t> y = CodePoints(b);
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (Fold(x[i]) != Fold(y[i])) return false;
    }
    return true;
}

// An empty result means the name passed these two checks; otherwise it is the reason for refusal.
std::string RefusedName(const std::string& name) {
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return "a name on a card cannot hold a control character";
    }
    if (IsDeviceName(name))
        return "is a DOS device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9), which no card entry may take";
    return "";
}

// Bytes from 0x80 up pass through, which keeps UTF-8 text readable; 0x1B becomes the four
// characters \x1B.
std::string Printable(const std::string& name) {
    std::string out;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escaped;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string AttributeLetters(std::uint32_t attributes) {
    std::string letters = "----";
    if ((attributes & NUVRA_ATTR_READ_ONLY) != 0) letters[0] = 'R';
    if ((attributes & NUVRA_ATTR_HIDDEN) != 0) letters[1] = 'H';
    if ((attributes & NUVRA_ATTR_SYSTEM) != 0) letters[2] = 'S';
    if ((attributes & NUVRA_ATTR_ARCHIVE) != 0) letters[3] = 'A';
    return letters;
}

// Time zero and times that cannot be converted give 16 blanks, the width of a printed time, so
// columns stay aligned.
std::string TimeText(std::int64_t seconds) {
    if (seconds == 0) return "                ";
    const auto t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return "                ";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min);
    return text;
}

std::string TimeFormatter::Text(std::int64_t seconds) {
    // Negative times would round up towards zero in the next step, so they take the uncached way.
    if (seconds <= 0) return TimeText(seconds);
    const std::int64_t quarter = seconds - seconds % 900;
    // Entries from the same quarter hour share one localtime_r call. The fields change only after
    // it succeeds, so a failure leaves the cached quarter intact.
    if (quarter != quarter_) {
        const auto t = static_cast<std::time_t>(quarter);
        std::tm local{};
        if (localtime_r(&t, &local) == nullptr) return TimeText(seconds);
        quarter_ = quarter;
        year_ = local.tm_year + 1900;
        month_ = local.tm_mon + 1;
        day_ = local.tm_mday;
        hour_ = local.tm_hour;
        minute_ = local.tm_min;
    }
    // A quarter starts on a whole minute of local time, so its minutes stay in one hour.
    const int minute = minute_ + static_cast<int>((seconds - quarter) / 60);
    // Written digit by digit: a listing of thousands of entries spent a
    // quarter of its time in snprintf.
    std::string text = "0000-00-00 00:00";
    // Fills from the right and pads with zeros: 7 in two digits becomes "07".
    const auto put = [&text](std::size_t at, int value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    put(0, year_, 4);
    put(5, month_, 2);
    put(8, day_, 2);
    put(11, hour_, 2);
    put(14, minute, 2);
    return text;
}

// The unit is chosen before rounding, so 1048575 bytes print as "1024 KB".
std::string SizeText(std::uint64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%u bytes", static_cast<unsigned>(bytes));
    } else if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.0f KB", static_cast<double>(bytes) / 1024);
    } else if (bytes < 1024ull * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024));
    } else {
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
    }
    return text;
}

// Returns an empty string for a missing path or anything but a regular file, leaving those to the
// mount. A regular file must hold a whole, nonzero number of 512-byte sectors.
std::string NotACardImage(const std::string& name) {
    struct stat info {};
    if (stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
    const auto bytes = static_cast<std::uint64_t>(info.st_size);
    if (bytes != 0 && bytes % 512 == 0) return "";
    return name + " is not a card image (" + std::to_string(bytes) + (bytes == 1 ? " byte)" : " bytes)");
}

Card::Card(std::string name) : name_(std::move(name)) {}

// The result of this unmount is lost; call Close first where a failure must be reported.
Card::~Card() {
    if (volume_ != nullptr) (void)nuvra_unmount(volume_);
}

bool Card::Open(const std::string& operation, std::uint32_t flags) {
    if (const std::string refusal = NotACardImage(name_); !refusal.empty()) {
        FailText(operation, "", refusal);
        return false;
    }
    const std::uint32_t r = nuvra_mount(name_.c_str(), flags, &volume_);
    if (r == NUVRA_OK) return true;
    // Keeps Close and the destructor from unmounting after a failed mount.
    volume_ = nullptr;
    if (r == NUVRA_E_BAD_FORMAT) {
        FailText(operation, "", "no FAT file system on " + name_ + ": run `nuvractl format " + name_ + "`");
    } else {
        Fail(operation, name_, r);
    }
    return false;
}

int Card::Close(const std::string& operation) {
    if (volume_ == nullptr) return kExitOk;
    const std::uint32_t r = nuvra_unmount(volume_);
    // Cleared whatever the result, so the destructor does not unmount a second time; a repeated
    // Close returns kExitOk.
    volume_ = nullptr;
    return r == NUVRA_OK ? kExitOk : Fail(operation, name_, r);
}

std::uint32_t Card::Stat(const std::string& path, nuvra_entry& entry) const {
    return nuvra_stat(volume_, path.c_str(), &entry);
}

// After an error the list still holds the entries read before it.
std::uint32_t Card::List(const std::string& path, std::vector<nuvra_entry>& entries) const {
    entries.clear();
    return Walk(path, [&entries](const nuvra_entry& entry) { entries.push_back(entry); });
}

std::uint32_t Card::Walk(const std::string& path, const std::function<void(const nuvra_entry&)>& visit) const {
    nuvra_dir* dir = nullptr;
    std::uint32_t r = nuvra_opendir(volume_, path.c_str(), &dir);
    if (r != NUVRA_OK) return r;
    // One buffer serves the whole walk, so a visitor must copy what it wants to keep.
    nuvra_entry entry{};
    for (;;) {
        int found = 0;
        r = nuvra_readdir(dir, &entry, &found);
        if (r != NUVRA_OK || found == 0) break;
        visit(entry);
    }
    // The folder is closed after a read error too, and that earlier error is the one returned.
    const std::uint32_t closed = nuvra_closedir(dir);
    return r != NUVRA_OK ? r : closed;
}

std::uint32_t Card::Info(nuvra_volume_info& info) const { return nuvra_statvfs(volume_, &info); }

std::uint32_t Card::Expand(const std::string& pattern, std::vector<std::string>& paths) const {
    paths.clear();
    const std::vector<std::string> names = SplitCardPath(pattern);
    std::vector<std::string> found = {"/"};
    for (const std::string& name : names) {
        std::vector<std::string> next;
        for (const std::string& dir : found) {
            if (!HasWildcard(name)) {
                // A plain name is appended without a lookup, so a returned path need not exist.
                next.push_back(ChildPath(dir, name));
                continue;
            }
            std::vector<nuvra_entry> entries;
            if (const std::uint32_t r = List(dir, entries); r != NUVRA_OK) {
                if (found.size() == 1) return r;
                continue;  // a file a wider pattern matched on the way
            }
            for (const nuvra_entry& entry : entries) {
                // Either name may match, but the path is built from entry.name, and an entry
                // matching by both is added once.
                if (MatchesPattern(name, entry.name) || MatchesPattern(name, entry.alias))
                    next.push_back(ChildPath(dir, entry.name));
            }
        }
        found = std::move(next);
    }
    paths = std::move(found);
    return NUVRA_OK;
}

}  // namespace nuvractl

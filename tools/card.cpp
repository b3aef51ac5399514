#include "card.h"

#include <cstdio>
#include <utility>

#include "nuvra_code_page.h"
#include "tool.h"

namespace nuvractl {
namespace {

// A first name byte of 0x05 stands for 0xE5, which would mark the entry deleted.
constexpr std::uint8_t kE5Stand = 0x05;

void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The UTF-8 text of a listing's UTF-16LE long name; a lone surrogate is U+FFFD.
std::string LongNameText(const DirListing& record) {
    std::vector<std::uint32_t> units;
    for (std::size_t i = 0; i + 1 < sizeof record.longName; i += 2) {
        const std::uint32_t unit = record.longName[i] | (std::uint32_t{record.longName[i + 1]} << 8);
        if (unit == 0) break;
        units.push_back(unit);
    }
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t cp = units[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::string TrimmedOem(const std::uint8_t* bytes, std::size_t count) {
    while (count > 0 && bytes[count - 1] == ' ') --count;
    std::string text(count * NUVRA_CP850_UTF8_MAX + 1, '\0');
    text.resize(nuvra_cp850_to_utf8(bytes, count, text.data(), text.size()));
    return text;
}

// "BASE.EXT" of an 8.3 name as stored, or the 11 characters of a label.
std::string ShortText(std::array<std::uint8_t, 11> raw, bool label) {
    if (raw[0] == kE5Stand) raw[0] = 0xE5;
    if (label) return TrimmedOem(raw.data(), raw.size());
    const std::string base = TrimmedOem(raw.data(), 8);
    const std::string ext = TrimmedOem(raw.data() + 8, 3);
    return ext.empty() ? base : base + "." + ext;
}

char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsFold(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> SplitCardPath(const std::string& path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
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

std::string JoinCardPath(const std::vector<std::string>& names) {
    std::string path;
    for (const std::string& name : names) path += (path.empty() ? "" : "/") + name;
    return path;
}

std::string AttributeLetters(std::uint32_t attributes) {
    std::string letters = "----";
    if ((attributes & NUVRA_ATTR_READ_ONLY) != 0) letters[0] = 'R';
    if ((attributes & NUVRA_ATTR_HIDDEN) != 0) letters[1] = 'H';
    if ((attributes & NUVRA_ATTR_SYSTEM) != 0) letters[2] = 'S';
    if ((attributes & NUVRA_ATTR_ARCHIVE) != 0) letters[3] = 'A';
    return letters;
}

std::string DosDateText(std::uint16_t date, std::uint16_t time) {
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", 1980u + (date >> 9u), (date >> 5u) & 0xFu,
                  date & 0x1Fu, time >> 11u, (time >> 5u) & 0x3Fu);
    return text;
}

Card::Card(std::string name) : name_(std::move(name)) {}

Card::~Card() {
    if (handle_ != nullptr) (void)NUVRA_CloseDev(handle_);
}

bool Card::Open(const std::string& operation) {
    handle_ = NUVRA_OpenDev(name_.c_str());
    if (handle_ == nullptr) {
        FailLast(operation, name_);
        return false;
    }
    return true;
}

std::uint32_t Card::Enter(const std::vector<std::string>& names) {
    if (!NUVRA_ChangeDir(handle_, "\\")) return NUVRA_GetError();
    for (const std::string& name : names) {
        if (!NUVRA_ChangeDir(handle_, name.c_str())) return NUVRA_GetError();
    }
    return NUVRA_OK;
}

std::uint32_t Card::List(std::vector<Entry>& entries) {
    entries.clear();
    // A directory may hold up to 65536 entries; the array grows until they fit.
    std::vector<DirListing> records(256);
    std::uint32_t count = 0;
    for (;;) {
        count = static_cast<std::uint32_t>(records.size());
        if (NUVRA_ListDir(handle_, records.data(), &count)) break;
        if (NUVRA_GetError() != NUVRA_E_TOO_MANY || records.size() >= 65536) return NUVRA_GetError();
        records.resize(records.size() * 4);
    }
    for (std::uint32_t i = 0; i < count && i < records.size(); ++i) {
        Entry entry;
        std::copy(std::begin(records[i].rawName), std::end(records[i].rawName), entry.raw.begin());
        entry.longName = LongNameText(records[i]);
        entry.shortName = ShortText(entry.raw, false);
        // The long name finds its own entry; an 8.3 name alone may be the label's.
        const std::string& key = entry.longName.empty() ? entry.shortName : entry.longName;
        entry.haveInfo = NUVRA_GetAttribute(handle_, key.c_str(), &entry.info) != 0;
        if (!entry.haveInfo && records[i].kind != 1 && entry.longName.empty()) {
            // A label's eleven characters are no 8.3 name that a lookup takes.
            entry.info.attributes = NUVRA_ATTR_VOLUME;
        }
        if (entry.IsLabel()) entry.shortName = ShortText(entry.raw, true);
        if (records[i].kind == 1) entry.info.attributes |= NUVRA_ATTR_DIRECTORY;
        entries.push_back(std::move(entry));
    }
    return NUVRA_OK;
}

std::optional<Entry> Card::Find(const std::string& name) {
    EntryInfo info{};
    if (name.empty() || !NUVRA_GetAttribute(handle_, name.c_str(), &info)) return std::nullopt;
    std::vector<Entry> entries;
    if (List(entries) == NUVRA_OK) {
        for (Entry& entry : entries) {
            if (!entry.IsLabel() && (EqualsFold(entry.longName, name) || EqualsFold(entry.shortName, name)))
                return std::move(entry);
        }
    }
    // Found by the library's own comparison, beyond ASCII case.
    Entry entry;
    entry.shortName = name;
    entry.info = info;
    entry.haveInfo = true;
    return entry;
}

std::optional<MediaAttributes> Card::Media() {
    MediaAttributes media{};
    if (!NUVRA_GetMeidaAttribute(handle_, &media)) return std::nullopt;
    return media;
}

}  // namespace nuvractl

#include "dir/names_alias.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace nuvra {
namespace {

constexpr std::size_t kBase = 8;
constexpr std::size_t kExtension = 3;
constexpr std::uint8_t kLowerBase = 0x08;
constexpr std::uint8_t kLowerExtension = 0x10;

// The ASCII characters an 8.3 name may hold besides letters and digits.
bool IsShortPunctuation(char c) { return c != '\0' && std::strchr("!#$%&'()-@^_`{}~", c) != nullptr; }

bool IsShortChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || IsShortPunctuation(c);
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// A name split at its first dot: base and extension (empty without a dot).
struct ShortFields {
    std::string_view base;
    std::string_view extension;
    bool dot = false;
};

ShortFields Split(std::string_view name) {
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return {name, {}, false};
    return {name.substr(0, dot), name.substr(dot + 1), true};
}

// Every character an 8.3 name holds, in upper case when upper is set.
bool ShortField(std::string_view field, bool upper) {
    return std::all_of(field.begin(), field.end(),
                       [upper](char c) { return IsShortChar(c) && (!upper || Upper(c) == c); });
}

bool FieldsFit(const ShortFields& f) {
    if (f.base.empty() || f.base.size() > kBase || f.extension.size() > kExtension) return false;
    return !(f.dot && f.extension.empty());
}

// The flag a field's case takes: 0 all upper (or no letter), flag all lower,
// nothing when it mixes both.
std::optional<std::uint8_t> FieldCase(std::string_view field, std::uint8_t flag) {
    const bool lower = std::any_of(field.begin(), field.end(), IsLower);
    const bool upper = std::any_of(field.begin(), field.end(), IsUpper);
    if (lower && upper) return std::nullopt;
    return lower ? flag : std::uint8_t{0};
}

// One field of an alias: upper case, spaces and dots dropped, characters an
// 8.3 name cannot hold as '_', and every non-ASCII character too (an alias
// stays ASCII, the same text in every code page).  lossy is set when the
// field says less than the text.
std::string AliasField(const std::string& text, std::size_t width, bool& lossy) {
    std::string field;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char c = text[i];
        if (c == ' ' || c == '.') {
            lossy = true;
            continue;
        }
        if (byte >= 0x80) {
            // One '_' for the whole UTF-8 sequence.
            while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
            c = '_';
            lossy = true;
        } else if (!IsShortChar(c)) {
            c = '_';
            lossy = true;
        }
        field.push_back(Upper(c));
    }
    if (field.size() > width) {
        field.resize(width);
        lossy = true;
    }
    return field;
}

RawShortName Raw(const std::string& base, const std::string& extension) {
    RawShortName raw;
    raw.fill(' ');
    std::copy(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(std::min(base.size(), kBase)), raw.begin());
    std::copy(extension.begin(),
              extension.begin() + static_cast<std::ptrdiff_t>(std::min(extension.size(), kExtension)),
              raw.begin() + kBase);
    return raw;
}

std::string Text(const std::string& base, const std::string& extension) {
    return extension.empty() ? base : base + "." + extension;
}

}  // namespace

bool IsPlainShortName(const std::string& name) {
    const ShortFields f = Split(name);
    return FieldsFit(f) && ShortField(f.base, true) && ShortField(f.extension, true);
}

std::optional<std::uint8_t> ShortNameCaseFlags(const std::string& name) {
    const ShortFields f = Split(name);
    if (!FieldsFit(f) || !ShortField(f.base, false) || !ShortField(f.extension, false)) return std::nullopt;
    const std::optional<std::uint8_t> base = FieldCase(f.base, kLowerBase);
    const std::optional<std::uint8_t> extension = FieldCase(f.extension, kLowerExtension);
    if (!base || !extension) return std::nullopt;
    return static_cast<std::uint8_t>(*base | *extension);
}

std::optional<std::string> MakeShortName(const std::string& name,
                                         const std::function<bool(const RawShortName&)>& taken) {
    // Leading dots and spaces go; the extension is what follows the last dot.
    std::size_t first = 0;
    while (first < name.size() && (name[first] == '.' || name[first] == ' ')) ++first;
    bool lossy = first > 0;
    const std::string rest = name.substr(first);
    const std::size_t dot = rest.rfind('.');
    bool extensionLossy = false;
    std::string extension =
        dot == std::string::npos ? "" : AliasField(rest.substr(dot + 1), kExtension, extensionLossy);
    std::string base = AliasField(rest.substr(0, dot), kBase, lossy);
    lossy = lossy || extensionLossy;
    if (base.empty()) {
        base = "_";
        lossy = true;
    }
    // A name that only differs from its 8.3 form by case keeps that form.
    if (!lossy && !taken(Raw(base, extension))) return Text(base, extension);
    for (unsigned number = 1; number <= 999999; ++number) {
        const std::string tail = "~" + std::to_string(number);
        const std::string numbered = base.substr(0, std::min(base.size(), kBase - tail.size())) + tail;
        if (!taken(Raw(numbered, extension))) return Text(numbered, extension);
    }
    return std::nullopt;
}

}  // namespace nuvra

#include "short_name.h"

#include <algorithm>
#include <cstring>

namespace nuvractl {
namespace {

constexpr std::size_t kBase = 8;
constexpr std::size_t kExtension = 3;

// The ASCII characters an 8.3 name may hold besides letters and digits.
bool IsShortPunctuation(char c) { return c != '\0' && std::strchr("!#$%&'()-@^_`{}~", c) != nullptr; }

bool IsShortChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || IsShortPunctuation(c);
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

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

RawName Raw(const std::string& base, const std::string& extension) {
    RawName raw;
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
    const std::size_t dot = name.find('.');
    const std::string base = name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > kBase || extension.size() > kExtension) return false;
    if (dot != std::string::npos && extension.empty()) return false;
    const auto plain = [](const std::string& field) {
        return std::all_of(field.begin(), field.end(), [](char c) { return IsShortChar(c) && Upper(c) == c; });
    };
    return plain(base) && plain(extension);
}

std::optional<std::string> MakeShortName(const std::string& name, const std::vector<RawName>& taken) {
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
    const auto free = [&taken](const RawName& raw) {
        return std::find(taken.begin(), taken.end(), raw) == taken.end();
    };
    // A name that only differs from its 8.3 form by case keeps that form.
    if (!lossy && free(Raw(base, extension))) return Text(base, extension);
    for (unsigned number = 1; number <= 999999; ++number) {
        const std::string tail = "~" + std::to_string(number);
        const std::string numbered = base.substr(0, std::min(base.size(), kBase - tail.size())) + tail;
        if (free(Raw(numbered, extension))) return Text(numbered, extension);
    }
    return std::nullopt;
}

}  // namespace nuvractl

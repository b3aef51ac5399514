#include "check/entry_names.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "dir/dir_entry.h"
#include "dir/names.h"
#include "platform/text.h"

namespace nuvra {

namespace {
constexpr char kDot[dirent::kNameLength + 1] = ".          ";
constexpr char kDotDot[dirent::kNameLength + 1] = "..         ";
// A first name byte of 0x05 stores the character 0xE5.
constexpr std::uint8_t kStoredE5 = 0x05;
constexpr std::uint8_t kDelete = 0x7F;
}  // namespace

bool IsBadShortName(const std::uint8_t* rawName) noexcept {
    if (rawName[0] == ' ') return true;
    std::uint8_t name[dirent::kNameLength];
    std::memcpy(name, rawName, dirent::kNameLength);
    if (name[0] == kStoredE5) name[0] = dirent::kDeleted;
    // Field by field (the base's 8 bytes, the extension's 3): the trail
    // byte of a character of two bytes may be any byte from 0x40 up ('\'
    // and '|' among them), and is no byte of its own.
    for (const auto& [start, end] : {std::pair<unsigned, unsigned>{0, 8}, {8, dirent::kNameLength}}) {
        for (unsigned i = start; i < end;) {
            const OemChar ch = DecodeOemChar(name + i, end - i);
            const std::uint8_t c = name[i];
            i += ch.length;
            if (ch.length == 2) continue;
            if (c < 0x20 || c == kDelete || std::strchr("\"*./:<>?\\|", c) != nullptr) return true;
        }
    }
    return false;
}

bool IsDotName(const std::uint8_t* rawName) noexcept { return std::memcmp(rawName, kDot, dirent::kNameLength) == 0; }

bool IsDotDotName(const std::uint8_t* rawName) noexcept {
    return std::memcmp(rawName, kDotDot, dirent::kNameLength) == 0;
}

void StoreDotName(std::uint8_t* rawName, bool dotDot) noexcept {
    std::memcpy(rawName, dotDot ? kDotDot : kDot, dirent::kNameLength);
}

void StoreRenameName(std::uint8_t* rawName, std::uint32_t k) noexcept {
    char text[16];
    std::snprintf(text, sizeof text, "FSCK%04u%03u", static_cast<unsigned>(k % 10000),
                  static_cast<unsigned>(k / 10000 % 1000));
    std::memcpy(rawName, text, dirent::kNameLength);
}

std::string ShortNameText(const std::uint8_t* rawName) {
    char text[kDisplayNameBytes];
    DisplayName(rawName, text);
    return text;
}

std::string UnitsText(const char16_t* units, std::size_t count) {
    std::vector<char> text(count * 3 + 1, '\0');
    if (Utf16ToAnsi(units, count, text.data(), text.size()) < 0) return "";
    return text.data();
}

}  // namespace nuvra

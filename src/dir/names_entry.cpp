/*
 * Turns a caller's UTF-8 name into what a directory entry stores, and stored names back into
 * UTF-8. PlanEntryName has CheckPathName vet the text first, then tries it as an 8.3 name with
 * case flags and falls back to a long name plus alias. ShownName goes the other way, preferring
 * the long name that belongs to the entry. LabelBytes and LabelText are the same pair of
 * conversions for a volume label's 11 bytes.
 */
#include "dir/names_entry.h"

#include <array>
#include <cstring>

#include "dir/dir_entry.h"
#include "nuvra_fs.h"
#include "platform/le.h"
#include "platform/oem_code_page.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace nuvra {
namespace {

// Characters no long name holds on any FAT system.
[[nodiscard]] bool IsForbidden(char32_t c) noexcept {
    // The c < 0x80 test has to precede strchr, which narrows its argument to char: U+012A would
    // turn into 0x2A and be refused as an asterisk.
    return c < 0x20 || c == 0x7F || (c < 0x80 && std::strchr("\"*/:<>?\\|", static_cast<int>(c)) != nullptr);
}

constexpr std::size_t kLongUnits = lfn::kMaxEntries * lfn::kUnitsPerEntry + 1;

// The units of the long name of the 8.3 entry at shortIndex (its own
// entries, OwnLongEntries) into units, ended by 0; false when it has none,
// or more than kMaxNameUnits.
bool OwnLongName(const std::uint8_t* entries, std::uint32_t shortIndex,
                 std::array<char16_t, kLongUnits>& units) noexcept {
    const std::uint32_t own = OwnLongEntries(entries, shortIndex);
    if (own == 0) return false;
    std::array<std::uint8_t, kLongUnits * 2> le;  // DecodeEntry writes its whole room
    DecodeSink sink;
    sink.longNameLe = le.data();
    // Room for 20 entries matches the longest run OwnLongEntries accepts, so no name is cut.
    // Decoding starts at the run's first entry, and the total of shortIndex + 1 ends it at the 8.3
    // entry.
    sink.capacityEntries = lfn::kMaxEntries;
    (void)DecodeEntry(entries, shortIndex + 1, shortIndex - own, &sink);
    std::size_t n = 0;
    for (; n + 1 < units.size(); ++n) {
        units[n] = static_cast<char16_t>(LoadLe16(le.data() + 2 * n));
        if (units[n] == 0) break;
    }
    units[n] = 0;
    // Twenty entries can carry 260 units; a name of 256 to 260 is refused here, so ShownName falls
    // back to the 8.3 name.
    return n != 0 && n <= kMaxNameUnits;
}

}  // namespace

Result CheckPathName(const char* utf8) noexcept {
    if (utf8 == nullptr) return NUVRA_E_INVALID_ARG;
    std::size_t units = 0;
    for (const auto* p = reinterpret_cast<const unsigned char*>(utf8); *p != 0; ++units) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        char32_t c = 0;
        const std::size_t length = DecodeUtf8(p, c);
        if (length == 0) return NUVRA_E_INVALID_ARG;
        // The loop header counts the other unit, so U+1F600 adds two in all.
        if (c >= 0x10000) ++units;  // a surrogate pair
        p += length;
    }
    return units > kMaxNameUnits ? Result{NUVRA_E_NAME_TOO_LONG} : Result{NUVRA_OK};
}

Result PlanEntryName(const char* utf8, const std::string& systemText,
                     const std::function<bool(const RawShortName&)>& taken, EntryName& out) {
    out = EntryName{};
    // Past this check DecodeUtf8 cannot return 0 in the loop below, where a length of 0 would
    // leave p in place forever.
    if (const Result r = CheckPathName(utf8); !Ok(r)) return r;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8);
    char32_t last = 0;
    while (*p != 0) {
        const std::size_t length = DecodeUtf8(p, last);
        if (IsForbidden(last)) return NUVRA_E_INVALID_ARG;
        p += length;
    }
    // last is still 0 for an empty name, which CheckPathName accepts.
    if (last == 0 || last == '.' || last == ' ') return NUVRA_E_INVALID_ARG;

    const std::string name(utf8);
    if (const std::optional<std::uint8_t> flags = ShortNameCaseFlags(name)) {
        // The bound takes in the NUL: 8 + 1 + 3 characters and the NUL fill the 13 bytes exactly.
        // "img1.JPG" is stored as IMG1.JPG with flags 0x08.
        for (std::size_t i = 0; i <= name.size(); ++i) out.shortName[i] = AsciiUpper(name[i]);
        out.caseFlags = *flags;
        return NUVRA_OK;
    }
    // "Readme.txt" mixes case within its base and so comes here: its alias is README.TXT, or
    // README~1.TXT when that is taken.
    const std::optional<std::string> alias = MakeShortName(name, taken);
    if (!alias) return NUVRA_E_DIR_FULL;
    std::memcpy(out.shortName, alias->c_str(), alias->size() + 1);
    out.longName = systemText;
    return NUVRA_OK;
}

void ShownName(const std::uint8_t* entries, std::uint32_t shortIndex, char* out, const char* plainDotted) noexcept {
    std::array<char16_t, kLongUnits> units;  // OwnLongName ends what it fills with 0
    if (OwnLongName(entries, shortIndex, units) && Utf16ToUtf8(units.data(), units.size(), out, kNameBytes) > 0) return;
    const std::uint8_t* e = entries + std::size_t{shortIndex} * dirent::kSize;
    if (plainDotted != nullptr && (e[dirent::kCaseFlags] & dirent::kLowerCaseBits) == 0) {
        std::memcpy(out, plainDotted, std::strlen(plainDotted) + 1);
        return;
    }
    char dotted[kDisplayNameBytes];
    DottedNameUtf8(e + dirent::kName, e[dirent::kCaseFlags], dotted);
    std::memcpy(out, dotted, std::strlen(dotted) + 1);
}

std::optional<RawShortName> LabelBytes(const char* utf8) noexcept {
    if (utf8 == nullptr) return std::nullopt;
    RawShortName raw;
    raw.fill(' ');
    std::size_t n = 0;
    for (const auto* p = reinterpret_cast<const unsigned char*>(utf8); *p != 0;) {
        char32_t c = 0;
        const std::size_t length = DecodeUtf8(p, c);
        if (length == 0) return std::nullopt;
        const OemBytes bytes = CodePointToOemBytes(c);
        // The limit counts OEM bytes, not characters: five two-byte characters take 10 bytes, and
        // a sixth is refused.
        if (bytes.length == 0 || n + bytes.length > raw.size()) return std::nullopt;
        p += length;
        if (bytes.length == 2) {  // as it is: a trail byte is no letter
            raw[n++] = bytes.bytes[0];
            raw[n++] = bytes.bytes[1];
            continue;
        }
        const std::uint8_t byte = bytes.bytes[0];
        // A space is refused only in first place; any other byte must belong to the 8.3 set, so a
        // dot is refused.
        if (byte == ' ' ? n == 0 : !IsShortNameChar(byte)) return std::nullopt;
        raw[n++] = OemUpper(byte);
    }
    return raw;
}

void LabelText(const std::uint8_t* label, char* out) noexcept {
    // Trailing NULs are cut like spaces, so a label of nothing but padding converts with length 0.
    std::size_t end = dirent::kNameLength;
    while (end > 0 && (label[end - 1] == ' ' || label[end - 1] == 0)) --end;
    OemToUtf8(label, end, out, dirent::kNameLength * kOemUtf8BytesPerByte + 1);
}

}  // namespace nuvra

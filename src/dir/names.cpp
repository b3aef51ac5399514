#include "dir/names.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "dir/dir_entry.h"
#include "platform/dos_clock.h"
#include "platform/le.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace nuvra {
namespace {

// The ASCII punctuation an 8.3 name may hold, as every FAT system takes it.
constexpr std::array<std::uint8_t, 16> kShortNamePunctuation = {'!', '#', '$', '%', '&', '\'', '(', ')',
                                                                '-', '@', '^', '_', '`', '{',  '}', '~'};

constexpr std::size_t kMaxShortNameText = 12;
constexpr unsigned kBaseLength = 8;
constexpr unsigned kExtensionLength = 3;

// The room BuildLongEntries converts into: 259 units and a terminator.
constexpr std::size_t kLongBufferUnits = lfn::kMaxEntries * lfn::kUnitsPerEntry;

// Byte offset, inside a long-name entry, of its unit j (0 to 12): 5 units in
// part 1, 6 in part 2, 2 in part 3.
constexpr unsigned LongUnitOffset(unsigned j) noexcept {
    if (j < 5) return lfn::kPart1 + 2 * j;
    if (j < 11) return lfn::kPart2 + 2 * (j - 5);
    return lfn::kPart3 + 2 * (j - 11);
}

bool IsAsciiAlnum(std::uint8_t c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A character of two bytes is one of the name's whole, whatever its trail
// byte (which may be any byte from 0x40 up, '\' and '|' among them).
bool AllShortNameChars(const char* text, std::size_t length) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
    for (std::size_t i = 0; i < length;) {
        const OemChar c = DecodeOemChar(bytes + i, length - i);
        if (c.length == 1 && !IsShortNameChar(bytes[i])) return false;
        i += c.length;
    }
    return true;
}

// Copies up to width bytes of characters, stopping at a dot or the end, into
// a space-padded field: each character of one byte upper-cased in the code
// page, one of two bytes as it is (its trail byte is no letter); a character
// that would not fit whole is left out with the rest.  Gives the text after
// them.
const char* CopyShortField(const char* text, std::uint8_t* field, unsigned width) noexcept {
    std::memset(field, ' ', width);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
    std::size_t length = 0;
    while (bytes[length] != '\0' && bytes[length] != '.') ++length;
    std::size_t i = 0;
    while (i < length) {
        const OemChar c = DecodeOemChar(bytes + i, length - i);
        if (i + c.length > width) break;
        if (c.length == 2) {
            field[i] = bytes[i];
            field[i + 1] = bytes[i + 1];
        } else {
            field[i] = OemUpper(bytes[i]);
        }
        i += c.length;
    }
    return text + i;
}

// An extension byte that ends the extension: a space, or a NUL, which would
// otherwise end the dotted text in the middle.
bool IsExtensionPad(std::uint8_t c) noexcept { return c == ' ' || c == 0x00; }

// A first name byte of 0x05 stores the character 0xE5, which would mark the
// slot free.
constexpr std::uint8_t kStoredE5 = 0x05;

// Calls emit(byte, isFirstNameByte) for each byte of the dotted form of a raw
// name: the base without its padding, then, when the extension has a first
// character, the dot and the extension up to its first pad byte.  At most 12
// calls; an emit that answers false stops them, and so the walk answers false.
template <typename Emit>
bool ForEachDottedByte(const std::uint8_t* rawName, Emit emit) noexcept {
    for (unsigned i = 0; i < kBaseLength; ++i) {
        if (rawName[i] != ' ' && rawName[i] != 0x00 && !emit(rawName[i], i == 0)) return false;
    }
    const std::uint8_t* ext = rawName + kBaseLength;
    if (IsExtensionPad(ext[0])) return true;
    if (!emit(static_cast<std::uint8_t>('.'), false)) return false;
    for (unsigned i = 0; i < kExtensionLength && !IsExtensionPad(ext[i]); ++i) {
        if (!emit(ext[i], false)) return false;
    }
    return true;
}

// Calls emit(c, byte, first) for each character of the dotted form of a raw
// name, as ForEachDottedByte walks its bytes: c its code point and length,
// byte its first byte (0xE5 for a first 0x05).  Inside each field a lead
// byte and the trail byte after it are one character, never across the
// fields; a pad byte (a space or a NUL) of one byte is skipped in the base
// and ends the extension.
template <typename Emit>
bool ForEachDottedChar(const std::uint8_t* rawName, Emit emit) noexcept {
    std::uint8_t base[kBaseLength];
    std::memcpy(base, rawName, kBaseLength);
    if (base[0] == kStoredE5) base[0] = dirent::kDeleted;
    for (unsigned i = 0; i < kBaseLength;) {
        const OemChar c = DecodeOemChar(base + i, kBaseLength - i);
        const bool pad = c.length == 1 && (base[i] == ' ' || base[i] == 0x00);
        if (!pad && !emit(c, base[i], i == 0)) return false;
        i += c.length;
    }
    const std::uint8_t* ext = rawName + kBaseLength;
    if (IsExtensionPad(ext[0])) return true;
    if (!emit(OemChar{'.', 1}, static_cast<std::uint8_t>('.'), false)) return false;
    for (unsigned i = 0; i < kExtensionLength;) {
        const OemChar c = DecodeOemChar(ext + i, kExtensionLength - i);
        if (c.length == 1 && IsExtensionPad(ext[i])) break;
        if (!emit(c, ext[i], false)) return false;
        i += c.length;
    }
    return true;
}

void StoreLongUnits(std::uint8_t* entry, const char16_t* units) noexcept {
    for (unsigned j = 0; j < lfn::kUnitsPerEntry; ++j) {
        StoreLe16(entry + LongUnitOffset(j), static_cast<std::uint16_t>(units[j]));
    }
}

// Copies the units of the count long-name entries in front of the 8.3 entry
// at shortIndex (in medium order: entry k of the name stands k places in
// front) into the sink's long name, and zeroes the rest of its room, so that
// the name ends at its first 0x0000 unit and every byte of the room is
// written once.  A name of more entries than the room holds is cut to
// capacity * 13 - 1 units; gives whether it was.
bool CopyLongName(const std::uint8_t* entries, std::uint32_t shortIndex, std::uint32_t count,
                  const DecodeSink* sink) noexcept {
    if (sink == nullptr || sink->longNameLe == nullptr) return false;
    const unsigned capacity = std::min(sink->capacityEntries, lfn::kMaxEntries);
    const unsigned roomUnits = capacity * lfn::kUnitsPerEntry + 1;
    std::uint8_t* out = sink->longNameLe;
    const unsigned copied = std::min<std::uint32_t>(count, capacity);
    for (std::uint32_t k = 1; k <= copied; ++k) {
        const std::uint8_t* e = entries + std::size_t{shortIndex - k} * dirent::kSize;
        std::uint8_t* dst = out + 2u * lfn::kUnitsPerEntry * (k - 1);
        // The 13 units lie in three fields of the entry, each copied whole.
        std::memcpy(dst, e + LongUnitOffset(0), 10);
        std::memcpy(dst + 10, e + LongUnitOffset(5), 12);
        std::memcpy(dst + 22, e + LongUnitOffset(11), 4);
    }
    const unsigned filled = copied * lfn::kUnitsPerEntry * 2u;
    std::memset(out + filled, 0, roomUnits * 2u - filled);
    if (count <= capacity) return false;
    if (capacity > 0) StoreLe16(out + 2u * (roomUnits - 2), 0);
    return true;
}

// The compare key of every byte of an 8.3 name, folded once for the process.
const std::array<char32_t, 256>& OemKeys() noexcept {
    static const std::array<char32_t, 256> keys = [] {
        std::array<char32_t, 256> table{};
        for (unsigned b = 0; b < table.size(); ++b)
            table[b] = CharacterKey(OemToCodePoint(static_cast<std::uint8_t>(b)));
        return table;
    }();
    return keys;
}

constexpr bool IsHighSurrogate(char32_t u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }
constexpr char32_t kReplacement = 0xFFFD;

// The long name of a run of long-name entries in front of an 8.3 entry, read
// in place: unit p comes from entry p / 13 + 1 of the name, which stands that
// many places in front of the 8.3 entry.  Only the entries that count for the
// 8.3 entry (OwnLongEntries) make the name; without them it is empty.
class LongNameView {
public:
    LongNameView(const std::uint8_t* run, std::uint32_t count) noexcept {
        const std::uint32_t own = OwnLongEntries(run, count);
        for (std::uint32_t k = 1; k <= own; ++k) bySequence_[k - 1] = run + std::size_t{count - k} * dirent::kSize;
        end_ = lfn::kUnitsPerEntry * own;
    }

    // The name holds at most this many units.
    [[nodiscard]] unsigned MaxUnits() const noexcept { return end_; }
    // Unit p, or 0 past the name's end.
    [[nodiscard]] char16_t Unit(unsigned p) const noexcept {
        if (p >= end_) return 0;
        const std::uint8_t* e = bySequence_[p / lfn::kUnitsPerEntry];
        return static_cast<char16_t>(LoadLe16(e + LongUnitOffset(p % lfn::kUnitsPerEntry)));
    }

private:
    std::array<const std::uint8_t*, lfn::kMaxEntries> bySequence_{};
    unsigned end_ = 0;
};

// Calls key(k) with the compare key of each character of the long name in
// order, a surrogate without its pair as U+FFFD; a key that answers false
// stops them, and then the walk answers false.  bytes: of the characters
// walked, in the code page.
template <typename Key>
bool ForEachLongNameKey(const LongNameView& name, std::size_t& bytes, Key key) noexcept {
    bytes = 0;
    for (unsigned p = 0;;) {
        char32_t cp = name.Unit(p);
        if (cp == 0) return true;
        unsigned units = 1;
        if (IsHighSurrogate(cp) && IsLowSurrogate(name.Unit(p + 1))) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (name.Unit(p + 1) - 0xDC00u);
            units = 2;
        } else if (IsHighSurrogate(cp) || IsLowSurrogate(cp)) {
            cp = kReplacement;
        }
        if (!key(CharacterKey(cp))) return false;
        p += units;
        bytes += CharacterBytes(cp);
    }
}

// A hash of a sequence of compare keys (FNV-1a over the keys, then mixed so
// that the low bits depend on every key).
class KeyHash {
public:
    void Add(char32_t key) noexcept { h_ = (h_ ^ static_cast<std::uint32_t>(key)) * 0x01000193u; }
    [[nodiscard]] std::uint32_t Value() const noexcept {
        std::uint32_t h = h_;
        h ^= h >> 16;
        h *= 0x7FEB352Du;
        h ^= h >> 15;
        return h;
    }

private:
    std::uint32_t h_ = 0x811C9DC5u;
};

}  // namespace

NameQuery::NameQuery(const char* name) noexcept : keyed_(TextComparesByKeys()) {
    if (!keyed_) return;
    const long count = CompareKeys(name, keys_.data(), keys_.size());
    count_ = count > 0 ? static_cast<std::size_t>(count) : 0;
}

bool NameQuery::MatchesShortName(const std::uint8_t* entry) const noexcept {
    if (count_ > kShortKeyBytes - 1) return false;
    const std::array<char32_t, 256>& oem = OemKeys();
    std::size_t k = 0;
    const bool same = ForEachDottedChar(entry + dirent::kName, [&](const OemChar& c, std::uint8_t byte, bool) {
        return k < count_ && (c.length == 1 ? oem[byte] : CharacterKey(c.code)) == keys_[k++];
    });
    return same && k == count_;
}

bool NameQuery::MatchesLongName(const std::uint8_t* run, std::uint32_t count) const noexcept {
    if (count == 0) return false;
    const LongNameView name(run, count);
    // Each character takes one unit or two.
    if (count_ > name.MaxUnits()) return false;
    std::size_t k = 0;
    std::size_t bytes = 0;
    const bool same = ForEachLongNameKey(name, bytes, [&](char32_t key) { return k < count_ && key == keys_[k++]; });
    return same && k == count_ && bytes < kMaxLongNameBytes;
}

std::uint32_t NameQuery::Hash() const noexcept {
    KeyHash hash;
    for (std::size_t k = 0; k < count_; ++k) hash.Add(keys_[k]);
    return hash.Value();
}

std::uint32_t ShortNameHash(const std::uint8_t* entry) noexcept {
    const std::array<char32_t, 256>& oem = OemKeys();
    KeyHash hash;
    (void)ForEachDottedChar(entry + dirent::kName, [&](const OemChar& c, std::uint8_t byte, bool) {
        hash.Add(c.length == 1 ? oem[byte] : CharacterKey(c.code));
        return true;
    });
    return hash.Value();
}

std::optional<std::uint32_t> LongNameHash(const std::uint8_t* run, std::uint32_t count) noexcept {
    if (count == 0) return std::nullopt;
    const LongNameView name(run, count);
    KeyHash hash;
    std::size_t keys = 0;
    std::size_t bytes = 0;
    (void)ForEachLongNameKey(name, bytes, [&](char32_t key) {
        hash.Add(key);
        ++keys;
        return true;
    });
    if (keys == 0 || bytes >= kMaxLongNameBytes) return std::nullopt;
    return hash.Value();
}

bool EncodeShortName(const char* text, char (&out)[kShortKeyBytes]) noexcept {
    out[0] = '\0';
    // One unit more than a name can hold, to tell a longer text apart.
    std::array<char16_t, kMaxShortNameText + 2> units{};
    const long length = text == nullptr ? -1 : AnsiToUtf16(text, units.data(), units.size());
    if (length < 0 || static_cast<std::size_t>(length) > kMaxShortNameText) return false;
    std::size_t n = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(length); ++i) {
        const OemBytes bytes = CodePointToOemBytes(units[i]);
        if (bytes.length == 0 || n + bytes.length > kMaxShortNameText) return false;  // a surrogate half, too
        for (unsigned b = 0; b < bytes.length; ++b) out[n++] = static_cast<char>(bytes.bytes[b]);
    }
    out[n] = '\0';
    return true;
}

bool IsShortNameChar(std::uint8_t c) noexcept {
    // Every character of the code page's upper half is taken, as DOS and
    // Windows take them.
    if (IsAsciiAlnum(c) || c >= 0x80) return true;
    return std::find(kShortNamePunctuation.begin(), kShortNamePunctuation.end(), c) != kShortNamePunctuation.end();
}

bool IsValidShortName(const char* text, ShortNameParts* parts) noexcept {
    if (text == nullptr) return false;
    const std::size_t length = strnlen(text, kMaxShortNameText + 1);
    if (length == 0 || length > kMaxShortNameText) return false;

    const char* dot = static_cast<const char*>(std::memchr(text, '.', length));
    const std::size_t baseLength = dot != nullptr ? static_cast<std::size_t>(dot - text) : length;
    const char* extension = dot != nullptr ? dot + 1 : nullptr;
    const std::size_t extensionLength = dot != nullptr ? length - baseLength - 1 : 0;
    if (parts != nullptr) {
        parts->baseLength = static_cast<int>(baseLength);
        parts->extensionLength = static_cast<int>(extensionLength);
        parts->extension = extension;
    }
    if (baseLength > kBaseLength || extensionLength > kExtensionLength) return false;
    return AllShortNameChars(text, baseLength) &&
           (extension == nullptr || AllShortNameChars(extension, extensionLength));
}

void BuildShortEntry(std::uint8_t* entry, const char* name, EntryKind kind) noexcept {
    std::memset(entry, 0, dirent::kSize);
    const char* rest = CopyShortField(name != nullptr ? name : "", entry, kBaseLength);
    if (*rest == '.') ++rest;
    CopyShortField(rest, entry + kBaseLength, kExtensionLength);
    if (entry[0] == dirent::kDeleted) entry[0] = kStoredE5;
    entry[dirent::kAttributes] = kind == EntryKind::kFile ? dirent::kArchive : dirent::kDirectory;
    const DosDateTime now = DosNow();
    StoreLe16(entry + dirent::kTime, now.time);
    StoreLe16(entry + dirent::kDate, now.date);
}

void StampCreation(std::uint8_t* entry) noexcept {
    entry[dirent::kCreatedCentis] = 0;
    StoreLe16(entry + dirent::kCreatedTime, LoadLe16(entry + dirent::kTime));
    StoreLe16(entry + dirent::kCreatedDate, LoadLe16(entry + dirent::kDate));
    StoreLe16(entry + dirent::kAccessedDate, LoadLe16(entry + dirent::kDate));
}

void ShortNameKey(const std::uint8_t* rawName, char* out) noexcept {
    char* p = out;
    ForEachDottedByte(rawName, [&](std::uint8_t c, bool) {
        *p++ = static_cast<char>(c);
        return true;
    });
    *p = '\0';
}

bool ShortNameKeyMayEqual(const std::uint8_t* rawName, const char* text) noexcept {
    const auto* t = reinterpret_cast<const unsigned char*>(text);
    bool undecided = false;  // a byte that is not ASCII came before any difference
    const bool same = ForEachDottedByte(rawName, [&](std::uint8_t c, bool) {
        if (c >= 0x80 || *t >= 0x80) {
            undecided = true;
            return false;
        }
        if (*t == '\0' || AsciiUpper(static_cast<char>(c)) != AsciiUpper(static_cast<char>(*t))) return false;
        ++t;
        return true;
    });
    return undecided || (same && (*t == '\0' || *t >= 0x80));
}

void DisplayName(const std::uint8_t* rawName, char (&out)[kDisplayNameBytes]) noexcept {
    // Through UTF-16 into the system's text, as long names go: UTF-8 here,
    // the ANSI code page on Windows.
    std::array<char16_t, dirent::kNameLength + 2> units{};  // the dot and a terminator
    std::size_t n = 0;
    ForEachDottedChar(rawName, [&](const OemChar& c, std::uint8_t, bool) {
        units[n++] = static_cast<char16_t>(c.code);
        return true;
    });
    if (Utf16ToAnsi(units.data(), n, out, sizeof out) < 0) out[0] = '\0';
}

void DottedNameUtf8(const std::uint8_t* rawName, std::uint8_t caseFlags, char (&out)[kDisplayNameBytes]) noexcept {
    // A character of two bytes keeps its case; so do the trail bytes.
    std::size_t n = 0;
    bool inExtension = false;
    ForEachDottedChar(rawName, [&](const OemChar& c, std::uint8_t byte, bool first) {
        if (byte == '.' && !first) inExtension = true;
        const std::uint8_t flag = inExtension ? dirent::kLowerExtension : dirent::kLowerBase;
        const char32_t shown = c.length == 1 && (caseFlags & flag) != 0 ? OemToCodePoint(OemLower(byte)) : c.code;
        char utf8[4];
        const std::size_t length = EncodeUtf8(shown, utf8);
        if (n + length >= sizeof out) return false;
        std::memcpy(out + n, utf8, length);
        n += length;
        return true;
    });
    out[n] = '\0';
}

std::uint8_t ShortNameChecksum(const std::uint8_t* rawName) noexcept {
    std::uint8_t sum = 0;
    for (unsigned i = 0; i < dirent::kNameLength; ++i) {
        sum = static_cast<std::uint8_t>(((sum & 1u) << 7) + (sum >> 1) + rawName[i]);
    }
    return sum;
}

LongEntries BuildLongEntries(const char* longName, const std::uint8_t* rawName) {
    LongEntries result;
    if (longName == nullptr) return result;
    // Convert into a room of its own, then lay the units over a buffer of
    // 0xFFFF: after the terminator the medium wants 0xFFFF, whatever the
    // converter left there.
    std::array<char16_t, kLongBufferUnits + 1> converted{};
    const long length = AnsiToUtf16(longName, converted.data(), converted.size());
    if (length <= 0 || static_cast<std::size_t>(length) > kMaxLongNameUnits) return result;
    const auto units = static_cast<std::size_t>(length);

    std::array<char16_t, kLongBufferUnits> padded;
    padded.fill(static_cast<char16_t>(0xFFFF));
    std::copy_n(converted.begin(), units, padded.begin());
    if (units < padded.size()) padded[units] = u'\0';

    const auto n = static_cast<std::uint32_t>((units + lfn::kUnitsPerEntry - 1) / lfn::kUnitsPerEntry);
    try {
        result.bytes = std::make_unique<std::uint8_t[]>(std::size_t{n} * dirent::kSize);
    } catch (const std::bad_alloc&) {
        return result;
    }
    const std::uint8_t checksum = ShortNameChecksum(rawName);
    for (std::uint32_t k = 1; k <= n; ++k) {
        std::uint8_t* entry = result.bytes.get() + std::size_t{n - k} * dirent::kSize;
        entry[lfn::kSequence] = static_cast<std::uint8_t>(k);
        entry[lfn::kAttributes] = dirent::kLongName;
        entry[lfn::kType] = 0;
        entry[lfn::kChecksum] = checksum;
        StoreLe16(entry + lfn::kFirstCluster, 0);
        StoreLongUnits(entry, padded.data() + std::size_t{k - 1} * lfn::kUnitsPerEntry);
    }
    result.bytes[lfn::kSequence] = static_cast<std::uint8_t>(result.bytes[lfn::kSequence] | lfn::kLastFlag);
    result.count = n;
    return result;
}

std::uint32_t OwnLongEntries(const std::uint8_t* entries, std::uint32_t shortIndex) noexcept {
    const std::uint8_t checksum = ShortNameChecksum(entries + std::size_t{shortIndex} * dirent::kSize + dirent::kName);
    for (std::uint32_t k = 1; k <= lfn::kMaxEntries && k <= shortIndex; ++k) {
        const std::uint8_t* e = entries + std::size_t{shortIndex - k} * dirent::kSize;
        if (!IsInUseLongName(e) || e[lfn::kChecksum] != checksum) return 0;
        const unsigned sequence = e[lfn::kSequence];
        if ((sequence & ~unsigned{lfn::kLastFlag}) != k) return 0;
        if ((sequence & lfn::kLastFlag) != 0) return k;
    }
    return 0;
}

Decoded DecodeEntry(const std::uint8_t* entries, std::uint32_t entriesTotal, std::uint32_t position,
                    const DecodeSink* sink) noexcept {
    Decoded d;
    d.shortIndex = entriesTotal;
    std::uint32_t i = position;
    while (i < entriesTotal && IsInUseLongName(entries + std::size_t{i} * dirent::kSize)) ++i;
    const std::uint8_t* e = entries + std::size_t{i} * dirent::kSize;
    if (i >= entriesTotal || IsFreeSlot(e)) {
        // A free slot ends the run of long-name entries: they name nothing,
        // and the sink is left as it was.
        if (i < entriesTotal) {
            d.shortIndex = i;
            d.outcome = DecodeOutcome::kOrphanRun;
        }
        return d;
    }
    d.outcome = DecodeOutcome::kEntry;
    d.shortIndex = i;
    // Entries in front of the run's start are not the caller's to read; an
    // 8.3 entry the run starts with has no long name to look for.
    const std::uint32_t own = i == position ? 0 : OwnLongEntries(entries, i);
    d.longCount = own <= i - position ? own : 0;
    d.longNameCut = CopyLongName(entries, i, d.longCount, sink);
    if (sink != nullptr && sink->kind != nullptr) {
        *sink->kind = (EntryAttributes(e) & dirent::kDirectory) != 0 ? 1 : 2;
    }
    if (sink != nullptr && sink->rawName != nullptr) std::memcpy(sink->rawName, e + dirent::kName, dirent::kNameLength);
    return d;
}

}  // namespace nuvra

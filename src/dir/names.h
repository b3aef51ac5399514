#pragma once
// 8.3 names and long names: how names are written into entries, read back out
// of them, and checked.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "dir/dir_entry.h"
#include "platform/oem_code_page.h"

namespace nuvra {

// The long-name entry: 13 UTF-16 units of a name in front of its 8.3 entry.
namespace lfn {
inline constexpr unsigned kSequence = 0;       // bits 0-5 the place in the name; 0x40 on the last
inline constexpr unsigned kPart1 = 1;          // units 1-5
inline constexpr unsigned kAttributes = 11;    // always 0x0F
inline constexpr unsigned kType = 12;          // 0
inline constexpr unsigned kChecksum = 13;      // checksum of the 8.3 name it stands in front of
inline constexpr unsigned kPart2 = 14;         // units 6-11
inline constexpr unsigned kFirstCluster = 26;  // 0
inline constexpr unsigned kPart3 = 28;         // units 12-13
inline constexpr std::uint8_t kLastFlag = 0x40;
inline constexpr std::uint8_t kSequenceMask = 0x3F;
inline constexpr unsigned kUnitsPerEntry = 13;
inline constexpr unsigned kMaxEntries = 20;      // 259 units
inline constexpr unsigned kListingEntries = 10;  // what a caller's DirListing holds
}  // namespace lfn

struct ShortNameParts {
    int baseLength = 0;
    int extensionLength = 0;
    const char* extension = nullptr;  // first extension character; null without a dot
};

// An 8.3 name's bytes in dotted form and a NUL.
inline constexpr std::size_t kShortKeyBytes = 13;

// A caller's 8.3 name (text in the system's code page) in the form it is
// stored and checked in: each character as its byte or its two bytes in the
// OEM code page, as other systems store 8.3 names.  False for text that is
// not valid in the system's code page, holds a character the OEM code page
// lacks, or takes more than 12 bytes there.
[[nodiscard]] bool EncodeShortName(const char* text, char (&out)[kShortKeyBytes]) noexcept;
// ASCII letters and digits, ! # $ % & ' ( ) - @ ^ _ ` { } ~, and every byte
// from 0x80 up (the characters of the OEM code page's upper half).  A
// character of two bytes is a name's character whole, its trail byte
// whatever it is.
[[nodiscard]] bool IsShortNameChar(std::uint8_t c) noexcept;
// An encoded name (EncodeShortName) of 1 to 12 bytes: a base of at most 8 and
// an extension of at most 3 characters of the 8.3 set, split at the first dot.
[[nodiscard]] bool IsValidShortName(const char* text, ShortNameParts* parts = nullptr) noexcept;
// Zeroes the 32 bytes and builds an 8.3 entry from a valid encoded name:
// each character of one byte upper-cased in the OEM code page (OemUpper),
// one of two bytes as it is, space padded, a first 0xE5 stored as 0x05; archive (file) or directory attribute; the time now.
void BuildShortEntry(std::uint8_t* entry, const char* name, EntryKind kind) noexcept;
// Gives an entry built so its creation time and access date: the time it
// bears.
void StampCreation(std::uint8_t* entry) noexcept;
// The dotted form of an 11-byte raw name as the entry stores it: its bytes,
// undecoded, with the padding left out.  This is the key by which a file
// refinds its own entry, never text for a caller; out holds kShortKeyBytes.
void ShortNameKey(const std::uint8_t* rawName, char* out) noexcept;
// False when the ShortNameKey of rawName surely differs from text without
// regard to case: up to the first byte that is not ASCII, on either side,
// they are compared by ASCII rules.  True says nothing: compare the key.
[[nodiscard]] bool ShortNameKeyMayEqual(const std::uint8_t* rawName, const char* text) noexcept;
// The dotted form of an 11-byte raw name as UTF-8 text: what a listing shows
// and a name search compares.  Bytes 0x80-0xFF are OEM code page characters,
// of one byte or, in a double-byte code page, of a lead and a trail byte
// inside one field (a first byte of 0x05 stands for 0xE5, which would mark
// the slot free), so each byte may take up to 3 bytes.
inline constexpr std::size_t kDisplayNameBytes = 11 * kOemUtf8BytesPerByte + 2;  // the dot and a NUL
void DisplayName(const std::uint8_t* rawName, char (&out)[kDisplayNameBytes]) noexcept;
// The same as UTF-8 on every system, each field in lower case where
// caseFlags (an entry's byte 12) has its lower-case bit (0x08 the base, 0x10
// the extension), as other systems show such names; kDisplayNameBytes.
void DottedNameUtf8(const std::uint8_t* rawName, std::uint8_t caseFlags, char (&out)[kDisplayNameBytes]) noexcept;
[[nodiscard]] std::uint8_t ShortNameChecksum(const std::uint8_t* rawName) noexcept;

// The long-name entries of a name, in medium order (highest sequence first).
struct LongEntries {
    std::unique_ptr<std::uint8_t[]> bytes;  // count * 32 bytes
    std::uint32_t count = 0;
};
// Builds the entries of a code-page long name for the given raw name.  count 0
// when memory cannot be had.  The name must convert to at most 259 units.
[[nodiscard]] LongEntries BuildLongEntries(const char* longName, const std::uint8_t* rawName);

// The long-name entries that are the long name of the 8.3 entry at
// shortIndex: the run right in front of it whose sequence numbers count
// 1, 2, ... back to one that carries the last-entry flag, every one with the
// checksum of that 8.3 name, at most 20.  0 when the entries in front form no
// such run: orphans that a system without long names left when it renamed or
// reused the entry, which every FAT system reads as no long name.
[[nodiscard]] std::uint32_t OwnLongEntries(const std::uint8_t* entries, std::uint32_t shortIndex) noexcept;

// What DecodeEntry found at a position of a directory's entries.
enum class DecodeOutcome { kEntry, kOrphanRun, kEndReached };
struct Decoded {
    DecodeOutcome outcome = DecodeOutcome::kEndReached;
    std::uint32_t shortIndex = 0;  // kEntry: the 8.3 entry; kOrphanRun: the free slot that ends the run
    // kEntry: the entries of its long name (OwnLongEntries), which stand
    // right in front of it; any others of the run are orphans.
    std::uint32_t longCount = 0;
    // kEntry: the long name has more entries than the sink holds, so the
    // name in the sink was cut short (ended one unit before its room).
    bool longNameCut = false;
};
// Where DecodeEntry puts a decoded name; any pointer may be null.
struct DecodeSink {
    std::uint16_t* kind = nullptr;       // 1 directory, 2 other
    std::uint8_t* rawName = nullptr;     // 11 bytes
    std::uint8_t* longNameLe = nullptr;  // UTF-16LE units, capacityEntries * 13 + 1 units of room
    unsigned capacityEntries = 0;        // long-name entries that fit (10 listing, 20 search)
};
// Decodes the run that starts at position (entries[position] in use): its
// long-name entries, if any, and the 8.3 entry that ends it; the sink gets
// the long name of the entries that count for that 8.3 entry (none of
// position's run when it starts inside them).  Never reads past entries +
// entriesTotal * 32.  Each entry is decoded once, straight into the sink: its
// long name's whole room is written, the name and then zeros, so it always
// ends at its first 0x0000 unit; a name longer than the room is cut to
// capacity * 13 - 1 units.  A free slot (0x00 or 0xE5) ends the run as an
// orphan run, long-name attribute or not; an orphan run and the end leave
// the sink as it was.
[[nodiscard]] Decoded DecodeEntry(const std::uint8_t* entries, std::uint32_t entriesTotal, std::uint32_t position,
                                  const DecodeSink* sink) noexcept;

// A name to look for, prepared once per search: its compare keys (the case
// folds of its characters, see CompareKeys) are matched against an entry's
// 8.3 bytes and its long-name units where they lie in the directory, so that
// no entry is decoded into text and most are left at their first character.
// The answers are those of comparing the name without regard to case with the
// entry's DisplayName and with its long name in the code page.  Only where
// the system compares text by keys (TextComparesByKeys); elsewhere a search
// converts and compares as CompareNoCase does.
class NameQuery {
public:
    explicit NameQuery(const char* name) noexcept;

    // The hash of the name's keys: that of every 8.3 name and long name it
    // matches (ShortNameHash, LongNameHash).
    [[nodiscard]] std::uint32_t Hash() const noexcept;
    // Whether this query can answer at all: text is compared by keys here.
    [[nodiscard]] bool Keyed() const noexcept { return keyed_; }
    // False for a name that can match no entry: empty, or longer than any
    // long name a search reads.
    [[nodiscard]] bool CanMatch() const noexcept { return count_ > 0; }
    // The dotted 8.3 form of the entry's raw name equals the name.
    [[nodiscard]] bool MatchesShortName(const std::uint8_t* entry) const noexcept;
    // The long name of the run of count long-name entries at run, in front
    // of the 8.3 entry that follows them, equals the name: only the entries
    // that count for that entry (OwnLongEntries) make it.  A name whose
    // code-page form does not fit kMaxLongNameBytes takes no part, as in a
    // search that converts it.
    [[nodiscard]] bool MatchesLongName(const std::uint8_t* run, std::uint32_t count) const noexcept;

private:
    static constexpr std::size_t kMaxKeys = lfn::kMaxEntries * lfn::kUnitsPerEntry;

    bool keyed_;
    std::array<char32_t, kMaxKeys> keys_;  // the first count_ hold the keys
    std::size_t count_ = 0;
};

// A hash of the compare keys of a name, for a directory's name index: an
// entry's 8.3 name or long name that a NameQuery matches hashes as the
// query's Hash does.  Only where text is compared by keys.
[[nodiscard]] std::uint32_t ShortNameHash(const std::uint8_t* entry) noexcept;
// The long name of the run of count long-name entries at run, in front of
// the 8.3 entry that follows them (OwnLongEntries); nothing when it can match
// no query (none, or too long in the code page).
[[nodiscard]] std::optional<std::uint32_t> LongNameHash(const std::uint8_t* run, std::uint32_t count) noexcept;

}  // namespace nuvra

// Finding an entry by name, reading its values, listing a directory, and the
// size and time stamp that a file's close leaves in its entry.
#include <algorithm>
#include <array>
#include <cstring>

#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "dir/names.h"
#include "platform/dos_clock.h"
#include "platform/le.h"
#include "platform/text.h"

namespace nuvra {
namespace {

constexpr std::size_t kListingRecordBytes = sizeof(DirListing);
constexpr unsigned kListingKind = 0;
constexpr unsigned kListingRawName = 2;
constexpr unsigned kListingLongName = 13;

// Visits the 8.3 entry of every run in use, in medium order, skipping free
// slots and orphan runs; visit(first, shortIndex, decoded) returns true to
// stop.  sinkFor() gives the sink for the next run (or null).  skipDots leaves
// out the "." and ".." entries.
template <typename SinkFor, typename Visit>
void WalkRuns(const Directory& d, bool skipDots, SinkFor sinkFor, Visit visit) {
    const std::uint32_t total = d.WalkableEntries();
    const std::uint8_t* entries = d.Entry(0);
    std::uint32_t i = 0;
    while (i < total) {
        const std::uint8_t* e = entries + std::size_t{i} * dirent::kSize;
        if (IsFreeSlot(e) || (skipDots && e[0] == dirent::kDot)) {
            ++i;
            continue;
        }
        const Decoded decoded = DecodeEntry(entries, total, i, sinkFor());
        if (decoded.outcome == DecodeOutcome::kEndReached) return;
        // A damaged run may put long-name entries in front of "." or "..".
        const bool dotEntry = entries[std::size_t{decoded.shortIndex} * dirent::kSize] == dirent::kDot;
        if (decoded.outcome == DecodeOutcome::kEntry && !(skipDots && dotEntry) &&
            visit(i, decoded.shortIndex, decoded))
            return;
        i = decoded.shortIndex + 1;
    }
}

// Calls visit(first, shortIndex) for the 8.3 entry of every run in use, in
// medium order, as WalkRuns would visit them, without decoding any.
template <typename Visit>
void ForEachShortEntry(const Directory& d, Visit visit) {
    ForEachRun(d.Entry(0), d.WalkableEntries(), visit);
}

// The working record of a name search: 20 long-name entries and a terminator.
constexpr std::size_t kSearchLongUnits = lfn::kMaxEntries * lfn::kUnitsPerEntry + 1;

// The long name in the working record, in the code page; empty when it was
// cut or its code-page form does not fit (it then takes no part in a match).
void LongNameToAnsi(const std::uint8_t* longNameLe, bool cut, char* out, std::size_t outBytes) noexcept {
    out[0] = '\0';
    if (cut) return;
    std::array<char16_t, kSearchLongUnits> units{};
    for (std::size_t u = 0; u < units.size(); ++u) units[u] = static_cast<char16_t>(LoadLe16(longNameLe + 2 * u));
    if (Utf16ToAnsi(units.data(), units.size(), out, outBytes) < 0) out[0] = '\0';
}

// The search where text is not compared by keys: every run decoded to text
// and compared as CompareNoCase compares.
NameMatch SearchByText(const Directory& d, const char* wanted, LabelEntries labels) {
    NameMatch match;
    std::array<std::uint8_t, kSearchLongUnits * 2> longNameLe{};
    DecodeSink sink;
    sink.longNameLe = longNameLe.data();
    sink.capacityEntries = lfn::kMaxEntries;
    std::array<char, kMaxLongNameBytes> longAnsi{};
    char display[kDisplayNameBytes];
    WalkRuns(
        d, false, [&] { return &sink; },
        [&](std::uint32_t first, std::uint32_t shortIndex, const Decoded& decoded) {
            if (labels == LabelEntries::kSkip && IsVolumeLabel(d.Entry(shortIndex))) return false;
            DisplayName(d.Entry(shortIndex) + dirent::kName, display);
            LongNameToAnsi(longNameLe.data(), decoded.longNameCut, longAnsi.data(), longAnsi.size());
            if ((longAnsi[0] != '\0' && EqualsNoCase(wanted, longAnsi.data())) || EqualsNoCase(wanted, display)) {
                match = NameMatch{true, first, shortIndex};
                return true;
            }
            return false;
        });
    return match;
}

}  // namespace

template <typename Accepts>
bool Directory::FirstCandidate(std::uint32_t hash, Accepts accepts, NameMatch& match) const {
    match = NameMatch{};
    const std::uint32_t total = WalkableEntries();
    return names_.Candidates(entryBuffer_.data(), total, hash, [&](std::uint32_t shortIndex) {
        if (shortIndex >= total || (match.found && shortIndex >= match.shortIndex)) return;
        const std::uint8_t* e = Entry(shortIndex);
        if (IsFreeSlot(e) || IsLongNameEntry(e)) return;
        const std::uint32_t first = RunStart(entryBuffer_.data(), shortIndex);
        if (accepts(first, shortIndex)) match = NameMatch{true, first, shortIndex};
    });
}

NameMatch Directory::Search(const char* wanted, LabelEntries labels) const {
    NameMatch match;
    if (wanted == nullptr || wanted[0] == '\0') return match;
    const NameQuery query(wanted);
    if (!query.Keyed()) return SearchByText(*this, wanted, labels);
    if (!query.CanMatch()) return match;

    const auto matches = [&](std::uint32_t first, std::uint32_t shortIndex) {
        if (labels == LabelEntries::kSkip && IsVolumeLabel(Entry(shortIndex))) return false;
        return query.MatchesShortName(Entry(shortIndex)) || query.MatchesLongName(Entry(first), shortIndex - first);
    };
    // The index names every entry that may match, and some that no longer
    // do: each is checked, and the first in medium order wins.
    if (FirstCandidate(query.Hash(), matches, match)) return match;
    ForEachShortEntry(*this, [&](std::uint32_t first, std::uint32_t shortIndex) {
        if (!matches(first, shortIndex)) return false;
        match = NameMatch{true, first, shortIndex};
        return true;
    });
    return match;
}

std::uint32_t Directory::FindFileCluster(const char* wanted) const {
    const NameMatch match = Search(wanted);
    if (!match.found) return 0;
    const std::uint8_t* e = Entry(match.shortIndex);
    if ((EntryAttributes(e) & (dirent::kDirectory | dirent::kVolumeLabel)) != 0) return 0;
    return EntryFirstCluster(e);
}

std::uint32_t Directory::FindDirectoryCluster(const char* wanted) const {
    const NameMatch match = Search(wanted);
    if (!match.found) return 0;
    const std::uint8_t* e = Entry(match.shortIndex);
    if (!IsDirectoryEntry(e)) return 0;
    return EntryFirstCluster(e);
}

Result Directory::GetEntryInfo(const char* wanted, EntryInfo* info, char* shortText, std::uint32_t* cluster) const {
    const NameMatch match = Search(wanted);
    if (!match.found) return NUVRA_E_NOT_FOUND;
    const std::uint8_t* e = Entry(match.shortIndex);
    if (info != nullptr) {
        info->size = EntrySize(e);
        info->date = EntryDate(e);
        info->time = EntryTime(e);
        info->attributes = EntryAttributes(e);
    }
    if (shortText != nullptr) ShortNameKey(e + dirent::kName, shortText);
    if (cluster != nullptr) *cluster = EntryFirstCluster(e);
    return NUVRA_OK;
}

Result Directory::List(DirListing* records, std::uint32_t& count) const {
    const std::uint32_t capacity = count;
    std::uint32_t listed = 0;
    bool full = false;

    // Each entry is decoded straight into the caller's next record, once;
    // DecodeEntry writes a sink only for a run that names an entry, so no
    // record past the ones listed is touched, and none past the capacity is
    // even given to it.
    static_assert(sizeof(DirListing) == kListingRecordBytes);
    static_assert((lfn::kListingEntries * lfn::kUnitsPerEntry + 1) * 2 <= kListingRecordBytes - kListingLongName,
                  "a listing record holds 10 long-name entries and a terminator");
    constexpr std::size_t kNameRoom = (lfn::kListingEntries * lfn::kUnitsPerEntry + 1) * 2;
    std::uint8_t* const out = reinterpret_cast<std::uint8_t*>(records);
    std::uint16_t kind = 0;
    DecodeSink sink;
    sink.kind = &kind;
    sink.capacityEntries = lfn::kListingEntries;

    WalkRuns(
        *this, true,
        [&]() -> const DecodeSink* {
            if (records == nullptr || listed >= capacity) return nullptr;
            std::uint8_t* record = out + std::size_t{listed} * kListingRecordBytes;
            sink.rawName = record + kListingRawName;
            sink.longNameLe = record + kListingLongName;
            return &sink;
        },
        [&](std::uint32_t, std::uint32_t, const Decoded&) {
            if (listed >= capacity) {  // a capacity of 0: nothing may be written
                full = true;
                return true;
            }
            if (records != nullptr) {
                std::uint8_t* record = out + std::size_t{listed} * kListingRecordBytes;
                StoreLe16(record + kListingKind, kind);
                // The bytes of the record past the long name's room.
                std::memset(record + kListingLongName + kNameRoom, 0,
                            kListingRecordBytes - kListingLongName - kNameRoom);
            }
            ++listed;
            full = listed >= capacity;
            return full;
        });
    if (full) return NUVRA_E_TOO_MANY;
    count = listed;
    return NUVRA_OK;
}

NameMatch Directory::FindFileEntry(const char* shortName, std::uint32_t entryCluster) const {
    NameMatch match;
    if (shortName == nullptr || shortName[0] == '\0') return match;
    char key[kShortKeyBytes];
    const auto named = [&](std::uint32_t, std::uint32_t shortIndex) {
        const std::uint8_t* e = Entry(shortIndex);
        if (!ShortNameKeyMayEqual(e + dirent::kName, shortName)) return false;
        ShortNameKey(e + dirent::kName, key);
        return EqualsNoCase(shortName, key) && (entryCluster == kAnyCluster || EntryFirstCluster(e) == entryCluster);
    };
    // While every 8.3 name is printable ASCII, its bytes compared as text are
    // its dotted form, and the index lists each one under that form's hash.
    const bool plain =
        std::all_of(shortName, shortName + std::strlen(shortName), [](char c) { return c >= 0x20 && c < 0x7F; });
    const NameQuery query(shortName);
    const bool indexed = plain && query.Keyed() && query.CanMatch() && FirstCandidate(query.Hash(), named, match);
    if (!indexed || !names_.PlainShortNames()) {
        match = NameMatch{};
        ForEachShortEntry(*this, [&](std::uint32_t first, std::uint32_t shortIndex) {
            if (!named(first, shortIndex)) return false;
            match = NameMatch{true, first, shortIndex};
            return true;
        });
    }
    return match;
}

bool Directory::UpdateFileEntry(const char* shortName, std::uint32_t size, std::uint32_t entryCluster,
                                std::uint32_t* index) {
    return SetFileEntry(shortName, size, entryCluster, index, DosNow());
}

bool Directory::SetFileEntry(const char* shortName, std::uint32_t size, std::uint32_t entryCluster,
                             std::uint32_t* index, std::optional<DosDateTime> when) {
    const NameMatch match = FindFileEntry(shortName, entryCluster);
    if (!match.found) return false;
    std::uint8_t* e = Entry(match.shortIndex);
    // Without a time stamp an entry that already says it all stays as it is.
    if (!when && EntrySize(e) == size) {
        if (index != nullptr) *index = match.shortIndex;
        return true;
    }
    StoreLe32(e + dirent::kFileSize, size);
    if (when) {
        StoreLe16(e + dirent::kTime, when->time);
        StoreLe16(e + dirent::kDate, when->date);
    }
    MarkEntryDirty(match.shortIndex);
    if (index != nullptr) *index = match.shortIndex;
    return true;
}

bool Directory::ShortNameTaken(const RawShortName& raw, std::uint32_t except, std::uint32_t alsoExcept) const {
    // By the name search, which the name index answers in large directories;
    // a long name of that text counts as taken too.
    char dotted[kShortKeyBytes];
    ShortNameKey(raw.data(), dotted);
    const NameMatch match = Search(dotted);
    return match.found && match.shortIndex != except && match.shortIndex != alsoExcept;
}

}  // namespace nuvra

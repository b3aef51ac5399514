// An entry as nuvra_fs.h shows it: its names in UTF-8, its size, attributes
// and times.
#include <cstring>

#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "dir/names_entry.h"
#include "platform/dos_clock.h"
#include "platform/le.h"

namespace nuvra {
namespace {

// The creation time's first byte counts 10 ms steps in its first two seconds.
constexpr std::uint8_t kCentisSteps = 200;

}  // namespace

void Directory::Describe(std::uint32_t shortIndex, nuvra_entry& out, LocalHours& hours) const {
    // Field by field: the names end at their NUL, and what lies after it in
    // the caller's record is not cleared (a listing would clear most of a
    // kilobyte per entry).
    const std::uint8_t* e = Entry(shortIndex);
    char alias[kDisplayNameBytes];
    DottedNameUtf8(e + dirent::kName, 0, alias);
    static_assert(sizeof alias <= sizeof out.alias);
    std::memcpy(out.alias, alias, std::strlen(alias) + 1);
    ShownName(entryBuffer_.data(), shortIndex, out.name, alias);

    const std::uint8_t attributes = EntryAttributes(e);
    out.attributes = attributes;
    out.is_directory = (attributes & dirent::kDirectory) != 0 ? 1 : 0;
    out.size = out.is_directory != 0 ? 0 : EntrySize(e);
    out.first_cluster = EntryFirstCluster(e);
    out.modified = hours.ToUnix(EntryDate(e), EntryTime(e)).value_or(0);
    out.created = 0;
    out.created_ms = 0;
    if (const std::optional<std::int64_t> created =
            hours.ToUnix(LoadLe16(e + dirent::kCreatedDate), LoadLe16(e + dirent::kCreatedTime))) {
        const std::uint8_t centis = e[dirent::kCreatedCentis] < kCentisSteps ? e[dirent::kCreatedCentis] : 0;
        out.created = *created + centis / 100;
        out.created_ms = static_cast<std::uint32_t>(centis % 100) * 10;
    }
    out.accessed = hours.ToUnix(LoadLe16(e + dirent::kAccessedDate), 0).value_or(0);
}

}  // namespace nuvra

// The volume label as the root holds it: the entry with the label bit.
#include <cstring>

#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "platform/dos_clock.h"
#include "platform/le.h"

namespace nuvra {

// Yields the index of the first label entry in use, or nullopt; SetLabelEntry builds on it.
std::optional<std::uint32_t> Directory::LabelIndex() const noexcept {
    // The smaller of the two counts keeps Entry(i) inside the buffer.
    const std::uint32_t total =
        static_cast<std::uint32_t>(std::min<std::size_t>(entryCount_, entryBuffer_.size() / dirent::kSize));
    for (std::uint32_t i = 0; i < total; ++i) {
        const std::uint8_t* e = Entry(i);
        if (e[0] == dirent::kNeverUsed) break;  // nothing is read past the end mark
        // Long-name entries carry the label bit among their attributes, so they must be ruled out
        // before the label test.
        if (IsFreeSlot(e) || IsLongNameEntry(e)) continue;
        if (IsVolumeLabel(e)) return i;
    }
    return std::nullopt;
}

// Null removes the label, and succeeds when there is none.
Result Directory::SetLabelEntry(const RawShortName* label) {
    const std::optional<std::uint32_t> at = LabelIndex();
    if (label == nullptr) {
        if (!at) return NUVRA_OK;
        // The end mark here would make LabelIndex stop early and hide later entries.
        Entry(*at)[0] = dirent::kDeleted;
        MarkEntryDirty(*at);
        return NUVRA_OK;
    }
    std::uint32_t index = 0;
    if (at) {
        index = *at;
    } else {
        const std::uint32_t total =
            static_cast<std::uint32_t>(std::min<std::size_t>(entryCount_, entryBuffer_.size() / dirent::kSize));
        while (index < total && !IsFreeSlot(Entry(index))) ++index;
        // Nothing has been written yet, so a full directory stays unchanged.
        if (index == total) return NUVRA_E_DIR_FULL;
        // A reused slot may still hold a deleted entry's cluster and size.
        std::memset(Entry(index), 0, dirent::kSize);
        Entry(index)[dirent::kAttributes] = dirent::kVolumeLabel;
    }
    std::uint8_t* e = Entry(index);
    std::memcpy(e + dirent::kName, label->data(), label->size());
    const DosDateTime now = DosNow();
    StoreLe16(e + dirent::kTime, now.time);
    StoreLe16(e + dirent::kDate, now.date);
    MarkEntryDirty(index);
    return NUVRA_OK;
}

}  // namespace nuvra

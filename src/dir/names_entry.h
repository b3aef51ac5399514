#pragma once
// The names of nuvra_fs.h on entries: how a new name (UTF-8) becomes what an
// entry stores (an 8.3 name, its lower-case flags, a long name), and how an
// entry's names are shown (UTF-8, in the case the card stores them).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dir/names.h"
#include "dir/names_alias.h"
#include "platform/result.h"

namespace nuvra {

// The longest name nuvra_fs.h takes, in UTF-16 units, and the UTF-8 bytes
// any name it shows takes with its NUL (NUVRA_NAME_BYTES).
inline constexpr std::size_t kMaxNameUnits = 255;
inline constexpr std::size_t kNameBytes = 768;
static_assert(kNameBytes >= kMaxNameUnits * 3 + 1);

// A new name as an entry stores it.
struct EntryName {
    char shortName[kShortKeyBytes] = {};  // the 8.3 name, dotted ASCII: the name itself or its alias
    std::uint8_t caseFlags = 0;           // byte 12's lower-case bits
    std::string longName;                 // in the system's text; empty when the 8.3 name says it all
};

// A name of a path: NUVRA_E_INVALID_ARG when it is not UTF-8,
// NUVRA_E_NAME_TOO_LONG past kMaxNameUnits.
Result CheckPathName(const char* utf8) noexcept;

// What a new entry called utf8 (systemText: the same name in the system's
// text) stores, in a directory where taken(raw) tells the 8.3 names already
// borne: an ASCII 8.3 name in upper case as itself; one whose base and
// extension are each all lower or all upper case as that 8.3 name with the
// lower-case flags; any other name as its long name and an alias
// (MakeShortName).  NUVRA_E_INVALID_ARG for a name no FAT name can be (a
// control character, one of " * / : < > ? \ |, or a dot or a space as its
// last character, which other systems drop), NUVRA_E_DIR_FULL when no alias
// is free.
Result PlanEntryName(const char* utf8, const std::string& systemText,
                     const std::function<bool(const RawShortName&)>& taken, EntryName& out);

// The name the 8.3 entry at shortIndex of entries shows, UTF-8 into out
// (kNameBytes): its long name (the entries that count for it, at most
// kMaxNameUnits units), else its 8.3 name in the case its flags give.  A
// caller that has the 8.3 name as DottedNameUtf8 gives it without case flags
// passes it as plainDotted, which serves when the flags change nothing.
void ShownName(const std::uint8_t* entries, std::uint32_t shortIndex, char* out,
               const char* plainDotted = nullptr) noexcept;

// The bytes of a volume label (UTF-8): at most 11 characters of an 8.3
// name or spaces, not starting with a space, in the OEM code page (upper-cased
// there; a character of two bytes as it is) and padded with spaces; nothing
// for other text.  The empty label is all
// spaces.
[[nodiscard]] std::optional<RawShortName> LabelBytes(const char* utf8) noexcept;
// The text of a label's 11 bytes (the OEM code page) as UTF-8, trailing spaces
// cut, into out (NUVRA_LABEL_BYTES).
void LabelText(const std::uint8_t* label, char* out) noexcept;

}  // namespace nuvra

#pragma once
// 8.3 names for the names users give, made as other systems make them: a
// name that is an 8.3 name of ASCII characters is stored as that 8.3 name
// (in lower case with the flags that show it so, when its base and its
// extension are each all lower or all upper case); any other name keeps its
// long name and gets an alias, "Long file name.txt" LONGFI~1.TXT and the next
// such name LONGFI~2.TXT.  Standard C++ alone, so that nuvractl builds the
// same rule in.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nuvra {

// The 11 bytes of an 8.3 name as an entry stores them: space padded, no dot.
using RawShortName = std::array<std::uint8_t, 11>;

// True when name is an 8.3 name of ASCII characters in upper case
// ("README.TXT", "DCIM"): a base of 1 to 8 characters and, after a dot, an
// extension of 1 to 3, each a letter, a digit or one of
// ! # $ % & ' ( ) - @ ^ _ ` { } ~.
[[nodiscard]] bool IsPlainShortName(const std::string& name);

// The lower-case flags of byte 12 of an entry (0x08 the base, 0x10 the
// extension) that store name as an 8.3 name alone: 0 for a plain 8.3 name,
// the flags of the fields in lower case for one whose base and extension are
// each all lower or all upper case ("readme.txt" 0x18, "README.txt" 0x10);
// nothing for any other name, which needs a long name.
[[nodiscard]] std::optional<std::uint8_t> ShortNameCaseFlags(const std::string& name);

// The alias of a name (UTF-8) for a directory in which taken(raw) tells the
// 8.3 names already borne: upper case, spaces and dots left out, every
// character an 8.3 name cannot hold as '_', and every non-ASCII one too (an
// alias is the same text in every code page); the extension is what follows
// the last dot.  A name that differs from its alias by case alone keeps that
// form while it is free; otherwise the first free number from ~1 on.
// Nothing when no number up to 999999 is free.
[[nodiscard]] std::optional<std::string> MakeShortName(const std::string& name,
                                                       const std::function<bool(const RawShortName&)>& taken);

}  // namespace nuvra

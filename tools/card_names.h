#pragma once
// New entries under the names users give: the 8.3 name a name takes, and the
// long name beside it when the 8.3 name alone would lose something.
#include <cstdint>
#include <string>

#include "card.h"

namespace nuvractl {

// Creates the file name (UTF-8, long or 8.3) in the current directory, with
// an alias when it needs a long name; fileName gets the name to open it by.
// NUVRA_OK or the failure's code.
[[nodiscard]] std::uint32_t CreateFileEntry(Card& card, const std::string& name, std::string& fileName);

// Creates the directory name in the current directory.  Directories take 8.3
// names only: a name that is none gets its alias, and a note says so.
// cardName gets the 8.3 name made.
[[nodiscard]] std::uint32_t CreateDirEntry(Card& card, const std::string& name, std::string& cardName,
                                           const std::string& operation);

}  // namespace nuvractl

#pragma once
// 8.3 names for the names users give: a name that is already one is used as
// it is; any other gets an alias as other systems make them ("Long file
// name.txt" -> LONGFI~1.TXT), numbered past the names the directory holds.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuvractl {

using RawName = std::array<std::uint8_t, 11>;

// True when name is an 8.3 name the library takes as written, upper case
// ("README.TXT", "DCIM").
[[nodiscard]] bool IsPlainShortName(const std::string& name);

// The 8.3 name for a new entry called name (UTF-8) in a directory whose
// entries carry the 8.3 names taken; nothing when no number up to 999999
// is free.
[[nodiscard]] std::optional<std::string> MakeShortName(const std::string& name, const std::vector<RawName>& taken);

}  // namespace nuvractl

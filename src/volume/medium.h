#pragma once
// The one choke point between the file-system library and the block library:
// every medium request of every layer goes through these.  Tests observe and
// break it through the block library's test interface, never by replacing it.
#include <cstdint>

#include "platform/result.h"

namespace nuvra {

// Reads count sectors (at most 0xFFFF) from first in one request.  done, when
// given, receives the sectors the block library reports read.
[[nodiscard]] Result ReadSectors(std::uint32_t blockHandle, void* buffer, std::uint32_t first, std::uint32_t count,
                                 std::uint16_t* done = nullptr) noexcept;
// Writes count sectors (at most 0xFFFF) to first in one request.
[[nodiscard]] Result WriteSectors(std::uint32_t blockHandle, const void* buffer, std::uint32_t first,
                                  std::uint32_t count) noexcept;
[[nodiscard]] Result TestMediaReady(std::uint32_t blockHandle) noexcept;
// The medium has lastSector + 1 sectors of sectorSize bytes.
[[nodiscard]] Result ReadCapacity(std::uint32_t blockHandle, std::uint32_t& lastSector,
                                  std::uint32_t& sectorSize) noexcept;
// Starts the block library's physical format of the whole medium.
[[nodiscard]] Result StartPhysicalFormat(std::uint32_t blockHandle) noexcept;

}  // namespace nuvra

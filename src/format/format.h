#pragma once
// The formats of an opened (not mounted) Device: the logical format from the
// built-in templates and the physical format through the block library.
// Neither reads or changes the Device's mounted volume state.
#include <cstdint>

#include "platform/result.h"

namespace nuvra {

class Device;

// Lays a fresh file system of template set templateSet (0: A, else B) on
// the card: sector 0 cleared first, then the FAT copies, the root directory
// and the boot sector, sector 0 last.
Result LogicalFormat(Device& device, std::uint32_t templateSet);
// Starts the block library's physical format once the medium is ready.
Result StartMediaFormat(Device& device);
// kFormatStillRunning while the erase goes on, else its end code.
Result PollMediaFormat(Device& device);

}  // namespace nuvra

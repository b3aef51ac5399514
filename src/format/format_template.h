#pragma once
// The built-in layouts of a fresh logical format: for each of the eight card
// sizes of mediaGeometryTable and each of the two template sets, one 16-byte
// partition entry and one 62-byte boot-sector head.  They are built once from
// the few values that differ between rows; every other byte is shared.
#include <array>
#include <cstdint>

#include "volume/volume_params.h"

namespace nuvra {

struct FormatTemplate {
    std::array<std::uint8_t, boot::kPartitionEntrySize> partitionEntry{};
    std::array<std::uint8_t, boot::kHeadSize> head{};
};

inline constexpr unsigned kTemplateSets = 2;  // 0: set A, 1: set B

// The template of a set (0 = A, anything else = B) and a size class (row 0-7).
[[nodiscard]] const FormatTemplate& TemplateFor(std::uint32_t templateSet, unsigned row) noexcept;

}  // namespace nuvra

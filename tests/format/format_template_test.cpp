// The built-in templates against the bytes they must hold: each partition
// entry as its 16 stored bytes, each head from its row of differing fields on
// top of the fields every head shares.  The expected bytes (template_rows.h)
// are written out as the tables print them, not derived from the code.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/format_template.h"
#include "format/template_rows.h"

namespace nuvra::test {
namespace {

struct SetCase {
    std::uint32_t flag;
    const Row* rows;
    const char* name;
};

class TemplateBytes : public ::testing::TestWithParam<SetCase> {};

TEST_P(TemplateBytes, EveryRowHoldsItsEntryAndHead) {
    const SetCase& set = GetParam();
    for (unsigned row = 0; row < 8; ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        const FormatTemplate& t = TemplateFor(set.flag, row);
        const std::vector<std::uint8_t> entry = Hex(set.rows[row].entry);
        ASSERT_EQ(entry.size(), t.partitionEntry.size());
        EXPECT_EQ(Dump(t.partitionEntry.data(), 16), Dump(entry.data(), 16));
        const std::vector<std::uint8_t> head = ExpectedHead(set.rows[row]);
        ASSERT_EQ(head.size(), t.head.size());
        EXPECT_EQ(Dump(t.head.data(), 62), Dump(head.data(), 62));
    }
}

INSTANTIATE_TEST_SUITE_P(BothSets, TemplateBytes,
                         ::testing::Values(SetCase{0, kSetA, "A"}, SetCase{1, kSetB, "B"},
                                           SetCase{0xFFFFFFFFu, kSetB, "B_any_flag"}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace nuvra::test

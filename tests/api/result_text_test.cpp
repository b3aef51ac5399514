// Every result code the public headers define has a text of its own.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "nuvra_result_text.h"

namespace {

// Finds the result code defines of three public headers with a regular expression, asks
// nuvra_result_text for each value and gathers the answers in a set, so that two different codes
// sharing one text leave the set smaller than expected.
TEST(ResultText, EveryCodeOfTheHeadersHasItsOwnText) {
    const char* source = std::getenv("NUVRA_SOURCE_DIR");
    if (source == nullptr) GTEST_SKIP() << "NUVRA_SOURCE_DIR is not set";
    const std::regex code(R"(#define ((NUVRA|CVN)_(OK|[EI]_\w+))\s+(0x[0-9A-Fa-f]+)u)");
    std::set<std::string> texts;
    int codes = 0;
    for (const char* header : {"/include/nuvra.h", "/include/nuvra_fs.h", "/include/corvane.h"}) {
        std::ifstream in(std::string(source) + header);
        ASSERT_TRUE(in) << header;
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        for (std::sregex_iterator m(text.begin(), text.end(), code), end; m != end; ++m) {
            // Group 4 is the number with its 0x, which stoul takes in base 16, and without the u
            // suffix.
            const auto value = static_cast<std::uint32_t>(std::stoul((*m)[4], nullptr, 16));
            const std::string said = nuvra_result_text(value);
            EXPECT_NE(said, "unknown result code") << (*m)[1];
            texts.insert(said);
            ++codes;
        }
    }
    // NUVRA_OK, NUVRA_E_NOT_READY and NUVRA_E_FORMAT_ENDED are corvane's codes too.
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(codes - 3));
    // A value outside the headers shows that the text refused above really is the fallback.
    EXPECT_STREQ(nuvra_result_text(0x4E55FFFFu), "unknown result code");
}

}  // namespace

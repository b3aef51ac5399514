#pragma once
// Running the built nuvractl from the tests of tests/tool, the cards
// mkfs.fat makes for it, and the local files they give it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/oracle.h"

namespace nuvra::test {

// The tool CTest names in NUVRACTL; "" when none was built.
inline std::string Tool() {
    const char* path = std::getenv("NUVRACTL");
    return path != nullptr ? path : "";
}

inline CommandResult Ctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), Tool());
    return RunTool(args, input);
}

// Runs the tool and expects success with nothing on standard error.
inline std::string CtlOk(const std::vector<std::string>& args, const std::string& input = "") {
    const CommandResult r = Ctl(args, input);
    EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "") << args[0];
    return r.out;
}

// A test of the built tool on cards mkfs.fat makes, read back by mtools and
// checked by fsck.fat; skipped without them.  A SetUp of its own goes on
// after this one: it returns when IsSkipped().
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Tool().empty() || !std::filesystem::exists(Tool())) GTEST_SKIP() << "NUVRACTL names no built nuvractl";
        NUVRA_REQUIRE_TOOL("mkfs.fat");
        NUVRA_REQUIRE_TOOL("fsck.fat");
        NUVRA_REQUIRE_TOOL("mdir");
    }

    // A card as mkfs.fat lays it out with exactly these options (none: its
    // own defaults).
    std::string MkfsCard(const std::string& name, std::uint32_t sectors, const std::vector<std::string>& options = {}) {
        const std::string image = scratch_.File(name);
        MakeMkfsImage(image, sectors, options);
        return image;
    }

    ScratchDir scratch_;
};

inline void WriteLocal(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadLocal(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace nuvra::test

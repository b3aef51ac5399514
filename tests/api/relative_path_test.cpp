// A card image opened by a relative path, as a program started in the
// image's folder opens it, stays the card opened after the program changes
// its directory (every daemon does, FUSE's own main too): 20 MB written
// afterwards are on the card, byte for byte, as mtools reads it.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/api_fixture.h"

namespace nuvra::test {
namespace {

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Changes the process's directory for a scope.
class InDirectory {
public:
    explicit InDirectory(const std::string& path) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;
    ~InDirectory() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

class RelativePathTest : public ApiTest {};

TEST_F(RelativePathTest, TwentyMegabytesWrittenAfterAChdirAreAllOnTheCard) {
    NUVRA_REQUIRE_TOOL("mcopy");
    NUVRA_REQUIRE_TOOL("fsck.fat");
    constexpr std::uint32_t kSectors = 64000;  // 32 MB, set A: the volume at sector 35
    constexpr std::uint64_t kOffset = 35ull * 512;
    constexpr std::size_t kChunk = 64 * 1024;
    ScratchDir home;
    ScratchDir elsewhere;
    const std::string image = home.File("card.img");
    ASSERT_NO_FATAL_FAILURE(MakeZeroImage(image, kSectors));
    ASSERT_EQ(NUVRA_Format(image.c_str(), 0), 1) << std::hex << NUVRA_GetError();
    // Another card of the same name and size where the program goes.
    std::filesystem::copy_file(image, elsewhere.File("card.img"));
    const std::string formatted = FileBytes(image);

    const std::string bytes = PatternBytes(20 * 1024 * 1024, 21);
    {
        NUVRA_DEVICE h = nullptr;
        {
            InDirectory in(home.Path());
            h = NUVRA_OpenDev("card.img");
        }
        ASSERT_NE(h, nullptr) << std::hex << NUVRA_GetError();
        InDirectory away(elsewhere.Path());
        ASSERT_EQ(NUVRA_Create(h, "BIG.BIN", nullptr), 1) << std::hex << NUVRA_GetError();
        NUVRA_FILE f = NUVRA_Open(h, "BIG.BIN", NUVRA_MODE_WRITE);
        ASSERT_NE(f, nullptr) << std::hex << NUVRA_GetError();
        for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
            std::uint32_t done = 0;
            ASSERT_EQ(NUVRA_Write(h, f, bytes.data() + at, kChunk, &done), 1)
                << "at " << at << ": " << std::hex << NUVRA_GetError();
            ASSERT_EQ(done, kChunk);
        }
        EXPECT_EQ(NUVRA_Close(h, f), 1) << std::hex << NUVRA_GetError();
        EXPECT_EQ(NUVRA_CloseDev(h), 1);
    }

    EXPECT_EQ(FsckFindings(image, kOffset), "");
    EXPECT_EQ(MdirAll(image, kOffset), std::vector<std::string>{"/BIG.BIN"});
    EXPECT_TRUE(Mtype(image, "::/BIG.BIN", kOffset) == bytes) << "every byte on the card";
    EXPECT_TRUE(FileBytes(elsewhere.File("card.img")) == formatted) << "the other card is not touched";
}

}  // namespace
}  // namespace nuvra::test

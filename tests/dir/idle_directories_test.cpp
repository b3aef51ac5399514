// What the directory cache keeps of directories no one uses: a large one is
// let go as soon as it is idle and read again when next entered, small ones
// stay, and together the cached directories stay under their cap; one that a
// handle stands in or an open file lives in is never let go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dir/tree.h"
#include "support/tree_fixture.h"

namespace nuvra {
namespace {

using test::CardShape;
using test::Code;

class IdleDirectories : public test::TreeTest {
protected:
    // A directory of name with files F0 .. F(files - 1); the handle stays in the root.
    std::uint32_t MakeDirectory(const std::string& name, std::uint32_t files) {
        EXPECT_EQ(Code(NUVRA_CreateDir(device_, name.c_str())), NUVRA_OK);
        EXPECT_EQ(Code(NUVRA_ChangeDir(device_, name.c_str())), NUVRA_OK);
        for (std::uint32_t i = 0; i < files; ++i)
            EXPECT_EQ(Code(NUVRA_Create(device_, ("F" + std::to_string(i)).c_str(), nullptr)), NUVRA_OK);
        EXPECT_EQ(Code(NUVRA_ChangeDir(device_, "..")), NUVRA_OK);
        return FirstCluster(name);
    }
    [[nodiscard]] const Directory* Cached(std::uint32_t cluster) { return Dev().DirectoryCache().FindByKey(cluster); }
    // Enters name, looks one of its files up (which builds its name index), and leaves.
    void Browse(const std::string& name, std::uint32_t files) {
        ASSERT_EQ(Code(NUVRA_ChangeDir(device_, name.c_str())), NUVRA_OK);
        EntryInfo info{};
        ASSERT_EQ(Code(NUVRA_GetAttribute(device_, ("F" + std::to_string(files - 1)).c_str(), &info)), NUVRA_OK);
        ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "..")), NUVRA_OK);
    }
};

TEST_F(IdleDirectories, ALargeIdleDirectoryGoesAndIsReadAgainWhenNextUsed) {
    MakeCard(CardShape{});
    const std::uint32_t big = MakeDirectory("BIG", 3000);
    const std::uint32_t small = MakeDirectory("SMALL", 3);
    EXPECT_EQ(Cached(big), nullptr) << "idle and larger than an idle directory may be";
    Browse("SMALL", 3);
    ASSERT_NE(Cached(small), nullptr);
    EXPECT_LE(Cached(small)->HeldBytes(), kIdleDirectoryBytes);

    // In use, it stays whatever its size: a handle stands in it, then a file is open in it.
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "BIG")), NUVRA_OK);
    ASSERT_NE(Cached(big), nullptr);
    EXPECT_GT(Cached(big)->HeldBytes(), kIdleDirectoryBytes);
    NUVRA_FILE f = NUVRA_Open(device_, "F2999", NUVRA_MODE_WRITE);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "..")), NUVRA_OK);
    EXPECT_NE(Cached(big), nullptr) << "an open file lives in it";
    std::uint32_t done = 0;
    ASSERT_EQ(Code(NUVRA_Write(device_, f, "last", 4, &done)), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_Close(device_, f)), NUVRA_OK);
    EXPECT_EQ(Cached(big), nullptr);

    // Entered again, it is read from the card whole, the close's change in it.
    ResetCounters();
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "BIG")), NUVRA_OK);
    EXPECT_GT(Counters().reads, 0u);
    std::uint32_t count = 4000;
    ASSERT_EQ(Code(NUVRA_ListDir(device_, nullptr, &count)), NUVRA_OK);
    EXPECT_EQ(count, 3000u);
    EXPECT_EQ(Attr("F2999").size, 4u);
    EXPECT_EQ(ReadFile("F2999"), "last");
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "..")), NUVRA_OK);
    SaveImage();
    EXPECT_EQ(test::FsckFindings(image_), "");
}

TEST_F(IdleDirectories, IdleDirectoriesTogetherStayUnderTheCapTheLeastRecentGoingFirst) {
    MakeCard(CardShape{});
    constexpr int kDirs = 7;
    constexpr std::uint32_t kFiles = 900;  // each under what an idle directory may hold
    std::vector<std::uint32_t> clusters;
    for (int d = 0; d < kDirs; ++d) clusters.push_back(MakeDirectory("D" + std::to_string(d), kFiles));
    std::size_t browsedBytes = 0;
    for (int d = 0; d < kDirs; ++d) {
        Browse("D" + std::to_string(d), kFiles);
        ASSERT_NE(Cached(clusters[d]), nullptr) << d;
        EXPECT_LE(Cached(clusters[d])->HeldBytes(), kIdleDirectoryBytes);
        browsedBytes += Cached(clusters[d])->HeldBytes();
    }
    ASSERT_GT(browsedBytes, kDirectoryMemoryCap) << "the directories do not reach the cap";
    std::size_t held = 0;
    bool keptBefore = false;
    for (int d = 0; d < kDirs; ++d) {
        const Directory* cached = Cached(clusters[d]);
        EXPECT_FALSE(keptBefore && cached == nullptr) << "D" << d << " went while an older one stayed";
        if (cached != nullptr) held += cached->HeldBytes();
        keptBefore = keptBefore || cached != nullptr;
    }
    EXPECT_LE(held, kDirectoryMemoryCap);
    EXPECT_NE(Cached(clusters[kDirs - 1]), nullptr) << "the most recent stays";
}

}  // namespace
}  // namespace nuvra

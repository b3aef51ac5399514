// Trees other systems leave on a card, made by mtools: long names orphaned
// the way a system without long names orphans them, and a tree deeper than
// the directory cache.  The library lists and walks them as mtools does,
// copies every file off, deletes them all, and leaves a card fsck.fat finds
// clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/card_image.h"
#include "support/tree_fixture.h"

namespace nuvra {
namespace {

using test::Code;

// The checksum of an 8.3 name, computed here independently of the library.
std::uint8_t Checksum(const std::string& raw) {
    unsigned sum = 0;
    for (const unsigned char c : raw) sum = ((((sum & 1u) << 7) | (sum >> 1)) + c) & 0xFFu;
    return static_cast<std::uint8_t>(sum);
}

// Changes the bytes of an image file through its tree: change(image,
// geometry, entry) for the entry at a dotted 8.3 path.
void PatchEntry(const std::string& path, const std::string& entryPath,
                const std::function<void(test::CardImage&, const test::Geometry&, const test::EntryRef&)>& change) {
    std::ifstream in(path, std::ios::binary);
    test::CardImage image(std::string(std::istreambuf_iterator<char>(in), {}));
    in.close();
    const std::optional<test::Geometry> g = test::ReadGeometry(image);
    ASSERT_TRUE(g.has_value());
    const test::Tree tree = test::ScanTree(image, *g);
    const test::EntryRef* entry = tree.Find(entryPath);
    ASSERT_NE(entry, nullptr) << entryPath;
    change(image, *g, *entry);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(image.Bytes().data(), static_cast<std::streamsize>(image.Size()));
}

// The long-name entries right in front of the 8.3 entry at offset, nearest first.
std::vector<std::uint64_t> LongEntriesBefore(const test::CardImage& image, std::uint64_t offset) {
    std::vector<std::uint64_t> found;
    for (std::uint64_t at = offset - 32; image.Byte(at + 11) == 0x0F && image.Byte(at) != 0xE5; at -= 32)
        found.push_back(at);
    return found;
}

class ForeignTree : public test::TreeTest {
protected:
    void SetUp() override {
        test::TreeTest::SetUp();
        if (IsSkipped()) return;
        if (!test::HaveTool("fsck.fat")) GTEST_SKIP() << "fsck.fat not found; install with: apt-get install dosfstools";
    }
    void TearDown() override {
        NUVRA_SetOption(0, NUVRA_OPT_LONG_NAMES);
        test::TreeTest::TearDown();
    }

    // The library's name of a listed entry: its long name, or its 8.3 name.
    static std::string NameOf(const DirListing& record) {
        const std::string longName = test::LongNameOf(record);
        return longName.empty() ? test::ShortNameOf(record) : longName;
    }

    // Every path below the current directory, mtools' way (directories end
    // in '/'), every file read whole through the library on the way.
    void Walk(const std::string& prefix, std::vector<std::string>& paths, std::map<std::string, std::string>& bytes) {
        for (const DirListing& record : test::ListAll(device_)) {
            const std::string name = NameOf(record);
            if (record.kind == 1) {
                paths.push_back(prefix + name + "/");
                ASSERT_EQ(Code(NUVRA_ChangeDir(device_, name.c_str())), NUVRA_OK) << prefix + name;
                ASSERT_NO_FATAL_FAILURE(Walk(prefix + name + "/", paths, bytes));
                ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "..")), NUVRA_OK);
            } else {
                paths.push_back(prefix + name);
                bytes[prefix + name] = ReadFile(name);
            }
        }
    }

    // Deletes everything below the current directory, as rm -r does: the
    // files of a directory, its subdirectories' contents, then each of them.
    void RemoveAll() {
        for (const DirListing& record : test::ListAll(device_)) {
            const std::string name = NameOf(record);
            if (record.kind == 1) {
                ASSERT_EQ(Code(NUVRA_ChangeDir(device_, name.c_str())), NUVRA_OK) << name;
                ASSERT_NO_FATAL_FAILURE(RemoveAll());
                ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "..")), NUVRA_OK);
                ASSERT_EQ(Code(NUVRA_DeleteDir(device_, name.c_str())), NUVRA_OK) << name;
            } else {
                ASSERT_EQ(Code(NUVRA_Delete(device_, name.c_str())), NUVRA_OK) << name;
            }
        }
    }

    // The library's walk from the root equals mtools' listing, and every
    // file reads as mtools reads it.
    void ExpectTheWalkOfMtools() {
        const std::vector<std::string> mtoolsPaths = test::MdirAll(image_);
        std::map<std::string, std::string> mtoolsBytes;
        for (const std::string& path : mtoolsPaths)
            if (path.back() != '/') mtoolsBytes[path] = test::Mtype(image_, "::" + path);
        Remount(true);
        std::vector<std::string> paths;
        std::map<std::string, std::string> bytes;
        ASSERT_NO_FATAL_FAILURE(Walk("/", paths, bytes));
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, mtoolsPaths);
        EXPECT_EQ(bytes, mtoolsBytes);
    }

    // Everything deleted through the library: every cluster free, mtools
    // sees an empty card with as much free, and fsck.fat finds nothing to say.
    void ExpectAllDeletedCleanly() {
        ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "\\")), NUVRA_OK);
        ASSERT_NO_FATAL_FAILURE(RemoveAll());
        EXPECT_TRUE(Listing().empty());
        const std::uint32_t free = FreeBytes();
        EXPECT_EQ(free, (Params().fatEntryCount - 2) * Params().bytesPerCluster);
        SaveImage();
        EXPECT_NE(test::Mtools(image_, {"mdir", "-a", "::/"}).find("No files"), std::string::npos);
        EXPECT_EQ(test::MtoolsFreeBytes(image_), free);
        EXPECT_EQ(test::FsckFindings(image_), "");
    }
};

// mtools writes a long-named file; a system without long names then renames
// it, changing only the 8.3 entry, and so orphans the long-name entries.
// Every FAT system then shows the file by its 8.3 name alone.
TEST_F(ForeignTree, ALongNameOrphanedByARenameNamesNothing) {
    MakeCard(test::CardShape{}, [](const std::string& image) {
        test::McopyTo(image, "the plans", "::/Secret plans.txt");
        test::McopyTo(image, "kept", "::/Kept with its name.txt");
        PatchEntry(image, "SECRET~1.TXT", [](test::CardImage& card, const test::Geometry&, const test::EntryRef& e) {
            for (unsigned i = 0; i < 11; ++i) card.SetByte(e.offset + i, static_cast<std::uint8_t>("UNRELATETXT"[i]));
        });
    });
    ASSERT_NO_FATAL_FAILURE(ExpectTheWalkOfMtools());
    EXPECT_EQ(Listing(), (std::vector<std::string>{"UNRELATE.TXT", "KEPTWI~1.TXT|Kept with its name.txt"}));
    EXPECT_FAILS_WITH(NUVRA_Open(device_, "Secret plans.txt", NUVRA_MODE_READ), NUVRA_E_NOT_FOUND);
    EXPECT_EQ(ReadFile("unrelate.txt"), "the plans");

    // The long name is free for a file that really bears it.
    NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    WriteFile("SECRET~1.TXT", "the real plans", "Secret plans.txt");
    SaveImage();
    std::vector<std::string> expected = {"/Kept with its name.txt", "/Secret plans.txt", "/UNRELATE.TXT"};
    EXPECT_EQ(test::MdirAll(image_), expected);
    EXPECT_EQ(test::Mtype(image_, "::/Secret plans.txt"), "the real plans");
    ASSERT_NO_FATAL_FAILURE(ExpectTheWalkOfMtools());
    ASSERT_NO_FATAL_FAILURE(ExpectAllDeletedCleanly());
}

// A system without long names deletes a long-named file: its 8.3 entry goes,
// its long-name entries stay, orphans in front of a free slot.  They name
// nothing, and the next long name that needs their slots takes them.
TEST_F(ForeignTree, ALongNameOrphanedByADeleteGivesItsSlotsToTheNextLongName) {
    std::uint64_t orphanAt = 0;
    MakeCard(test::CardShape{}, [&](const std::string& image) {
        test::Mmd(image, "::/DOCS");
        test::McopyTo(image, "old", "::/DOCS/Old long name.txt");  // two long-name entries
        test::McopyTo(image, "after", "::/DOCS/AFTER.TXT");
        PatchEntry(image, "DOCS/OLDLON~1.TXT",
                   [&](test::CardImage& card, const test::Geometry& g, const test::EntryRef& e) {
                       ASSERT_EQ(LongEntriesBefore(card, e.offset).size(), 2u);
                       orphanAt = e.offset - 64;
                       card.SetByte(e.offset, 0xE5);
                       for (const std::uint32_t c : e.chain) card.SetFat(g, c, 0);
                   });
    });
    ASSERT_NO_FATAL_FAILURE(ExpectTheWalkOfMtools());
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "DOCS")), NUVRA_OK);
    EXPECT_EQ(Listing(), std::vector<std::string>{"AFTER.TXT"});
    const std::uint32_t orphanSlot =
        static_cast<std::uint32_t>((orphanAt - Params().ClusterToSector(Here().FirstCluster()) * 512ull) / 32);

    // Another name of two long-name entries takes the orphans' slots and the
    // free slot behind them.
    NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    WriteFile("NEWLON~1.TXT", "new", "New long name.txt");
    const NameMatch placed = Here().Search("New long name.txt");
    EXPECT_EQ(placed.firstIndex, orphanSlot);
    EXPECT_EQ(placed.shortIndex, orphanSlot + 2);
    SaveImage();
    EXPECT_EQ(test::MdirAll(image_),
              (std::vector<std::string>{"/DOCS/", "/DOCS/AFTER.TXT", "/DOCS/New long name.txt"}));
    EXPECT_EQ(test::FsckFindings(image_), "");
    ASSERT_NO_FATAL_FAILURE(ExpectTheWalkOfMtools());
    ASSERT_NO_FATAL_FAILURE(ExpectAllDeletedCleanly());
}

// One long-name entry of a name carries another checksum: the name counts
// nowhere, not even in part.
TEST_F(ForeignTree, ALongNameWithOneEntryOfAnotherChecksumNamesNothing) {
    const std::string name = "A name of four entries, forty-six units long.txt";
    MakeCard(test::CardShape{}, [&](const std::string& image) {
        test::McopyTo(image, "four", "::/" + name);
        PatchEntry(image, "ANAMEO~1.TXT", [](test::CardImage& card, const test::Geometry&, const test::EntryRef& e) {
            const std::uint64_t at = e.offset;
            const std::vector<std::uint64_t> entries = LongEntriesBefore(card, at);
            ASSERT_EQ(entries.size(), 4u);
            std::string raw;
            for (unsigned i = 0; i < 11; ++i) raw += static_cast<char>(card.Byte(at + i));
            ASSERT_EQ(card.Byte(entries[2] + 13), Checksum(raw));
            card.SetByte(entries[2] + 13, static_cast<std::uint8_t>(Checksum(raw) + 1));
        });
    });
    ASSERT_NO_FATAL_FAILURE(ExpectTheWalkOfMtools());
    EXPECT_EQ(Listing(), std::vector<std::string>{"ANAMEO~1.TXT"});
    EntryInfo info{};
    EXPECT_FAILS_WITH(NUVRA_GetAttribute(device_, name.c_str(), &info), NUVRA_E_NOT_FOUND);
    ASSERT_NO_FATAL_FAILURE(ExpectAllDeletedCleanly());
}

// Seventeen directories one inside the other, one more than the directory
// cache has slots, each with a file: walked to the bottom, every file copied
// off, and the whole tree deleted as rm -r deletes it.
TEST_F(ForeignTree, ATreeSeventeenLevelsDeepIsWalkedCopiedAndDeleted) {
    constexpr int kLevels = 17;
    MakeCard(test::CardShape{}, [](const std::string& image) {
        std::string path = "::";
        for (int level = 1; level <= kLevels; ++level) {
            path += "/LEVEL" + std::to_string(level);
            test::Mmd(image, path);
            test::McopyTo(image, test::PatternBytes(1000 + 300 * static_cast<std::size_t>(level), level),
                          path + "/File at level " + std::to_string(level) + ".bin");
        }
    });
    ASSERT_NO_FATAL_FAILURE(ExpectTheWalkOfMtools());
    EXPECT_EQ(Dev().DirectoryCache().SlotCount(), kCacheSlots);

    // Standing at the bottom, a handle holds every level.
    for (int level = 1; level <= kLevels; ++level)
        ASSERT_EQ(Code(NUVRA_ChangeDir(device_, ("level" + std::to_string(level)).c_str())), NUVRA_OK) << level;
    EXPECT_EQ(Dev().DirectoryCache().SlotCount(), kLevels);
    EXPECT_EQ(ReadFile("file at level 17.bin"), test::PatternBytes(1000 + 300 * 17, 17));
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "\\")), NUVRA_OK);
    EXPECT_EQ(Dev().DirectoryCache().SlotCount(), kCacheSlots);
    ASSERT_NO_FATAL_FAILURE(ExpectAllDeletedCleanly());
}

}  // namespace
}  // namespace nuvra

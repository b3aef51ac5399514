// The tests' own support: the oracles must say "clean" to a clean volume and
// must not say it to a broken one, or every test that leans on them proves
// nothing.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/le.h"
#include "support/oracle.h"
#include "support/sim_card.h"

namespace nuvra::test {
namespace {

// Checks each test helper against a known result: the command runner, the image maker, the
// fsck.fat and mtools wrappers, the scratch folders and the simulated card. Tests that damage a
// volume share one path. MakeFatImage creates an image file, McopyTo may fill it, ReadAll loads it
// into a Fat12Image, raw bytes are edited there, and WriteAll puts them back for the tools to
// judge. Edits exist only in memory until WriteAll, so it must come before the next tool call.
// Tests that expect a complaint about damage rely on the image being sound up to that edit.
std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    // A file that cannot be opened gives an empty string and no error, so only a later size or
    // content check reveals it.
    bytes << file.rdbuf();
    return bytes.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
    // Truncation keeps the tail of a longer old file from surviving. The stream closes when the
    // function returns, so a tool started afterwards sees all the bytes.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An image in memory with just enough FAT12 knowledge to break it on purpose.
struct Fat12Image {
    std::string bytes;

    // The offset is not checked against the size of bytes. The pointer goes stale if bytes is
    // reassigned or resized.
    std::uint8_t* At(std::size_t offset) { return reinterpret_cast<std::uint8_t*>(bytes.data()) + offset; }
    std::uint32_t Reserved() { return LoadLe16(At(14)); }
    std::uint32_t FatCount() { return *At(16); }
    std::uint32_t RootEntries() { return LoadLe16(At(17)); }
    std::uint32_t FatSectors() { return LoadLe16(At(22)); }
    // The FAT copies follow the reserved sectors back to back. With 1 reserved sector and 6
    // sectors per FAT, copy 1 starts at (1 + 6) * 512 = 3584. The 512 is fixed here, not read from
    // the boot sector.
    std::size_t FatOffset(std::uint32_t copy) { return (Reserved() + copy * FatSectors()) * 512u; }
    std::size_t RootOffset() { return (Reserved() + FatCount() * FatSectors()) * 512u; }

    std::uint32_t Entry(std::uint32_t cluster) {
        // Entries are 12 bits, so two of them share three bytes. Cluster 4 starts at byte 6 and
        // takes the low 12 bits of the pair; cluster 5 starts at byte 7 and takes the high 12.
        // Only copy 0 is read.
        const std::uint16_t pair = LoadLe16(At(FatOffset(0) + cluster * 3 / 2));
        return (cluster & 1) != 0 ? pair >> 4 : pair & 0xFFFu;
    }
    // Changes one FAT copy and leaves the others alone, which is how a test makes the copies
    // disagree. SetEntry is the one that keeps them equal.
    void SetEntryInCopy(std::uint32_t copy, std::uint32_t cluster, std::uint32_t value) {
        std::uint8_t* p = At(FatOffset(copy) + cluster * 3 / 2);
        const std::uint16_t pair = LoadLe16(p);
        // The four bits that belong to the neighbouring entry are kept. Setting cluster 5 to 0x800
        // gives 0x8000 plus the old low nibble; setting cluster 4 to it keeps the old top nibble.
        const std::uint32_t merged =
            (cluster & 1) != 0 ? (pair & 0x000Fu) | (value << 4) : (pair & 0xF000u) | (value & 0xFFFu);
        StoreLe16(p, static_cast<std::uint16_t>(merged));
    }
    void SetEntry(std::uint32_t cluster, std::uint32_t value) {
        for (std::uint32_t copy = 0; copy < FatCount(); ++copy) SetEntryInCopy(copy, cluster, value);
    }
    // The root entry of an 8.3 name in directory form ("A       BIN").
    std::size_t RootEntry(const char* name83) {
        // Exactly 11 bytes are compared, so the name must be padded with spaces and have no dot.
        // Only the root directory is searched, never a subdirectory.
        for (std::uint32_t i = 0; i < RootEntries(); ++i) {
            const std::size_t offset = RootOffset() + i * 32u;
            if (std::memcmp(At(offset), name83, 11) == 0) return offset;
        }
        // ADD_FAILURE is used because a fatal assertion cannot return from a function that has a
        // result. The root's own offset is returned so that callers still get a position to work
        // on, but the test has already failed.
        ADD_FAILURE() << "no root entry " << name83;
        return RootOffset();
    }
    // Bytes 26 and 27 of a directory entry hold the file's first cluster.
    std::uint32_t StartCluster(const char* name83) { return LoadLe16(At(RootEntry(name83) + 26)); }
    std::uint32_t LastCluster(const char* name83) {
        std::uint32_t cluster = StartCluster(name83);
        // Follows the links until an entry is below 2 or is an end mark, 0xFF8 or above. A 12-bit
        // FAT has at most 4096 entries, so the guard ends the walk even if the chain loops.
        for (int guard = 0; guard < 4096 && Entry(cluster) >= 2 && Entry(cluster) < 0xFF8; ++guard)
            cluster = Entry(cluster);
        return cluster;
    }
};

class OracleTest : public ::testing::Test {
protected:
    void SetUp() override {
        NUVRA_REQUIRE_TOOL("mkfs.fat");
        NUVRA_REQUIRE_TOOL("fsck.fat");
        NUVRA_REQUIRE_TOOL("mcopy");
    }
    // googletest builds a new fixture object for each test, so each gets its own folder, and it
    // goes away with the fixture.
    ScratchDir dir_;
};

TEST(RunTest, PassesBytesBothWaysAndKeepsStreamsApart) {
    // 3 MiB through cat: more than any pipe holds, so a runner that writes
    // all of stdin before reading stdout would hang here.
    std::string big = PatternBytes(3u << 20, 7);
    // A zero byte at the very start would cut the data to nothing if the runner handled it as a C
    // string.
    big[0] = '\0';
    const CommandResult cat = RunTool({"cat"}, big);
    EXPECT_EQ(cat.exitCode, 0);
    // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of binary data, as
    // EXPECT_EQ would.
    EXPECT_TRUE(cat.out == big) << "cat gave " << cat.out.size() << " bytes of " << big.size();
    EXPECT_EQ(cat.err, "");

    // The added newline lets the first variable match too. Searching with a newline on both sides
    // then demands a whole line, not the tail of a longer name or the start of a longer value.
    const std::string env = "\n" + RunTool({"env"}).out;
    EXPECT_NE(env.find("\nMTOOLS_SKIP_CHECK=1\n"), std::string::npos);
    EXPECT_NE(env.find("\nMTOOLSRC=/dev/null\n"), std::string::npos);
    EXPECT_NE(env.find("\nLC_ALL=C.UTF-8\n"), std::string::npos);

    // No shell: a metacharacter is just an argument.
    const CommandResult echo = RunTool({"echo", "a;b", "$HOME", "*"});
    EXPECT_EQ(echo.out, "a;b $HOME *\n");

    const CommandResult ls = RunTool({"ls", "/nonexistent-nuvra-path"});
    EXPECT_NE(ls.exitCode, 0);
    EXPECT_EQ(ls.out, "");
    EXPECT_NE(ls.err, "");

    EXPECT_EQ(RunTool({"false"}).exitCode, 1);
    // 127 is the code a shell gives for a command it cannot find; the runner must report the same
    // without a shell.
    EXPECT_EQ(RunTool({"no-such-program-nuvra"}).exitCode, 127);
    EXPECT_TRUE(HaveTool("fsck.fat")) << "the sbin folders are searched too";
    EXPECT_FALSE(HaveTool("no-such-program-nuvra"));
    EXPECT_EQ(PackageOf("fsck.fat"), "dosfstools");
    EXPECT_EQ(PackageOf("mtype"), "mtools");
}

TEST(PatternBytesTest, ReproducibleAndSeedDependent) {
    EXPECT_EQ(PatternBytes(4096, 1), PatternBytes(4096, 1));
    EXPECT_NE(PatternBytes(4096, 1), PatternBytes(4096, 2));
    // Seed 0 must not collapse into zeros, which would look like untouched sectors.
    EXPECT_NE(PatternBytes(4096, 0), std::string(4096, '\0'));
    // A shorter pattern is the start of a longer one with the same seed, so the length does not
    // influence the bytes.
    EXPECT_EQ(PatternBytes(100, 3), PatternBytes(4096, 3).substr(0, 100));
}

// A zero in sectorsPerCluster or rootEntries means no particular value is asked for, and the test
// then skips the check of that field.
struct Layout {
    std::uint32_t sectors;
    int fatBits;
    int sectorsPerCluster;
    int rootEntries;
};

class MkfsImageTest : public OracleTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(MkfsImageTest, IsCleanAndHasTheLayoutAskedFor) {
    const Layout layout = GetParam();
    const std::string image = dir_.File("card.img");
    // A fatal failure inside a helper only leaves the helper. This wrapper also stops the test, so
    // it does not go on with a missing image.
    ASSERT_NO_FATAL_FAILURE(
        MakeFatImage(image, layout.sectors, layout.fatBits, layout.sectorsPerCluster, layout.rootEntries));
    EXPECT_EQ(FsckFindings(image), "");

    Fat12Image boot{ReadAll(image)};
    ASSERT_EQ(boot.bytes.size(), layout.sectors * 512u);
    EXPECT_EQ(LoadLe16(boot.At(11)), 512u);
    EXPECT_EQ(boot.Reserved(), 1u);
    EXPECT_EQ(boot.FatCount(), 2u);
    if (layout.sectorsPerCluster != 0) {
        EXPECT_EQ(*boot.At(13), layout.sectorsPerCluster);
    }
    if (layout.rootEntries != 0) {
        EXPECT_EQ(boot.RootEntries(), static_cast<std::uint32_t>(layout.rootEntries));
    }
    // The type text sits at byte 54 of a FAT12 or FAT16 boot sector, padded with spaces to 8
    // characters.
    const std::string type = boot.bytes.substr(54, 8);
    EXPECT_EQ(type, layout.fatBits == 12 ? "FAT12   " : "FAT16   ");

    // The same call gives the same bytes, so a failure can be replayed.
    const std::string again = dir_.File("again.img");
    ASSERT_NO_FATAL_FAILURE(
        MakeFatImage(again, layout.sectors, layout.fatBits, layout.sectorsPerCluster, layout.rootEntries));
    // The whole image is compared, so a volume ID taken from the clock would already break this.
    EXPECT_TRUE(ReadAll(again) == boot.bytes);
}

// The sizes run from 1 MiB to 32 MiB. The last one has 65536 sectors, one more than the boot
// sector's 16-bit total can hold, so the count has to go into the 32-bit field.
INSTANTIATE_TEST_SUITE_P(Layouts, MkfsImageTest,
                         ::testing::Values(Layout{2048, 12, 0, 0}, Layout{8192, 12, 8, 256}, Layout{16384, 16, 1, 512},
                                           Layout{65536, 16, 0, 0}));

// EXPECT_FATAL_FAILURE runs its statement where members of the fixture cannot be used, so the
// block makes its own ScratchDir instead of using dir_.
TEST_F(OracleTest, MkfsFailureFailsTheTest) {
    // FAT16 with mkfs.fat's own cluster size does not fit 4 MiB.
    EXPECT_FATAL_FAILURE(
        {
            ScratchDir scratch;
            MakeFatImage(scratch.File("x.img"), 8192, 16);
        },
        "mkfs.fat failed");
}

struct Breakage {
    const char* name;
    std::function<void(Fat12Image&)> breakIt;
    const char* expectedWord;  // a word of fsck.fat's finding
};

class BrokenImageTest : public OracleTest, public ::testing::WithParamInterface<Breakage> {};

TEST_P(BrokenImageTest, HasFindings) {
    const std::string image = dir_.File("card.img");
    ASSERT_NO_FATAL_FAILURE(MakeFatImage(image, 4096, 12));
    McopyTo(image, PatternBytes(5000, 1), "::/A long name.bin");
    McopyTo(image, PatternBytes(3000, 2), "::/B.BIN");
    // The filled image must be clean first; otherwise a finding below might not come from the
    // breakage.
    ASSERT_EQ(FsckFindings(image), "");

    Fat12Image fat{ReadAll(image)};
    GetParam().breakIt(fat);
    WriteAll(image, fat.bytes);
    const std::string findings = FsckFindings(image);
    EXPECT_NE(findings.find(GetParam().expectedWord), std::string::npos) << findings;
}

INSTANTIATE_TEST_SUITE_P(Breakages, BrokenImageTest,
                         ::testing::Values(
                             // fsck.fat exits 0 on this one: only the lines show it.
                             Breakage{"LongNameChecksum",
                                      [](Fat12Image& f) {
                                          // The entry just before the alias is the nearest part of
                                          // the long name, and its byte 13 is the checksum of the
                                          // 8.3 name. Flipping one bit makes the two disagree.
                                          const std::size_t alias = f.RootEntry("ALONGN~1BIN");
                                          *f.At(alias - 32 + 13) ^= 0x01;
                                      },
                                      "hecksum"},
                             Breakage{"ChainIntoFreeCluster",
                                      [](Fat12Image& f) {
                                          // B.BIN was copied last, so the cluster five past its
                                          // end is unused. Both FAT copies get the link, which
                                          // leaves the free cluster as the fault and not a
                                          // difference between copies.
                                          f.SetEntry(f.LastCluster("B       BIN"), f.LastCluster("B       BIN") + 5);
                                      },
                                      "free cluster"},
                             Breakage{"CrossLink",
                                      [](Fat12Image& f) {
                                          // B.BIN now starts at the first cluster of the other
                                          // file, so two directory entries claim the same chain.
                                          StoreLe16(f.At(f.RootEntry("B       BIN") + 26),
                                                    static_cast<std::uint16_t>(f.StartCluster("ALONGN~1BIN")));
                                      },
                                      "luster"},
                             Breakage{"FatCopiesDiffer",
                                      [](Fat12Image& f) {
                                          const std::uint32_t last = f.LastCluster("B       BIN");
                                          // Only the second copy loses the end mark; the first
                                          // still describes a sound chain.
                                          f.SetEntryInCopy(1, last, 0);
                                      },
                                      "FATs differ"}),
                         [](const ::testing::TestParamInfo<Breakage>& p) { return std::string(p.param.name); });

// An all-zero label is a finding: fsck.fat exits 1 for it alone.
TEST_F(OracleTest, EmptyLabelIsAFinding) {
    const std::string image = dir_.File("card.img");
    ASSERT_NO_FATAL_FAILURE(MakeFatImage(image, 4096, 12));
    Fat12Image fat{ReadAll(image)};
    // The volume label is the 11 bytes at offset 43 of the boot sector.
    std::memset(fat.At(43), 0, 11);
    WriteAll(image, fat.bytes);

    const std::string strict = FsckFindings(image);
    EXPECT_NE(strict.find("Label '' stored in boot sector is not valid."), std::string::npos) << strict;
    EXPECT_NE(strict.find("exit code 1"), std::string::npos) << strict;
}

TEST_F(OracleTest, McopyMtypeRoundTripIsBinaryExact) {
    const std::string image = dir_.File("card.img");
    ASSERT_NO_FATAL_FAILURE(MakeFatImage(image, 8192, 12));
    Mmd(image, "::/Sub dir");
    // The length is given because the literal contains zero bytes. The carriage return, line feed
    // and 0x1A would show any text conversion or a stop at the DOS end-of-file character.
    const std::string special("\0\r\n\x1A\xFF\0", 6);
    const struct {
        const char* path;
        std::string bytes;
    } files[] = {
        {"/empty", ""},
        {"/one.bin", std::string(1, '\0')},
        {"/Sub dir/special bytes.dat", special + PatternBytes(511, 3)},
        {"/Sub dir/Grüße über Größe.bin", PatternBytes(4 * 2048 + 1, 4)},
        {"/big.bin", special + PatternBytes(300000, 5)},
    };
    // Everything is written before anything is read back, so a later copy that damages an earlier
    // file is caught.
    for (const auto& f : files) McopyTo(image, f.bytes, f.path);
    for (const auto& f : files) {
        const std::string back = Mtype(image, f.path);
        EXPECT_EQ(back.size(), f.bytes.size()) << f.path;
        EXPECT_TRUE(back == f.bytes) << f.path;
    }
    // Names come back sorted by byte value, capitals first, and directories end in a slash.
    EXPECT_EQ(MdirAll(image),
              (std::vector<std::string>{"/Sub dir/", "/Sub dir/Grüße über Größe.bin", "/Sub dir/special bytes.dat",
                                        "/big.bin", "/empty", "/one.bin"}));
    EXPECT_EQ(FsckFindings(image), "");

    // mcopy -o replaces a file of the same name.
    McopyTo(image, "new", "/one.bin");
    EXPECT_EQ(Mtype(image, "::/one.bin"), "new");
    Mdel(image, "/big.bin");
    // Six entries less /big.bin; the directory itself counts as one.
    EXPECT_EQ(MdirAll(image).size(), 5u);
    EXPECT_EQ(FsckFindings(image), "");
}

TEST_F(OracleTest, MtoolsComplaintsFailTheTest) {
    const std::string image = dir_.File("card.img");
    ASSERT_NO_FATAL_FAILURE(MakeFatImage(image, 4096, 12));
    McopyTo(image, PatternBytes(5000, 1), "::/A.BIN");
    EXPECT_NONFATAL_FAILURE(Mtype(image, "::/NOFILE.BIN"), "mtype");

    // The end of the chain made a link past the last cluster: mtools says
    // "Bad FAT entry" on stderr and still exits 0.
    Fat12Image fat{ReadAll(image)};
    // SetEntry changes both copies, so the bad link is found whichever one mtools reads.
    fat.SetEntry(fat.LastCluster("A       BIN"), 0x800);
    WriteAll(image, fat.bytes);
    // MtoolsRaw hands over the exit code and stderr for inspection, while Mtype turns the same
    // complaint into a test failure.
    const CommandResult raw = MtoolsRaw(image, {"mtype", "::/A.BIN"});
    EXPECT_EQ(raw.exitCode, 0);
    EXPECT_NE(raw.err.find("Bad FAT entry"), std::string::npos) << raw.err;
    EXPECT_NONFATAL_FAILURE(Mtype(image, "::/A.BIN"), "Bad FAT entry");
}

TEST_F(OracleTest, PartitionIsReachedAtItsOffset) {
    constexpr std::uint32_t kFirstSector = 41;
    constexpr std::uint64_t kOffset = kFirstSector * 512u;
    static_assert(kOffset == 20992);
    const std::string image = dir_.File("card.img");
    // The partition covers sectors 41 to 4136 of 4160, so there is space in front of it and 23
    // sectors behind it.
    ASSERT_NO_FATAL_FAILURE(MakeFatImageAt(image, 4096 + 64, kFirstSector, 4096, 12));
    Fat12Image fat{ReadAll(image)};
    ASSERT_EQ(fat.bytes.size(), (4096u + 64u) * 512u);
    EXPECT_EQ(fat.bytes.substr(0, kOffset), std::string(kOffset, '\0'));
    // Fat12Image's field helpers assume a volume at byte 0, so here only At is used, with the
    // partition offset added by hand.
    EXPECT_EQ(LoadLe16(fat.At(kOffset + 510)), 0xAA55u);
    EXPECT_EQ(LoadLe32(fat.At(kOffset + 28)), kFirstSector) << "hidden sectors";

    const std::string bytes = PatternBytes(10000, 9);
    McopyTo(image, bytes, "::/In the partition.bin", kOffset);
    EXPECT_TRUE(Mtype(image, "::/In the partition.bin", kOffset) == bytes);
    EXPECT_EQ(MdirAll(image, kOffset), std::vector<std::string>{"/In the partition.bin"});
    EXPECT_EQ(FsckFindings(image, kOffset), "");
    // Sector 0 is no boot sector: the offset is what made it work.
    EXPECT_NE(FsckFindings(image), "");
    // The data went into the partition, not before it.
    EXPECT_EQ(ReadAll(image).substr(0, kOffset), std::string(kOffset, '\0'));
}

TEST(ScratchDirTest, IsPrivateAndRemovedWithItsContents) {
    std::string path;
    {
        ScratchDir a;
        ScratchDir b;
        path = a.Path();
        EXPECT_NE(a.Path(), b.Path());
        EXPECT_NE(path.find("nuvra-test-"), std::string::npos);
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before the folder is removed.
        std::ofstream(a.File("f")) << "x";
        ASSERT_TRUE(std::filesystem::create_directory(a.File("sub")));
        std::ofstream(a.File("sub/g")) << "y";
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SimCardTest, SaveLoadRoundTripAndLifetime) {
    ScratchDir dir;
    std::string name;
    {
        SimCard card(256);
        name = card.Name();
        EXPECT_EQ(card.DeviceName(), "sim:" + name);
        EXPECT_EQ(card.ReadSector(255), std::string(512, '\0'));
        // 1553 bytes from offset 1000 end at 2553, so the write starts inside sector 1 and ends
        // inside sector 4. Neither edge is on a sector boundary.
        const std::string bytes = PatternBytes(3 * 512 + 17, 11);
        card.Write(1000, bytes.data(), bytes.size());
        std::string back(bytes.size(), '\0');
        card.Read(1000, back.data(), back.size());
        EXPECT_TRUE(back == bytes);

        const std::string image = dir.File("saved.img");
        card.SaveTo(image);
        const std::string saved = ReadAll(image);
        ASSERT_EQ(saved.size(), 256u * 512u);
        EXPECT_TRUE(saved.substr(1000, bytes.size()) == bytes);

        SimCard other(256);
        EXPECT_NE(other.Name(), name);
        other.LoadFrom(image);
        // Sector 2 is bytes 1024 to 1535, wholly inside the pattern, so a card left at zeros would
        // not pass.
        EXPECT_TRUE(other.ReadSector(2) == saved.substr(1024, 512));

        // After the move one object holds the card; the emptied name shows that the old one has
        // let go of it.
        SimCard moved(std::move(other));
        EXPECT_TRUE(moved.ReadSector(2) == saved.substr(1024, 512));
        EXPECT_EQ(other.Name(), "");  // NOLINT(bugprone-use-after-move): the move empties it
    }
    // The counters are those of the device the library opens.
    {
        SimCard card(64);
        card.ResetCounters();
        std::uint32_t handle = 0;
        ASSERT_EQ(CVN_OpenDev(card.DeviceName().c_str(), &handle), CVN_OK);
        char sectors[2 * 512];
        // One call for two sectors, starting at sector 3, counts as one read and two sectors.
        EXPECT_EQ(CVN_Read(handle, sectors, 3, 2, nullptr), CVN_OK);
        EXPECT_EQ(card.Counters().reads, 1u);
        EXPECT_EQ(card.Counters().sectorsRead, 2u);
        card.ResetCounters();
        EXPECT_EQ(card.Counters().reads, 0u);
        EXPECT_EQ(CVN_CloseDev(handle), CVN_OK);
    }
    // The destructor removed the card.
    char byte = 0;
    // The name was saved from the first block, whose card has gone out of scope by now.
    EXPECT_NE(CVNT_ReadSimCard(name.c_str(), 0, &byte, 1), CVN_OK);
}

TEST_F(OracleTest, SimCardFromMkfsImageIsTheImage) {
    const std::string image = dir_.File("card.img");
    ASSERT_NO_FATAL_FAILURE(MakeFatImage(image, 4096, 12));
    McopyTo(image, PatternBytes(7000, 12), "::/file.bin");
    const std::string original = ReadAll(image);

    SimCard card = SimCard::FromImage(image);
    // The buffer takes its size from the image file, so the comparison covers every byte of it.
    std::string all(original.size(), '\0');
    card.Read(0, all.data(), all.size());
    EXPECT_TRUE(all == original);

    const std::string copy = dir_.File("copy.img");
    card.SaveTo(copy);
    EXPECT_TRUE(ReadAll(copy) == original);
    EXPECT_EQ(FsckFindings(copy), "");
    EXPECT_EQ(Mtype(copy, "::/file.bin"), PatternBytes(7000, 12));

    const CvntCounters counters = card.Counters();
    EXPECT_EQ(counters.reads, 0u) << "copies through the test interface are no requests";
    EXPECT_EQ(counters.writes, 0u);
}

}  // namespace
}  // namespace nuvra::test

// Hostile and damaged cards.  Real cards (laid out by mkfs.fat and filled by
// mtools, and cards of our own format filled through the exports) are
// corrupted at seeded random places: the boot sector, the partition entry,
// FAT entries, directory entries and long-name runs.  Each card is then
// mounted and worked through the exports: the whole tree walked and read,
// changed, closed and mounted again.  Every call must give back a code in the
// library's space, answer 1 exactly for NUVRA_OK, and never crash or reach
// outside a buffer (the sanitizer build reports that).  A watchdog ends the
// program with the case's description should any call hang.
//
// A table of hand-made damages follows, each with the codes it must give.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/le.h"
#include "support/api_fixture.h"
#include "support/base_cards.h"
#include "support/card_damager.h"
#include "support/card_image.h"
#include "support/card_worker.h"
#include "support/result_checks.h"
#include "support/rng.h"
#include "support/watchdog.h"

namespace nuvra {
namespace {

using test::BaseCard;
using test::BaseCards;
using test::CardDamager;
using test::CardImage;
using test::CardWorker;
using test::Code;
using test::EntryRef;
using test::HexText;
using test::kListCapacity;
using test::kUnicodeName;
using test::LongNameOf;
using test::Rng;
using test::ShortNameOf;
using test::SimCard;
using test::Stats;
using test::Watchdog;
using test::WorkCard;

// --- the image reader the damage is aimed with ----------------------------------

// It finds what mtools wrote on cards mkfs.fat laid out its own way (4 or 32
// reserved sectors, one FAT copy, FAT12 and FAT16): every file with its
// size, and its bytes along its chain.
TEST(CardImageTest, ReadsWhatMtoolsWrote) {
    NUVRA_REQUIRE_TOOL("mkfs.fat");
    NUVRA_REQUIRE_TOOL("mcopy");
    const test::ScratchDir dir;
    struct Case {
        std::uint32_t sectors;
        std::vector<std::string> options;
        bool fat12;
    };
    const Case cases[] = {
        {8192, {}, true},
        {65536, {}, false},
        {16384, {"-F", "16", "-s", "1", "-f", "1"}, false},
        {32768, {"-F", "12", "-R", "7"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        const std::string image = dir.File("card.img");
        ASSERT_NO_FATAL_FAILURE(test::MakeMkfsImage(image, c.sectors, c.options));
        test::Mmd(image, "::/SUB");
        test::McopyTo(image, test::PatternBytes(9000, 1), "::/SUB/DATA.BIN");
        test::McopyTo(image, "x", "::/ONE.TXT");
        SimCard loaded = SimCard::FromImage(image);
        std::string bytes(std::uint64_t{c.sectors} * 512, '\0');
        loaded.Read(0, bytes.data(), bytes.size());
        const CardImage card(bytes);
        const std::optional<test::Geometry> g = test::ReadGeometry(card);
        ASSERT_TRUE(g.has_value());
        EXPECT_EQ(g->fat12, c.fat12);
        const test::Tree tree = test::ScanTree(card, *g);
        ASSERT_EQ(tree.entries.size(), 3u);
        const EntryRef* data = tree.Find("SUB/DATA.BIN");
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->size, 9000u);
        ASSERT_EQ(data->chain.size(), (9000 + g->ClusterBytes() - 1) / g->ClusterBytes());
        std::string chained;
        for (const std::uint32_t cluster : data->chain)
            chained += card.Bytes().substr(static_cast<std::size_t>(g->ClusterOffset(cluster)), g->ClusterBytes());
        EXPECT_TRUE(chained.substr(0, 9000) == test::PatternBytes(9000, 1));
        ASSERT_NE(tree.Find("ONE.TXT"), nullptr);
        EXPECT_EQ(tree.Find("ONE.TXT")->chain.size(), 1u);
    }
}

TEST(CardImageTest, ABootSectorOfNoVolumeHasNoGeometry) {
    std::string sector(512 * 64, '\0');
    const auto at = [&](std::size_t offset) { return reinterpret_cast<std::uint8_t*>(sector.data()) + offset; };
    StoreLe16(at(11), 512);
    *at(13) = 1;
    StoreLe16(at(14), 1);
    *at(16) = 2;
    StoreLe16(at(17), 16);
    StoreLe16(at(19), 64);
    StoreLe16(at(22), 1);
    ASSERT_TRUE(test::ReadGeometry(CardImage(sector)).has_value());
    EXPECT_EQ(test::ReadGeometry(CardImage(sector))->entryCount, 64u - 4u + 2u);
    for (const std::size_t field : {13u, 16u, 22u}) {
        std::string broken = sector;
        broken[field] = 0;
        if (field == 22) broken[23] = 0;
        EXPECT_FALSE(test::ReadGeometry(CardImage(broken)).has_value()) << "field " << field;
    }
    std::string endsEarly = sector;
    StoreLe16(reinterpret_cast<std::uint8_t*>(endsEarly.data()) + 19, 4);  // ends inside the root
    EXPECT_FALSE(test::ReadGeometry(CardImage(endsEarly)).has_value());
}

class HostileCard : public test::ApiTest {
protected:
    void SetUp() override {
        test::ApiTest::SetUp();
        if (!BaseCards::HaveTools()) GTEST_SKIP() << "needs mkfs.fat and mtools: apt-get install dosfstools mtools";
        ASSERT_NO_FATAL_FAILURE((void)BaseCards::Get());
        ASSERT_EQ(BaseCards::Get().size(), 4u) << "the base cards could not all be made";
    }
    void TearDown() override {
        NUVRA_SetOption(0, NUVRA_OPT_LONG_NAMES);
        test::ApiTest::TearDown();
    }
};

// The undamaged cards work end to end, so the damaged ones start from cards
// where every path of the walk is reached.
TEST_F(HostileCard, TheBaseCardsWorkAsTheyAre) {
    Watchdog watchdog(std::chrono::seconds(60));
    for (const BaseCard& base : BaseCards::Get()) {
        SCOPED_TRACE(base.label);
        watchdog.Begin(base.label + ", undamaged");
        EXPECT_GE(base.tree.entries.size(), 10u);
        SimCard card = SimCard::FromImage(base.imagePath);
        Stats stats;
        Rng rng(1);
        WorkCard(card, rng, stats);
        EXPECT_EQ(stats.mounts, 1);
        EXPECT_GE(stats.dirsEntered, 4);
        EXPECT_GE(stats.filesRead, 8);
        // A sound card never reads as a damaged one.
        for (const std::uint32_t code : {NUVRA_E_INTERNAL, NUVRA_E_BAD_FORMAT, NUVRA_E_DIR_CHAIN, NUVRA_E_NOT_DIR})
            EXPECT_EQ(stats.codes.count(code), 0u) << HexText(code);
    }
}

constexpr std::uint32_t kSeedsPerCard = 80;

// NUVRA_HOSTILE_SEEDS=FIRST:COUNT runs other seeds (a longer search by hand).
std::pair<std::uint32_t, std::uint32_t> SeedRange() {
    const char* text = std::getenv("NUVRA_HOSTILE_SEEDS");
    unsigned first = 1;
    unsigned count = kSeedsPerCard;
    if (text != nullptr && std::sscanf(text, "%u:%u", &first, &count) != 2) {
        first = 1;
        count = kSeedsPerCard;
    }
    return {first, count};
}

TEST_F(HostileCard, SeededDamageNeverCrashesHangsOrEscapes) {
    Watchdog watchdog(std::chrono::seconds(60));
    Stats total;
    std::map<std::string, int> mountsPerCard;
    for (const BaseCard& base : BaseCards::Get()) {
        const auto [firstSeed, seeds] = SeedRange();
        for (std::uint32_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
            Rng rng(seed * 7919u + static_cast<std::uint32_t>(base.imagePath.size()));
            CardImage image(base.bytes);
            std::string log = base.label + ", seed " + std::to_string(seed) + ": ";
            CardDamager damager(image, base, rng);
            const std::uint32_t damages = 1 + rng.Below(3);
            for (std::uint32_t k = 0; k < damages; ++k) damager.Apply(log);
            SCOPED_TRACE(log);
            watchdog.Begin(log);

            SimCard card = base.Load();
            image.WriteChangesTo(card);
            Stats stats;
            WorkCard(card, rng, stats);
            mountsPerCard[base.label] += stats.mounts;
            total.mounts += stats.mounts;
            total.dirsEntered += stats.dirsEntered;
            total.filesRead += stats.filesRead;
            total.bytesRead += stats.bytesRead;
            for (const auto& [code, n] : stats.codes) total.codes[code] += n;
            if (::testing::Test::HasFailure()) return;  // one damaged case at a time, with its description
        }
    }
    // The damage must leave most cards mountable, or the walk tests nothing.
    const auto seeds = static_cast<int>(SeedRange().second);
    for (const auto& [label, mounts] : mountsPerCard) EXPECT_GE(mounts, seeds / 3) << label;
    EXPECT_GE(total.dirsEntered, 4 * seeds);
    EXPECT_GE(total.filesRead, 20 * seeds);
    std::ostringstream summary;
    summary << "mounted " << total.mounts << ", directories entered " << total.dirsEntered << ", files read "
            << total.filesRead << ", bytes " << total.bytesRead << "; codes:";
    for (const auto& [code, n] : total.codes) summary << " " << HexText(code) << "x" << n;
    RecordProperty("summary", summary.str());
    std::cout << summary.str() << "\n";
}

// --- hand-made damage ------------------------------------------------------------

std::string ReadAll(NUVRA_DEVICE h, const char* name, Result& code) {
    std::string bytes;
    NUVRA_FILE f = NUVRA_Open(h, name, NUVRA_MODE_READ);
    code = f != nullptr ? NUVRA_OK : NUVRA_GetError();
    if (f == nullptr) return bytes;
    std::vector<char> buffer(8192);
    for (int calls = 0; calls < 1000; ++calls) {
        std::uint32_t done = 0;
        code = Code(NUVRA_Read(h, f, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &done));
        bytes.append(buffer.data(), std::min<std::size_t>(done, buffer.size()));
        if (code != NUVRA_OK || done == 0) break;
    }
    EXPECT_EQ(NUVRA_Close(h, f), 1);
    return bytes;
}

std::uint32_t FreeBytes(NUVRA_DEVICE h) {
    MediaAttributes m{};
    EXPECT_EQ(NUVRA_GetMeidaAttribute(h, &m), 1);
    return m.freeBytes;
}

bool Lists(NUVRA_DEVICE h, const std::string& shortName) {
    std::vector<DirListing> records(kListCapacity);
    std::uint32_t count = kListCapacity;
    // A directory of more entries than the records fills them all.
    if (NUVRA_ListDir(h, records.data(), &count) != 1 && NUVRA_GetError() != NUVRA_E_TOO_MANY) return false;
    for (std::uint32_t i = 0; i < count; ++i)
        if (ShortNameOf(records[i]) == shortName) return true;
    return false;
}

void ChangeTo(NUVRA_DEVICE h, const std::vector<const char*>& path) {
    for (const char* name : path) ASSERT_EQ(Code(NUVRA_ChangeDir(h, name)), NUVRA_OK) << name;
}

struct HandCase {
    const char* label;
    const char* base;
    std::function<void(CardImage&, const BaseCard&)> damage;
    std::uint32_t mount;  // what the mount gives
    // What the mounted card must answer (may be empty).
    std::function<void(NUVRA_DEVICE, const BaseCard&)> check;
};

void SetBootField16(CardImage& image, const BaseCard& base, unsigned offset, std::uint32_t v) {
    image.SetLe16(std::uint64_t{base.geometry.bootLba} * 512 + offset, v);
}

const HandCase kHandCases[] = {
    {"a file's chain that loops back to its start", "mkfs FAT12",
     [](CardImage& image, const BaseCard& b) {
         const EntryRef& e = b.Entry("FRAG1.BIN");
         image.SetFat(b.geometry, e.chain.back(), e.chain.front());
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         EXPECT_FAILS_WITH(NUVRA_Open(h, "FRAG1.BIN", NUVRA_MODE_READ), NUVRA_E_BAD_FORMAT);
     }},
    {"a file's chain that loops back past its size", "mkfs FAT12",
     [](CardImage& image, const BaseCard& b) {
         const EntryRef& e = b.Entry("FRAG1.BIN");
         image.SetFat(b.geometry, e.chain.back(), e.chain.front());
         image.SetLe32(e.offset + 28, b.geometry.ClusterBytes());  // one cluster of the three
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         // A write past the size would go on along the chain, back into the
         // file's first cluster: the file is refused whole.
         EXPECT_FAILS_WITH(NUVRA_Open(h, "FRAG1.BIN", NUVRA_MODE_WRITE), NUVRA_E_BAD_FORMAT);
     }},
    {"a directory's chain that loops back to its start", "mkfs FAT16",
     [](CardImage& image, const BaseCard& b) {
         const EntryRef& e = b.Entry("DIR1/SUB2");
         ASSERT_GE(e.chain.size(), 2u);
         image.SetFat(b.geometry, e.chain.back(), e.chain.front());
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         ChangeTo(h, {"DIR1"});
         EXPECT_EQ(Code(NUVRA_ChangeDir(h, "SUB2")), NUVRA_E_DIR_CHAIN);
         EXPECT_TRUE(Lists(h, "SUB2"));  // still in DIR1
     }},
    {"a directory that names itself", "mkfs FAT16",
     [](CardImage& image, const BaseCard& b) {
         image.SetLe16(b.Entry("DIR1/SUB2/SUB3").offset + 26, b.Entry("DIR1/SUB2").cluster);
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         ChangeTo(h, {"DIR1", "SUB2"});
         EXPECT_EQ(Code(NUVRA_ChangeDir(h, "SUB3")), NUVRA_E_NOT_DIR);
     }},
    {"a directory that names an ancestor", "own format, set A",
     [](CardImage& image, const BaseCard& b) {
         image.SetLe16(b.Entry("DIR1/SUB2/SUB3").offset + 26, b.Entry("DIR1").cluster);
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         ChangeTo(h, {"DIR1", "SUB2"});
         EXPECT_EQ(Code(NUVRA_ChangeDir(h, "SUB3")), NUVRA_E_NOT_DIR);
     }},
    {"a directory that names the root's parent", "mkfs FAT12",
     [](CardImage& image, const BaseCard& b) { image.SetLe16(b.Entry("DIR1/SUB2").offset + 26, 0); }, NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         ChangeTo(h, {"DIR1"});
         EXPECT_EQ(Code(NUVRA_ChangeDir(h, "SUB2")), NUVRA_E_NOT_DIR);
         EXPECT_EQ(Code(NUVRA_DeleteDir(h, "SUB2")), NUVRA_E_NOT_DIR);
     }},
    {"a \"..\" that points into a child", "mkfs FAT12",
     [](CardImage& image, const BaseCard& b) {
         image.SetLe16(b.geometry.ClusterOffset(b.Entry("DIR1/SUB2").cluster) + 32 + 26,
                       b.Entry("DIR1/SUB2/SUB3").cluster);
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         ChangeTo(h, {"DIR1", "SUB2", ".."});
         EXPECT_TRUE(Lists(h, "SUB2"));  // up is where the handle came from
     }},
    {"a file entry that names another directory's cluster", "mkfs FAT16",
     [](CardImage& image, const BaseCard& b) {
         const EntryRef& e = b.Entry("README.TXT");
         image.SetByte(e.offset + 11, 0x10);
         image.SetLe16(e.offset + 26, b.Entry("DIR1/SUB2/SUB3").cluster);
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         // SUB3 is loaded by its own path first, then reached from the root.
         ChangeTo(h, {"DIR1", "SUB2", "SUB3", "\\"});
         EXPECT_EQ(Code(NUVRA_ChangeDir(h, "README.TXT")), NUVRA_E_NOT_DIR);
         EXPECT_TRUE(Lists(h, "README.TXT"));
         ChangeTo(h, {"DIR1", "SUB2", "SUB3", "..", "..", ".."});
         EXPECT_TRUE(Lists(h, "README.TXT"));
     }},
    {"a directory entry whose size claims more than its cluster", "mkfs FAT12",
     [](CardImage& image, const BaseCard& b) { image.SetLe32(b.Entry("DIR1").offset + 28, 0xFFFFFFFF); }, NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         ChangeTo(h, {"DIR1"});
         EXPECT_TRUE(Lists(h, "SUB2"));
     }},
    {"root entries that leave no data area",
     "mkfs FAT12",
     [](CardImage& image, const BaseCard& b) { SetBootField16(image, b, 17, 0xFFF0); },
     NUVRA_E_BAD_FORMAT,
     {}},
    {"sectors per FAT 0",
     "mkfs FAT16",
     [](CardImage& image, const BaseCard& b) { SetBootField16(image, b, 22, 0); },
     NUVRA_E_BAD_FORMAT,
     {}},
    {"root entries 0",
     "mkfs FAT12",
     [](CardImage& image, const BaseCard& b) { SetBootField16(image, b, 17, 0); },
     NUVRA_E_BAD_FORMAT,
     {}},
    {"total sectors inside the FAT area",
     "mkfs FAT16",
     [](CardImage& image, const BaseCard& b) { SetBootField16(image, b, 19, b.geometry.rootFirst - 2); },
     NUVRA_E_BAD_FORMAT,
     {}},
    {"total sectors ending inside the root region",
     "own format, set B",
     [](CardImage& image, const BaseCard& b) {
         SetBootField16(image, b, 19, 0);
         image.SetLe32(std::uint64_t{b.geometry.bootLba} * 512 + 32, b.geometry.dataFirst - b.geometry.bootLba - 1);
     },
     NUVRA_E_BAD_FORMAT,
     {}},
    {"no bytes per sector",
     "mkfs FAT12",
     [](CardImage& image, const BaseCard& b) { SetBootField16(image, b, 11, 0); },
     NUVRA_E_BAD_FORMAT,
     {}},
    {"no sectors per cluster",
     "own format, set A",
     [](CardImage& image, const BaseCard& b) { image.SetByte(std::uint64_t{b.geometry.bootLba} * 512 + 13, 0); },
     NUVRA_E_BAD_FORMAT,
     {}},
    {"no FAT copies",
     "mkfs FAT16",
     [](CardImage& image, const BaseCard& b) { image.SetByte(std::uint64_t{b.geometry.bootLba} * 512 + 16, 0); },
     NUVRA_E_BAD_FORMAT,
     {}},
    {"a FAT16 card that says FAT12", "mkfs FAT16",
     [](CardImage& image, const BaseCard&) {
         for (unsigned i = 0; i < 8; ++i) image.SetByte(54 + i, static_cast<std::uint8_t>("FAT12   "[i]));
     },
     NUVRA_OK,
     // The cluster count, not the label, makes it FAT16.
     [](NUVRA_DEVICE h, const BaseCard&) { EXPECT_TRUE(Lists(h, "README.TXT")); }},
    {"a long-name run of 40 entries", "mkfs FAT16",
     [](CardImage& image, const BaseCard& b) {
         // After the last entry in use of the root: 40 long-name entries
         // (sequence 40 down to 1, a wrong checksum), then an 8.3 entry.
         std::uint32_t slot = 0;
         const std::uint64_t root = std::uint64_t{b.geometry.rootFirst} * 512;
         while (slot < b.geometry.rootEntries && image.Byte(root + 32ull * slot) != 0) ++slot;
         ASSERT_LE(slot + 41, b.geometry.rootEntries);
         for (std::uint32_t k = 0; k < 40; ++k) {
             const std::uint64_t at = root + 32ull * (slot + k);
             image.SetByte(at, static_cast<std::uint8_t>((40 - k) | (k == 0 ? 0x40 : 0)));
             image.SetByte(at + 11, 0x0F);
             image.SetByte(at + 13, 0x5A);
             for (const unsigned o : {1u, 3u, 5u, 7u, 9u, 14u, 16u, 18u, 20u, 22u, 24u, 28u, 30u})
                 image.SetLe16(at + o, 'a' + k % 26);
         }
         const std::uint64_t at = root + 32ull * (slot + 40);
         const char name[] = "LONGRUN TXT";
         for (unsigned i = 0; i < 11; ++i) image.SetByte(at + i, static_cast<std::uint8_t>(name[i]));
         image.SetByte(at + 11, 0x20);
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         EXPECT_TRUE(Lists(h, "LONGRUN.TXT"));
         EntryInfo info{};
         EXPECT_EQ(Code(NUVRA_GetAttribute(h, "LONGRUN.TXT", &info)), NUVRA_OK);
         Result code = NUVRA_OK;
         EXPECT_EQ(ReadAll(h, "LONGRUN.TXT", code), "");
         EXPECT_EQ(code, NUVRA_OK);
         EXPECT_EQ(Code(NUVRA_Delete(h, "LONGRUN.TXT")), NUVRA_E_BAD_FORMAT);  // more than one undo record holds
     }},
    {"a size of 4 GiB - 1 on a one-cluster chain", "mkfs FAT16",
     [](CardImage& image, const BaseCard& b) { image.SetLe32(b.Entry("README.TXT").offset + 28, 0xFFFFFFFF); },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard& b) {
         // Read to the end of its chain, which is its end of file.
         Result code = NUVRA_OK;
         const std::string bytes = ReadAll(h, "README.TXT", code);
         EXPECT_EQ(code, NUVRA_OK);
         EXPECT_EQ(bytes.size(), b.geometry.ClusterBytes());
         EXPECT_EQ(bytes.substr(0, 11), "plain text\n");

         const std::uint32_t free = FreeBytes(h);
         NUVRA_FILE f = NUVRA_Open(h, "README.TXT", NUVRA_MODE_WRITE);
         ASSERT_NE(f, nullptr) << HexText(NUVRA_GetError());
         std::uint32_t position = 0;
         std::uint32_t done = 0;
         // Past the chain's one cluster but inside the size: no cluster to hold it.
         ASSERT_EQ(NUVRA_Seek(h, f, 100000, NUVRA_SEEK_SET, &position), 1);
         EXPECT_EQ(Code(NUVRA_Write(h, f, "hostile", 7, &done)), NUVRA_E_BAD_FORMAT);
         EXPECT_EQ(done, 0u);
         // At the end: a size cannot grow past 4 GiB - 1.
         ASSERT_EQ(NUVRA_Seek(h, f, 0, NUVRA_SEEK_END, &position), 1);
         EXPECT_EQ(Code(NUVRA_Write(h, f, "hostile", 7, &done)), NUVRA_E_DISK_FULL);
         EXPECT_EQ(done, 0u);
         (void)NUVRA_Close(h, f);
         EXPECT_EQ(FreeBytes(h), free);
         EXPECT_EQ(ReadAll(h, "README.TXT", code).substr(0, 11), "plain text\n");
     }},
    {"a chain that runs into a bad cluster", "own format, set B",
     [](CardImage& image, const BaseCard& b) {
         image.SetFat(b.geometry, b.Entry("BIG.BIN").chain.front(), b.geometry.BadMark());
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         EXPECT_FAILS_WITH(NUVRA_Open(h, "BIG.BIN", NUVRA_MODE_READ), NUVRA_E_BAD_FORMAT);
         EXPECT_EQ(Code(NUVRA_Delete(h, "BIG.BIN")), NUVRA_OK);
     }},
    {"a directory whose chain takes in every cluster", "mkfs FAT16",
     [](CardImage& image, const BaseCard& b) {
         // DIR1's chain runs on through every other data cluster, files and
         // directories and free space alike, in ascending order.
         const std::uint32_t first = b.Entry("DIR1").cluster;
         std::uint32_t last = first;
         for (std::uint32_t c = 2; c < b.geometry.entryCount; ++c) {
             if (c == first) continue;
             image.SetFat(b.geometry, last, c);
             last = c;
         }
         image.SetFat(b.geometry, last, b.geometry.EndMark());
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         ASSERT_EQ(Code(NUVRA_ChangeDir(h, "DIR1")), NUVRA_OK);
         EXPECT_TRUE(Lists(h, "SUB2"));
         EXPECT_EQ(Code(NUVRA_ChangeDir(h, "..")), NUVRA_OK);
     }},
    {"a tree deeper than the directory cache", "own format, set A", [](CardImage&, const BaseCard&) {}, NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         // Every directory on a handle's path stays cached, past the cache's
         // 16 slots too.
         for (int depth = 0; depth < 20; ++depth) {
             ASSERT_EQ(Code(NUVRA_CreateDir(h, "D")), NUVRA_OK) << depth;
             ASSERT_EQ(Code(NUVRA_ChangeDir(h, "D")), NUVRA_OK) << depth;
         }
         EXPECT_EQ(Code(NUVRA_ChangeDir(h, "\\")), NUVRA_OK);
         EXPECT_TRUE(Lists(h, "README.TXT"));
     }},
    {"two entries of one 8.3 name", "mkfs FAT16",
     [](CardImage& image, const BaseCard& b) {
         // The long-named file is given README.TXT's 8.3 name, and its
         // long-name entries that name's checksum; README.TXT comes first in
         // the root.
         const EntryRef& readme = b.Entry("README.TXT");
         const EntryRef* named = nullptr;
         for (const EntryRef& e : b.tree.entries)
             if (e.path.find('/') == std::string::npos && e.size == 3000) named = &e;
         ASSERT_NE(named, nullptr);
         ASSERT_GT(named->offset, readme.offset);
         std::uint8_t checksum = 0;
         for (unsigned i = 0; i < 11; ++i) {
             const std::uint8_t c = image.Byte(readme.offset + i);
             image.SetByte(named->offset + i, c);
             checksum = static_cast<std::uint8_t>(((checksum & 1u) << 7) + (checksum >> 1) + c);
         }
         for (std::uint64_t at = named->offset - 32; image.Byte(at + 11) == 0x0F; at -= 32)
             image.SetByte(at + 13, checksum);
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         NUVRA_FILE f = NUVRA_Open(h, kUnicodeName.c_str(), NUVRA_MODE_WRITE);
         ASSERT_NE(f, nullptr) << HexText(NUVRA_GetError());
         const std::string bytes(5000, 'u');
         std::uint32_t done = 0;
         EXPECT_EQ(NUVRA_Write(h, f, bytes.data(), 5000, &done), 1);
         EXPECT_EQ(NUVRA_Close(h, f), 1);
         // The close gives the size to the file written, not to the first
         // entry of its 8.3 name.
         EntryInfo info{};
         ASSERT_EQ(NUVRA_GetAttribute(h, kUnicodeName.c_str(), &info), 1);
         EXPECT_EQ(info.size, 5000u);
         ASSERT_EQ(NUVRA_GetAttribute(h, "README.TXT", &info), 1);
         EXPECT_EQ(info.size, 11u);
     }},
    {"a long-name entry in front of \"..\"", "mkfs FAT12",
     [](CardImage& image, const BaseCard& b) {
         // "." becomes a long-name entry, so ".." ends a run of its own.
         const std::uint64_t dot = b.geometry.ClusterOffset(b.Entry("DIR1/SUB2/SUB3").cluster);
         image.SetByte(dot, 0x41);
         image.SetByte(dot + 11, 0x0F);
     },
     NUVRA_OK,
     [](NUVRA_DEVICE h, const BaseCard&) {
         ChangeTo(h, {"DIR1", "SUB2", "SUB3"});
         EXPECT_FALSE(Lists(h, ".."));
         Result code = NUVRA_OK;
         EXPECT_EQ(ReadAll(h, kUnicodeName.c_str(), code), "deepest");
     }},
};

class HandMade : public HostileCard, public ::testing::WithParamInterface<HandCase> {};

TEST_P(HandMade, GivesItsCodesAndSurvivesTheWork) {
    const HandCase& c = GetParam();
    Watchdog watchdog(std::chrono::seconds(60));
    watchdog.Begin(c.label);
    const BaseCard& base = BaseCards::Find(c.base);
    CardImage image(base.bytes);
    ASSERT_NO_FATAL_FAILURE(c.damage(image, base));
    SimCard card = base.Load();
    image.WriteChangesTo(card);

    NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
    EXPECT_EQ(h != nullptr ? NUVRA_OK : NUVRA_GetError(), c.mount);
    if (h != nullptr) {
        if (c.check) c.check(h, base);
        EXPECT_EQ(NUVRA_CloseDev(h), 1);
    }
    // And the whole work on it, as on the seeded cards.
    Stats stats;
    Rng rng(5);
    WorkCard(card, rng, stats);
    EXPECT_EQ(stats.codes.count(NUVRA_E_INTERNAL), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HandMade, ::testing::ValuesIn(kHandCases), [](const auto& test) {
    std::string name;
    for (const char ch : std::string(test.param.label)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

}  // namespace
}  // namespace nuvra

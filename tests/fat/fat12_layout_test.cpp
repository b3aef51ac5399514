// FAT12 unpacking and packing: the byte layout of entry pairs, entries whose
// bytes straddle a sector boundary, odd and even entry counts, and copies that
// end exactly where the last entry does.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fat/fat_fixture.h"

namespace nuvra::test {
namespace {

TEST(Fat12Layout, ByteExamples) {
    const FatLayout layout = MakeLayout(true, 40, 1);
    std::vector<std::uint8_t> copy(FatCard::CopyBytes(layout), 0);
    const std::uint8_t head[] = {0xF8, 0xFF, 0xFF, 0x03, 0x40, 0x00};
    std::copy(std::begin(head), std::end(head), copy.begin());
    FatCard card(layout, copy);
    ASSERT_EQ(card.Load(), NUVRA_OK);
    EXPECT_EQ(card.table.Entry(2), 0x003);
    EXPECT_EQ(card.table.Entry(3), 0x004);

    card.table.SetEntryForTesting(3, 0xFFF);
    ASSERT_EQ(card.table.Flush(), NUVRA_OK);
    const std::vector<std::uint8_t> written = card.Copy(0);
    EXPECT_EQ(std::vector<std::uint8_t>(written.begin(), written.begin() + 6),
              (std::vector<std::uint8_t>{0xF8, 0xFF, 0xFF, 0x03, 0xF0, 0xFF}));
}

// Entry counts: tiny, a copy filled exactly by an odd count (341 entries in
// 512 bytes) and by an even one (1024 in 1536), one entry more than fills a
// sector, counts around the sector boundaries, and the largest FAT12 tables.
class Fat12RoundTrip : public ::testing::TestWithParam<std::uint32_t> {};

INSTANTIATE_TEST_SUITE_P(Counts, Fat12RoundTrip,
                         ::testing::Values(3u, 4u, 341u, 342u, 1024u, 1025u, 2731u, 3999u, 4000u, 0xFEFu, 0xFF0u));

// Every entry takes a random 12-bit value on the card, with junk in every byte
// that carries no entry.  Load must give back exactly the entries; Flush must
// write exactly the packed entries, the media bytes F8 FF FF, and zeros.
TEST_P(Fat12RoundTrip, EveryEntryLoadsAndPacksBack) {
    const std::uint32_t count = GetParam();
    const FatLayout layout = MakeLayout(true, count, 2);
    std::mt19937 random(count);
    std::vector<std::uint16_t> entries(count);
    for (std::uint16_t& e : entries) e = static_cast<std::uint16_t>(random() & 0xFFF);

    const std::size_t copyBytes = FatCard::CopyBytes(layout);
    const std::size_t used = (std::size_t{count} * 3 + 1) / 2;
    std::vector<std::uint8_t> onCard = PackFat12Triples(entries, copyBytes);
    for (std::size_t b = used; b < copyBytes; ++b) onCard[b] = 0xA5;
    if (count % 2 == 1) onCard[used - 1] |= 0xF0;  // the spare half of the last triple
    FatCard card(layout, onCard);
    ASSERT_EQ(card.Load(), NUVRA_OK);

    EXPECT_EQ(card.table.Entry(0), 0xFF8);
    EXPECT_EQ(card.table.Entry(1), 0xFFF);
    for (std::uint32_t n = 2; n < count; ++n) ASSERT_EQ(card.table.Entry(n), entries[n]) << "entry " << n;

    ASSERT_EQ(card.table.FlushAll(), NUVRA_OK);
    entries[0] = 0xFF8;
    entries[1] = 0xFFF;
    const std::vector<std::uint8_t> expected = PackFat12Triples(entries, copyBytes);
    EXPECT_EQ(card.Copy(0), expected);
    EXPECT_EQ(card.Copy(1), expected);
    if (count % 2 == 1) {
        EXPECT_EQ(card.Copy(0)[used - 1] & 0xF0, 0) << "the spare entry is written as 0";
    }
}

// With 512-byte sectors, entry n straddles a boundary when byte n + n/2 is the
// last of a sector.
TEST(Fat12Layout, EntriesStraddlingSectorBoundaries) {
    const std::vector<std::uint32_t> straddling = {341, 682, 1365, 1706, 2389, 2730, 3413, 3754};
    std::vector<std::uint32_t> found;
    for (std::uint32_t n = 2; n < 4000; ++n)
        if ((n + n / 2) % 512 == 511) found.push_back(n);
    ASSERT_EQ(found, straddling);

    const FatLayout layout = MakeLayout(true, 4000, 2);
    std::vector<std::uint16_t> entries = FreshEntries(true, 4000);
    FatCard card(layout, entries);
    ASSERT_EQ(card.Load(), NUVRA_OK);
    // A chain through every straddling cluster, each link a value whose
    // nibbles all differ.
    for (std::size_t i = 0; i < straddling.size(); ++i) {
        const std::uint16_t value = i + 1 < straddling.size() ? static_cast<std::uint16_t>(straddling[i + 1]) : 0xFFF;
        card.table.SetEntryForTesting(straddling[i], value);
        entries[straddling[i]] = value;
        // Each neighbour sharing the straddling bytes keeps its own value.
        const std::uint32_t neighbour = straddling[i] % 2 == 0 ? straddling[i] + 1 : straddling[i] - 1;
        card.table.SetEntryForTesting(neighbour, 0xABC);
        entries[neighbour] = 0xABC;
    }
    ASSERT_EQ(card.table.Flush(), NUVRA_OK);
    EXPECT_EQ(card.Copy(0), PackFat12Triples(entries, FatCard::CopyBytes(layout)));

    FatTable reloaded;
    ASSERT_NO_THROW(reloaded.Load(card.Handle(), layout));
    EXPECT_EQ(Entries(reloaded), entries);
    std::unique_ptr<std::uint32_t[]> list;
    ASSERT_EQ(reloaded.ChainToList(straddling[0], list, 20), NUVRA_OK);
    for (std::size_t i = 0; i < straddling.size(); ++i) EXPECT_EQ(list[i], straddling[i]);
    EXPECT_EQ(list[straddling.size()], 0u);
}

}  // namespace
}  // namespace nuvra::test

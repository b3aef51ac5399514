// Reading the tree through the exports, against cards that mkfs.fat made and
// mtools filled: listing, entering directories, attributes, reference counts.
#include <algorithm>
#include <functional>
#include <map>

#include "dir/directory.h"
#include "support/api_fixture.h"
#include "volume/device.h"

namespace nuvra::test {
namespace {

// Long name wins when the record has one; a file stored only under its 8.3 name, such as
// README.TXT, falls back to the short name.
std::string NameOf(const DirListing& r) {
    const std::string longName = LongNameOf(r);
    return longName.empty() ? ShortNameOf(r) : longName;
}

// Every path below the current directory as mdir -/ -b prints them.
void Walk(NUVRA_DEVICE h, const std::string& prefix, std::vector<std::string>& paths) {
    // The listing is fetched once, before the loop body runs, so the recursion below may move the
    // handle's current directory without disturbing the iteration. A failed ASSERT in here returns
    // from this call only; the caller keeps the paths gathered so far.
    for (const DirListing& r : ListAll(h)) {
        if (r.kind == 2 && (r.rawName[0] != ' ')) {
            EntryInfo info{};
            ASSERT_EQ(NUVRA_GetAttribute(h, ShortNameOf(r).c_str(), &info), 1) << ShortNameOf(r);
            if (info.attributes & 0x08) continue;  // the volume label is no path
        }
        // The slash after a directory doubles as the separator for its children: "/" gives
        // "/DCIM/", which as prefix gives "/DCIM/100PHOTO/".
        const std::string path = prefix + NameOf(r) + (r.kind == 1 ? "/" : "");
        paths.push_back(path);
        if (r.kind == 1) {
            // The handle itself walks the tree. Entering must be paired with the ".." after the
            // recursion, or the remaining records of this level would be looked up in the wrong
            // directory.
            ASSERT_EQ(NUVRA_ChangeDir(h, ShortNameOf(r).c_str()), 1) << path;
            Walk(h, path, paths);
            ASSERT_EQ(NUVRA_ChangeDir(h, ".."), 1);
        }
    }
}

class TreeOnMtoolsCard : public ApiTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        if (!HaveTool("mkfs.fat") || !HaveTool("mcopy")) GTEST_SKIP() << "needs: apt-get install dosfstools mtools";
        image_ = dir_.File("card.img");
        const int bits = GetParam();
        // The cluster count decides the FAT type: 16384 sectors at 8 per cluster make about 2048
        // clusters, below the FAT12 limit of 4085, and 65536 sectors make about 8192, which is
        // FAT16. The last argument is the number of root entries.
        MakeFatImage(image_, bits == 12 ? 16384 : 65536, bits, 8, 64);
        Mtools(image_, {"mlabel", "::NUVRATEST"});
        Mmd(image_, "/DCIM");
        Mmd(image_, "/DCIM/100PHOTO");
        Mmd(image_, "/Mixed Case Dir");
        McopyTo(image_, PatternBytes(12345, 1), "/DCIM/100PHOTO/Summer holiday picture.jpg");
        McopyTo(image_, PatternBytes(1, 2), "/DCIM/100PHOTO/IMG0001.JPG");
        // 70000 bytes need 18 clusters of 4096 bytes, since 17 hold only 69632.
        McopyTo(image_, PatternBytes(70000, 3), "/Mixed Case Dir/Ünïcödé Ñame.txt");
        McopyTo(image_, "x", "/thirteen1.txt");    // 13 units: one long-name entry
        McopyTo(image_, "xy", "/fourteen12.txt");  // 14 units: two
        // 144 units with the extension, which spreads the name over 12 long-name entries of 13
        // units.
        longName_ = std::string(140, 'L') + ".dat";
        McopyTo(image_, "long", "/" + longName_);
        // Deleting leaves a marked entry behind in the root, which listing and lookup have to pass
        // over.
        McopyTo(image_, "gone", "/deleted file.txt");
        Mdel(image_, "/deleted file.txt");
        McopyTo(image_, "readme", "/README.TXT");
        Mtools(image_, {"mattrib", "+r", "+h", "::/README.TXT"});
        Mtools(image_, {"mattrib", "+r", "::/DCIM"});
    }
    ScratchDir dir_;
    std::string image_;
    std::string longName_;
};

TEST_P(TreeOnMtoolsCard, ListsWhatMdirLists) {
    NUVRA_DEVICE h = NUVRA_OpenDev(image_.c_str());
    ASSERT_NE(h, nullptr) << std::hex << NUVRA_GetError();
    std::vector<std::string> ours;
    Walk(h, "/", ours);
    ASSERT_EQ(NUVRA_CloseDev(h), 1);
    // Walk yields paths in directory order. The comparison below goes by position, so MdirAll has
    // to deliver its paths sorted the same way.
    std::sort(ours.begin(), ours.end());

    // The 140-unit name is longer than a listing record holds: it comes cut
    // to its first 129 units.
    std::vector<std::string> theirs = MdirAll(image_);
    for (std::string& p : theirs) {
        if (p == "/" + longName_) p = "/" + longName_.substr(0, 129);
    }
    EXPECT_EQ(ours, theirs);
}

TEST_P(TreeOnMtoolsCard, EntersEveryDirectoryByAnyOfItsNamesInAnyCase) {
    NUVRA_DEVICE h = NUVRA_OpenDev(image_.c_str());
    ASSERT_NE(h, nullptr);
    // A route has up to two steps, and nullptr fills the unused second one. MIXEDC~1 is the short
    // alias stored beside the long name.
    const char* routes[][2] = {{"dcim", "100photo"},
                               {"DCIM", "100PHOTO"},
                               {"mixed case dir", nullptr},
                               {"MIXEDC~1", nullptr},
                               {"MIXED CASE DIR", nullptr}};
    for (const auto& route : routes) {
        SCOPED_TRACE(route[0]);
        for (const char* step : route) {
            if (step == nullptr) continue;
            EXPECT_EQ(NUVRA_ChangeDir(h, step), 1) << step << std::hex << NUVRA_GetError();
        }
        // A backslash alone leads to the root from either depth, so the next route starts there
        // even if a step of this one failed.
        EXPECT_EQ(NUVRA_ChangeDir(h, "\\"), 1);
    }
    EXPECT_FAILS_WITH(NUVRA_ChangeDir(h, "README.TXT"), NUVRA_E_NOT_DIR) << "a file is no directory";
    // Both components exist on the card, yet the joined path is refused; a caller has to descend
    // one ChangeDir at a time.
    EXPECT_FAILS_WITH(NUVRA_ChangeDir(h, "DCIM\\100PHOTO"), NUVRA_E_NOT_DIR) << "a name is one component";
    EXPECT_FAILS_WITH(NUVRA_ChangeDir(h, "nothing"), NUVRA_E_NOT_DIR);
    EXPECT_EQ(NUVRA_CloseDev(h), 1);
}

TEST_P(TreeOnMtoolsCard, AttributesAreThoseMtoolsSet) {
    NUVRA_DEVICE h = NUVRA_OpenDev(image_.c_str());
    ASSERT_NE(h, nullptr);
    EntryInfo info{};
    ASSERT_EQ(NUVRA_GetAttribute(h, "readme.txt", &info), 1);
    EXPECT_EQ(info.size, 6u);
    // Archive 0x20, read-only 0x01 and hidden 0x02. The comparison is exact, so a stray further
    // bit fails it.
    EXPECT_EQ(info.attributes, 0x20u | 0x01u | 0x02u);
    ASSERT_EQ(NUVRA_GetAttribute(h, "DCIM", &info), 1);
    // Directory bit 0x10 plus the read-only bit 0x01 set by mattrib; other bits are masked out.
    EXPECT_EQ(info.attributes & 0x11u, 0x11u);
    // The label fills the 11-byte name field like a file name, 8 bytes and then 3: NUVRATEST
    // splits into NUVRATES and T.
    ASSERT_EQ(NUVRA_GetAttribute(h, "NUVRATES.T", &info), 1) << "the label is found too, by its dotted form";
    EXPECT_EQ(info.attributes & 0x08u, 0x08u);
    EXPECT_FAILS_WITH(NUVRA_GetAttribute(h, "deleted file.txt", &info), NUVRA_E_NOT_FOUND);
    EXPECT_FAILS_WITH(NUVRA_GetAttribute(h, "", &info), NUVRA_E_NOT_FOUND);
    // No entry is called x, so the result also shows that the null output pointer is rejected
    // before the name is looked up.
    EXPECT_FAILS_WITH(NUVRA_GetAttribute(h, "x", nullptr), NUVRA_E_INVALID_ARG);

    // GetAttribute looks in the handle's current directory, so the handle must stand there first.
    ASSERT_EQ(NUVRA_ChangeDir(h, "Mixed Case Dir"), 1);
    ASSERT_EQ(NUVRA_GetAttribute(h, "ünïcödé ñame.TXT", &info), 1) << "non-ASCII letters fold too";
    EXPECT_EQ(info.size, 70000u);
    // The date and time mtools stamped: compare with its own listing.
    const std::string listing = Mtools(image_, {"mdir", "::/Mixed Case Dir/Ünïcödé Ñame.txt"});
    char expected[32];
    // A FAT date keeps the year since 1980 in the bits from 9 up, the month in bits 5 to 8 and the
    // day in bits 0 to 4: 0x576E is 43, 11, 14, printed as 2023-11-14. The search below needs mdir
    // to print dates in that form.
    std::snprintf(expected, sizeof expected, "%04u-%02u-%02u", 1980u + (info.date >> 9), (info.date >> 5) & 0xFu,
                  info.date & 0x1Fu);
    EXPECT_NE(listing.find(expected), std::string::npos) << listing << " vs " << expected;
    EXPECT_EQ(NUVRA_CloseDev(h), 1);
}

TEST_P(TreeOnMtoolsCard, HandlesHoldReferencesOnTheirPath) {
    NUVRA_DEVICE a = NUVRA_OpenDev(image_.c_str());
    NUVRA_DEVICE b = NUVRA_OpenDev(image_.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(NUVRA_ChangeDir(a, "DCIM"), 1);
    ASSERT_EQ(NUVRA_ChangeDir(a, "100PHOTO"), 1);
    Device* device = DeviceOf(a);
    // Handle a stands in 100PHOTO by now, so despite its name this variable holds the first
    // cluster of 100PHOTO; DCIM is reached from there through ParentCluster.
    const std::uint32_t dcim = Registry::Instance().FindHandle(a)->CurrentDirectory();
    const Directory* photo = DirectoryOf(*device, dcim);
    ASSERT_NE(photo, nullptr);
    const Directory* parent = DirectoryOf(*device, photo->ParentCluster());
    ASSERT_NE(parent, nullptr);
    // A handle references the directory it stands in and the ones above it, so a counts once on
    // both.
    EXPECT_EQ(photo->RefCount(), 1);
    EXPECT_EQ(parent->RefCount(), 1);
    EXPECT_TRUE(parent->IsReadOnly()) << "DCIM carries the read-only bit";
    EXPECT_EQ(photo->Path(), "\\DCIM\\100PHOTO");

    EXPECT_EQ(Registry::Instance().FindHandle(b)->CurrentDirectory(), 0u) << "the other handle stays at the root";
    ASSERT_EQ(NUVRA_ChangeDir(b, "dcim"), 1);
    // Both handles work on one shared Directory object: b's move shows through the pointer
    // obtained by way of a.
    EXPECT_EQ(parent->RefCount(), 2);
    EXPECT_EQ(NUVRA_ChangeDir(b, "."), 1);
    EXPECT_EQ(parent->RefCount(), 2);

    ASSERT_EQ(NUVRA_ChangeDir(a, "\\"), 1);
    // The pointer is read after the last reference went, so this relies on the cache keeping an
    // unreferenced directory in its slot. DCIM drops from 2 to 1 because b still stands there.
    EXPECT_EQ(photo->RefCount(), 0);
    EXPECT_EQ(parent->RefCount(), 1);
    EXPECT_EQ(NUVRA_ChangeDir(a, ".."), 1) << "up from the root stays at the root";
    EXPECT_EQ(Registry::Instance().FindHandle(a)->CurrentDirectory(), 0u);
    ASSERT_EQ(NUVRA_CloseDev(a), 1);
    ASSERT_EQ(NUVRA_CloseDev(b), 1);
}

INSTANTIATE_TEST_SUITE_P(Fat, TreeOnMtoolsCard, ::testing::Values(12, 16),
                         [](const auto& instance) { return "FAT" + std::to_string(instance.param); });

TEST_F(ApiTest, ListingCapacityRules) {
    NUVRA_REQUIRE_TOOL("mkfs.fat");
    NUVRA_REQUIRE_TOOL("mcopy");
    ScratchDir dir;
    const std::string image = dir.File("card.img");
    MakeFatImage(image, 8192, 12, 4, 64);
    McopyTo(image, "a", "/Long File Name.txt");
    McopyTo(image, "b", "/B.TXT");
    NUVRA_DEVICE h = NUVRA_OpenDev(image.c_str());
    ASSERT_NE(h, nullptr);

    DirListing records[3];
    // The count goes in as the capacity of the array and comes out as the number of entries found.
    std::uint32_t count = 3;
    ASSERT_EQ(NUVRA_ListDir(h, records, &count), 1);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(LongNameOf(records[0]), "Long File Name.txt");
    EXPECT_EQ(records[0].kind, 2);
    EXPECT_EQ(LongNameOf(records[1]), "");
    EXPECT_EQ(ShortNameOf(records[1]), "B.TXT");

    count = 2;
    // The capacity must exceed the number of entries: 3 records accept these two entries, 2
    // records do not.
    EXPECT_FAILS_WITH(NUVRA_ListDir(h, records, &count), NUVRA_E_TOO_MANY) << "N entries with capacity N";
    EXPECT_EQ(count, 2u);
    count = 0;
    // A null array does not lift the capacity rule; a count of 0 is still too small for two
    // entries.
    EXPECT_FAILS_WITH(NUVRA_ListDir(h, nullptr, &count), NUVRA_E_TOO_MANY);
    count = 10;
    EXPECT_EQ(NUVRA_ListDir(h, nullptr, &count), 1) << "without records it only counts";
    EXPECT_EQ(count, 2u);
    EXPECT_FAILS_WITH(NUVRA_ListDir(h, records, nullptr), NUVRA_E_INVALID_ARG);
    EXPECT_EQ(NUVRA_CloseDev(h), 1);
}

// A referenced directory is never given up by the directory cache: a handle
// that stands deep in the tree still finds its way back after 20 others were
// entered.
TEST_F(ApiTest, ReferencedDirectoriesAreNeverEvicted) {
    NUVRA_REQUIRE_TOOL("mkfs.fat");
    NUVRA_REQUIRE_TOOL("mmd");
    ScratchDir dir;
    const std::string image = dir.File("card.img");
    MakeFatImage(image, 8192, 12, 4, 64);
    for (int i = 0; i < 20; ++i) Mmd(image, "/D" + std::to_string(i));
    Mmd(image, "/D0/INNER");
    NUVRA_DEVICE deep = NUVRA_OpenDev(image.c_str());
    NUVRA_DEVICE roamer = NUVRA_OpenDev(image.c_str());
    ASSERT_NE(deep, nullptr);
    ASSERT_EQ(NUVRA_ChangeDir(deep, "D0"), 1);
    ASSERT_EQ(NUVRA_ChangeDir(deep, "INNER"), 1);
    // Nineteen directories entered here and the two that deep holds make 21, more than the cache's
    // sixteen slots, so slots must be reused. Leaving by ".." drops the roamer's reference and
    // frees its directory for that.
    for (int i = 1; i < 20; ++i) {
        const std::string name = "D" + std::to_string(i);
        ASSERT_EQ(NUVRA_ChangeDir(roamer, name.c_str()), 1) << name << std::hex << NUVRA_GetError();
        ASSERT_EQ(NUVRA_ChangeDir(roamer, ".."), 1);
    }
    std::uint32_t count = 10;
    // INNER is the directory that has to have survived; listing it without records shows the
    // handle can still use it.
    EXPECT_EQ(NUVRA_ListDir(deep, nullptr, &count), 1) << std::hex << NUVRA_GetError();
    EXPECT_EQ(NUVRA_ChangeDir(deep, "\\"), 1);

    EXPECT_EQ(NUVRA_CloseDev(deep), 1);
    EXPECT_EQ(NUVRA_CloseDev(roamer), 1);
}

// A handle sixteen levels deep references sixteen directories, every slot of
// the cache: another handle still enters a directory (in a slot beyond the
// sixteen), and the slot goes again once its directory is left.
TEST_F(ApiTest, ACacheFullOfReferencedDirectoriesStillTakesTheNext) {
    NUVRA_REQUIRE_TOOL("mkfs.fat");
    NUVRA_REQUIRE_TOOL("mmd");
    ScratchDir dir;
    const std::string image = dir.File("card.img");
    MakeFatImage(image, 8192, 12, 4, 64);
    std::string path;
    for (int i = 0; i < 16; ++i) {
        path += "/N" + std::to_string(i);
        Mmd(image, path);
    }
    Mmd(image, "/OTHER");
    NUVRA_DEVICE deep = NUVRA_OpenDev(image.c_str());
    NUVRA_DEVICE other = NUVRA_OpenDev(image.c_str());
    ASSERT_NE(deep, nullptr);
    // Each level is entered from the one before, so all sixteen stay referenced until the handle
    // moves up.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(NUVRA_ChangeDir(deep, ("N" + std::to_string(i)).c_str()), 1) << i;
    ObjectCache<Directory>& cache = DeviceOf(deep)->DirectoryCache();
    EXPECT_EQ(cache.SlotCount(), 16);
    ASSERT_EQ(NUVRA_ChangeDir(other, "OTHER"), 1) << std::hex << NUVRA_GetError();
    EXPECT_EQ(cache.SlotCount(), 17);
    std::uint32_t count = 4;
    EXPECT_EQ(NUVRA_ListDir(other, nullptr, &count), 1);
    // The previous call overwrote count, so the capacity has to be set again.
    count = 4;
    EXPECT_EQ(NUVRA_ListDir(deep, nullptr, &count), 1) << "the deep handle still works";
    // Every directory holds its own references: the deep handle's sixteen,
    // the other handle's one.
    for (int i = 0; i < cache.SlotCount(); ++i) {
        const Directory* d = cache.AtSlot(i);
        ASSERT_NE(d, nullptr) << i;
        EXPECT_EQ(d->RefCount(), 1) << d->Name();
    }
    ASSERT_EQ(NUVRA_ChangeDir(other, ".."), 1);
    EXPECT_EQ(cache.SlotCount(), 16) << "the slot beyond goes with its last reference";
    // This releases the whole path at once. The sixteen slots remain but are unreferenced, so
    // OTHER now takes over one of them and the count stays at 16 instead of rising to 17.
    EXPECT_EQ(NUVRA_ChangeDir(deep, "\\"), 1);
    EXPECT_EQ(NUVRA_ChangeDir(other, "OTHER"), 1);
    EXPECT_EQ(cache.SlotCount(), 16);
    EXPECT_EQ(NUVRA_CloseDev(deep), 1);
    EXPECT_EQ(NUVRA_CloseDev(other), 1);
}

}  // namespace
}  // namespace nuvra::test

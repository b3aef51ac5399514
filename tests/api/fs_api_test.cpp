// nuvra_fs.h through its exports: paths and the codes they answer, names as
// the card stores them, open flags, files, walks, times, moves, labels,
// read-only volumes, turns, and one card shared with the device handles of
// nuvra.h.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <set>
#include <thread>

#include "api/fs_dir.h"
#include "api/fs_fixture.h"
#include "api/fs_volume.h"
#include "dir/directory.h"
#include "platform/dos_clock.h"
#include "support/card_image.h"

namespace nuvra {
namespace {

using test::CodeText;

// 8 MB, FAT16 by mkfs.fat's own choice of everything else.
constexpr std::uint32_t kSectors = 16384;

// Adds to the base fixture a view of the raw card, so a test can compare what the library reports
// with the bytes it stored.
class FsApi : public test::FsTest {
protected:
    // Every card here is one mkfs.fat laid out (one of them filled by
    // mtools): without them the test is skipped before its body.
    void SetUp() override {
        FsTest::SetUp();
        if (!test::HaveTool("mkfs.fat") || !test::HaveTool("mcopy"))
            GTEST_SKIP() << "needs dosfstools and mtools: apt-get install dosfstools mtools";
    }
    // The card as a FAT reader independent of the library sees it.
    test::CardImage CardBytes() const {
        // The result is a snapshot: the card is saved to a scratch file and read back whole, in
        // binary mode. A change made later shows only in a new call.
        const std::string peek = scratch_.File("peek.img");
        card_->SaveTo(peek);
        std::ifstream in(peek, std::ios::binary);
        return test::CardImage(std::string((std::istreambuf_iterator<char>(in)), {}));
    }
    // The 32 bytes of the 8.3 entry at a dotted path ("DIR/FILE.TXT") on the
    // card, and whether long-name entries stand right in front of it.
    struct OnCard {
        // Stays empty when the path is not on the card, so a caller checks for 32 bytes before it
        // looks inside.
        std::string entry;
        bool longName = false;
    };
    // Works from the saved bytes alone: geometry first, then a scan of the whole tree, then the
    // entry's offset in the image. An unreadable geometry or an absent path gives an empty result,
    // not a test failure.
    OnCard EntryOnCard(const std::string& dottedPath) const {
        const test::CardImage image = CardBytes();
        const std::optional<test::Geometry> g = test::ReadGeometry(image);
        if (!g) return {};
        const test::Tree tree = test::ScanTree(image, *g);
        const test::EntryRef* e = tree.Find(dottedPath);
        if (e == nullptr) return {};
        OnCard out;
        out.entry = image.Bytes().substr(static_cast<std::size_t>(e->offset), 32);
        // Directory slots are 32 bytes, and a long name stands right before its 8.3 entry. The
        // slot in front counts when its attribute byte, at offset 11, is 0x0F and its first byte
        // marks it neither deleted (0xE5) nor unused (0x00).
        const std::uint8_t first = image.Byte(e->offset - 32);
        out.longName = image.Byte(e->offset - 32 + 11) == 0x0F && first != 0xE5 && first != 0x00;
        return out;
    }
    // Returns the code instead of checking it, so it serves both expected failures and expected
    // successes. The handle comes back through f, which the caller has to close after a success.
    std::uint32_t Open(const std::string& path, std::uint32_t flags, nuvra_file*& f) {
        return nuvra_open(volume_, path.c_str(), flags, &f);
    }
    // Goes behind the public handle to the object it stands for, which gives a test the Device's
    // own semaphore and identity. Needs a mounted volume.
    Device& Dev() const {
        FsVolume* v = reinterpret_cast<FsVolume*>(volume_);
        return v->GetDevice();
    }
};

// --- paths ---------------------------------------------------------------------

TEST_F(FsApi, PathsAnswerTheCodesOfWhatTheyName) {
    MakeCard(kSectors);
    WriteFile("/FILE.TXT", "file");
    ASSERT_FS_OK(nuvra_mkdir(volume_, "/DIR"));
    WriteFile("/DIR/INNER.TXT", "inner");
    // These two lengths lie on either side of the limit: 256 units are refused as too long, while
    // 255 are a valid name that is simply not found.
    const std::string tooLong(256, 'x');
    const std::string longest(255, 'x');
    nuvra_entry e{};
    // Both handles start null, so the checks after the table show that no refused open or opendir
    // handed one out.
    nuvra_dir* d = nullptr;
    nuvra_file* f = nullptr;
    struct Case {
        const char* what;
        std::uint32_t got;
        std::uint32_t expected;
    };
    // All calls run here, in order, while the table is built; the loop only compares. The row with
    // backslashes enters DIR, stays for the dot, returns to the root, enters DIR again, passes
    // over the empty part and finds INNER.TXT whatever its case. In the row without valid UTF-8,
    // 0xC3 opens a two-byte sequence that the bracket cannot finish.
    const Case cases[] = {
        {"stat root", nuvra_stat(volume_, "", &e), NUVRA_OK},
        {"stat \\ separators, . and ..", nuvra_stat(volume_, "\\dir\\.\\..\\DIR\\\\inner.txt", &e), NUVRA_OK},
        {"stat .. above the root", nuvra_stat(volume_, "/../../file.txt", &e), NUVRA_OK},
        {"stat missing", nuvra_stat(volume_, "/NOPE.TXT", &e), NUVRA_E_NOT_FOUND},
        {"stat missing parent", nuvra_stat(volume_, "/NOPE/INNER.TXT", &e), NUVRA_E_NOT_FOUND},
        {"stat under a file", nuvra_stat(volume_, "/FILE.TXT/INNER.TXT", &e), NUVRA_E_NOT_DIR},
        {"stat a 256-unit name", nuvra_stat(volume_, ("/" + tooLong).c_str(), &e), NUVRA_E_NAME_TOO_LONG},
        {"stat a 255-unit name", nuvra_stat(volume_, ("/" + longest).c_str(), &e), NUVRA_E_NOT_FOUND},
        {"stat no UTF-8", nuvra_stat(volume_, "/\xC3(", &e), NUVRA_E_INVALID_ARG},
        {"stat null path", nuvra_stat(volume_, nullptr, &e), NUVRA_E_INVALID_ARG},
        {"mkdir root", nuvra_mkdir(volume_, "/"), NUVRA_E_EXISTS},
        {"mkdir existing file", nuvra_mkdir(volume_, "/file.txt"), NUVRA_E_EXISTS},
        {"mkdir without parent", nuvra_mkdir(volume_, "/NOPE/NEW"), NUVRA_E_NOT_FOUND},
        {"mkdir under a file", nuvra_mkdir(volume_, "/FILE.TXT/NEW"), NUVRA_E_NOT_DIR},
        {"mkdir a 256-unit name", nuvra_mkdir(volume_, ("/" + tooLong).c_str()), NUVRA_E_NAME_TOO_LONG},
        {"mkdir a name with ?", nuvra_mkdir(volume_, "/what?"), NUVRA_E_INVALID_ARG},
        {"mkdir a name ending in a dot", nuvra_mkdir(volume_, "/name."), NUVRA_E_INVALID_ARG},
        {"mkdir a name ending in a space", nuvra_mkdir(volume_, "/name "), NUVRA_E_INVALID_ARG},
        {"mkdir a control character",
         nuvra_mkdir(volume_,
                     "/a\x01"
                     "b"),
         NUVRA_E_INVALID_ARG},
        {"rmdir root", nuvra_rmdir(volume_, "/"), NUVRA_E_INVALID_ARG},
        {"rmdir a file", nuvra_rmdir(volume_, "/FILE.TXT"), NUVRA_E_NOT_DIR},
        {"rmdir not empty", nuvra_rmdir(volume_, "/DIR"), NUVRA_E_DIR_NOT_EMPTY},
        {"rmdir missing", nuvra_rmdir(volume_, "/NOPE"), NUVRA_E_NOT_FOUND},
        {"unlink root", nuvra_unlink(volume_, "/"), NUVRA_E_IS_DIR},
        {"unlink a directory", nuvra_unlink(volume_, "/dir"), NUVRA_E_IS_DIR},
        {"unlink missing", nuvra_unlink(volume_, "/DIR/NOPE"), NUVRA_E_NOT_FOUND},
        {"open a directory", Open("/DIR", NUVRA_O_READ, f), NUVRA_E_IS_DIR},
        {"open root", Open("/", NUVRA_O_READ, f), NUVRA_E_IS_DIR},
        {"opendir a file", nuvra_opendir(volume_, "/FILE.TXT", &d), NUVRA_E_NOT_DIR},
        {"opendir missing", nuvra_opendir(volume_, "/NOPE", &d), NUVRA_E_NOT_FOUND},
        {"rename the root", nuvra_rename(volume_, "/", "/X", 0), NUVRA_E_INVALID_ARG},
        {"rename onto the root", nuvra_rename(volume_, "/FILE.TXT", "/", 0), NUVRA_E_INVALID_ARG},
        {"rename an unknown flag", nuvra_rename(volume_, "/FILE.TXT", "/X", 2), NUVRA_E_INVALID_ARG},
        {"set_times of the root", nuvra_set_times(volume_, "/", nullptr, nullptr, nullptr), NUVRA_E_INVALID_ARG},
    };
    for (const Case& c : cases) EXPECT_EQ(CodeText(c.got), CodeText(c.expected)) << c.what;
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(f, nullptr);
    // The root has no entry of its own on a FAT volume, so its name and type are supplied by the
    // library and its time is 0.
    EXPECT_STREQ(Stat("/").name, "/");
    EXPECT_EQ(Stat("/").is_directory, 1u);
    EXPECT_EQ(Stat("/").modified, 0);
}

// --- names ---------------------------------------------------------------------

struct NameCase {
    // The name as given on creation, which stat has to return unchanged even where the 8.3 entry
    // holds capitals or a shortened form.
    const char* name;
    const char* raw;  // the 11 bytes of the 8.3 entry
    // Bits of byte 12 of the entry: 0x08 shows the base in lower case, 0x10 the extension. So
    // readme.txt has both, 0x18, and README.txt has 0x10.
    std::uint8_t caseFlags;
    // True where the 8.3 entry and the two case bits cannot express the name. ReadMe.txt fits 8.3
    // but mixes cases within its base, so it needs long-name entries.
    bool longName;
};

// Stored as Windows, Linux and mtools store them, for files and directories alike.
const NameCase kNames[] = {
    {"README.TXT", "README  TXT", 0x00, false}, {"readme.txt", "README  TXT", 0x18, false},
    {"README.txt", "README  TXT", 0x10, false}, {"readme.TXT", "README  TXT", 0x08, false},
    {"makefile", "MAKEFILE   ", 0x08, false},   {"1234.dat", "1234    DAT", 0x10, false},
    {"ReadMe.txt", "README  TXT", 0x00, true},  {"Long file name.txt", "LONGFI~1TXT", 0x00, true},
    {"café.txt", "CAF_~1  TXT", 0x00, true},    {"archive.tar.gz", "ARCHIV~1GZ ", 0x00, true},
    {".hidden", "HIDDEN~1   ", 0x00, true},     {"R&D'S^2.TXT", "R&D'S^2 TXT", 0x00, false},
};

// The parameter is true for directories and false for files; both kinds go through the same table
// of names.
class FsNames : public FsApi, public ::testing::WithParamInterface<bool> {};

// A name is created, read back through stat, compared with the raw card, looked up again by its
// alias and then removed. The removal lets the README forms follow one another without clashing
// and keeps the numbered aliases at ~1.
TEST_P(FsNames, NewNamesAreStoredAsOtherSystemsStoreThemAndShowAsGiven) {
    const bool directories = GetParam();
    MakeCard(kSectors);
    ASSERT_FS_OK(nuvra_mkdir(volume_, "/D"));
    for (const NameCase& c : kNames) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/D/") + c.name;
        if (directories) {
            ASSERT_FS_OK(nuvra_mkdir(volume_, path.c_str()));
        } else {
            WriteFile(path, c.name);
        }
        const nuvra_entry e = Stat(path);
        EXPECT_STREQ(e.name, c.name);
        // Builds the dotted alias from the 11 raw bytes: the base loses its padding, and a dot is
        // added only before a non-empty extension. "ARCHIV~1GZ " becomes ARCHIV~1.GZ, and
        // "MAKEFILE   " becomes MAKEFILE.
        std::string alias(c.raw, 8);
        alias.erase(alias.find_last_not_of(' ') + 1);
        // A full extension such as TXT has no space, so find gives npos and substr keeps all three
        // characters.
        const std::string extension = std::string(c.raw + 8, 3).substr(0, std::string(c.raw + 8, 3).find(' '));
        if (!extension.empty()) alias += "." + extension;
        EXPECT_EQ(std::string(e.alias), alias);
        // The raw card is searched by alias, since the scan goes by 8.3 paths.
        const OnCard on = EntryOnCard("D/" + alias);
        // An assertion, because the checks below index into the entry and need all its 32 bytes.
        ASSERT_EQ(on.entry.size(), 32u) << alias << " is not on the card";
        EXPECT_EQ(on.entry.substr(0, 11), std::string(c.raw, 11));
        // The mask leaves the two case bits and drops whatever else the byte may hold.
        EXPECT_EQ(static_cast<std::uint8_t>(on.entry[12]) & 0x18, c.caseFlags);
        EXPECT_EQ(on.longName, c.longName);
        // The alias, in any case, finds the same entry.
        nuvra_file* f = nullptr;
        const std::string byAlias = "/d/" + alias;
        // Creation that must not find anything doubles as a lookup: NUVRA_E_EXISTS proves the
        // alias led to the entry. Had it been missed, the call would have made a second entry and
        // succeeded.
        EXPECT_FS_CODE(directories ? nuvra_mkdir(volume_, byAlias.c_str())
                                   : Open(byAlias, NUVRA_O_READ | NUVRA_O_CREATE | NUVRA_O_EXCLUSIVE, f),
                       NUVRA_E_EXISTS);
        // Removes the entry by its full name, leaving the directory empty for the next row.
        ASSERT_FS_OK(directories ? nuvra_rmdir(volume_, path.c_str()) : nuvra_unlink(volume_, path.c_str()));
    }
    EXPECT_TRUE(List("/D").empty());
}

INSTANTIATE_TEST_SUITE_P(FilesAndDirectories, FsNames, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "dirs" : "files"; });

TEST_F(FsApi, AliasesAreNumberedPastTheOnesTaken) {
    MakeCard(kSectors);
    // Made in rising order, so the first file takes ~1 and a later one has to go past the numbers
    // already in use.
    for (int i = 1; i <= 12; ++i) WriteFile("/Long file name " + std::to_string(i) + ".txt", "x");
    ASSERT_FS_OK(nuvra_mkdir(volume_, "/Long file name dir"));
    std::set<std::string> aliases;
    for (const nuvra_entry& e : List("/")) aliases.insert(e.alias);
    std::set<std::string> expected;
    for (int i = 1; i <= 9; ++i) expected.insert("LONGFI~" + std::to_string(i) + ".TXT");
    // From 10 on the number takes two digits, so the base gives up one more letter to stay within
    // eight characters: LONGFI~9, then LONGF~10.
    for (int i = 10; i <= 12; ++i) expected.insert("LONGF~" + std::to_string(i) + ".TXT");
    // The directory has no extension, so its alias differs from LONGFI~1.TXT and number 1 is still
    // free for it.
    expected.insert("LONGFI~1");
    EXPECT_EQ(aliases, expected);
}

// --- files -----------------------------------------------------------------------

TEST_F(FsApi, OpenFlagsDoWhatTheySay) {
    MakeCard(kSectors);
    WriteFile("/EXISTS.TXT", "12345");
    ASSERT_FS_OK(nuvra_set_attributes(volume_, "/EXISTS.TXT", NUVRA_ATTR_ARCHIVE));
    WriteFile("/LOCKED.TXT", "locked");
    ASSERT_FS_OK(nuvra_set_attributes(volume_, "/LOCKED.TXT", NUVRA_ATTR_READ_ONLY));
    struct Case {
        const char* path;
        std::uint32_t flags;
        std::uint32_t expected;
        std::int64_t sizeAfter;  // -1: no such file after
    };
    // The rows depend on their order. /MISSING.TXT is absent in its first row and created empty by
    // the next; /EXISTS.TXT keeps its 5 bytes until the valid truncate near the end. The refused
    // combinations are neither read nor write, exclusive without create, truncate or append
    // without write, and an unknown bit.
    const Case cases[] = {
        {"/EXISTS.TXT", NUVRA_O_READ, NUVRA_OK, 5},
        {"/EXISTS.TXT", NUVRA_O_READ | NUVRA_O_WRITE, NUVRA_OK, 5},
        {"/EXISTS.TXT", NUVRA_O_WRITE | NUVRA_O_CREATE, NUVRA_OK, 5},
        {"/EXISTS.TXT", NUVRA_O_WRITE | NUVRA_O_CREATE | NUVRA_O_EXCLUSIVE, NUVRA_E_EXISTS, 5},
        {"/MISSING.TXT", NUVRA_O_READ, NUVRA_E_NOT_FOUND, -1},
        {"/MISSING.TXT", NUVRA_O_READ | NUVRA_O_CREATE, NUVRA_OK, 0},
        {"/locked.txt", NUVRA_O_READ, NUVRA_OK, 6},
        {"/locked.txt", NUVRA_O_WRITE, NUVRA_E_FILE_READONLY, 6},
        {"/locked.txt", NUVRA_O_WRITE | NUVRA_O_TRUNCATE, NUVRA_E_FILE_READONLY, 6},
        {"/EXISTS.TXT", 0, NUVRA_E_INVALID_ARG, 5},
        {"/EXISTS.TXT", NUVRA_O_CREATE, NUVRA_E_INVALID_ARG, 5},
        {"/EXISTS.TXT", NUVRA_O_READ | NUVRA_O_EXCLUSIVE, NUVRA_E_INVALID_ARG, 5},
        {"/EXISTS.TXT", NUVRA_O_READ | NUVRA_O_TRUNCATE, NUVRA_E_INVALID_ARG, 5},
        {"/EXISTS.TXT", NUVRA_O_READ | NUVRA_O_APPEND, NUVRA_E_INVALID_ARG, 5},
        {"/EXISTS.TXT", NUVRA_O_READ | 0x100u, NUVRA_E_INVALID_ARG, 5},
        {"/EXISTS.TXT", NUVRA_O_WRITE | NUVRA_O_TRUNCATE, NUVRA_OK, 0},
        {"/NOPE/NEW.TXT", NUVRA_O_WRITE | NUVRA_O_CREATE, NUVRA_E_NOT_FOUND, -1},
        {"/NEW?.TXT", NUVRA_O_WRITE | NUVRA_O_CREATE, NUVRA_E_INVALID_ARG, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " flags " + std::to_string(c.flags));
        nuvra_file* f = nullptr;
        EXPECT_FS_CODE(Open(c.path, c.flags, f), c.expected);
        // A handle is given exactly when the call succeeds; after a refusal the pointer is still
        // null.
        EXPECT_EQ(f != nullptr, c.expected == NUVRA_OK);
        if (f != nullptr) {
            // Closed before the next row, since a writer left open would make a later open for
            // writing answer NUVRA_E_WRITE_LOCKED.
            EXPECT_FS_OK(nuvra_close(f));
        }
        nuvra_entry e{};
        const std::uint32_t found = nuvra_stat(volume_, c.path, &e);
        if (c.sizeAfter < 0) {
            // Accepts any failure, because the rows without a file differ in theirs: one name is
            // missing, another cannot exist at all.
            EXPECT_NE(found, NUVRA_OK);
        } else {
            EXPECT_EQ(e.size, static_cast<std::uint64_t>(c.sizeAfter));
        }
    }
    // The writer's lock holds across both APIs' handles; readers come and go.
    nuvra_file* writer = nullptr;
    nuvra_file* reader = nullptr;
    nuvra_file* second = nullptr;
    // Uses the empty file that the create row of the table left behind.
    ASSERT_FS_OK(Open("/MISSING.TXT", NUVRA_O_WRITE, writer));
    EXPECT_FS_CODE(Open("/MISSING.TXT", NUVRA_O_WRITE, second), NUVRA_E_WRITE_LOCKED);
    EXPECT_FS_OK(Open("/MISSING.TXT", NUVRA_O_READ, reader));
    // At this point a writer and a reader both hold the file. Removal succeeds further down, once
    // both are closed.
    EXPECT_FS_CODE(nuvra_unlink(volume_, "/MISSING.TXT"), NUVRA_E_FILE_IN_USE);
    EXPECT_FS_OK(nuvra_close(reader));
    EXPECT_FS_OK(nuvra_close(writer));
    EXPECT_FS_OK(nuvra_unlink(volume_, "/MISSING.TXT"));
}

// The string expected mirrors the file: a change made through the handle is repeated on it, and
// the whole contents are compared at several points. A new step here has to update both.
TEST_F(FsApi, ReadsWritesSeeksAndTruncatesMoveTheRightBytes) {
    MakeCard(kSectors, {"-F", "16", "-s", "2"});  // 1 KiB clusters: files of many clusters
    const std::string first = test::PatternBytes(5000, 1);
    nuvra_file* f = nullptr;
    ASSERT_FS_OK(Open("/data.bin", NUVRA_O_READ | NUVRA_O_WRITE | NUVRA_O_CREATE, f));
    std::size_t done = 0;
    ASSERT_FS_OK(nuvra_write(f, first.data(), first.size(), &done));
    std::uint64_t at = 0;
    EXPECT_FS_OK(nuvra_tell(f, &at));
    EXPECT_EQ(at, 5000u);
    // pwrite past the end leaves a gap of zeros; the position stays.
    const std::string tail = "tail";
    // The file ends at 5000, so the write at 8000 adds 3000 zeros and 4 bytes, 8004 in all.
    ASSERT_FS_OK(nuvra_pwrite(f, tail.data(), tail.size(), 8000, &done));
    EXPECT_FS_OK(nuvra_tell(f, &at));
    EXPECT_EQ(at, 5000u);
    std::string expected = first + std::string(3000, '\0') + tail;
    nuvra_entry e{};
    ASSERT_FS_OK(nuvra_fstat(f, &e));
    EXPECT_EQ(e.size, expected.size());
    EXPECT_EQ(Stat("/data.bin").size, expected.size()) << "an open file shows the size it has now";

    // Ten bytes longer than the file, so the read has to come back short: it asks for 8014 and
    // reports 8004. Cutting the buffer to done makes the comparison exact.
    std::string got(expected.size() + 10, 'x');
    ASSERT_FS_OK(nuvra_pread(f, got.data(), got.size(), 0, &done));
    got.resize(done);
    EXPECT_EQ(got, expected);
    ASSERT_FS_OK(nuvra_pread(f, got.data(), 10, 1u << 30, &done));
    EXPECT_EQ(done, 0u) << "a read past the end moves nothing";
    // An offset beyond 32 bits. Cut down to 32 bits it would become 0, and the call would wrongly
    // read the first ten bytes.
    ASSERT_FS_OK(nuvra_pread(f, got.data(), 10, std::uint64_t{1} << 40, &done));
    EXPECT_EQ(done, 0u);

    // Seeks: from each origin, and refused outside 0 .. 4 GiB - 1.
    EXPECT_FS_OK(nuvra_seek(f, -4, NUVRA_SEEK_FROM_END, &at));
    EXPECT_EQ(at, expected.size() - 4);
    EXPECT_FS_OK(nuvra_seek(f, 2, NUVRA_SEEK_FROM_CURRENT, &at));
    EXPECT_EQ(at, expected.size() - 2);
    EXPECT_FS_CODE(nuvra_seek(f, -1, NUVRA_SEEK_FROM_START, &at), NUVRA_E_INVALID_ARG);
    // 0x100000000 is 4 GiB, one more than the highest position allowed.
    EXPECT_FS_CODE(nuvra_seek(f, 0x100000000ll, NUVRA_SEEK_FROM_START, &at), NUVRA_E_INVALID_ARG);
    // Here the offset is fine and the origin is not one of those defined.
    EXPECT_FS_CODE(nuvra_seek(f, 0, 3, &at), NUVRA_E_INVALID_ARG);
    EXPECT_FS_OK(nuvra_tell(f, &at));
    EXPECT_EQ(at, expected.size() - 2) << "a refused seek leaves the position";
    // Asks for 100 bytes with two left, gets those two and still succeeds. The position ends at
    // 8004, which matters after the truncates.
    ASSERT_FS_OK(nuvra_read(f, got.data(), 100, &done));
    EXPECT_EQ(std::string(got.data(), done), "il");

    // Truncates down (the rest goes), up (zeros), and the position stays.
    ASSERT_FS_OK(nuvra_truncate(f, 1500));
    expected.resize(1500);
    ASSERT_FS_OK(nuvra_truncate(f, 4100));
    expected.resize(4100, '\0');
    // A size the volume cannot hold is answered as a full disk, unlike the seek to the same
    // number, which is an invalid argument.
    EXPECT_FS_CODE(nuvra_truncate(f, 0x100000000ull), NUVRA_E_DISK_FULL);
    EXPECT_FS_OK(nuvra_tell(f, &at));
    // Still where the read left it, although the file now ends at 4100.
    EXPECT_EQ(at, 8004u);
    ASSERT_FS_OK(nuvra_sync(f));
    // Synced, the card holds it all while the file stays open.
    card_->SaveTo(image_);
    // Read with mtools instead of the library, so the sync is judged by what reached the card and
    // not by what is cached.
    EXPECT_EQ(test::Mtype(image_, "::/data.bin"), expected);
    EXPECT_EQ(test::FsckFindings(image_), "");
    EXPECT_FS_OK(nuvra_close(f));
    EXPECT_EQ(ReadFile("/DATA.BIN"), expected);

    // Append: every write goes to the end, pwrite where it is told.
    ASSERT_FS_OK(Open("/data.bin", NUVRA_O_WRITE | NUVRA_O_APPEND, f));
    ASSERT_FS_OK(nuvra_write(f, "A", 1, &done));
    // Moves to the start on purpose: in append mode the next write must still go to the end. A
    // lands at 4100 and B at 4101.
    ASSERT_FS_OK(nuvra_seek(f, 0, NUVRA_SEEK_FROM_START, &at));
    ASSERT_FS_OK(nuvra_write(f, "B", 1, &done));
    // The offset given to pwrite wins over append mode, so this replaces the first byte of the
    // file.
    ASSERT_FS_OK(nuvra_pwrite(f, "C", 1, 0, &done));
    // The handle was opened for writing alone, so reading through it is refused; the read-only
    // handle below is refused the reverse.
    EXPECT_FS_CODE(nuvra_read(f, got.data(), 1, &done), NUVRA_E_ACCESS);
    EXPECT_FS_OK(nuvra_close(f));
    expected[0] = 'C';
    EXPECT_EQ(ReadFile("/data.bin"), expected + "AB");
    ASSERT_FS_OK(Open("/data.bin", NUVRA_O_READ, f));
    EXPECT_FS_CODE(nuvra_write(f, "x", 1, &done), NUVRA_E_ACCESS);
    EXPECT_FS_CODE(nuvra_truncate(f, 0), NUVRA_E_ACCESS);
    // Sync on a handle that cannot write succeeds, having nothing to refuse.
    EXPECT_FS_OK(nuvra_sync(f));
    EXPECT_FS_OK(nuvra_close(f));
    SaveImage();
    EXPECT_EQ(test::FsckFindings(image_), "");
}

TEST_F(FsApi, ATruncateToZeroGivesTheClustersBackAtOnce) {
    MakeCard(kSectors);
    WriteFile("/big.bin", test::PatternBytes(100000, 2));
    // Taken after the file is written, so the clusters it holds are already counted as used.
    nuvra_volume_info before{};
    ASSERT_FS_OK(nuvra_statvfs(volume_, &before));
    nuvra_file* f = nullptr;
    ASSERT_FS_OK(Open("/big.bin", NUVRA_O_WRITE, f));
    ASSERT_FS_OK(nuvra_truncate(f, 0));
    nuvra_volume_info after{};
    // Asked while the handle is still open: the clusters must be free before the close, not
    // because of it.
    ASSERT_FS_OK(nuvra_statvfs(volume_, &after));
    EXPECT_GT(after.free_clusters, before.free_clusters);
    // FAT stores first cluster 0 for a file that has no data.
    EXPECT_EQ(Stat("/big.bin").first_cluster, 0u);
    // Open and empty, the card already shows a file of no cluster.
    card_->SaveTo(image_);
    EXPECT_EQ(test::FsckFindings(image_), "");
    std::size_t done = 0;
    // The handle stays usable after losing its whole chain; this write has to start a new one.
    ASSERT_FS_OK(nuvra_write(f, "again", 5, &done));
    EXPECT_FS_OK(nuvra_close(f));
    EXPECT_EQ(ReadFile("/big.bin"), "again");
    SaveImage();
    EXPECT_EQ(test::FsckFindings(image_), "");
}

// --- times and attributes ------------------------------------------------------

TEST_F(FsApi, TimesAreSetAndReadAsTheCardKeepsThem) {
    MakeCard(kSectors);
    // Fixes the clock so the stamps of creation and of later writes are known numbers. The value
    // is even, so the two-second steps of a modified time keep it exactly.
    SetClockForTesting(std::time_t{1700000000});
    WriteFile("/photo.jpg", "jpeg");
    const nuvra_entry made = Stat("/photo.jpg");
    EXPECT_EQ(made.modified, 1700000000);
    EXPECT_EQ(made.created, 1700000000);
    EXPECT_NE(made.accessed, 0);
    EXPECT_LE(made.accessed, 1700000000);
    // FAT keeps an access date without a time, read as the local midnight of that day. It
    // therefore lies less than 86400 seconds before the clock.
    EXPECT_GT(made.accessed, 1700000000 - 86400);

    const std::int64_t modified = 1589700001;  // an odd second: kept to two
    const std::int64_t accessed = 1589700001;
    // Also odd, but expected back unchanged: FAT gives the creation time an extra field of
    // hundredths of a second, which holds the odd second.
    const std::int64_t created = 1589600003;
    ASSERT_FS_OK(nuvra_set_times(volume_, "/photo.jpg", &modified, &accessed, &created));
    const nuvra_entry e = Stat("/photo.jpg");
    EXPECT_EQ(e.modified, 1589700000);
    EXPECT_EQ(e.created, 1589600003);
    EXPECT_EQ(e.created_ms, 0u);
    std::tm local{};
    const std::time_t t = accessed;
    ASSERT_NE(localtime_r(&t, &local), nullptr);
    // Works out the expected midnight in local time, from the same day as the time that was set.
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    // Lets mktime decide whether summer time applies at midnight, which can differ from the hour
    // the date came from.
    local.tm_isdst = -1;
    EXPECT_EQ(e.accessed, std::mktime(&local)) << "an access date's midnight";

    // Time 0 is in 1970, while FAT dates begin in 1980; the other value lies past their last year,
    // 2107.
    const std::int64_t tooEarly = 0;
    const std::int64_t tooLate = 4354819200;  // 2108
    EXPECT_FS_CODE(nuvra_set_times(volume_, "/photo.jpg", &tooEarly, nullptr, nullptr), NUVRA_E_INVALID_ARG);
    // One valid time beside one out of range: the call is refused as a whole.
    EXPECT_FS_CODE(nuvra_set_times(volume_, "/photo.jpg", &modified, nullptr, &tooLate), NUVRA_E_INVALID_ARG);
    EXPECT_EQ(Stat("/photo.jpg").created, 1589600003) << "a refused call changes nothing";

    // An open file keeps the time set for it, until it is written again.
    nuvra_file* f = nullptr;
    ASSERT_FS_OK(Open("/photo.jpg", NUVRA_O_WRITE, f));
    std::size_t done = 0;
    ASSERT_FS_OK(nuvra_write(f, "JPEG", 4, &done));
    // Comes after the write, so the close has to write back this time and not the clock's.
    ASSERT_FS_OK(nuvra_set_times(volume_, "/photo.jpg", &modified, nullptr, nullptr));
    ASSERT_FS_OK(nuvra_close(f));
    EXPECT_EQ(Stat("/photo.jpg").modified, 1589700000);
    ASSERT_FS_OK(Open("/photo.jpg", NUVRA_O_READ | NUVRA_O_WRITE, f));
    ASSERT_FS_OK(nuvra_close(f));
    EXPECT_EQ(Stat("/photo.jpg").modified, 1589700000) << "a writer that changed nothing stamps nothing";
    ASSERT_FS_OK(Open("/photo.jpg", NUVRA_O_WRITE, f));
    // The same two calls in the reverse order: the write now comes last, and its stamp of
    // 1700000000 replaces the time set.
    ASSERT_FS_OK(nuvra_set_times(volume_, "/photo.jpg", &modified, nullptr, nullptr));
    ASSERT_FS_OK(nuvra_write(f, "J", 1, &done));
    ASSERT_FS_OK(nuvra_close(f));
    EXPECT_EQ(Stat("/photo.jpg").modified, 1700000000);
    // Gives up the clock fixed at the start of the test.
    ClearClockForTesting();
}

TEST_F(FsApi, AttributesTakeTheFourBitsAndKeepTheRest) {
    MakeCard(kSectors);
    WriteFile("/f.txt", "f");
    ASSERT_FS_OK(nuvra_mkdir(volume_, "/d"));
    // Of the eight bits, read-only 0x01, hidden 0x02, system 0x04 and archive 0x20 are taken,
    // giving 0x27. The volume-label bit 0x08 and the directory bit 0x10 are ignored.
    ASSERT_FS_OK(nuvra_set_attributes(volume_, "/f.txt", 0xFF));
    EXPECT_EQ(Stat("/f.txt").attributes, 0x27u);
    // Directory bit 0x10 was not passed but is kept: 0x10 | 0x02 | 0x01 = 0x13.
    ASSERT_FS_OK(nuvra_set_attributes(volume_, "/d", NUVRA_ATTR_HIDDEN | NUVRA_ATTR_READ_ONLY));
    EXPECT_EQ(Stat("/d").attributes, 0x13u);
    EXPECT_EQ(Stat("/d").is_directory, 1u);
    // The read-only bit of a directory stops no change inside it.
    WriteFile("/d/inside.txt", "inside");
    ASSERT_FS_OK(nuvra_mkdir(volume_, "/d/sub"));
    ASSERT_FS_OK(nuvra_rmdir(volume_, "/d/sub"));
    ASSERT_FS_OK(nuvra_unlink(volume_, "/d/inside.txt"));
    // That of a file stops its removal.
    EXPECT_FS_CODE(nuvra_unlink(volume_, "/f.txt"), NUVRA_E_FILE_READONLY);
    // Clearing the read-only bit is what makes the second unlink succeed.
    ASSERT_FS_OK(nuvra_set_attributes(volume_, "/f.txt", 0));
    EXPECT_EQ(Stat("/f.txt").attributes, 0u);
    EXPECT_FS_OK(nuvra_unlink(volume_, "/f.txt"));
}

// --- walks -----------------------------------------------------------------------

TEST_F(FsApi, AWalkGivesEachStayingEntryOnceThroughACompaction) {
    // The card is filled before it is mounted. Twenty files remain, F1 to F39, separated by single
    // free slots.
    MakeCard(kSectors, {}, [](const std::string& image) {
        test::Mmd(image, "::/D");
        for (int i = 0; i < 40; ++i) test::McopyTo(image, "x", "::/D/F" + std::to_string(i) + ".TXT");
        // Every other slot freed: room for a long name only once gathered.
        for (int i = 0; i < 40; i += 2) test::Mdel(image, "::/D/F" + std::to_string(i) + ".TXT");
    });
    ASSERT_FS_OK(nuvra_set_label(volume_, "LABEL"));
    nuvra_dir* d = nullptr;
    ASSERT_FS_OK(nuvra_opendir(volume_, "/D", &d));
    // A multiset, because a plain set would hide an entry given twice.
    std::multiset<std::string> given;
    nuvra_entry e{};
    int found = 0;
    // Stops partway, so the walk has entries both behind and ahead of it when they move.
    for (int i = 0; i < 5; ++i) {
        ASSERT_FS_OK(nuvra_readdir(d, &e, &found));
        ASSERT_EQ(found, 1);
        given.insert(e.name);
    }
    // A name of three long-name entries finds no run of four free slots
    // until the directory's slots are gathered: the entries move down.
    const Directory* walked = reinterpret_cast<FsDir*>(d)->Walk().Walked();
    const std::uint32_t entriesBefore = walked->EntryCount();
    WriteFile("/D/A name that takes three long-name entries.txt", "new");
    EXPECT_EQ(walked->EntryCount(), entriesBefore) << "the directory gathered its slots instead of growing";
    EXPECT_FS_CODE(nuvra_rmdir(volume_, "/D"), NUVRA_E_DIR_NOT_EMPTY);
    for (;;) {
        ASSERT_FS_OK(nuvra_readdir(d, &e, &found));
        // The end of the directory is a successful call with found at 0, not an error code.
        if (found == 0) break;
        given.insert(e.name);
    }
    EXPECT_FS_OK(nuvra_closedir(d));
    // A count of 0 would mean the move made the walk skip the entry, and 2 that it gave it again.
    // The file added meanwhile is not checked, as it was not there when the walk began.
    for (int i = 1; i < 40; i += 2) EXPECT_EQ(given.count("F" + std::to_string(i) + ".TXT"), 1u) << i;
    EXPECT_EQ(given.count("."), 0u);
    EXPECT_EQ(given.count("LABEL"), 0u);
    for (const std::string& name : Names("/")) EXPECT_NE(name, "LABEL") << "the label is no entry";
}

TEST_F(FsApi, AnOpenWalkKeepsItsDirectoryFromBeingRemoved) {
    MakeCard(kSectors);
    ASSERT_FS_OK(nuvra_mkdir(volume_, "/Empty directory"));
    nuvra_dir* d = nullptr;
    ASSERT_FS_OK(nuvra_opendir(volume_, "/empty DIRECTORY", &d));
    EXPECT_FS_CODE(nuvra_rmdir(volume_, "/Empty directory"), NUVRA_E_DIR_IN_USE);
    nuvra_entry e{};
    // Starts at 1, so the 0 checked below must have been written by the call.
    int found = 1;
    // The refused removal leaves the walk usable; it sees an empty directory, without the dot
    // entries.
    EXPECT_FS_OK(nuvra_readdir(d, &e, &found));
    EXPECT_EQ(found, 0);
    EXPECT_FS_OK(nuvra_closedir(d));
    // The same call that was refused above; closing the walk is the one thing that changed.
    EXPECT_FS_OK(nuvra_rmdir(volume_, "/Empty directory"));
}

// --- moves -----------------------------------------------------------------------

TEST_F(FsApi, MovesTakeTheirEntryWithEverythingItHolds) {
    MakeCard(kSectors);
    ASSERT_FS_OK(nuvra_mkdir(volume_, "/From"));
    ASSERT_FS_OK(nuvra_mkdir(volume_, "/To"));
    ASSERT_FS_OK(nuvra_mkdir(volume_, "/From/Sub directory"));
    WriteFile("/From/Sub directory/deep.txt", "deep");
    const std::string bytes = test::PatternBytes(70000, 3);
    WriteFile("/From/A file with a long name.bin", bytes);
    const std::int64_t when = 1589700000;
    ASSERT_FS_OK(nuvra_set_times(volume_, "/From/A file with a long name.bin", &when, nullptr, nullptr));
    ASSERT_FS_OK(nuvra_set_attributes(volume_, "/From/A file with a long name.bin", NUVRA_ATTR_HIDDEN));
    // Taken before the move, to be compared field by field with the entry at its new place.
    const nuvra_entry before = Stat("/From/A file with a long name.bin");

    // A file across directories, open meanwhile: its handle goes with it.
    nuvra_file* f = nullptr;
    ASSERT_FS_OK(Open("/From/A file with a long name.bin", NUVRA_O_WRITE, f));
    ASSERT_FS_OK(nuvra_rename(volume_, "/From/A file with a long name.bin", "/To/Moved file.bin", 0));
    // The path no longer exists, yet the missing out-pointer decides the answer.
    EXPECT_FS_CODE(nuvra_stat(volume_, "/From/A file with a long name.bin", nullptr), NUVRA_E_INVALID_ARG);
    nuvra_entry gone{};
    EXPECT_FS_CODE(nuvra_stat(volume_, "/From/A file with a long name.bin", &gone), NUVRA_E_NOT_FOUND);
    std::size_t done = 0;
    // Writes through a handle opened under the old path. The byte has to reach the moved file,
    // which is read back below.
    ASSERT_FS_OK(nuvra_pwrite(f, "!", 1, 0, &done));
    nuvra_entry open{};
    ASSERT_FS_OK(nuvra_fstat(f, &open));
    EXPECT_STREQ(open.name, "Moved file.bin");
    ASSERT_FS_OK(nuvra_close(f));
    const nuvra_entry after = Stat("/To/Moved file.bin");
    // The same first cluster shows that the entry moved and the data did not. The modified time is
    // left out of these checks, since the write above stamps it.
    EXPECT_EQ(after.first_cluster, before.first_cluster);
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.attributes, before.attributes);
    EXPECT_EQ(after.created, before.created);
    EXPECT_EQ(ReadFile("/To/Moved file.bin"), "!" + bytes.substr(1));
    EXPECT_FS_CODE(nuvra_rmdir(volume_, "/To"), NUVRA_E_DIR_NOT_EMPTY);

    // A directory across directories, with a walk open in it; its ".." follows.
    nuvra_dir* d = nullptr;
    // Opened before the move and first read after it, so the walk must follow the directory to its
    // new parent.
    ASSERT_FS_OK(nuvra_opendir(volume_, "/From/Sub directory", &d));
    ASSERT_FS_OK(nuvra_rename(volume_, "/From/Sub directory", "/To/Sub", 0));
    nuvra_entry e{};
    int found = 0;
    ASSERT_FS_OK(nuvra_readdir(d, &e, &found));
    EXPECT_EQ(found, 1);
    EXPECT_STREQ(e.name, "deep.txt");
    EXPECT_FS_OK(nuvra_closedir(d));
    EXPECT_EQ(ReadFile("/To/Sub/deep.txt"), "deep");
    // Going up from Sub has to lead to /To; /From no longer contains it.
    EXPECT_EQ(ReadFile("/To/Sub/../Sub/deep.txt"), "deep");
    // Succeeds only because both moves took their old entries away and left the directory empty.
    EXPECT_FS_OK(nuvra_rmdir(volume_, "/From"));

    // Into itself, onto a directory, onto a file without and with the flag.
    EXPECT_FS_CODE(nuvra_rename(volume_, "/To", "/To/Sub/Inside", 0), NUVRA_E_INVALID_ARG);
    EXPECT_FS_CODE(nuvra_rename(volume_, "/To/Sub", "/To/Sub", 0), NUVRA_OK);
    WriteFile("/target.txt", "target");
    // The replace flag covers a file over a file. It does not let a file replace a directory, nor
    // a directory replace a file.
    EXPECT_FS_CODE(nuvra_rename(volume_, "/To/Moved file.bin", "/To/Sub", NUVRA_RENAME_REPLACE), NUVRA_E_EXISTS);
    EXPECT_FS_CODE(nuvra_rename(volume_, "/To/Moved file.bin", "/TARGET.TXT", 0), NUVRA_E_EXISTS);
    EXPECT_FS_CODE(nuvra_rename(volume_, "/To/Sub", "/target.txt", NUVRA_RENAME_REPLACE), NUVRA_E_EXISTS);
    // Even a reader on the target blocks the replacement, which would free clusters still in use.
    ASSERT_FS_OK(Open("/target.txt", NUVRA_O_READ, f));
    EXPECT_FS_CODE(nuvra_rename(volume_, "/To/Moved file.bin", "/target.txt", NUVRA_RENAME_REPLACE),
                   NUVRA_E_FILE_IN_USE);
    ASSERT_FS_OK(nuvra_close(f));
    nuvra_volume_info before_replace{};
    ASSERT_FS_OK(nuvra_statvfs(volume_, &before_replace));
    ASSERT_FS_OK(nuvra_rename(volume_, "/To/Moved file.bin", "/target.txt", NUVRA_RENAME_REPLACE));
    nuvra_volume_info after_replace{};
    ASSERT_FS_OK(nuvra_statvfs(volume_, &after_replace));
    // The old target held 6 bytes, so one cluster comes back; the moved file keeps its own.
    EXPECT_EQ(after_replace.free_clusters, before_replace.free_clusters + 1) << "the replaced file's cluster";
    EXPECT_EQ(ReadFile("/target.txt"), "!" + bytes.substr(1));
    EXPECT_STREQ(Stat("/target.txt").name, "target.txt");
    SaveImage();
    EXPECT_EQ(test::FsckFindings(image_), "");
    const std::vector<std::string> all = test::MdirAll(image_);
    // The complete listing also shows that no old name was left behind and that /From is gone.
    EXPECT_EQ(all, (std::vector<std::string>{"/To/", "/To/Sub/", "/To/Sub/deep.txt", "/target.txt"}));
}

TEST_F(FsApi, CaseOnlyRenamesChangeTheStoredForm) {
    MakeCard(kSectors);
    WriteFile("/readme.txt", "r");
    // A chain of renames, each from the name the step before gave. It crosses between the case
    // bits and long-name entries both ways, and once changes letter case inside a name that stays
    // long.
    const struct {
        const char* to;
        const char* shown;
        bool longName;
    } steps[] = {
        {"/README.TXT", "README.TXT", false},
        {"/ReadMe.txt", "ReadMe.txt", true},
        {"/readme.TXT", "readme.TXT", false},
        {"/A much longer name than before.txt", "A much longer name than before.txt", true},
        {"/A MUCH longer name than before.txt", "A MUCH longer name than before.txt", true},
        {"/x.txt", "x.txt", false},
    };
    std::string from = "/readme.txt";
    for (const auto& s : steps) {
        SCOPED_TRACE(s.to);
        ASSERT_FS_OK(nuvra_rename(volume_, from.c_str(), s.to, 0));
        // The whole listing must be this one name, so a leftover of the old form would fail here.
        EXPECT_EQ(Names("/"), std::vector<std::string>{s.shown});
        // Stat supplies the current alias, which changes along the chain, to find the entry on the
        // raw card.
        EXPECT_EQ(EntryOnCard(Stat(s.to).alias).longName, s.longName);
        EXPECT_EQ(ReadFile(s.to), "r");
        // The next step starts from here, so the rows cannot be reordered without changing what
        // they test.
        from = s.to;
    }
    SaveImage();
    EXPECT_EQ(test::FsckFindings(image_), "");
    EXPECT_EQ(test::MdirAll(image_), std::vector<std::string>{"/x.txt"});
}

// --- volumes ---------------------------------------------------------------------

TEST_F(FsApi, StatvfsAndTheLabel) {
    MakeCard(kSectors, {"-n", "MKFS LABEL"});
    nuvra_volume_info info{};
    ASSERT_FS_OK(nuvra_statvfs(volume_, &info));
    // 16384 sectors of 512 bytes are 8388608 bytes, the whole card and more than the clusters add
    // up to.
    EXPECT_EQ(info.card_bytes, std::uint64_t{kSectors} * 512);
    EXPECT_EQ(info.fat_type, 12u);  // what mkfs.fat makes of 8 MB
    EXPECT_EQ(info.total_bytes, std::uint64_t{info.total_clusters} * info.cluster_bytes);
    EXPECT_EQ(info.free_bytes, std::uint64_t{info.free_clusters} * info.cluster_bytes);
    // Nothing has been created yet, and the root and the label take no cluster from the count.
    EXPECT_EQ(info.free_clusters, info.total_clusters);
    EXPECT_EQ(info.serial, 0x12345678u);  // mkfs.fat's --invariant
    EXPECT_STREQ(info.label, "MKFS LABEL");
    EXPECT_EQ(info.read_only, 0u);
    // A label is shown in capitals and holds at most 11 characters: ELEVEN CHAR just fits and
    // TWELVE CHARS does not. A leading space, a dot and the euro sign are refused, while é is
    // accepted and raised to É.
    const struct {
        const char* label;
        std::uint32_t expected;
        const char* shown;
    } cases[] = {
        {"holiday 26", NUVRA_OK, "HOLIDAY 26"},
        {"café", NUVRA_OK, "CAFÉ"},
        {"", NUVRA_OK, ""},
        {"TWELVE CHARS", NUVRA_E_INVALID_ARG, ""},
        {" LEAD", NUVRA_E_INVALID_ARG, ""},
        {"A.B", NUVRA_E_INVALID_ARG, ""},
        {"EURO €", NUVRA_E_INVALID_ARG, ""},
        {"ELEVEN CHAR", NUVRA_OK, "ELEVEN CHAR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FS_CODE(nuvra_set_label(volume_, c.label), c.expected);
        ASSERT_FS_OK(nuvra_statvfs(volume_, &info));
        // The shown text counts for accepted labels only; rows with a refusal do not state what
        // remains.
        if (c.expected == NUVRA_OK) {
            EXPECT_STREQ(info.label, c.shown);
        }
    }
    SaveImage();
    EXPECT_EQ(test::FsckFindings(image_), "");
}

TEST_F(FsApi, AReadOnlyVolumeChangesNothing) {
    MakeCard(kSectors);
    WriteFile("/f.txt", "f");
    ASSERT_FS_OK(nuvra_mkdir(volume_, "/d"));
    // The file and directory are made on a writable mount first, so the calls below are refused
    // for the mount and not for a missing path.
    Unmount();
    Mount(NUVRA_MOUNT_READ_ONLY);
    // Reset after the mount, so the count at the end covers just the calls of this test.
    card_->ResetCounters();
    nuvra_file* f = nullptr;
    const std::int64_t when = 1589700000;
    // All nine calls run while the array is built, and each must give the block library's
    // write-protect code.
    const std::uint32_t changes[] = {
        nuvra_mkdir(volume_, "/new"),
        nuvra_rmdir(volume_, "/d"),
        nuvra_unlink(volume_, "/f.txt"),
        nuvra_rename(volume_, "/f.txt", "/g.txt", 0),
        nuvra_set_times(volume_, "/f.txt", &when, nullptr, nullptr),
        nuvra_set_attributes(volume_, "/f.txt", NUVRA_ATTR_HIDDEN),
        nuvra_set_label(volume_, "X"),
        Open("/f.txt", NUVRA_O_WRITE, f),
        Open("/new.txt", NUVRA_O_READ | NUVRA_O_CREATE, f),
    };
    for (const std::uint32_t r : changes) EXPECT_EQ(CodeText(r), CodeText(CVN_E_WRITE_PROTECTED));
    EXPECT_EQ(ReadFile("/f.txt"), "f");
    nuvra_volume_info info{};
    ASSERT_FS_OK(nuvra_statvfs(volume_, &info));
    EXPECT_EQ(info.read_only, 1u);
    // Covers the read and the statvfs as well: neither may write, not even to update an access
    // date.
    EXPECT_EQ(card_->Counters().writes, 0u);
}

TEST_F(FsApi, AnyCardMountsWhereNuvraHNeedsTheOption) {
    // A partitioned 10 MB card whose entry is not marked active, as fdisk leaves SD cards.
    image_ = scratch_.File("sd.img");
    // The partition begins at sector 2048 and spans 18432, which fills the card's 20480 sectors.
    ASSERT_NO_FATAL_FAILURE(test::MakeFatImageAt(image_, 20480, 2048, 18432, 16, 4));
    card_ = std::make_unique<test::SimCard>(test::SimCard::FromImage(image_));
    std::uint8_t entry[16] = {0x00, 0, 0, 0, 0x06, 0, 0, 0, 0x00, 0x08, 0, 0, 0x00, 0x48, 0, 0};
    // Written straight to the simulated card, before anything opens it, so both ways of opening
    // meet the same partition table.
    card_->Write(446, entry, sizeof entry);
    const std::uint8_t signature[2] = {0x55, 0xAA};
    card_->Write(510, signature, 2);
    // Clears the option first, whatever an earlier test left, so the refusal below is certain to
    // come from the stricter rule.
    NUVRA_SetOption(0, NUVRA_OPT_ANY_CARD);
    // Has to be tried before the volume is mounted: afterwards the shared Device is there and the
    // same call succeeds.
    EXPECT_EQ(NUVRA_OpenDev(card_->DeviceName().c_str()), nullptr);
    EXPECT_EQ(NUVRA_GetError(), NUVRA_E_BAD_FORMAT);
    Mount();
    nuvra_volume_info info{};
    ASSERT_FS_OK(nuvra_statvfs(volume_, &info));
    EXPECT_EQ(info.card_bytes, 20480u * 512);
    // Shared now, the Device mounted by the volume's rule serves nuvra.h too.
    NUVRA_DEVICE d = NUVRA_OpenDev(card_->DeviceName().c_str());
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(NUVRA_CloseDev(d), 1);
    // Setting and clearing nothing changes nothing, so this call just reads the word.
    EXPECT_EQ(NUVRA_SetOption(0, 0) & NUVRA_OPT_ANY_CARD, 0u) << "the option word stays as it was";
}

// --- turns and the card shared with nuvra.h -------------------------------------

TEST_F(FsApi, ACallWaitsForItsTurnAndALegacyCallDoesNot) {
    MakeCard(kSectors);
    WriteFile("/f.txt", "f");
    NUVRA_DEVICE legacy = NUVRA_OpenDev(card_->DeviceName().c_str());
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(&Dev(), test::DeviceOf(legacy)) << "one Device for both";
    // One operation at a time holds this semaphore; taking it directly lets the test play a call
    // that is still running.
    Semaphore& turn = Dev().OperationSemaphore();

    // While a call holds the card, a legacy call is busy at once.
    ASSERT_TRUE(turn.TryAcquire());
    EntryInfo info{};
    // The legacy call fails without waiting, although the volume's call below does wait on the
    // same semaphore.
    EXPECT_EQ(NUVRA_GetAttribute(legacy, "f.txt", &info), 0);
    EXPECT_EQ(NUVRA_GetError(), NUVRA_E_BUSY);
    // A call of nuvra_fs.h waits for the device's timeout, then is busy.
    std::uint32_t timeout = 50;
    // Set through the legacy handle but obeyed by the volume's calls, since the timeout belongs to
    // the Device they share.
    ASSERT_EQ(NUVRA_SetTimeout(legacy, &timeout), 1);
    nuvra_entry e{};
    EXPECT_FS_CODE(nuvra_stat(volume_, "/f.txt", &e), NUVRA_E_BUSY);
    // With more time, it gets its turn when the holder lets go.
    timeout = 60000;
    ASSERT_EQ(NUVRA_SetTimeout(legacy, &timeout), 1);
    std::atomic<bool> waiting{false};
    std::atomic<std::uint32_t> answer{0};
    std::thread caller([&] {
        // Tells only that the thread is about to make its call. The short sleep in the main thread
        // then gives it time to start waiting.
        waiting = true;
        nuvra_entry mine{};
        answer = nuvra_stat(volume_, "/f.txt", &mine);
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Must come before the join: the caller can finish only once it has the turn, so joining first
    // would wait until its timeout.
    turn.Release();
    caller.join();
    EXPECT_EQ(CodeText(answer), CodeText(NUVRA_OK));
    EXPECT_EQ(NUVRA_CloseDev(legacy), 1);
}

TEST_F(FsApi, TheCardIsOneCardThroughBothApis) {
    MakeCard(kSectors);
    NUVRA_DEVICE legacy = NUVRA_OpenDev(card_->DeviceName().c_str());
    ASSERT_NE(legacy, nullptr);
    // Made here, read there.
    ASSERT_FS_OK(nuvra_mkdir(volume_, "/Björk – Homogenic"));
    WriteFile("/Björk – Homogenic/01 Hunter.mp3", "hunter");
    // The legacy handle enters the directory by its long name in another case. The legacy file and
    // directory names below are relative to it.
    ASSERT_EQ(NUVRA_ChangeDir(legacy, "björk – homogenic"), 1) << CodeText(NUVRA_GetError());
    NUVRA_FILE lf = NUVRA_Open(legacy, "01 hunter.mp3", NUVRA_MODE_READ | NUVRA_MODE_WRITE);
    ASSERT_NE(lf, nullptr) << CodeText(NUVRA_GetError());
    char buffer[16] = {};
    std::uint32_t done = 0;
    // Besides checking the contents, this leaves the file position at 6, where the write further
    // down continues.
    ASSERT_EQ(NUVRA_Read(legacy, lf, buffer, sizeof buffer, &done), 1);
    EXPECT_EQ(std::string(buffer, done), "hunter");
    // What the legacy handle holds, the new calls respect.
    EXPECT_FS_CODE(nuvra_unlink(volume_, "/Björk – Homogenic/01 Hunter.mp3"), NUVRA_E_FILE_IN_USE);
    EXPECT_FS_CODE(nuvra_rename(volume_, "/Björk – Homogenic", "/Other", 0), NUVRA_E_DIR_IN_USE);
    EXPECT_FS_CODE(nuvra_rmdir(volume_, "/Björk – Homogenic"), NUVRA_E_DIR_NOT_EMPTY);
    // Written there, read here with the size it has now.
    ASSERT_EQ(NUVRA_Write(legacy, lf, "!!", 2, &done), 1);
    // Asked before the close: 6 bytes read and 2 written after them make 8, visible at once
    // through the other interface.
    EXPECT_EQ(Stat("/Björk – Homogenic/01 Hunter.mp3").size, 8u);
    EXPECT_EQ(NUVRA_Close(legacy, lf), 1);
    EXPECT_EQ(ReadFile("/Björk – Homogenic/01 Hunter.mp3"), "hunter!!");
    // A walk of the new API keeps the legacy delete out.
    ASSERT_FS_OK(nuvra_mkdir(volume_, "/Björk – Homogenic/empty"));
    nuvra_dir* d = nullptr;
    ASSERT_FS_OK(nuvra_opendir(volume_, "/Björk – Homogenic/empty", &d));
    // The same rule seen from the other side: a walk opened through the volume makes the legacy
    // delete fail until it is closed.
    EXPECT_EQ(NUVRA_DeleteDir(legacy, "empty"), 0);
    EXPECT_EQ(NUVRA_GetError(), NUVRA_E_DIR_IN_USE);
    EXPECT_FS_OK(nuvra_closedir(d));
    EXPECT_EQ(NUVRA_DeleteDir(legacy, "EMPTY"), 1);
    // The volume goes; the card stays mounted for the handle, and back.
    Unmount();
    // The Device outlives the volume for as long as the legacy handle is open, so changes made
    // here still reach the card.
    EXPECT_EQ(NUVRA_ChangeDir(legacy, "\\"), 1);
    EXPECT_EQ(NUVRA_Create(legacy, "LEGACY.TXT", nullptr), 1);
    Mount();
    EXPECT_EQ(Names("/"), (std::vector<std::string>{"Björk – Homogenic", "LEGACY.TXT"}));
    EXPECT_EQ(NUVRA_CloseDev(legacy), 1);
    // The legacy handle is gone and the newly mounted volume still holds the Device, so one
    // remains open.
    EXPECT_EQ(Registry::Instance().OpenDeviceCount(), 1);
    SaveImage();
    EXPECT_EQ(test::FsckFindings(image_), "");
}

// The read-only bit a handle of nuvra.h takes up on entering a directory
// stops its calls there and none of nuvra_fs.h's, a move that replaces a
// file too.
TEST_F(FsApi, ADirectoryALegacyHandleEnteredReadOnlyStopsNoNewCall) {
    MakeCard(kSectors);
    ASSERT_FS_OK(nuvra_mkdir(volume_, "/d"));
    WriteFile("/d/new.txt", "new");
    WriteFile("/d/old.txt", "old");
    // Set before the legacy handle enters, because that handle takes up the bit on entering.
    ASSERT_FS_OK(nuvra_set_attributes(volume_, "/d", NUVRA_ATTR_READ_ONLY));
    NUVRA_DEVICE legacy = NUVRA_OpenDev(card_->DeviceName().c_str());
    ASSERT_NE(legacy, nullptr);
    ASSERT_EQ(NUVRA_ChangeDir(legacy, "d"), 1) << CodeText(NUVRA_GetError());
    // Refused for the directory's bit; the file itself is not read-only.
    EXPECT_EQ(NUVRA_Delete(legacy, "OLD.TXT"), 0);
    EXPECT_EQ(NUVRA_GetError(), NUVRA_E_DIR_READONLY);
    // Replacing removes old.txt, the very file the legacy delete could not touch.
    EXPECT_FS_OK(nuvra_rename(volume_, "/d/new.txt", "/d/old.txt", NUVRA_RENAME_REPLACE));
    EXPECT_EQ(Names("/d"), (std::vector<std::string>{"old.txt"}));
    // The name is that of the target and the contents are those of the moved file.
    EXPECT_EQ(ReadFile("/d/old.txt"), "new");
    EXPECT_EQ(NUVRA_CloseDev(legacy), 1);
    SaveImage();
    EXPECT_EQ(test::FsckFindings(image_), "");
}

TEST_F(FsApi, AnUnmountClosesWhatIsOpenAndWritesItBack) {
    MakeCard(kSectors);
    nuvra_file* f = nullptr;
    ASSERT_FS_OK(Open("/left open.txt", NUVRA_O_WRITE | NUVRA_O_CREATE, f));
    std::size_t done = 0;
    ASSERT_FS_OK(nuvra_write(f, "unwritten", 9, &done));
    // Neither this walk nor the file above is closed by the test. Both handles belong to the
    // volume and must not be used once it is gone.
    nuvra_dir* d = nullptr;
    ASSERT_FS_OK(nuvra_opendir(volume_, "/", &d));
    // Takes the volume down as part of saving: the counts below expect no open device and no
    // mounted volume after it.
    SaveImage();
    // The nine bytes were neither synced nor closed by hand, so finding them here shows that the
    // unmount wrote them back.
    EXPECT_EQ(test::Mtype(image_, "::/left open.txt"), "unwritten");
    EXPECT_EQ(Registry::Instance().OpenDeviceCount(), 0);
    EXPECT_EQ(Registry::Instance().MountedVolumeCount(), 0);
}

}  // namespace
}  // namespace nuvra

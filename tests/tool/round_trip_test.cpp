// What a user copies onto a card and back keeps its names, its folders'
// names, its case and its times: trees of long, accented, CJK and emoji
// names of 1 to 255 characters (and bytes), 17 folders deep, 999 files in one folder,
// put by nuvractl, read by mtools, fsck.fat clean, got back and compared
// with diff -r and stat; a second put -r leaves one copy; a name the card
// cannot take fails alone.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/oracle.h"
#include "tool/tool_run.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

std::string Repeat(const std::string& unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
}

std::int64_t ModifiedOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return static_cast<std::int64_t>(info.st_mtime);
}

// A name as mtools shows it: every character past U+FFFF, two units on the
// card, as "__".  mtools cannot name such a file either, so its bytes are
// compared through get and diff -r alone.
std::string MtoolsView(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        out += length == 4 ? "__" : name.substr(i, length);
        i += length;
    }
    return out;
}

bool Astral(const std::string& name) { return MtoolsView(name) != name; }

// The names of the table: each is a folder holding a file of the same name,
// with a time of its own.
struct Name {
    std::string text;
    const char* stamp;  // touch -d, in UTC (the tests run without a zone)
};

const std::vector<Name>& Names() {
    static const std::vector<Name> names = {
        {"a", "2020-05-17 10:20:30"},
        {"Björk – Homogenic", "1999-12-31 23:59:58"},
        {"東京の写真", "2007-01-02 03:04:06"},
        {"🎵 Music 🎶", "2016-02-29 12:00:00"},
        {"readme.txt", "2001-09-09 01:46:40"},
        {"lower", "1980-01-02 00:00:00"},
        {"MIXED Case.Txt", "2107-12-30 23:59:58"},
        {Repeat("L", 130), "2010-10-10 10:10:10"},
        // The longest names a local file system holds: 255 bytes of UTF-8.
        {Repeat("x", 251) + ".txt", "2012-12-12 12:12:12"},  // 255 characters, the most a card name holds too
        {Repeat("é", 127), "2011-11-11 11:11:10"},
        {Repeat("東", 85), "2014-04-04 04:04:04"},
        {Repeat("😀", 63), "2013-01-01 00:00:00"},  // 126 UTF-16 units
    };
    return names;
}

class RoundTrip : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        if (IsSkipped()) return;
        NUVRA_REQUIRE_TOOL("touch");
        NUVRA_REQUIRE_TOOL("diff");
    }

    void Touch(const std::string& path, const std::string& stamp) {
        const CommandResult r = RunTool({"touch", "-d", stamp, path});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
};

TEST_F(RoundTrip, NamesFoldersCaseAndTimesSurviveBothWays) {
    const std::string card = MkfsCard("card.img", 131072);  // 64 MB with mkfs.fat's own choices
    const std::string local = scratch_.File("TREE");
    std::vector<std::string> expected = {"/TREE/"};
    for (std::size_t i = 0; i < Names().size(); ++i) {
        const Name& n = Names()[i];
        const std::string folder = local + "/" + n.text;
        WriteLocal(folder + "/" + n.text, PatternBytes(100 + i * 3000, static_cast<std::uint32_t>(i)));
        ASSERT_NO_FATAL_FAILURE(Touch(folder + "/" + n.text, n.stamp));
        expected.push_back("/TREE/" + MtoolsView(n.text) + "/");
        expected.push_back("/TREE/" + MtoolsView(n.text) + "/" + MtoolsView(n.text));
    }
    // 17 folders deep, and 999 files in one folder.
    std::string deep = local;
    std::string deepCard = "/TREE";
    for (int level = 0; level < 17; ++level) {
        deep += "/Level " + std::to_string(level);
        deepCard += "/Level " + std::to_string(level);
        expected.push_back(deepCard + "/");
    }
    WriteLocal(deep + "/bottom.txt", "the bottom\n");
    expected.push_back(deepCard + "/bottom.txt");
    expected.push_back("/TREE/Photos/");
    for (int i = 0; i < 999; ++i) {
        const std::string name = "Photo " + std::to_string(i) + ".jpg";
        WriteLocal(local + "/Photos/" + name,
                   PatternBytes(static_cast<std::size_t>(i % 7) * 700, 1000u + static_cast<std::uint32_t>(i)));
        expected.push_back("/TREE/Photos/" + name);
    }
    std::sort(expected.begin(), expected.end());

    CtlOk({"put", "-r", card, local, "/"});
    EXPECT_EQ(FsckFindings(card), "");
    EXPECT_EQ(MdirAll(card), expected);
    for (std::size_t i = 0; i < Names().size(); ++i) {
        const std::string& n = Names()[i].text;
        if (!Astral(n)) {
            EXPECT_TRUE(Mtype(card, "::/TREE/" + n + "/" + n) == ReadLocal(local + "/" + n + "/" + n)) << n;
        }
    }
    // mdir shows the time put kept, and the 8.3 names in the case they were given.
    const std::string listing = Mtools(card, {"mdir", "-a", "::/TREE/a"});
    EXPECT_TRUE(Contains(listing, "2020-05-17  10:20")) << listing;
    EXPECT_TRUE(Contains(Mtools(card, {"mdir", "-a", "-b", "::/TREE/lower"}), "::/TREE/lower/lower\n"));
    EXPECT_TRUE(Contains(CtlOk({"ls", "-l", card, "TREE/readme.txt"}), "readme.txt   README.TXT"));

    // Again: the folders merge, every file is there once, and without -o
    // each is told and left.
    const CommandResult again = Ctl({"put", "-r", card, local, "/"});
    EXPECT_EQ(again.exitCode, 1);
    const std::string files = std::to_string(Names().size() + 1 + 999);
    EXPECT_TRUE(
        Contains(again.err, "put: " + files + " of " + files + " files not copied (they exist; -o replaces them)\n"))
        << again.err.substr(again.err.size() > 300 ? again.err.size() - 300 : 0);
    EXPECT_EQ(MdirAll(card), expected);
    CtlOk({"put", "-o", "-r", card, local, "/"});
    EXPECT_EQ(MdirAll(card), expected);
    EXPECT_EQ(FsckFindings(card), "");

    // Back: the same tree byte for byte, with the times the card kept.
    const std::string back = scratch_.File("back");
    fs::create_directory(back);
    CtlOk({"get", "-r", card, "/TREE", back});
    const CommandResult diff = RunTool({"diff", "-r", local, back + "/TREE"});
    EXPECT_EQ(diff.exitCode, 0) << diff.out.substr(0, 2000);
    for (const Name& n : Names()) {
        const std::string path = "/" + n.text + "/" + n.text;
        EXPECT_EQ(ModifiedOf(back + "/TREE" + path), ModifiedOf(local + path)) << n.text;
    }

    // rm -r takes every name away.
    CtlOk({"rm", "-r", card, "TREE"});
    EXPECT_EQ(MtoolsRaw(card, {"mdir", "-a", "-b", "::/"}).out, "") << "mdir finds no entry left";
    EXPECT_EQ(FsckFindings(card), "");
}

TEST_F(RoundTrip, TimesMtoolsStoredComeOffTheCard) {
    const std::string card = MkfsCard("card.img", 32768);
    const std::string source = scratch_.File("Old photo.jpg");
    WriteLocal(source, "taken long ago\n");
    ASSERT_NO_FATAL_FAILURE(Touch(source, "2020-05-17 08:30:00"));
    Mtools(card, {"mcopy", "-m", source, "::/Old photo.jpg"});
    EXPECT_TRUE(Contains(CtlOk({"ls", "-l", card}), "2020-05-17 08:30")) << "ls shows the card's time";
    const std::string out = scratch_.File("out");
    fs::create_directory(out);
    CtlOk({"get", card, "old PHOTO.jpg", out});
    EXPECT_EQ(ReadLocal(out + "/Old photo.jpg"), "taken long ago\n");
    EXPECT_EQ(ModifiedOf(out + "/Old photo.jpg"), ModifiedOf(source));
}

// A name the card cannot take fails alone: the files after it are copied,
// the command ends with a summary and exit status 1, and nothing of the
// refused names reaches the card.
TEST_F(RoundTrip, ANameTheCardCannotTakeFailsAlone) {
    const std::string card = MkfsCard("card.img", 32768);
    const std::string local = scratch_.File("Mixed");
    WriteLocal(local + "/CON", "a device\n");
    WriteLocal(local + "/nul.txt", "a device too\n");
    WriteLocal(local + std::string("/ctl\x01name"), "a control byte\n");
    WriteLocal(local + "/zz last.txt", "kept\n");
    // No local file system holds a name of 256 characters: the card path gives it.
    const CommandResult tooLong = Ctl({"put", card, local + "/zz last.txt", "/" + Repeat("n", 256)});
    EXPECT_EQ(tooLong.exitCode, 1);
    EXPECT_TRUE(Contains(tooLong.err, ": a name is longer than 255 UTF-16 units (0x4E550033)\n")) << tooLong.err;
    const CommandResult r = Ctl({"put", "-r", card, local, "/"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "put: /Mixed/CON: is a DOS device name")) << r.err;
    EXPECT_TRUE(Contains(r.err, "put: /Mixed/nul.txt: is a DOS device name")) << r.err;
    EXPECT_TRUE(Contains(r.err, "put: /Mixed/ctl\\x01name: a name on a card cannot hold a control character")) << r.err;
    EXPECT_TRUE(Contains(r.err, "put: 3 of 4 files not copied\n")) << r.err;
    EXPECT_EQ(MdirAll(card), (std::vector<std::string>{"/Mixed/", "/Mixed/zz last.txt"}));
    EXPECT_EQ(FsckFindings(card), "");
}

}  // namespace
}  // namespace nuvra::test

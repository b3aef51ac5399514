// The tree that a scripted mix of creates (with and without long names),
// writes, renames, attribute and size changes, directory creates and deletes
// leaves on a card, read back by mtools and checked by fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/tree_fixture.h"

namespace nuvra {
namespace {

using test::CardShape;
using test::Code;

class TreeMtools : public test::TreeTest {
protected:
    // Writes bytes at the start of an existing file through a write handle.
    void WriteAtStart(const std::string& name, const std::string& bytes) { Overwrite(name, bytes); }

    // The attribute letters mattrib shows for a path (A, S, H, R), sorted.
    std::string MattribLetters(const std::string& path) {
        const std::string line = test::Mtools(image_, {"mattrib", path});
        const std::string flags = line.substr(0, line.find("::"));
        std::string letters;
        for (const char c : flags)
            if (c != ' ') letters += c;
        std::sort(letters.begin(), letters.end());
        return letters;
    }
};

// Long names of every length class: one entry exactly, one unit into the
// second, many entries, and the longest one that can be stored; letters
// outside ASCII; and names written while long names are off.
TEST_F(TreeMtools, AScriptedMixReadsBackExactlyInMtools) {
    MakeCard(CardShape{});
    const std::string thirteen = "Thirteen 13ab";   // 13 units: one entry, no terminator
    const std::string fourteen = "Fourteen 14abc";  // 14 units: a second entry with one unit
    const std::string unicode = "Grüße ñandú €.txt";
    const std::string longest(255, 'L');  // the longest name other systems take: 20 entries
    const std::string big = test::PatternBytes(5000, 11);
    const std::string deepBytes = test::PatternBytes(9000, 12);
    const std::uint32_t clusterBytes = 4096;

    NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    WriteFile("README.TXT", "readme\n");
    WriteFile("LONGNA~1.TXT", big, "Long name.txt");
    WriteFile("THIRTE~1", "13", thirteen.c_str());
    WriteFile("FOURTE~1", "14", fourteen.c_str());
    WriteFile("UNICOD~1.TXT", std::string(10000, 'u'), unicode.c_str());
    WriteFile("LLLLLL~1", "longest", longest.c_str());
    WriteFile("GONE.TXT", "gone", "Gone with the wind.txt");

    ASSERT_EQ(Code(NUVRA_CreateDir(device_, "DOCS")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "DOCS")), NUVRA_OK);
    WriteFile("INNERF~1.TXT", "inner", "Inner file with a long name.txt");
    ASSERT_EQ(Code(NUVRA_CreateDir(device_, "DEEP")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "DEEP")), NUVRA_OK);
    WriteFile("DEEPEST.DAT", deepBytes);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "\\")), NUVRA_OK);

    ASSERT_EQ(Code(NUVRA_CreateDir(device_, "TRASH")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "TRASH")), NUVRA_OK);
    WriteFile("TMP.TXT", "tmp", "Temporary file.txt");
    ASSERT_EQ(Code(NUVRA_Delete(device_, "temporary FILE.txt")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "..")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_DeleteDir(device_, "TRASH")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_Delete(device_, "gone with the wind.txt")), NUVRA_OK);

    NUVRA_SetOption(0, NUVRA_OPT_LONG_NAMES);
    WriteFile("NOLONG.TXT", "no long name", "Not written with the option off.txt");

    ASSERT_EQ(Code(NUVRA_Rename(device_, "long name.txt", "RENAMED.TXT")), NUVRA_OK);
    WriteAtStart("RENAMED.TXT", "NEW CONTENT");
    ASSERT_EQ(Code(NUVRA_Rename(device_, "DOCS", "PAPERS")), NUVRA_OK);

    ASSERT_EQ(SetAttr("README.TXT", Info(7, 0x5A21, 0x6B3C, 0x21)), NUVRA_OK);
    ASSERT_EQ(SetAttr(thirteen, Info(2, 0, 0, 0x22)), NUVRA_OK);
    ASSERT_EQ(SetAttr("NOLONG.TXT", Info(12, 0, 0, 0x04)), NUVRA_OK);
    ASSERT_EQ(SetAttr("PAPERS", Info(0, 0, 0, 0x02)), NUVRA_OK);
    ASSERT_EQ(SetAttr(fourteen, Info(3 * clusterBytes + 7, 0, 0, 0x20)), NUVRA_OK);
    ASSERT_EQ(SetAttr(unicode, Info(100, 0, 0, 0x20)), NUVRA_OK);
    SaveImage();

    EXPECT_EQ(test::MdirAll(image_), (std::vector<std::string>{
                                         "/" + fourteen,
                                         "/" + unicode,
                                         "/" + longest,
                                         "/NOLONG.TXT",
                                         "/PAPERS/",
                                         "/PAPERS/DEEP/",
                                         "/PAPERS/DEEP/DEEPEST.DAT",
                                         "/PAPERS/Inner file with a long name.txt",
                                         "/README.TXT",
                                         "/RENAMED.TXT",
                                         "/" + thirteen,
                                     }));
    std::string renamed = big;
    renamed.replace(0, 11, "NEW CONTENT");
    EXPECT_EQ(test::Mtype(image_, "::/RENAMED.TXT"), renamed);
    EXPECT_EQ(test::Mtype(image_, "::/README.TXT"), "readme\n");
    EXPECT_EQ(test::Mtype(image_, "::/" + thirteen), "13");
    EXPECT_EQ(test::Mtype(image_, "::/" + longest), "longest");
    EXPECT_EQ(test::Mtype(image_, "::/NOLONG.TXT"), "no long name");
    EXPECT_EQ(test::Mtype(image_, "::/PAPERS/Inner file with a long name.txt"), "inner");
    EXPECT_EQ(test::Mtype(image_, "::/PAPERS/DEEP/DEEPEST.DAT"), deepBytes);
    EXPECT_EQ(test::Mtype(image_, "::/" + unicode), std::string(100, 'u'));
    // Grown: the old bytes, then whatever the new clusters held.
    const std::string grown = test::Mtype(image_, "::/" + fourteen);
    EXPECT_EQ(grown.size(), 3 * clusterBytes + 7);
    EXPECT_EQ(grown.substr(0, 2), "14");

    EXPECT_EQ(MattribLetters("::/README.TXT"), "AR");
    EXPECT_EQ(MattribLetters("::/" + thirteen), "AH");
    EXPECT_EQ(MattribLetters("::/NOLONG.TXT"), "S");
    EXPECT_EQ(MattribLetters("::/RENAMED.TXT"), "A");
    EXPECT_EQ(MattribLetters("::/PAPERS"), "H");

    EXPECT_EQ(test::FsckFindings(image_), "");

    // And the library reads the card back the same after mtools looked at it.
    // NOLONG.TXT took the first free slot, where GONE.TXT's run was.  A
    // listing record holds only the first 130 units of the longest name.
    Remount(true);
    std::vector<std::string> listing = Listing();
    ASSERT_EQ(listing.size(), 8u);
    EXPECT_EQ(listing[5].substr(0, 10), "LLLLLL~1|L");
    listing[5] = "LLLLLL~1|...";
    EXPECT_EQ(listing,
              (std::vector<std::string>{"README.TXT", "RENAMED.TXT", "THIRTE~1|" + thirteen, "FOURTE~1|" + fourteen,
                                        "UNICOD~1.TXT|" + unicode, "LLLLLL~1|...", "NOLONG.TXT", "PAPERS"}));
    EXPECT_EQ(Attr(longest).size, 7u);
}

// mtools' own tree, changed by the library: its long names are found and
// renamed, its directories deleted, and what is left is as mtools expects.
TEST_F(TreeMtools, ChangesToATreeThatMtoolsMadeReadBackInMtools) {
    MakeCard(CardShape{}, [](const std::string& image) {
        test::McopyTo(image, "alpha", "::/Alpha file.txt");
        test::McopyTo(image, "beta", "::/BETA.TXT");
        test::Mmd(image, "::/Old directory");
        test::Mmd(image, "::/KEEP");
        test::McopyTo(image, "kept", "::/KEEP/Kept inside.txt");
    });
    ASSERT_EQ(Code(NUVRA_Rename(device_, "alpha FILE.TXT", "ALPHA.TXT")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_Delete(device_, "beta.txt")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_DeleteDir(device_, "old directory")), NUVRA_OK);
    NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "KEEP")), NUVRA_OK);
    WriteFile("ADDED~1.TXT", "added", "Added beside mtools.txt");
    ASSERT_EQ(SetAttr("kept inside.txt", Info(4, 0, 0, 0x21)), NUVRA_OK);
    SaveImage();

    EXPECT_EQ(test::MdirAll(image_), (std::vector<std::string>{"/ALPHA.TXT", "/KEEP/", "/KEEP/Added beside mtools.txt",
                                                               "/KEEP/Kept inside.txt"}));
    EXPECT_EQ(test::Mtype(image_, "::/ALPHA.TXT"), "alpha");
    EXPECT_EQ(test::Mtype(image_, "::/KEEP/Added beside mtools.txt"), "added");
    EXPECT_EQ(test::Mtype(image_, "::/KEEP/Kept inside.txt"), "kept");
    EXPECT_EQ(MattribLetters("::/KEEP/Kept inside.txt"), "AR");
    EXPECT_EQ(test::FsckFindings(image_), "");
}

// mtools shows a lower-case 8.3 name through the entry's case bits; a rename
// to an upper-case name must not keep showing it in lower case.
TEST_F(TreeMtools, ARenamedEntryDropsTheOldNamesLowerCase) {
    MakeCard(CardShape{}, [](const std::string& image) {
        test::Mmd(image, "::/sub");
        test::McopyTo(image, "low", "::/low.txt");
    });
    ASSERT_EQ(Code(NUVRA_Rename(device_, "sub", "B")), NUVRA_OK);
    ASSERT_EQ(Code(NUVRA_Rename(device_, "low.txt", "NEW.TXT")), NUVRA_OK);
    SaveImage();
    EXPECT_EQ(test::MdirAll(image_), (std::vector<std::string>{"/B/", "/NEW.TXT"}));
    EXPECT_EQ(test::Mtype(image_, "::/NEW.TXT"), "low");
    EXPECT_EQ(test::FsckFindings(image_), "");
}

// A new 8.3 name is stored in code page 850, the form other systems read:
// each name is created as a file, created as a directory, and given by a
// rename, then found by the spelling it was given (and in another case),
// read by mtools in that spelling, and deleted by it.
TEST_F(TreeMtools, NewShortNamesTakeWhatOtherSystemsTakeAndAreFoundAsWritten) {
    struct Case {
        const char* name;   // UTF-8, as a caller on Linux gives it
        const char* other;  // the same name in another case, or null
        const char* shown;  // what mtools shows, or null when refused
    };
    const Case cases[] = {
        {"CAF\xC3\x89.TXT", "caf\xC3\xA9.txt", "CAF\xC3\x89.TXT"},     // CAFÉ.TXT
        {"na\xC3\xAFve.txt", "NA\xC3\x8FVE.TXT", "NA\xC3\x8FVE.TXT"},  // naïve.txt, stored upper case
        {"A&B'C^D.TXT", "a&b'c^d.txt", "A&B'C^D.TXT"},
        {"!#$%&'().-@^", nullptr, "!#$%&'().-@^"},
        {"_`{}~.X", nullptr, "_`{}~.X"},
        {"\xC3\x95X.\xC3\x91", "\xC3\xB5x.\xC3\xB1", "\xC3\x95X.\xC3\x91"},  // ÕX.Ñ: 0xE5 first, stored 0x05
        {"X\x91Y.Z", nullptr, nullptr},                                      // no UTF-8
        {"\xE2\x82\xAC.TXT", nullptr, nullptr},                              // €: not in code page 850
        {"A+B.TXT", nullptr, nullptr},
        {"A,B", nullptr, nullptr},
    };
    MakeCard(CardShape{});
    const char* folders[] = {"FILES", "DIRS", "RENAMED"};
    for (const char* folder : folders) ASSERT_EQ(Code(NUVRA_CreateDir(device_, folder)), NUVRA_OK);
    std::vector<std::string> expected = {"/DIRS/", "/FILES/", "/RENAMED/"};
    for (int op = 0; op < 3; ++op) {
        ASSERT_EQ(Code(NUVRA_ChangeDir(device_, folders[op])), NUVRA_OK);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(folders[op]) + " " + c.name);
            Result r = NUVRA_OK;
            if (op == 0) r = Code(NUVRA_Create(device_, c.name, nullptr));
            if (op == 1) r = Code(NUVRA_CreateDir(device_, c.name));
            if (op == 2) {
                WriteFile("OLD.TXT", c.name);
                r = Code(NUVRA_Rename(device_, "OLD.TXT", c.name));
                if (r != NUVRA_OK) {
                    ASSERT_EQ(Code(NUVRA_Delete(device_, "OLD.TXT")), NUVRA_OK);
                }
            }
            if (c.shown == nullptr) {
                EXPECT_EQ(r, NUVRA_E_INVALID_ARG);
                continue;
            }
            ASSERT_EQ(r, NUVRA_OK);
            EXPECT_EQ(Attr(c.name).attributes & 0x10, op == 1 ? 0x10u : 0u);
            if (c.other != nullptr) {
                EXPECT_EQ(Attr(c.other).attributes, Attr(c.name).attributes);
            }
            EXPECT_EQ(Code(NUVRA_Create(device_, c.name, nullptr)), NUVRA_E_EXISTS);
            expected.push_back(std::string("/") + folders[op] + "/" + c.shown + (op == 1 ? "/" : ""));
        }
        EXPECT_EQ(Listing().size(), 6u);
        ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "..")), NUVRA_OK);
    }
    SaveImage();
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(test::MdirAll(image_), expected);
    EXPECT_EQ(test::Mtype(image_, "::/RENAMED/CAF\xC3\x89.TXT"), "CAF\xC3\x89.TXT");
    EXPECT_EQ(test::FsckFindings(image_), "");

    // Deleted by the spelling they were given.
    Remount(true);
    for (int op = 0; op < 3; ++op) {
        ASSERT_EQ(Code(NUVRA_ChangeDir(device_, folders[op])), NUVRA_OK);
        for (const Case& c : cases) {
            if (c.shown == nullptr) continue;
            const char* name = c.other != nullptr ? c.other : c.name;
            EXPECT_EQ(Code(op == 1 ? NUVRA_DeleteDir(device_, name) : NUVRA_Delete(device_, name)), NUVRA_OK) << name;
        }
        EXPECT_TRUE(Listing().empty());
        ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "..")), NUVRA_OK);
    }
    SaveImage();
    EXPECT_EQ(test::MdirAll(image_), (std::vector<std::string>{"/DIRS/", "/FILES/", "/RENAMED/"}));
    EXPECT_EQ(test::FsckFindings(image_), "");
}

}  // namespace
}  // namespace nuvra

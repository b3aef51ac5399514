// The built nuvractl on card images, checked by mtools and fsck.fat: copies
// both ways with long, non-ASCII and colliding names, replacing and refusing
// to replace, a full card, standard input and output, the tree commands, the
// image and format commands, and the exit codes and messages of bad input.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/oracle.h"
#include "tool/tool_run.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

// Runs the tool on scratch images and compares what it says with what mtools and fsck.fat find on
// the same image, so a mistake shared by the tool's reading and writing still shows. CtlOk is for
// commands that must succeed and yields their standard output; Ctl returns the whole result for
// those expected to fail. Cards come either from mkfs.fat, with the volume at the start of the
// image, or from the tool's own templates, with the volume further in. Within a case the commands
// build on each other's changes, so their order is part of the test.
class NuvractlTest : public ToolTest {
protected:
    // A card of one of the eight sizes, formatted by the tool from template set A.
    std::string TemplateCard(const std::string& name, const std::string& size) {
        // The template puts the volume behind a partition table, so callers must pass VolumeOffset
        // of this image to the mtools and fsck helpers; those run on a MkfsCard image need no
        // offset.
        const std::string image = scratch_.File(name);
        CtlOk({"mkimage", image, size});
        CtlOk({"format", image, "a"});
        return image;
    }
};

TEST_F(NuvractlTest, TreeWithLongNonAsciiAndCollidingNamesRoundTrips) {
    const std::string card = MkfsCard("tree.img", 16384);
    const std::string local = scratch_.File("TREE");
    // The first two names both shorten to LONGFI, which forces the aliases ~1 and ~2. The
    // characters &, ' and ^ are legal in an 8.3 name, so that one needs no alias. The empty file
    // covers an entry without data, and the nested one makes the recursive copy create folders two
    // levels down.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"Long file name.txt", PatternBytes(100, 1)},
        {"Long file name two.txt", PatternBytes(200, 2)},  // the same alias base
        {"Résumé été.txt", PatternBytes(300, 3)},
        {"readme.txt", "case only\n"},
        {"R&D'S^2.TXT", "an 8.3 name as it is"},
        {"EMPTY.DAT", ""},
        {"DOCS/SUB/deep file.bin", PatternBytes(70000, 4)},  // several clusters
    };
    for (const auto& [name, bytes] : files) WriteLocal(local + "/" + name, bytes);

    CtlOk({"put", "-r", card, local, "/"});
    EXPECT_EQ(FsckFindings(card), "");
    // The copy takes the folder itself along, not just its contents, so each path starts with
    // /TREE/. Folders carry a trailing slash, and the list is sorted because the comparison with
    // MdirAll is by position.
    std::vector<std::string> expected = {"/TREE/", "/TREE/DOCS/", "/TREE/DOCS/SUB/"};
    for (const auto& [name, bytes] : files) expected.push_back("/TREE/" + name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(MdirAll(card), expected);
    for (const auto& [name, bytes] : files) EXPECT_EQ(Mtype(card, "::/TREE/" + name), bytes) << name;

    // Colliding long names get numbered aliases; a name that differs from its
    // 8.3 form by case alone keeps that form.
    const std::string listing = CtlOk({"ls", "-l", card, "tree"});
    EXPECT_TRUE(Contains(listing, "LONGFI~1.TXT")) << listing;
    EXPECT_TRUE(Contains(listing, "LONGFI~2.TXT")) << listing;
    EXPECT_TRUE(Contains(listing, "README.TXT")) << listing;
    EXPECT_FALSE(Contains(listing, "README~1")) << listing;
    // An R_D here would mean that the legal & had been replaced by an underscore as if it needed
    // an alias.
    EXPECT_FALSE(Contains(listing, "R_D")) << listing;

    const std::string back = scratch_.File("back");
    // The target folder exists before the copy, so the tree lands inside it as back/TREE.
    fs::create_directory(back);
    CtlOk({"get", "-r", card, "TREE", back});
    for (const auto& [name, bytes] : files) EXPECT_EQ(ReadLocal(back + "/TREE/" + name), bytes) << name;
}

TEST_F(NuvractlTest, ReplacingNeedsOverwriteAndLeavesNoOldTail) {
    const std::string card = MkfsCard("over.img", 8192);
    const std::string longer = scratch_.File("long.txt");
    const std::string shorter = scratch_.File("short.txt");
    // The old file is 40053 bytes and the new one 6, so a chain or size left over from the old
    // contents would show as a tail after the replacement.
    WriteLocal(longer, std::string(53, 'L') + PatternBytes(40000, 9));
    WriteLocal(shorter, "short\n");
    CtlOk({"put", card, longer, "Some notes.txt"});

    // The name differs from the stored one by case alone; FAT names ignore case, so this must
    // count as the same file and not create a second.
    const CommandResult refused = Ctl({"put", card, shorter, "some NOTES.txt"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(Contains(refused.err, "exists on the card (use -o to replace it)")) << refused.err;
    // The local long file serves as the expected contents here, so it must stay untouched until
    // the last step of the test overwrites it.
    EXPECT_EQ(Mtype(card, "::/Some notes.txt"), ReadLocal(longer));

    CtlOk({"put", "-o", card, shorter, "some NOTES.txt"});
    EXPECT_EQ(Mtype(card, "::/Some notes.txt"), "short\n");
    EXPECT_EQ(CtlOk({"get", card, "Some notes.txt", "-"}), "short\n");
    EXPECT_EQ(FsckFindings(card), "");

    // The local side: refused without -o, replaced whole with it.
    const CommandResult kept = Ctl({"get", card, "Some notes.txt", longer});
    EXPECT_EQ(kept.exitCode, 1);
    EXPECT_TRUE(Contains(kept.err, "exists (use -o to replace it)")) << kept.err;
    CtlOk({"get", "-o", card, "Some notes.txt", longer});
    EXPECT_EQ(ReadLocal(longer), "short\n");
}

TEST_F(NuvractlTest, CopyThatFillsTheCardLeavesNoPartialFile) {
    const std::string card = TemplateCard("full.img", "1M");
    const std::uint64_t offset = VolumeOffset(card);
    const std::string big = scratch_.File("big.bin");
    // A 1M card has 2000 sectors, 1024000 bytes in all, so 1100000 bytes cannot fit even before
    // the file system takes its share.
    const std::string bytes = PatternBytes(1100000, 5);
    WriteLocal(big, bytes);
    WriteLocal(scratch_.File("keep.txt"), "kept\n");
    // This file goes on before the failing copies, so the checks after them can tell a clean
    // removal from one that harmed other files.
    CtlOk({"put", card, scratch_.File("keep.txt"), "KEEP.TXT"});
    // A local file is refused before the card changes, told in the space it
    // needs and the space there is; standard input, whose size is not known,
    // fails on the write and is taken away again.
    for (const bool fromStdin : {false, true}) {
        const CommandResult r =
            fromStdin ? Ctl({"put", card, "-", "Big file.bin"}, bytes) : Ctl({"put", card, big, "Big file.bin"});
        EXPECT_EQ(r.exitCode, 1) << fromStdin;
        EXPECT_TRUE(Contains(
            r.err, fromStdin ? "put: /Big file.bin: the card is full after 980 KB; the partial file is removed\n"
                             : "put: /Big file.bin: needs 1.1 MB, 980 KB free\n"))
            << r.err;
        // Run after each pass, this also sets up the next: the piped copy reports 980 KB written,
        // the same figure the local copy gave as free, so the refused copy took no space.
        EXPECT_EQ(MdirAll(card, offset), std::vector<std::string>{"/KEEP.TXT"}) << fromStdin;
        EXPECT_EQ(FsckFindings(card, offset), "") << fromStdin;
    }
    EXPECT_EQ(Mtype(card, "::/KEEP.TXT", offset), "kept\n");
}

TEST_F(NuvractlTest, StandardInputAndOutput) {
    const std::string card = MkfsCard("std.img", 8192);
    const std::string bytes = PatternBytes(300000, 6);
    CtlOk({"mkdir", card, "IN"});
    // The folder was made as IN and is addressed as in, so the path lookup has to ignore case for
    // folders as well as for files.
    CtlOk({"put", card, "-", "in/From stdin.bin"}, bytes);
    EXPECT_EQ(Mtype(card, "::/IN/From stdin.bin"), bytes);
    // The comparison covers all of standard output, so a status line mixed into the data would
    // fail it.
    EXPECT_EQ(CtlOk({"get", card, "IN/FROM STDIN.BIN", "-"}), bytes);
}

TEST_F(NuvractlTest, TreeCommandsAsMtoolsSeesThem) {
    const std::string card = MkfsCard("ops.img", 16384, {"-n", "HOLIDAY"});
    WriteLocal(scratch_.File("a.txt"), "alpha\n");
    CtlOk({"put", card, scratch_.File("a.txt"), "KEEP.TXT"});
    // With -p the missing parent is made on the way, and naming DCIM again, which exists by then,
    // is not an error.
    CtlOk({"mkdir", "-p", card, "DCIM/100NUVRA", "DCIM"});
    // The target is an existing folder, so the file goes into it under its local name, a.txt.
    CtlOk({"put", card, scratch_.File("a.txt"), "DCIM/100NUVRA"});
    CtlOk({"attrib", card, "+r", "+h", "dcim/100nuvra/a.txt"});
    EXPECT_TRUE(Contains(Mtools(card, {"mattrib", "::/DCIM/100NUVRA/a.txt"}), "HR")) << "read-only and hidden";
    EXPECT_EQ(CtlOk({"attrib", card, "DCIM/100NUVRA/a.txt"}), "RH-A  DCIM/100NUVRA/a.txt\n");
    CtlOk({"attrib", card, "-rh", "DCIM/100NUVRA/a.txt"});
    // A bare new name renames in place: the file stays in 100NUVRA, and the next command renames
    // that folder within DCIM. That is why the file ends up under /DCIM/101NUVRA/ and not in the
    // root.
    CtlOk({"mv", card, "DCIM/100NUVRA/a.txt", "Renamed to a long name.txt"});
    CtlOk({"mv", card, "DCIM/100NUVRA", "101NUVRA"});
    EXPECT_EQ(MdirAll(card), (std::vector<std::string>{"/DCIM/", "/DCIM/101NUVRA/",
                                                       "/DCIM/101NUVRA/Renamed to a long name.txt", "/KEEP.TXT"}));
    EXPECT_EQ(Mtype(card, "::/DCIM/101NUVRA/Renamed to a long name.txt"), "alpha\n");

    // The label is shown as the label, never as a file.
    const std::string listing = CtlOk({"ls", "-l", card});
    EXPECT_TRUE(Contains(listing, "volume label: HOLIDAY\n")) << listing;
    const std::string plain = CtlOk({"ls", card});
    // The first 15 characters are the two entry lines, 9 and 6 characters with their line ends;
    // the free-space line after them is matched only in part because its figure is not fixed here.
    EXPECT_EQ(plain.substr(0, 15), "KEEP.TXT\nDCIM/\n") << plain;
    EXPECT_FALSE(Contains(plain, "HOLIDAY")) << plain;
    EXPECT_TRUE(Contains(plain, " bytes free\n")) << plain;
    EXPECT_TRUE(Contains(CtlOk({"info", card}), "label         HOLIDAY\n"));
    EXPECT_EQ(CtlOk({"tree", card}),
              "/\n|-- KEEP.TXT\n`-- DCIM/\n    `-- 101NUVRA/\n        `-- Renamed to a long name.txt\n");

    // Both refusals must leave DCIM whole, since the rm -r after them is to remove a folder that
    // still has a subfolder and a file in it.
    const CommandResult notWithoutR = Ctl({"rm", card, "DCIM"});
    EXPECT_EQ(notWithoutR.exitCode, 1);
    EXPECT_TRUE(Contains(notWithoutR.err, "is a directory")) << notWithoutR.err;
    const CommandResult notEmpty = Ctl({"rmdir", card, "DCIM"});
    EXPECT_EQ(notEmpty.exitCode, 1);
    EXPECT_TRUE(Contains(notEmpty.err, "rmdir: DCIM: the directory is not empty (0x4E550012)")) << notEmpty.err;
    CtlOk({"rm", "-r", card, "DCIM"});
    EXPECT_EQ(MdirAll(card), std::vector<std::string>{"/KEEP.TXT"});
    EXPECT_EQ(FsckFindings(card), "");
}

TEST_F(NuvractlTest, ImagesOfTheCardSizesFormatAndErase) {
    struct Case {
        const char* size;
        std::uint32_t sectors;
        const char* set;
    };
    // The spellings vary on purpose: a size may end in M, m or MB, and the template set may be
    // given in either case.
    for (const Case& c : {Case{"1M", 2000, "B"}, Case{"128m", 256000, "a"}, Case{"16MB", 32000, "b"}}) {
        const std::string image = scratch_.File(std::string(c.size) + ".img");
        CtlOk({"mkimage", image, c.size});
        // The size names are not exact binary megabytes: 1M is 2000 sectors, 1024000 bytes and not
        // 1048576.
        EXPECT_EQ(fs::file_size(image), std::uint64_t{c.sectors} * 512) << c.size;
        CtlOk({"format", image, c.set});
        EXPECT_TRUE(Contains(CtlOk({"info", image}), "sectors (the ")) << c.size;
        EXPECT_EQ(FsckFindings(image, VolumeOffset(image)), "") << c.size;
    }
    // Erased and formatted again, the card holds only what is put after.
    const std::string erased = scratch_.File("1M.img");
    WriteLocal(scratch_.File("x.txt"), "x");
    // This uses the 1M image that the loop above created and formatted, so it depends on that case
    // having run.
    CtlOk({"put", erased, scratch_.File("x.txt"), "X.TXT"});
    EXPECT_TRUE(Contains(CtlOk({"erase", "-a", erased}), "erased "));
    // No format command comes between erase and this put, so erase -a itself has to leave a usable
    // file system behind.
    CtlOk({"put", erased, scratch_.File("x.txt"), "Y.TXT"});
    EXPECT_EQ(MdirAll(erased, VolumeOffset(erased)), std::vector<std::string>{"/Y.TXT"});
    EXPECT_EQ(FsckFindings(erased, VolumeOffset(erased)), "");
}

TEST_F(NuvractlTest, BadInputSaysWhatAndExits) {
    const std::string card = MkfsCard("bad.img", 8192);
    const std::string text = scratch_.File("notes.txt");
    WriteLocal(text, "hello\n");
    const std::string blank = scratch_.File("blank.img");
    MakeZeroImage(blank, 8192);
    const std::string erased = scratch_.File("erased.img");
    // Two kinds of card without a file system: the blank one is all zeros and this one all 0xFF, 4
    // MB each. Both must lead to the advice to format.
    WriteLocal(erased, std::string(8192 * 512, '\xFF'));
    const std::string tiny = scratch_.File("tiny.img");
    MakeZeroImage(tiny, 100);
    const std::string local = scratch_.File("f.txt");
    WriteLocal(local, "f\n");
    // The out and err texts are searched for, not compared whole. An empty string is found in any
    // text, so leaving one empty checks nothing about that stream.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;  // a part of standard output
        std::string err;  // a part of standard error
    };
    // Status 2 goes with a command line that is wrong in itself, such as a missing argument, an
    // unknown option or an unsupported size; status 1 with a well-formed command that fails on the
    // card, the file or the name. The cases share one card and run in order, and none may change
    // it, as the checks after the loop confirm.
    const std::vector<Case> cases = {
        {{"--help"}, 0, "usage: nuvractl COMMAND [OPTIONS] CARD ARGS...", ""},
        {{"help"}, 0, "  put [-o] [-r] CARD LOCAL... CARDDIR|CARDPATH\n", ""},
        {{"put", "--help"}, 0, "usage: nuvractl put [-o] [-r]", ""},
        {{"--help"}, 0, "  cp [-o] [-r] CARD CARDPATH... CARDDIR|CARDPATH\n", ""},
        {{"--help"}, 0, "  du [-s] CARD [PATH]\n", ""},
        {{"--help"}, 0, "  label [-c] CARD [NEW]\n", ""},
        {{"--help"}, 0, "  map CARD PATH...\n", ""},
        {{"--help"}, 0, "  format CARD [a|b] [--label LABEL]\n", ""},
        {{"help", "mkimage"}, 0, "128M (256000 sectors)", ""},
        {{}, 2, "", "usage: nuvractl COMMAND"},
        {{"bogus"}, 2, "", "unknown command \"bogus\""},
        {{"ls"}, 2, "", "ls: too few arguments\nusage: nuvractl ls"},
        {{"map", card}, 2, "", "map: too few arguments"},
        {{"ls", "-x", card}, 2, "", "ls: unknown option -x"},
        {{"format", card, "c"}, 2, "", "the template set is a or b"},
        {{"mkimage", card, "16M"}, 1, "", "mkimage: " + card + ": exists (use -o to replace it)"},
        {{"mkimage", scratch_.File("odd.img"), "20M"}, 2, "", "128M (256000 sectors)"},
        {{"get", card, "NOPE.TXT", "-"}, 1, "", "get: /NOPE.TXT: no file of that name (0x4E550020)"},
        {{"info", scratch_.File("missing.img")}, 1, "", "no device of that name (0x4E55C001)"},
        {{"put", card, "-", "/"}, 2, "", "standard input needs a file name"},
        // Cards that are none, or hold no file system yet.
        {{"ls", text}, 1, "", "nuvractl: ls: " + text + " is not a card image (6 bytes)\n"},
        {{"format", text}, 1, "", "nuvractl: format: " + text + " is not a card image (6 bytes)\n"},
        {{"ls", blank},
         1,
         "",
         "nuvractl: ls: no FAT file system on " + blank + ": run `nuvractl format " + blank + "`\n"},
        {{"put", erased, local, "/"},
         1,
         "",
         "put: no FAT file system on " + erased + ": run `nuvractl format " + erased + "`\n"},
        {{"format", tiny}, 1, "", "a card of 100 sectors takes no FAT12 or FAT16 file system"},
        // Names and folders.
        {{"mv", card, "X", ""}, 2, "", "mv: the new name is empty\n"},
        {{"put", card, local, "NEWDIR/"}, 1, "", "put: NEWDIR/: no folder of that name on the card\n"},
        {{"put", card, local, "CON"}, 1, "", "put: /CON: is a DOS device name"},
        {{"put", card, local, "Nul.Txt"}, 1, "", "put: /Nul.Txt: is a DOS device name"},
        {{"mkdir", card, "lpt1"}, 1, "", "mkdir: /lpt1: is a DOS device name"},
        {{"put", card, local, "tab\there"},
         1,
         "",
         "put: /tab\\x09here: a name on a card cannot hold a control character"},
        {{"get", card, "*.NONE", "-"}, 1, "", "get: *.NONE: nothing on the card matches\n"},
    };
    for (const Case& c : cases) {
        const CommandResult r = Ctl(c.args);
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        EXPECT_EQ(r.exitCode, c.exitCode) << line << r.err;
        EXPECT_TRUE(Contains(r.out, c.out)) << line << "\nstdout: " << r.out;
        EXPECT_TRUE(Contains(r.err, c.err)) << line << "\nstderr: " << r.err;
        // A command that succeeds must keep standard error empty, which the search for an empty
        // string above could not show.
        if (c.exitCode == 0) {
            EXPECT_EQ(r.err, "") << line;
        }
    }
    // An unsupported size has to be refused before the image file is created.
    EXPECT_FALSE(fs::exists(scratch_.File("odd.img")));
    EXPECT_EQ(ReadLocal(text), "hello\n") << "a text file is never formatted";
    // The refused put and mkdir cases all aimed at this card, so its root must still list nothing.
    EXPECT_EQ(MtoolsRaw(card, {"mdir", "-a", "-b", "::/"}).out, "") << "nothing reached the card";
    EXPECT_EQ(FsckFindings(card), "");
}

// A copy from a slow pipe runs for more than a second: on a terminal (a
// pseudo-terminal from script) it shows the progress line, on a pipe never.
TEST_F(NuvractlTest, ProgressLineOnlyOnATerminal) {
    NUVRA_REQUIRE_TOOL("script");
    const std::string card = MkfsCard("slow.img", 8192);
    // The pause of 1.5 seconds in mid-stream makes the copy last longer than a second. The single
    // quotes keep sh from splitting the paths, and the text ends after the - so that each run can
    // append its own target name.
    const std::string copy = "(printf first; sleep 1.5; printf second) | '" + Tool() + "' put '" + card + "' - ";
    const CommandResult piped = RunTool({"sh", "-c", copy + "PIPED.TXT"});
    EXPECT_EQ(piped.exitCode, 0);
    EXPECT_EQ(piped.err, "");
    // With -e, script exits with the status of the command it ran; without it the check on the
    // exit code would say nothing about put. The terminal merges both output streams, so the
    // progress line is looked for in out rather than err.
    const CommandResult terminal = RunTool({"script", "-qec", copy + "TTY.TXT", "/dev/null"});
    EXPECT_EQ(terminal.exitCode, 0) << terminal.out;
    EXPECT_TRUE(Contains(terminal.out, "put TTY.TXT  ")) << terminal.out;
    EXPECT_TRUE(Contains(terminal.out, "/s")) << terminal.out;
    // Both halves arrive joined, so the pause in the pipe was not taken for the end of the input.
    EXPECT_EQ(Mtype(card, "::/TTY.TXT"), "firstsecond");
    EXPECT_EQ(Mtype(card, "::/PIPED.TXT"), "firstsecond");
}

}  // namespace
}  // namespace nuvra::test

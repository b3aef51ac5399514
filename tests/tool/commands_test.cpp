// The commands beside copying, on cards mkfs.fat made, checked by mtools
// and fsck.fat: moves across folders and case-only renames, copies within
// the card, card-side wildcards, recursive attrib, du, label, map beside
// mshowfat, formats of sizes without a template, and Ctrl-C through a
// pseudo-terminal in the middle of a copy.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/oracle.h"
#include "tool/tool_run.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

class Commands : public ToolTest {
protected:
    // 16 MB: mkfs.fat gives 2 KB clusters.
    std::string Card(const std::string& name) { return MkfsCard(name, 32768); }

    // A local file of bytes, put onto the card at path.
    void Put(const std::string& card, const std::string& path, const std::string& bytes) {
        const std::string local = scratch_.File("put.tmp");
        WriteLocal(local, bytes);
        CtlOk({"put", "-o", card, local, path});
    }
};

TEST_F(Commands, MovesCopiesAndWildcards) {
    const std::string card = Card("mv.img");
    CtlOk({"mkdir", "-p", card, "DCIM/100NUVRA", "Other"});
    Put(card, "DCIM/100NUVRA/IMG_0001.JPG", PatternBytes(5000, 1));
    Put(card, "DCIM/100NUVRA/img_0002.jpg", PatternBytes(9000, 2));
    Put(card, "DCIM/100NUVRA/Notes from the trip.txt", "notes\n");
    Put(card, "readme.txt", "read me\n");

    // Wildcards match long names and aliases in any case.
    const std::string listed = CtlOk({"ls", card, "dcim/100nuvra/*.JPG"});
    EXPECT_EQ(listed.substr(0, listed.rfind('\n', listed.size() - 2) + 1), "IMG_0001.JPG\nimg_0002.jpg\n") << listed;
    EXPECT_TRUE(Contains(CtlOk({"ls", card, "DCIM/100NUVRA/NOTESF~1.*"}), "Notes from the trip.txt\n"));
    const std::string out = scratch_.File("out");
    fs::create_directory(out);
    CtlOk({"get", card, "DCIM/100NUVRA/*.jpg", out + "/"});
    EXPECT_TRUE(ReadLocal(out + "/IMG_0001.JPG") == PatternBytes(5000, 1));
    EXPECT_TRUE(ReadLocal(out + "/img_0002.jpg") == PatternBytes(9000, 2));
    const CommandResult none = Ctl({"rm", card, "DCIM/*.GIF"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(Contains(none.err, "rm: DCIM/*.GIF: nothing on the card matches\n")) << none.err;

    // Moves: case alone, into a folder, several by a pattern, a folder
    // under another; a bare name renames in place.
    CtlOk({"mv", card, "readme.txt", "README.TXT"});
    CtlOk({"mv", card, "DCIM/100NUVRA/Notes from the trip.txt", "Other/"});
    CtlOk({"mv", card, "DCIM/100NUVRA/*.jpg", "/Other"});
    CtlOk({"mv", card, "Other/IMG_0001.JPG", "First photo.jpg"});
    CtlOk({"mv", card, "DCIM/100NUVRA", "/Other/Camera roll"});
    const CommandResult exists = Ctl({"mv", card, "README.TXT", "/Other/First photo.jpg"});
    EXPECT_EQ(exists.exitCode, 1);
    EXPECT_TRUE(Contains(exists.err, "exists on the card (use -o to replace it)")) << exists.err;
    EXPECT_EQ(MdirAll(card),
              (std::vector<std::string>{"/DCIM/", "/Other/", "/Other/Camera roll/", "/Other/First photo.jpg",
                                        "/Other/Notes from the trip.txt", "/Other/img_0002.jpg", "/README.TXT"}));
    EXPECT_TRUE(Mtype(card, "::/Other/First photo.jpg") == PatternBytes(5000, 1));

    // Copies within the card keep the bytes and the time; -r copies a tree,
    // never into itself.
    Mtools(card, {"mattrib", "+h", "::/Other/img_0002.jpg"});
    CtlOk({"cp", card, "Other/First photo.jpg", "/Copy of the photo.jpg"});
    CtlOk({"cp", "-r", card, "Other", "/Backup"});
    EXPECT_TRUE(Mtype(card, "::/Copy of the photo.jpg") == PatternBytes(5000, 1));
    EXPECT_TRUE(Mtype(card, "::/Backup/img_0002.jpg") == PatternBytes(9000, 2));
    EXPECT_TRUE(Contains(Mtools(card, {"mattrib", "::/Backup/img_0002.jpg"}), "H")) << "the hidden bit goes along";
    const auto stamp = [&](const std::string& path) {
        const std::string line = CtlOk({"stat", card, path});
        return line.substr(line.find("changed "), 24);
    };
    EXPECT_EQ(stamp("Copy of the photo.jpg"), stamp("Other/First photo.jpg"));
    const CommandResult itself = Ctl({"cp", "-r", card, "Other", "/Other/Camera roll"});
    EXPECT_EQ(itself.exitCode, 1);
    EXPECT_TRUE(Contains(itself.err, "cannot be copied into itself")) << itself.err;

    // attrib -r (before the card) goes down the tree; -r after it clears read-only.
    CtlOk({"attrib", "-r", card, "+r", "Backup"});
    EXPECT_TRUE(Contains(Mtools(card, {"mattrib", "::/Backup/First photo.jpg"}), "R"));
    EXPECT_TRUE(Contains(CtlOk({"attrib", card, "Backup/*"}), "R--A  Backup/First photo.jpg\n"));
    CtlOk({"attrib", "-r", card, "-r", "Backup"});
    EXPECT_FALSE(Contains(Mtools(card, {"mattrib", "::/Backup/First photo.jpg"}), "R"));
    // A read-only folder takes new files, as on other systems.
    CtlOk({"attrib", card, "+r", "Backup"});
    Put(card, "Backup/New.txt", "new\n");
    EXPECT_EQ(Mtype(card, "::/Backup/New.txt"), "new\n");

    CtlOk({"rm", card, "Backup/*.jpg", "Copy*"});
    const std::vector<std::string> left = MdirAll(card);
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& p) { return p.rfind("/Backup/", 0) == 0 && Contains(p, ".jpg"); }),
              0);
    EXPECT_EQ(std::count(left.begin(), left.end(), "/Copy of the photo.jpg"), 0);
    EXPECT_EQ(FsckFindings(card), "");
}

TEST_F(Commands, DuLabelAndMapAsMtoolsSeesThem) {
    const std::string card = Card("du.img");  // 16 MB: mkfs.fat gives 2 KB clusters
    CtlOk({"mkdir", card, "Music"});
    Put(card, "Music/a.mp3", std::string(3000, 'a'));   // 2 clusters
    Put(card, "Music/b.mp3", std::string(10000, 'b'));  // 5 clusters
    Put(card, "top.txt", "x");                          // 1 cluster
    EXPECT_EQ(CtlOk({"du", card}), "14\t/Music\n16\t/\n");
    EXPECT_EQ(CtlOk({"du", "-s", card, "Music"}), "14\t/Music\n");

    EXPECT_EQ(CtlOk({"label", card}), "(none)\n");
    CtlOk({"label", card, "Holiday 26"});
    EXPECT_EQ(CtlOk({"label", card}), "HOLIDAY 26\n");
    EXPECT_TRUE(Contains(Mtools(card, {"mlabel", "-s", "::"}), "Volume label is HOLIDAY 26")) << "mlabel";
    EXPECT_EQ(FsckFindings(card), "");
    const CommandResult bad = Ctl({"label", card, "far too long a label"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_TRUE(Contains(bad.err, "a label is at most 11 characters")) << bad.err;
    CtlOk({"label", "-c", card});
    EXPECT_EQ(CtlOk({"label", card}), "(none)\n");

    // A file laid in two fragments: the gap a removed file left, then on.
    Mdel(card, "::/Music/a.mp3");
    Put(card, "Music/Long song.mp3", std::string(14000, 'c'));  // 7 clusters: 2 in the gap, 5 after
    const std::string map = CtlOk({"map", card, "music/long SONG.mp3"});
    const std::string showfat = Mtools(card, {"mshowfat", "::/Music/Long song.mp3"});
    // mshowfat: "::/Music/Long song.mp3 <3-4><12-16>"
    std::string runs = showfat.substr(showfat.find('<'));
    runs.erase(std::remove_if(runs.begin(), runs.end(), [](char c) { return c == '\n' || c == ' '; }), runs.end());
    std::string ours = map.substr(map.find("fragment(s): ") + 13);
    ours.pop_back();
    std::string converted;
    for (std::size_t at = 0; at < ours.size();) {
        const std::size_t end = std::min(ours.find(", ", at), ours.size());
        converted += "<" + ours.substr(at, end - at) + ">";
        at = end + 2;
    }
    EXPECT_EQ(converted, runs) << map << showfat;
    EXPECT_TRUE(Contains(map, "music/long SONG.mp3: 14000 bytes, 7 cluster(s) of 2048 bytes in 2 fragment(s)")) << map;
}

// A boot sector whose jump bytes a device left blank still names the volume
// by its FAT type string: every command reads it, info and map too, and map
// gives the clusters mshowfat gives.
TEST_F(Commands, InfoAndMapReadACardWithABlankJump) {
    const std::string card = Card("nojump.img");
    Put(card, "A.TXT", PatternBytes(5000, 3));
    {
        std::fstream image(card, std::ios::in | std::ios::out | std::ios::binary);
        image.write("\0\0\0", 3);
    }
    EXPECT_TRUE(Contains(CtlOk({"ls", card}), "A.TXT\n"));
    EXPECT_TRUE(Contains(CtlOk({"info", card}), "layout        not partitioned: boot sector at sector 0"));
    const std::string showfat = Mtools(card, {"mshowfat", "::/A.TXT"});
    EXPECT_TRUE(Contains(showfat, "<2-4>")) << showfat;
    EXPECT_TRUE(Contains(CtlOk({"map", card, "A.TXT"}),
                         "A.TXT: 5000 bytes, 3 cluster(s) of 2048 bytes in 1 fragment(s): 2-4\n"));
}

TEST_F(Commands, FormatsOfSizesWithoutATemplate) {
    struct Case {
        std::uint32_t sectors;
        const char* fatType;  // as minfo tells it
    };
    // FAT12, FAT16 of 2 KB, 4 KB and 32 KB clusters, the largest card.
    for (const Case& c : {Case{3000, "FAT12"}, Case{40000, "FAT16"}, Case{300000, "FAT16"}, Case{4194304, "FAT16"}}) {
        SCOPED_TRACE(std::to_string(c.sectors) + " sectors");
        const std::string image = scratch_.File(std::to_string(c.sectors) + ".img");
        CtlOk({"mkimage", image, std::to_string(c.sectors)});
        CtlOk({"format", image, "--label", "Nuvra card"});
        EXPECT_EQ(FsckFindings(image), "");
        EXPECT_TRUE(Contains(Mtools(image, {"minfo", "::"}), c.fatType));
        EXPECT_TRUE(Contains(Mtools(image, {"mlabel", "-s", "::"}), "Volume label is NUVRA CARD"));
        McopyTo(image, PatternBytes(70000, 7), "::/From mtools.bin");
        Put(image, "/Ours.bin", PatternBytes(90000, 8));
        EXPECT_TRUE(Mtype(image, "::/Ours.bin") == PatternBytes(90000, 8));
        EXPECT_TRUE(CtlOk({"get", image, "From mtools.bin", "-"}) == PatternBytes(70000, 7));
        EXPECT_EQ(FsckFindings(image), "");
    }
    // The eight card sizes keep their templates.
    const std::string sized = scratch_.File("16M.img");
    CtlOk({"mkimage", sized, "16M"});
    CtlOk({"format", sized});
    EXPECT_TRUE(Contains(CtlOk({"info", sized}), "partitioned: partition 1 from sector 41"));
}

// Ctrl-C typed on the terminal while put waits in the middle of a copy from
// a pipe: the partial file goes, the card is sound, the exit status is 130.
TEST_F(Commands, CtrlCInTheMiddleOfACopyLeavesNoPartialFile) {
    NUVRA_REQUIRE_TOOL("python3");
    const std::string card = Card("ctrlc.img");
    Put(card, "Keep.txt", "kept\n");
    Put(card, "Old.bin", PatternBytes(300000, 3));
    // The tool runs on a pseudo-terminal with a pipe for its standard input;
    // once 200 KB are in and the pipe waits, the terminal's interrupt
    // character goes in.
    const std::string script =
        "import os, pty, sys, time\n"
        "r, w = os.pipe()\n"
        "pid, fd = pty.fork()\n"
        "if pid == 0:\n"
        "    os.dup2(r, 0)\n"
        "    os.close(w)\n"
        "    os.execv(sys.argv[1], sys.argv[1:])\n"
        "os.close(r)\n"
        "os.write(w, bytes(200000))\n"
        "time.sleep(1.5)\n"
        "os.write(fd, b'\\x03')\n"
        "out = b''\n"
        "while True:\n"
        "    try:\n"
        "        chunk = os.read(fd, 4096)\n"
        "    except OSError:\n"
        "        break\n"
        "    if not chunk:\n"
        "        break\n"
        "    out += chunk\n"
        "_, status = os.waitpid(pid, 0)\n"
        "sys.stdout.write(out.decode('utf-8', 'replace'))\n"
        "sys.exit(status >> 8 if os.WIFEXITED(status) else 200 + os.WTERMSIG(status))\n";
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "put -o over an old file" : "put of a new file");
        const std::string target = replace ? "Old.bin" : "New.bin";
        std::vector<std::string> argv = {"python3", "-c", script, Tool(), "put"};
        if (replace) argv.emplace_back("-o");
        for (const std::string& a : {card, std::string("-"), target}) argv.push_back(a);
        const CommandResult r = RunTool(argv);
        EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, replace ? "put: /Old.bin: interrupted; the old file was already gone, and the "
                                              "partial copy is removed"
                                            : "put: /New.bin: interrupted; the partial file is removed"))
            << r.out;
        const std::vector<std::string> left = MdirAll(card);
        EXPECT_EQ(std::count(left.begin(), left.end(), "/" + target), 0) << "no partial file";
        EXPECT_EQ(FsckFindings(card), "");
    }
    EXPECT_EQ(MdirAll(card), std::vector<std::string>{"/Keep.txt"});
}

}  // namespace
}  // namespace nuvra::test

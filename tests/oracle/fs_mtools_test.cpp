// nuvra_fs.h against mtools and fsck.fat, on cards mkfs.fat made with its
// own defaults and on cards of our own templates: long names of every
// length and script for files and directories, lower-case 8.3 names, moves,
// case-only renames, times and labels, each read back by mtools, and what
// mtools wrote read back through the API; fsck.fat clean after each.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "api/fs_fixture.h"
#include "support/card_image.h"

namespace nuvra {
namespace {

struct Shape {
    const char* name;
    std::uint32_t sectors;
    int templateSet;  // -1: mkfs.fat with its own defaults
};

const Shape kShapes[] = {
    {"mkfs_defaults_8mb_fat12", 16384, -1},
    {"mkfs_defaults_32mb_fat16", 65536, -1},
    {"template_a_16mb", 32000, 0},
    {"template_b_64mb", 128000, 1},
};

// 13 units fill one long-name entry; 255 is the longest name there is.
std::string OfUnits(std::size_t units, const std::string& end = ".txt") {
    return std::string(units - end.size(), 'n') + end;
}

const std::vector<std::string>& LongNames() {
    static const std::vector<std::string> names = {
        "a",
        OfUnits(12),
        OfUnits(13),
        OfUnits(14),
        OfUnits(26),
        OfUnits(27),
        OfUnits(130),
        OfUnits(131),
        OfUnits(254),
        OfUnits(255),
        "Grüße ñandú – été.txt",
        "Björk – Homogenic",
        "日本語のアルバム",
        "📷 Urlaub am Meer 🏖.jpg",
        // 127 emoji of two units each and one more unit: 255 units.
        [] {
            std::string s;
            for (int i = 0; i < 127; ++i) s += "😀";
            return s + "x";
        }(),
        "readme.txt",
        "DCIM",
        "Makefile",
        "archive.tar.gz",
    };
    return names;
}

// A name as mtools 4 shows it: it reads UTF-16 one unit at a time, so each
// character past U+FFFF, two units on the card, shows as "__".
std::string MtoolsView(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        if (lead >= 0xF0) {
            out += "__";
            i += 4;
        } else {
            out += name[i++];
        }
    }
    return out;
}

// The long name in front of the 8.3 entry at offset, read as every FAT
// reader reads it (the entries in descending sequence, each with the 8.3
// name's checksum), as UTF-8; empty when there is none.
std::string LongNameOnCard(const test::CardImage& image, std::uint64_t offset) {
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + image.Byte(offset + i));
    static const int kUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::u16string units;
    for (int k = 1; k <= 20; ++k) {
        const std::uint64_t at = offset - 32u * static_cast<unsigned>(k);
        const std::uint8_t sequence = image.Byte(at);
        if (image.Byte(at + 11) != 0x0F || image.Byte(at + 13) != sum || (sequence & 0x3F) != k) return {};
        for (const int u : kUnits) units += static_cast<char16_t>(image.Le16(at + static_cast<unsigned>(u)));
        if ((sequence & 0x40) != 0) break;
    }
    std::string out;
    for (std::size_t i = 0; i < units.size() && units[i] != 0; ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size())
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        } else if (c < 0x10000) {
            out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (c & 0x3F))};
        } else {
            out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                    static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        }
    }
    return out;
}

// The name of the entry at offset as every reader shows it: its long name,
// else its 8.3 name with the lower-case flags of byte 12 applied (ASCII).
std::string NameOnCard(const test::CardImage& image, std::uint64_t offset) {
    if (std::string shown = LongNameOnCard(image, offset); !shown.empty()) return shown;
    const std::uint8_t flags = image.Byte(offset + 12);
    std::string name = test::DottedName(image, offset);
    const std::size_t dot = name.find('.');
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool lower = (flags & (dot == std::string::npos || i < dot ? 0x08 : 0x10)) != 0;
        if (lower) name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
    return name;
}

class FsMtools : public test::FsTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        test::FsTest::SetUp();
        if (!test::HaveTool("mkfs.fat") || !test::HaveTool("mcopy") || !test::HaveTool("fsck.fat"))
            GTEST_SKIP() << "needs dosfstools and mtools: apt-get install dosfstools mtools";
        const Shape& s = kShapes[GetParam()];
        if (s.templateSet < 0) {
            MakeCard(s.sectors);
        } else {
            MakeTemplateCard(s.sectors, static_cast<std::uint32_t>(s.templateSet));
        }
    }

    // The byte offset of the volume on the image: 0, or behind the partition table.
    std::uint64_t Offset() const {
        std::ifstream in(image_, std::ios::binary);
        unsigned char sector[512] = {};
        in.read(reinterpret_cast<char*>(sector), sizeof sector);
        if (sector[0] == 0xEB || sector[0] == 0xE9) return 0;
        const std::uint32_t start =
            sector[454] | sector[455] << 8 | sector[456] << 16 | static_cast<std::uint32_t>(sector[457]) << 24;
        return std::uint64_t{start} * 512;
    }
    std::string Findings() { return test::FsckFindings(image_, Offset()); }
    std::vector<std::string> MdirAll() { return test::MdirAll(image_, Offset()); }
    std::string Mtools(const std::vector<std::string>& args) { return test::Mtools(image_, args, Offset()); }
};

TEST_P(FsMtools, LongNamesOfEveryLengthAndScriptReadBackInMtools) {
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < LongNames().size(); ++i) {
        const std::string& name = LongNames()[i];
        SCOPED_TRACE(name);
        const std::string dir = "/" + name;
        ASSERT_FS_OK(nuvra_mkdir(volume_, dir.c_str()));
        WriteFile(dir + "/" + name, test::PatternBytes(100 + i, static_cast<std::uint32_t>(i)));
        expected.push_back(dir + "/");
        expected.push_back(dir + "/" + name);
        EXPECT_EQ(test::FsTest::Names(dir), std::vector<std::string>{name});
    }
    SaveImage();
    EXPECT_EQ(Findings(), "");
    // The names as mtools sees them.
    std::vector<std::string> seen;
    for (const std::string& path : expected) seen.push_back(MtoolsView(path));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(MdirAll(), seen);
    // And whole, surrogate pairs and all, as the entries hold them.
    std::ifstream in(image_, std::ios::binary);
    const test::CardImage card{std::string((std::istreambuf_iterator<char>(in)), {})};
    const std::optional<test::Geometry> g = test::ReadGeometry(card);
    ASSERT_TRUE(g.has_value());
    std::vector<std::string> onCard;
    const test::Tree tree = test::ScanTree(card, *g);
    for (const test::EntryRef& e : tree.entries) {
        // Each directory on the way by its shown name, then the entry's.
        std::string path;
        for (const test::EntryRef& up : tree.entries) {
            if (up.isDir && e.path.rfind(up.path + "/", 0) == 0) path += "/" + NameOnCard(card, up.offset);
        }
        onCard.push_back(path + "/" + NameOnCard(card, e.offset) + (e.isDir ? "/" : ""));
    }
    std::sort(onCard.begin(), onCard.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(onCard, expected);
    for (std::size_t i = 0; i < LongNames().size(); ++i) {
        const std::string& name = LongNames()[i];
        if (MtoolsView(name) != name) continue;  // no name mtools can give back
        EXPECT_EQ(test::Mtype(image_, "::/" + name + "/" + name, Offset()),
                  test::PatternBytes(100 + i, static_cast<std::uint32_t>(i)))
            << name;
    }

    // What mtools writes, the API reads: names, and bytes.
    std::vector<std::string> written;
    Mtools({"mmd", "::/Made by mtools – ÄÖÜ"});
    const std::string local = scratch_.File("local");
    for (std::size_t i = 0; i < LongNames().size(); ++i) {
        // mtools cuts each character past U+FFFF to its low 16 bits.
        if (MtoolsView(LongNames()[i]) != LongNames()[i]) continue;
        std::ofstream(local, std::ios::binary) << LongNames()[i];
        Mtools({"mcopy", "-o", "-D", "o", local, "::/Made by mtools – ÄÖÜ/" + LongNames()[i]});
        written.push_back(LongNames()[i]);
    }
    card_->LoadFrom(image_);
    Mount();
    std::vector<std::string> listed = Names("/Made by mtools – ÄÖÜ");
    std::sort(listed.begin(), listed.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(listed, written);
    for (const std::string& name : written) EXPECT_EQ(ReadFile("/made BY mtools – äöü/" + name), name) << name;
}

TEST_P(FsMtools, LowerCaseShortNamesMovesAndCaseOnlyRenamesReadBackInMtools) {
    WriteFile("/readme.txt", "1");
    WriteFile("/NOTES.txt", "2");
    WriteFile("/makefile", "3");
    ASSERT_FS_OK(nuvra_mkdir(volume_, "/docs"));
    ASSERT_FS_OK(nuvra_mkdir(volume_, "/Music Library"));
    ASSERT_FS_OK(nuvra_mkdir(volume_, "/Music Library/Album"));
    WriteFile("/Music Library/Album/01 Track.mp3", test::PatternBytes(50000, 4));
    SaveImage();
    EXPECT_EQ(Findings(), "");
    EXPECT_EQ(MdirAll(),
              (std::vector<std::string>{"/Music Library/", "/Music Library/Album/", "/Music Library/Album/01 Track.mp3",
                                        "/NOTES.txt", "/docs/", "/makefile", "/readme.txt"}));

    Mount();
    // Across directories (files and a directory with what it holds), and case alone.
    ASSERT_FS_OK(nuvra_rename(volume_, "/readme.txt", "/docs/README.md", 0));
    ASSERT_FS_OK(nuvra_rename(volume_, "/Music Library/Album", "/docs/The Album", 0));
    ASSERT_FS_OK(nuvra_rename(volume_, "/NOTES.txt", "/notes.txt", 0));
    ASSERT_FS_OK(nuvra_rename(volume_, "/makefile", "/Makefile", 0));
    ASSERT_FS_OK(nuvra_rename(volume_, "/Music Library", "/music library", 0));
    WriteFile("/old.txt", "old");
    ASSERT_FS_OK(nuvra_rename(volume_, "/docs/README.md", "/old.txt", NUVRA_RENAME_REPLACE));
    SaveImage();
    EXPECT_EQ(Findings(), "");
    EXPECT_EQ(MdirAll(),
              (std::vector<std::string>{"/Makefile", "/docs/", "/docs/The Album/", "/docs/The Album/01 Track.mp3",
                                        "/music library/", "/notes.txt", "/old.txt"}));
    EXPECT_EQ(test::Mtype(image_, "::/docs/The Album/01 Track.mp3", Offset()), test::PatternBytes(50000, 4));
    EXPECT_EQ(test::Mtype(image_, "::/old.txt", Offset()), "1");
    // mtools finds its way up from the moved directory.
    EXPECT_NE(Mtools({"mdir", "-a", "::/docs/The Album/../The Album"}).find("01 Track.mp3"), std::string::npos);
}

TEST_P(FsMtools, TimesSetHereAreTheTimesMdirShows) {
    WriteFile("/photo.jpg", "jpeg");
    ASSERT_FS_OK(nuvra_mkdir(volume_, "/2020-05-17"));
    const std::int64_t photo = 1589700000;   // 2020-05-17 07:20 UTC
    const std::int64_t folder = 1262304000;  // 2010-01-01 00:00 UTC
    ASSERT_FS_OK(nuvra_set_times(volume_, "/photo.jpg", &photo, &photo, &photo));
    ASSERT_FS_OK(nuvra_set_times(volume_, "/2020-05-17", &folder, nullptr, nullptr));
    SaveImage();
    EXPECT_EQ(Findings(), "");
    const std::string listing = Mtools({"mdir", "-a", "::/"});
    for (const auto& [name, when] :
         {std::pair<std::string, std::int64_t>{"photo.jpg", photo}, {"2020-05-17", folder}}) {
        std::tm local{};
        const auto t = static_cast<std::time_t>(when);
        ASSERT_NE(localtime_r(&t, &local), nullptr);
        char date[16];
        std::strftime(date, sizeof date, "%Y-%m-%d", &local);
        const std::string clock =
            std::to_string(local.tm_hour) + ":" + (local.tm_min < 10 ? "0" : "") + std::to_string(local.tm_min);
        const std::regex line(std::string(date) + R"(\s+)" + clock + ".*");
        bool shown = false;
        std::istringstream lines(listing);
        for (std::string l; std::getline(lines, l);) {
            if (l.find(name == "photo.jpg" ? "photo" : "2020-05-17") == std::string::npos) continue;
            std::smatch m;
            shown = shown || std::regex_search(l, m, line);
        }
        EXPECT_TRUE(shown) << name << " at " << date << " " << clock << " in\n" << listing;
    }
}

TEST_P(FsMtools, LabelsAreTheLabelsMlabelAndMinfoShow) {
    ASSERT_FS_OK(nuvra_set_label(volume_, "My Card 26"));
    SaveImage();
    EXPECT_EQ(Findings(), "");
    EXPECT_NE(Mtools({"mlabel", "-s", "::"}).find("Volume label is MY CARD 26"), std::string::npos);
    EXPECT_NE(Mtools({"minfo", "::"}).find("disk label=\"MY CARD 26 \""), std::string::npos);

    Mount();
    ASSERT_FS_OK(nuvra_set_label(volume_, ""));
    SaveImage();
    EXPECT_EQ(Findings(), "");
    EXPECT_NE(Mtools({"mlabel", "-s", "::"}).find("has no label"), std::string::npos);
    EXPECT_NE(Mtools({"minfo", "::"}).find("disk label=\"NO NAME    \""), std::string::npos);

    // A label mlabel wrote reads back here.
    Mtools({"mlabel", "::FROM MTOOLS"});
    card_->LoadFrom(image_);
    Mount();
    nuvra_volume_info info{};
    ASSERT_FS_OK(nuvra_statvfs(volume_, &info));
    EXPECT_STREQ(info.label, "FROM MTOOLS");
    EXPECT_EQ(Names("/"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cards, FsMtools, ::testing::Range(0, static_cast<int>(std::size(kShapes))),
                         [](const ::testing::TestParamInfo<int>& p) { return std::string(kShapes[p.param].name); });

}  // namespace
}  // namespace nuvra

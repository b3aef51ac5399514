// Names, listing and lookup against directories that mkfs.fat laid out and
// mtools filled: long names with spaces, mixed case and non-ASCII letters,
// names of 13, 14 and more than 130 units, a volume label, deleted files.
// mdir is the oracle for the long names and sizes; the long-name entries that
// mtools wrote are the oracle for the checksum and for BuildLongEntries.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "api/registry.h"
#include "corvane_test.h"
#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "dir/names.h"
#include "nuvra.h"
#include "platform/le.h"
#include "platform/text.h"
#include "support/oracle.h"
#include "support/result_checks.h"

namespace nuvra {
namespace {

using test::McopyTo;
using test::Mtools;

constexpr std::uint32_t kImageSectors = 8192;  // 4 MB

std::string ReadImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The layout fields of a boot sector at sector 0, as mkfs.fat wrote them.
struct Layout {
    std::uint32_t bytesPerSector = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t rootStart = 0;  // byte offsets in the image
    std::uint32_t rootEntries = 0;
    std::uint32_t rootBytes = 0;
    std::uint32_t dataStart = 0;
};

Layout ReadLayout(const std::string& image) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(image.data());
    Layout l;
    l.bytesPerSector = LoadLe16(b + 11);
    l.sectorsPerCluster = b[13];
    const std::uint32_t reserved = LoadLe16(b + 14);
    const std::uint32_t fats = b[16];
    l.rootEntries = LoadLe16(b + 17);
    const std::uint32_t fatSectors = LoadLe16(b + 22);
    l.rootStart = (reserved + fats * fatSectors) * l.bytesPerSector;
    const std::uint32_t rootSectors = (l.rootEntries * 32 + l.bytesPerSector - 1) / l.bytesPerSector;
    l.rootBytes = rootSectors * l.bytesPerSector;
    l.dataStart = l.rootStart + l.rootBytes;
    return l;
}

std::unique_ptr<Directory> LoadRootFromImage(const std::string& image, const Layout& l) {
    auto d = std::make_unique<Directory>();
    EXPECT_LE(std::size_t{l.rootStart} + l.rootBytes, image.size());
    d->LayOutForTesting(nullptr, 0, {image.begin() + l.rootStart, image.begin() + l.rootStart + l.rootBytes},
                        l.rootEntries, l.sectorsPerCluster * l.bytesPerSector / 32);
    return d;
}

// A subdirectory of one cluster (the test keeps it small).
std::unique_ptr<Directory> LoadClusterFromImage(const std::string& image, const Layout& l, std::uint32_t cluster) {
    const std::uint32_t clusterBytes = l.sectorsPerCluster * l.bytesPerSector;
    const std::size_t start = l.dataStart + std::size_t{cluster - 2} * clusterBytes;
    auto d = std::make_unique<Directory>();
    EXPECT_LE(start + clusterBytes, image.size());
    d->LayOutForTesting(nullptr, cluster,
                        {image.begin() + static_cast<std::ptrdiff_t>(start),
                         image.begin() + static_cast<std::ptrdiff_t>(start + clusterBytes)},
                        clusterBytes / 32, clusterBytes / 32, {cluster});
    return d;
}

// One line of mdir's listing: the long name (empty when there is none), the
// size, and whether it is a directory.  The 8.3 alias columns are not kept.
struct MdirEntry {
    std::string longName;
    std::uint32_t size = 0;
    bool directory = false;
};

std::vector<MdirEntry> ParseMdir(const std::string& listing, std::string* label) {
    static const std::regex kLine(R"(^.*? +(<DIR>|\d+) +\d{4}-\d\d-\d\d +\d{1,2}:\d\d(.*)$)");
    static const std::regex kLabel(R"(^ Volume in drive . is (.*?) *$)");
    std::vector<MdirEntry> entries;
    std::istringstream lines(listing);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (label != nullptr && std::regex_match(line, m, kLabel)) *label = m[1];
        if (!std::regex_match(line, m, kLine)) continue;
        MdirEntry e;
        e.directory = m[1] == "<DIR>";
        e.size = e.directory ? 0 : static_cast<std::uint32_t>(std::stoul(m[1]));
        std::string name = m[2];
        const std::size_t first = name.find_first_not_of(' ');
        e.longName = first == std::string::npos ? "" : name.substr(first);
        while (!e.longName.empty() && e.longName.back() == ' ') e.longName.pop_back();
        entries.push_back(e);
    }
    return entries;
}

// What List gave for one record, with the long name in the code page.
struct Listed {
    std::uint16_t kind;
    std::string rawName;
    std::string display;
    std::string longName;
};

std::vector<Listed> ListAll(const Directory& d) {
    std::vector<DirListing> records(64);
    std::uint32_t count = 64;
    EXPECT_EQ(d.List(records.data(), count), NUVRA_OK);
    std::vector<Listed> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto* r = reinterpret_cast<const std::uint8_t*>(records.data()) + 278 * i;
        char16_t units[133] = {};
        for (unsigned u = 0; u < 132; ++u) units[u] = static_cast<char16_t>(LoadLe16(r + 13 + 2 * u));
        char text[kMaxLongNameBytes];
        EXPECT_GE(Utf16ToAnsi(units, 133, text, sizeof text), 0);
        char display[kDisplayNameBytes];
        DisplayName(r + 2, display);
        out.push_back({LoadLe16(r), std::string(reinterpret_cast<const char*>(r + 2), 11), display, text});
    }
    return out;
}

// The first n UTF-16 units of a UTF-8 text, back in UTF-8.
std::string FirstUnits(const std::string& text, std::size_t n) {
    std::vector<char16_t> units(text.size() + 1);
    EXPECT_GE(AnsiToUtf16(text.c_str(), units.data(), units.size()), 0);
    std::string out(kMaxLongNameBytes, '\0');
    const long length = Utf16ToAnsi(units.data(), n, out.data(), out.size());
    out.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
    return out;
}

std::string AsciiUpperText(std::string s) {
    for (char& c : s) c = AsciiUpper(c);
    return s;
}

std::string LongPhrase(std::size_t length) {
    const std::string words = "Quarterly report draft ";
    std::string s;
    while (s.size() < length) s += words[s.size() % words.size()];
    s.back() = 'z';
    return s;
}

class LookupOracle : public ::testing::Test {
protected:
    void SetUp() override {
        NUVRA_REQUIRE_TOOL("mkfs.fat");
        NUVRA_REQUIRE_TOOL("mcopy");
        image_ = scratch_.File("card.img");
        test::MakeFatImage(image_, kImageSectors, 12);
        Mtools(image_, {"mlabel", "::CARD 2024"});
        std::uint32_t seed = 1;
        for (const std::string& name : Names()) {
            McopyTo(image_, test::PatternBytes(seed * 37, seed), name);
            ++seed;
        }
        test::Mmd(image_, "Sub Folder");
        McopyTo(image_, "inner", "Sub Folder/Inner File.txt");
        McopyTo(image_, "plain", "Sub Folder/INNER.TXT");
        test::Mdel(image_, "Delete Me Please.txt");
        test::Mdel(image_, "gone.txt");
        bytes_ = ReadImage(image_);
        layout_ = ReadLayout(bytes_);
        ASSERT_EQ(layout_.bytesPerSector, 512u);
        ASSERT_GT(layout_.rootEntries, 0u);
    }

    static std::vector<std::string> Names() {
        return {"Long File Name.txt",
                "Delete Me Please.txt",
                "MixedCase.Txt",
                "\xC3\x89t\xC3\xA9 Long.txt",  // Été Long.txt
                "Gr\xC3\xBC\xC3\x9F"
                "e aus K\xC3\xB6ln.txt",  // Grüße aus Köln.txt
                "ABCDEFGHIJKLM",          // 13 units
                "ABCDEFGHIJKLMN",         // 14 units
                "gone.txt",
                LongPhrase(140),
                LongPhrase(200),
                "PLAIN.TXT",
                "readme.md"};
    }

    test::ScratchDir scratch_;
    std::string image_;
    std::string bytes_;
    Layout layout_;
};

TEST_F(LookupOracle, ListMatchesMdirInLongNamesAndSizes) {
    const auto root = LoadRootFromImage(bytes_, layout_);
    std::string label;
    const std::vector<MdirEntry> expected = ParseMdir(Mtools(image_, {"mdir", "-a", "::/"}), &label);
    std::vector<Listed> listed = ListAll(*root);

    // mdir shows the label in its header, List as a record of kind 2.
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(label, "CARD 2024");
    EXPECT_EQ(listed[0].kind, 2);
    EXPECT_EQ(listed[0].rawName, "CARD 2024  ");
    listed.erase(listed.begin());

    ASSERT_EQ(listed.size(), expected.size());
    ASSERT_EQ(expected.size(), Names().size() - 2 + 1);  // two deleted, one directory
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const MdirEntry& want = expected[i];
        SCOPED_TRACE(want.longName);
        EXPECT_EQ(listed[i].kind, want.directory ? 1 : 2);
        EXPECT_EQ(listed[i].longName, FirstUnits(want.longName, 129));  // cut to the record beyond 130 units
        EntryInfo info{};
        ASSERT_EQ(root->GetEntryInfo(listed[i].display.c_str(), &info, nullptr), NUVRA_OK);
        EXPECT_EQ(info.size, want.size);
        EXPECT_EQ((info.attributes & dirent::kDirectory) != 0, want.directory);
    }
}

TEST_F(LookupOracle, EveryNameMtoolsWroteIsFoundWithoutRegardToCase) {
    const auto root = LoadRootFromImage(bytes_, layout_);
    const std::vector<MdirEntry> expected = ParseMdir(Mtools(image_, {"mdir", "-a", "::/"}), nullptr);
    for (const MdirEntry& want : expected) {
        if (want.longName.empty()) continue;
        SCOPED_TRACE(want.longName);
        for (const std::string& name : {want.longName, AsciiUpperText(want.longName)}) {
            EntryInfo info{};
            ASSERT_EQ(root->GetEntryInfo(name.c_str(), &info, nullptr), NUVRA_OK);
            EXPECT_EQ(info.size, want.size);
            // The alias, as text (mtools puts code page 850 bytes in some),
            // finds the same entry.
            const NameMatch byName = root->Search(name.c_str());
            char display[kDisplayNameBytes];
            DisplayName(root->Entry(byName.shortIndex) + dirent::kName, display);
            const NameMatch byAlias = root->Search(display);
            EXPECT_EQ(byAlias.shortIndex, byName.shortIndex) << display;
        }
    }
    // Non-ASCII letters fold too (ß has no one-letter capital and stays).
    EXPECT_TRUE(root->Search("\xC3\x89T\xC3\x89 LONG.TXT").found);
    EXPECT_TRUE(root->Search("GR\xC3\x9C\xC3\x9F"
                             "E AUS K\xC3\x96LN.TXT")
                    .found);
    EXPECT_TRUE(root->Search("readme.md").found);
    EXPECT_FALSE(root->Search("Delete Me Please.txt").found);
    EXPECT_FALSE(root->Search("gone.txt").found);
    EXPECT_EQ(root->FindDirectoryCluster("Long File Name.txt"), 0u);
    EXPECT_NE(root->FindFileCluster("Long File Name.txt"), 0u);
}

TEST_F(LookupOracle, LongEntriesAsMtoolsWroteThem) {
    // Every run mtools wrote carries the checksum of its 8.3 entry, and
    // BuildLongEntries makes the very same bytes from the long name.
    const auto root = LoadRootFromImage(bytes_, layout_);
    const std::uint8_t* entries = root->EntryBytes().data();
    int runsChecked = 0;
    for (std::uint32_t i = 0; i < root->EntryCount(); ++i) {
        if (IsFreeSlot(entries + 32 * i) || !IsLongNameEntry(entries + 32 * i)) continue;
        const Decoded d = DecodeEntry(entries, root->EntryCount(), i, nullptr);
        ASSERT_EQ(d.outcome, DecodeOutcome::kEntry);
        const std::uint8_t* shortEntry = entries + 32 * d.shortIndex;
        for (std::uint32_t k = i; k < d.shortIndex; ++k)
            EXPECT_EQ(entries[32 * k + lfn::kChecksum], ShortNameChecksum(shortEntry)) << "entry " << k;

        std::vector<std::uint8_t> longName((lfn::kMaxEntries * 13 + 1) * 2);
        DecodeSink sink;
        sink.longNameLe = longName.data();
        sink.capacityEntries = lfn::kMaxEntries;
        ASSERT_EQ(DecodeEntry(entries, root->EntryCount(), i, &sink).shortIndex, d.shortIndex);
        std::vector<char16_t> units(longName.size() / 2);
        for (std::size_t u = 0; u < units.size(); ++u) units[u] = static_cast<char16_t>(LoadLe16(&longName[2 * u]));
        char text[kMaxLongNameBytes];
        ASSERT_GE(Utf16ToAnsi(units.data(), units.size(), text, sizeof text), 0);

        const LongEntries built = BuildLongEntries(text, shortEntry);
        ASSERT_EQ(built.count, d.longCount) << text;
        EXPECT_EQ(std::memcmp(built.bytes.get(), entries + 32 * i, 32 * built.count), 0) << text;
        i = d.shortIndex;
        ++runsChecked;
    }
    EXPECT_EQ(runsChecked, 9);  // the directory and every file but PLAIN.TXT and readme.md
}

TEST_F(LookupOracle, SubdirectoryListsNeitherDotEntry) {
    const auto root = LoadRootFromImage(bytes_, layout_);
    const std::uint32_t cluster = root->FindDirectoryCluster("SUB FOLDER");
    ASSERT_GE(cluster, 2u);
    ASSERT_LT(cluster, 4000u);
    const auto sub = LoadClusterFromImage(bytes_, layout_, cluster);
    const std::vector<MdirEntry> expected = ParseMdir(Mtools(image_, {"mdir", "-a", "::/Sub Folder"}), nullptr);
    ASSERT_EQ(expected.size(), 4u);  // ".", "..", and two files
    const std::vector<Listed> listed = ListAll(*sub);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].longName, expected[2].longName);
    EXPECT_EQ(listed[1].longName, expected[3].longName);  // INNER.TXT: no long name
    EXPECT_EQ(listed[1].longName, "");
    EXPECT_EQ(sub->Search(".").shortIndex, 0u);
    EXPECT_EQ(sub->Search("..").shortIndex, 1u);
    EXPECT_EQ(sub->FindDirectoryCluster("."), cluster);
    EXPECT_EQ(sub->FindDirectoryCluster(".."), 0u);  // the parent is the root
    EntryInfo info{};
    ASSERT_EQ(sub->GetEntryInfo("inner file.TXT", &info, nullptr), NUVRA_OK);
    EXPECT_EQ(info.size, 5u);
}

// 8.3 names whose bytes 0x80-0xFF mtools wrote in code page 850, on a card of
// mkfs.fat's own defaults: listed as UTF-8 and found by that spelling in any
// case, through the exports.
class OemNames : public ::testing::Test {
protected:
    void SetUp() override {
        NUVRA_REQUIRE_TOOL("mkfs.fat");
        NUVRA_REQUIRE_TOOL("mcopy");
        LibraryDetach();
        ASSERT_TRUE(LibraryAttach());
        image_ = scratch_.File("card.img");
        const test::CommandResult made = test::RunTool({"mkfs.fat", "-C", image_, "8192"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        McopyTo(image_, "over", "\u00dcBER.TXT");                  // ÜBER.TXT: no long name
        McopyTo(image_, "unicode", "\u00dcn\u00efcode file.bin");  // alias ÜNÏCOD~1.BIN
        McopyTo(image_, "street", "stra\u00dfe.txt");              // STRAßE.TXT, lower-case flags
        test::Mmd(image_, "\u00c4RGER");                           // ÄRGER
        McopyTo(image_, "inside", "\u00c4RGER/\u00d8L.TXT");       // ØL.TXT
    }
    void TearDown() override {
        LibraryDetach();
        ASSERT_TRUE(LibraryAttach());
        CVNT_Reset();
    }

    // The text of a file through the exports; empty when it does not open.
    static std::string ReadAll(NUVRA_DEVICE dev, const char* name) {
        const NUVRA_FILE file = NUVRA_Open(dev, name, 0x1);
        if (file == nullptr) return "";
        char buffer[64] = {};
        std::uint32_t done = 0;
        EXPECT_EQ(NUVRA_Read(dev, file, buffer, sizeof buffer, &done), 1);
        EXPECT_EQ(NUVRA_Close(dev, file), 1);
        return std::string(buffer, done);
    }

    test::ScratchDir scratch_;
    std::string image_;
};

TEST_F(OemNames, ListedAsUtf8AndFoundInAnyCase) {
    const NUVRA_DEVICE dev = NUVRA_OpenDev(image_.c_str());
    ASSERT_NE(dev, nullptr) << std::hex << NUVRA_GetError();

    std::vector<DirListing> records(16);
    std::uint32_t count = 16;
    ASSERT_EQ(NUVRA_ListDir(dev, records.data(), &count), 1);
    std::vector<std::string> listed;
    for (std::uint32_t i = 0; i < count; ++i) {
        char text[kDisplayNameBytes];
        DisplayName(records[i].rawName, text);
        listed.emplace_back(text);
    }
    EXPECT_EQ(listed,
              (std::vector<std::string>{"\u00dcBER.TXT", "\u00dcN\u00cfCOD~1.BIN", "STRA\u00dfE.TXT", "\u00c4RGER"}));

    struct Case {
        const char* name;
        const char* contents;
    };
    const Case cases[] = {
        {"\u00dcBER.TXT", "over"},
        {"\u00fcber.txt", "over"},
        {"\u00dcber.Txt", "over"},
        {"\u00dcN\u00cfCOD~1.BIN", "unicode"},
        {"\u00fcn\u00efcod~1.bin", "unicode"},
        {"\u00dcN\u00cfCODE FILE.BIN", "unicode"},
        {"STRA\u00dfE.TXT", "street"},
        {"stra\u00dfe.txt", "street"},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadAll(dev, c.name), c.contents) << c.name;
    // Neither the stored bytes nor a name without the accents is that name.
    for (const char* other : {"\x9a"
                              "BER.TXT",
                              "UBER.TXT", "STRASSE.TXT"}) {
        EntryInfo info{};
        EXPECT_FAILS_WITH(NUVRA_GetAttribute(dev, other, &info), NUVRA_E_NOT_FOUND) << other << other;
    }

    ASSERT_EQ(NUVRA_ChangeDir(dev, "\u00e4rger"), 1) << std::hex << NUVRA_GetError();
    EXPECT_EQ(ReadAll(dev, "\u00f8l.txt"), "inside");
    ASSERT_EQ(NUVRA_ChangeDir(dev, ".."), 1);
    EXPECT_EQ(NUVRA_CloseDev(dev), 1);
}

// A file opened by its UTF-8 spelling refinds its entry at the close by the
// stored bytes: the size it leaves is what fsck.fat and mtools read.
TEST_F(OemNames, WriterOpenedByTextSpellingUpdatesItsEntry) {
    NUVRA_REQUIRE_TOOL("fsck.fat");
    const NUVRA_DEVICE dev = NUVRA_OpenDev(image_.c_str());
    ASSERT_NE(dev, nullptr) << std::hex << NUVRA_GetError();
    const NUVRA_FILE file = NUVRA_Open(dev, "\u00fcber.txt", 0x2);
    ASSERT_NE(file, nullptr) << std::hex << NUVRA_GetError();
    const std::string longer = test::PatternBytes(3000, 7);
    std::uint32_t done = 0;
    ASSERT_EQ(NUVRA_Write(dev, file, longer.data(), static_cast<std::uint32_t>(longer.size()), &done), 1);
    ASSERT_EQ(NUVRA_Close(dev, file), 1) << std::hex << NUVRA_GetError();
    EntryInfo info{};
    ASSERT_EQ(NUVRA_GetAttribute(dev, "\u00dcBER.TXT", &info), 1);
    EXPECT_EQ(info.size, longer.size());
    ASSERT_EQ(NUVRA_CloseDev(dev), 1);

    EXPECT_EQ(test::FsckFindings(image_), "");
    EXPECT_EQ(test::Mtype(image_, "\u00dcBER.TXT"), longer);
}

}  // namespace
}  // namespace nuvra

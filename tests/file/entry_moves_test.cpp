// A cached file node belongs to one entry for as long as it lives.  Every
// way the library moves, renames, removes or adds entries around cached
// nodes (a compaction of the root, a compaction of a subdirectory that
// cannot grow, a subdirectory's growth, a rename, a delete and a create in
// the freed slot), with the nodes idle or held open with unwritten bytes,
// and then every file written: each file holds its own bytes, through the
// library and in mtools.
#include "support/bytes_diff.h"
#include "support/tree_fixture.h"

#include <map>

namespace nuvra {
namespace {

using test::Code;

// Three long-name entries (28 characters) and the 8.3 entry: a run of four
// free slots.
const char* const kFourSlots = "A name that needs four slots";
const char* const kFourSlotsAlias = "ANAMET~1";

enum class NodeState { kIdle, kHeldOpen };

class EntryMoves : public test::TreeTest, public ::testing::WithParamInterface<std::tuple<int, NodeState>> {
public:
    // The moves, each on the files MakeRow lays out.
    void RootCompaction() {
        MakeRow(16);
        CompactRow();
    }
    // The subdirectory cannot grow on a full card, so it compacts.
    void SubdirectoryCompaction() {
        ASSERT_EQ(Code(NUVRA_CreateDir(device_, "SUB")), NUVRA_OK);
        ASSERT_EQ(Code(NUVRA_Create(device_, "FILL.BIN", nullptr)), NUVRA_OK);
        ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "SUB")), NUVRA_OK);
        MakeRow(14);
        ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "\\")), NUVRA_OK);
        Overwrite("FILL.BIN", std::string(FreeBytes(), 'f'));
        ASSERT_EQ(FreeBytes(), 0u);
        ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "SUB")), NUVRA_OK);
        CompactRow();
        ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "\\")), NUVRA_OK);
        ASSERT_EQ(Code(NUVRA_Delete(device_, "FILL.BIN")), NUVRA_OK);
        ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "SUB")), NUVRA_OK);
    }
    void SubdirectoryGrowth() {
        ASSERT_EQ(Code(NUVRA_CreateDir(device_, "SUB")), NUVRA_OK);
        ASSERT_EQ(Code(NUVRA_ChangeDir(device_, "SUB")), NUVRA_OK);
        MakeRow(14);
        const std::size_t clusters = Here().Parts().size();
        Create("X.TXT", "Grows the directory");
        EXPECT_EQ(Here().Parts().size(), clusters + 1);
    }
    // Files renamed: an idle node is dropped, a held one refuses.
    void RenameFiles() {
        MakeRow(16);
        const bool held = !held_.empty();
        for (const char* name : {"E.TXT", "N.TXT"}) {
            const std::string renamed = std::string(name).substr(0, 1) + "2.TXT";
            if (held) {
                EXPECT_EQ(Code(NUVRA_Rename(device_, name, renamed.c_str())), NUVRA_E_FILE_IN_USE);
                continue;
            }
            ASSERT_EQ(Code(NUVRA_Rename(device_, name, renamed.c_str())), NUVRA_OK);
            expected_[renamed] = expected_[name];
            expected_.erase(name);
        }
        if (held) return;
        // The old names come back as new entries, which no node of the
        // renamed ones may reach.
        Remove("S.TXT");
        Remove("H7");
        for (const char* name : {"E.TXT", "N.TXT"}) Create(name);
        for (const char* name : {"E2.TXT", "N2.TXT"}) EXPECT_EQ(ReadFile(name), expected_[name]) << name;
    }
    // A file deleted, and a new one in its slot: no node of the old one reaches it.
    void DeleteAndReuse() {
        MakeRow(16);
        Remove("S.TXT");
        Create("T.TXT");
        EXPECT_EQ(Here().Search("T.TXT").shortIndex, 0u);
    }

protected:
    void SetUp() override {
        test::TreeTest::SetUp();
        if (IsSkipped()) return;
        // One-sector clusters (16 entries each) and a root of 16 entries.
        MakeCard(test::CardShape{4096, 12, 1, 16});
        ASSERT_NE(device_, nullptr);
        NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    }
    void TearDown() override {
        for (const auto& [name, f] : held_) (void)NUVRA_Close(device_, f);
        held_.clear();
        NUVRA_SetOption(0, NUVRA_OPT_LONG_NAMES);
        test::TreeTest::TearDown();
    }

    void Create(const std::string& name, const char* longName = nullptr) {
        ASSERT_EQ(Code(NUVRA_Create(device_, name.c_str(), longName)), NUVRA_OK) << name;
        expected_[name] = "";
    }
    void Remove(const std::string& name) {
        ASSERT_EQ(Code(NUVRA_Delete(device_, name.c_str())), NUVRA_OK) << name;
        expected_.erase(name);
    }
    // Writes through a handle held open until Release, at the handle's position.
    void HoldAndWrite(const std::string& name, const std::string& bytes) {
        NUVRA_FILE& f = held_[name];
        if (f == nullptr) {
            f = NUVRA_Open(device_, name.c_str(), NUVRA_MODE_WRITE);
            ASSERT_NE(f, nullptr) << name;
            std::uint32_t position = 0;
            ASSERT_EQ(NUVRA_Seek(device_, f, 0, NUVRA_SEEK_END, &position), 1);
        }
        std::uint32_t done = 0;
        ASSERT_EQ(Code(NUVRA_Write(device_, f, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done)),
                  NUVRA_OK);
        expected_[name] += bytes;
    }
    void ReleaseAll() {
        for (const auto& [name, f] : held_) EXPECT_EQ(Code(NUVRA_Close(device_, f)), NUVRA_OK) << name;
        held_.clear();
    }
    void Replace(const std::string& name, const std::string& bytes) {
        Overwrite(name, bytes);
        expected_[name] = bytes;
    }

    // In the current directory: S.TXT, E.TXT, F.TXT, N.TXT (7 bytes), G.TXT,
    // then H files up to `slots` entries.  E and N get nodes, idle or held
    // open with bytes written (E then has clusters its entry does not name).
    void MakeRow(std::uint32_t slots) {
        for (const char* name : {"S.TXT", "E.TXT", "F.TXT", "N.TXT", "G.TXT"}) Create(name);
        Replace("N.TXT", "N bytes");
        for (std::uint32_t i = 5; i < slots; ++i) Create("H" + std::to_string(i));
        if (std::get<1>(GetParam()) == NodeState::kIdle) {
            for (const char* name : {"S.TXT", "E.TXT"}) {
                NUVRA_FILE f = NUVRA_Open(device_, name, NUVRA_MODE_WRITE);
                ASSERT_NE(f, nullptr);
                ASSERT_EQ(Code(NUVRA_Close(device_, f)), NUVRA_OK);
            }
            ASSERT_EQ(ReadFile("N.TXT"), "N bytes");
        } else {
            HoldAndWrite("E.TXT", "E early, ");
            HoldAndWrite("N.TXT", ", N early");
        }
    }
    // Frees S and three H entries apart from each other, and asks for a run
    // of four slots: the directory has none and compacts.
    void CompactRow() {
        for (const char* name : {"S.TXT", "H7", "H10", "H13"}) Remove(name);
        ASSERT_EQ(Code(NUVRA_Create(device_, kFourSlotsAlias, kFourSlots)), NUVRA_E_DIR_FULL);
        Create(kFourSlotsAlias, kFourSlots);
    }

    // Every file written once more after the move (the empty ones while
    // the held handles still hold theirs), then every file checked.
    void WriteAllAndCheck(const std::string& directory) {
        for (const char* name : {"F.TXT", "G.TXT", "T.TXT"}) {
            if (expected_.contains(name)) Replace(name, std::string(name).substr(0, 1) + " bytes");
        }
        for (const char* name : {"E.TXT", "N.TXT"}) {
            if (!expected_.contains(name)) continue;
            if (held_.contains(name)) {
                HoldAndWrite(name, std::string(name).substr(0, 1) + " later");
            } else {
                Replace(name, std::string(name).substr(0, 1) + " later, and longer");
            }
        }
        ReleaseAll();
        for (const auto& [name, bytes] : expected_) {
            EXPECT_EQ(test::BytesDiffer(ReadFile(name), bytes), "") << name << " through the library";
        }
        SaveImage();
        EXPECT_EQ(test::FsckFindings(image_), "");
        const std::string prefix = directory.empty() ? "::/" : "::/" + directory + "/";
        for (const auto& [name, bytes] : expected_) {
            EXPECT_EQ(test::BytesDiffer(test::Mtype(image_, prefix + name), bytes), "") << name << " in mtools";
        }
    }

    std::map<std::string, std::string> expected_;
    std::map<std::string, NUVRA_FILE> held_;
};

struct Move {
    const char* name;
    const char* directory;  // where the files stand: "" the root
    void (EntryMoves::*run)();
};

const Move kMoves[] = {
    {"RootCompaction", "", &EntryMoves::RootCompaction},
    {"CompactionOfASubdirectoryOnAFullCard", "SUB", &EntryMoves::SubdirectoryCompaction},
    {"GrowthOfASubdirectory", "SUB", &EntryMoves::SubdirectoryGrowth},
    {"Rename", "", &EntryMoves::RenameFiles},
    {"DeleteAndCreateInTheFreedSlot", "", &EntryMoves::DeleteAndReuse},
};

TEST_P(EntryMoves, EveryFileKeepsItsOwnBytes) {
    const Move& move = kMoves[std::get<0>(GetParam())];
    ASSERT_NO_FATAL_FAILURE((this->*move.run)());
    WriteAllAndCheck(move.directory);
}

INSTANTIATE_TEST_SUITE_P(Moves, EntryMoves,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kMoves))),
                                            ::testing::Values(NodeState::kIdle, NodeState::kHeldOpen)),
                         [](const ::testing::TestParamInfo<std::tuple<int, NodeState>>& instance) {
                             return std::string(kMoves[std::get<0>(instance.param)].name) +
                                    (std::get<1>(instance.param) == NodeState::kIdle ? "_Idle" : "_HeldOpen");
                         });

class FoundCase : public test::TreeTest {};

// The case as it was found: among 254 entries of a root of 256, an empty
// file's node cached by an open and close; an early long-named file deleted;
// a long name that needs four slots finds no run of them, so the root
// compacts, and the empty file two entries on moves onto the first one's
// old place.  A write to it lands in it, not in the first one.
TEST_F(FoundCase, AWriteToAnEmptyFileThatACompactionMovedLandsInThatFile) {
    MakeCard(test::CardShape{16384, 12, 8, 256});
    NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    ASSERT_EQ(Code(NUVRA_Create(device_, "EARLYO~1.TXT", "Early one.txt")), NUVRA_OK);  // two slots
    for (const char* name : {"E.TXT", "X.TXT", "F.TXT"})
        ASSERT_EQ(Code(NUVRA_Create(device_, name, nullptr)), NUVRA_OK);
    for (int i = 0; i < 249; ++i)
        ASSERT_EQ(Code(NUVRA_Create(device_, ("H" + std::to_string(i)).c_str(), nullptr)), NUVRA_OK);
    NUVRA_FILE e = NUVRA_Open(device_, "E.TXT", NUVRA_MODE_WRITE);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(Code(NUVRA_Close(device_, e)), NUVRA_OK);
    const std::uint32_t eIndex = Here().Search("E.TXT").shortIndex;

    ASSERT_EQ(Code(NUVRA_Delete(device_, "Early one.txt")), NUVRA_OK);
    EXPECT_EQ(Code(NUVRA_Create(device_, kFourSlotsAlias, kFourSlots)), NUVRA_E_DIR_FULL);
    ASSERT_EQ(Here().Search("F.TXT").shortIndex, eIndex);  // F now stands where E stood
    ASSERT_EQ(Code(NUVRA_Create(device_, kFourSlotsAlias, kFourSlots)), NUVRA_OK);
    Overwrite("F.TXT", "hello");

    EXPECT_EQ(Attr("E.TXT").size, 0u);
    EXPECT_EQ(ReadFile("F.TXT"), "hello");
    SaveImage();
    EXPECT_EQ(test::Mtype(image_, "::/E.TXT"), "");
    EXPECT_EQ(test::Mtype(image_, "::/F.TXT"), "hello");
    EXPECT_EQ(test::FsckFindings(image_), "");
    NUVRA_SetOption(0, NUVRA_OPT_LONG_NAMES);
}

}  // namespace
}  // namespace nuvra

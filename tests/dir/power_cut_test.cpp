// The power-cut sweep: every operation of the tree and file tables is run
// once to count its medium writes, then again with the power cut after write
// k, for every k, and with write k + 1 torn (only its first sector, or half
// its sectors, landed).  Each cut card is powered up again and must hold
// nothing worse than lost clusters (fsck.fat), every file closed before
// must read byte-exact through mtools and through the library, the file an
// append, an overwrite or a size change worked on must read as it was or as
// the operation left it (sector by sector, where a torn write may mix
// them), and a further create, write and close on it must leave it no worse.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dir/sweep_support.h"
#include "format/template_rows.h"
#include "support/bytes_diff.h"

namespace nuvra {
namespace {

using test::CardShape;
using test::Code;

struct KeptFile {
    const char* name;  // as written by mtools, long or 8.3
    std::string bytes;
};

const std::vector<KeptFile>& KeptFiles() {
    static const std::vector<KeptFile> files = {
        {"KEEP.BIN", test::PatternBytes(3000, 1)},    {"Keep long name.txt", test::PatternBytes(700, 2)},
        {"APPEND.BIN", test::PatternBytes(10000, 3)}, {"VICTIM.BIN", test::PatternBytes(2000, 4)},
        {"SIZE.BIN", test::PatternBytes(5000, 5)},    {"Rename me.txt", test::PatternBytes(600, 6)},
    };
    return files;
}

// Writes bytes at offset through a handle of its own.
Result WriteAt(NUVRA_DEVICE d, const char* name, std::uint32_t offset, const std::string& bytes) {
    NUVRA_FILE f = NUVRA_Open(d, name, NUVRA_MODE_WRITE);
    if (f == nullptr) return NUVRA_GetError();
    std::uint32_t position = 0;
    std::uint32_t done = 0;
    Result r = Code(NUVRA_Seek(d, f, static_cast<std::int32_t>(offset), NUVRA_SEEK_SET, &position));
    if (Ok(r)) r = Code(NUVRA_Write(d, f, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done));
    const Result closed = Code(NUVRA_Close(d, f));
    return Ok(r) ? closed : r;
}

Result CreateWith(NUVRA_DEVICE d, const char* name, const std::string& bytes) {
    if (const Result r = Code(NUVRA_Create(d, name, nullptr)); !Ok(r)) return r;
    return WriteAt(d, name, 0, bytes);
}

Result SizeTo(NUVRA_DEVICE d, const char* name, std::uint32_t size) {
    EntryInfo info{};
    info.size = size;
    info.attributes = 0x20;
    return Code(NUVRA_SetAttribute(d, name, &info));
}

struct Operation {
    const char* name;
    std::function<Result(NUVRA_DEVICE)> run;
    const char* target = nullptr;  // the kept file it changes
    // The target's bytes after the operation; empty: its bytes are not checked.
    std::string targetAfter = {};
    // A move: where the target goes (a path of the card, without "::").  A
    // cut between its two entry writes leaves it under both names, one
    // chain; it then reads as it was under both.
    const char* movedTo = nullptr;
    // A kept file the operation replaces (it may be gone after a cut).
    const char* replaced = nullptr;
};

// The findings of fsck.fat but for the one a move's cut may leave: the moved
// file under its old and its new name, sharing its chain (fsck.fat keeps
// the first and truncates the second); for a directory, its ".." naming its
// new parent while its old one still names it.
std::string WithoutTheMoveTwice(const std::string& findings, const std::string& from, const std::string& to) {
    std::vector<std::string> lines;
    std::istringstream in(findings);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const auto isEither = [&](const std::string& l) {
        return l == from || l == to || l == from + "  and" || l == to + "  and";
    };
    std::string rest;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i + 3 < lines.size() && isEither(lines[i]) && isEither(lines[i + 1]) &&
            lines[i + 2] == "  share clusters." && lines[i + 3] == "  Truncating second to 0 bytes.") {
            i += 3;
            // The second, cut to no cluster, is then a size past its chain.
            if (i + 3 < lines.size() && isEither(lines[i + 1]) && lines[i + 2].rfind("  File size is ", 0) == 0 &&
                lines[i + 3] == "  Truncating file to 0 bytes.")
                i += 3;
            continue;
        }
        if (i + 1 < lines.size() && isEither(lines[i]) &&
            lines[i + 1] == "  Invalid '..' entry in the second slot. Fixing.") {
            i += 1;
            continue;
        }
        rest += lines[i] + "\n";
    }
    return rest;
}

const std::string& KeptBytes(const char* name) {
    for (const KeptFile& f : KeptFiles())
        if (std::string(name) == f.name) return f.bytes;
    static const std::string none;
    ADD_FAILURE() << name << " is no kept file";
    return none;
}

// Empty when a cut file reads as it was or as the operation left it: one of
// their sizes, and each sector as in one of them (a torn write lands some
// of its sectors).  Else what is wrong.
std::string NeitherBeforeNorAfter(const std::string& got, const std::string& before, const std::string& after) {
    if (got.size() != before.size() && got.size() != after.size())
        return "size " + std::to_string(got.size()) + ", neither " + std::to_string(before.size()) + " nor " +
               std::to_string(after.size());
    for (std::size_t at = 0; at < got.size(); at += 512) {
        const std::string piece = got.substr(at, 512);
        const auto same = [&](const std::string& bytes) { return at < bytes.size() && bytes.substr(at, 512) == piece; };
        if (!same(before) && !same(after)) return "the sector at byte " + std::to_string(at) + " is neither";
    }
    return {};
}

constexpr std::uint32_t kWindowBytes = 0x20000;

std::vector<Operation> Operations() {
    return {
        {"create_0_bytes", [](NUVRA_DEVICE d) { return CreateWith(d, "NEW.BIN", ""); }},
        {"create_1_byte", [](NUVRA_DEVICE d) { return CreateWith(d, "NEW.BIN", "x"); }},
        // 2 KB clusters on the cards of chosen layout.
        {"create_one_cluster", [](NUVRA_DEVICE d) { return CreateWith(d, "NEW.BIN", test::PatternBytes(2048, 7)); }},
        {"create_three_windows",
         [](NUVRA_DEVICE d) { return CreateWith(d, "NEW.BIN", test::PatternBytes(3 * kWindowBytes, 8)); }},
        {"append", [](NUVRA_DEVICE d) { return WriteAt(d, "APPEND.BIN", 10000, test::PatternBytes(5000, 9)); },
         "APPEND.BIN", KeptBytes("APPEND.BIN") + test::PatternBytes(5000, 9)},
        {"overwrite_in_place",
         [](NUVRA_DEVICE d) { return WriteAt(d, "APPEND.BIN", 100, test::PatternBytes(3000, 10)); }, "APPEND.BIN",
         std::string(KeptBytes("APPEND.BIN")).replace(100, 3000, test::PatternBytes(3000, 10))},
        {"rename", [](NUVRA_DEVICE d) { return Code(NUVRA_Rename(d, "Rename me.txt", "RENAMED.TXT")); },
         "Rename me.txt"},
        {"delete", [](NUVRA_DEVICE d) { return Code(NUVRA_Delete(d, "VICTIM.BIN")); }, "VICTIM.BIN"},
        {"mkdir", [](NUVRA_DEVICE d) { return Code(NUVRA_CreateDir(d, "NEWDIR")); }},
        // FULL has no free slot: the file's entry takes a new cluster of the directory.
        {"create_growing_dir",
         [](NUVRA_DEVICE d) {
             if (const Result r = Code(NUVRA_ChangeDir(d, "FULL")); !Ok(r)) return r;
             const Result r = CreateWith(d, "GROWN.BIN", test::PatternBytes(3000, 12));
             (void)NUVRA_ChangeDir(d, "\\");
             return r;
         }},
        {"rmdir", [](NUVRA_DEVICE d) { return Code(NUVRA_DeleteDir(d, "EMPTYDIR")); }},
        {"size_grow", [](NUVRA_DEVICE d) { return SizeTo(d, "SIZE.BIN", 20000); }, "SIZE.BIN",
         KeptBytes("SIZE.BIN") + std::string(15000, '\0')},
        {"size_shrink", [](NUVRA_DEVICE d) { return SizeTo(d, "SIZE.BIN", 100); }, "SIZE.BIN",
         KeptBytes("SIZE.BIN").substr(0, 100)},
        // The calls of nuvra_fs.h, on a volume beside the handle.
        {"fs_mkdir_long_name",
         [](NUVRA_DEVICE d) {
             return test::OnVolume(d, [](nuvra_volume* v) { return nuvra_mkdir(v, "/A directory of a long name"); });
         }},
        {"fs_move_file_across",
         [](NUVRA_DEVICE d) {
             return test::OnVolume(d, [](nuvra_volume* v) {
                 return nuvra_rename(v, "/Rename me.txt", "/EMPTYDIR/Moved with a long name.txt", 0);
             });
         },
         "Rename me.txt", KeptBytes("Rename me.txt"), "/EMPTYDIR/Moved with a long name.txt"},
        {"fs_move_dir_across",
         [](NUVRA_DEVICE d) {
             return test::OnVolume(d,
                                   [](nuvra_volume* v) { return nuvra_rename(v, "/FULL", "/EMPTYDIR/Full one", 0); });
         },
         "FULL",
         {},
         "/EMPTYDIR/Full one"},
        {"fs_rename_replace",
         [](NUVRA_DEVICE d) {
             return test::OnVolume(d, [](nuvra_volume* v) {
                 return nuvra_rename(v, "/Rename me.txt", "/victim.bin", NUVRA_RENAME_REPLACE);
             });
         },
         "Rename me.txt", KeptBytes("Rename me.txt"), "/victim.bin", "VICTIM.BIN"},
        {"fs_truncate_down",
         [](NUVRA_DEVICE d) {
             return test::ChangeOnVolume(d, "/SIZE.BIN", [](nuvra_file* f) { return nuvra_truncate(f, 100); });
         },
         "SIZE.BIN", KeptBytes("SIZE.BIN").substr(0, 100)},
        {"fs_truncate_up",
         [](NUVRA_DEVICE d) {
             return test::ChangeOnVolume(d, "/SIZE.BIN", [](nuvra_file* f) { return nuvra_truncate(f, 20000); });
         },
         "SIZE.BIN", KeptBytes("SIZE.BIN") + std::string(15000, '\0')},
        {"fs_sync",
         [](NUVRA_DEVICE d) {
             return test::ChangeOnVolume(d, "/APPEND.BIN", [](nuvra_file* f) {
                 const std::string more = test::PatternBytes(5000, 9);
                 std::size_t done = 0;
                 const std::uint32_t r = nuvra_pwrite(f, more.data(), more.size(), 10000, &done);
                 return r != NUVRA_OK ? r : nuvra_sync(f);
             });
         },
         "APPEND.BIN", KeptBytes("APPEND.BIN") + test::PatternBytes(5000, 9)},
        {"fs_set_label",
         [](NUVRA_DEVICE d) { return test::OnVolume(d, [](nuvra_volume* v) { return nuvra_set_label(v, "SWEPT"); }); }},
    };
}

const test::SweepShape kShapes[] = {
    {"fat12", {4096, 12, 4, 64}},
    {"fat16", {32768, 16, 4, 64}},
    {"fat16_mkfs_defaults", {32000, 16, 0, 0}, true},
};

// A cut point: write `landed` + 1 (1-based) is the first not to land whole;
// `torn` of its sectors land.
struct Cut {
    std::uint32_t landed;
    std::uint32_t torn;
};

class PowerCut : public test::SweepTest, public ::testing::WithParamInterface<std::tuple<int, int>> {
protected:
    static void TearDownTestSuite() { std::cout << "power cuts checked: " << cutsChecked_ << "\n"; }

    const test::SweepShape& CurrentShape() const { return kShapes[std::get<0>(GetParam())]; }
    const Operation& CurrentOperation() const {
        static const std::vector<Operation> all = Operations();
        return all[static_cast<std::size_t>(std::get<1>(GetParam()))];
    }

    void BuildBase() {
        if (!test::HaveTool("mkfs.fat") || !test::HaveTool("mcopy") || !test::HaveTool("fsck.fat"))
            GTEST_SKIP() << "needs dosfstools and mtools: apt-get install dosfstools mtools";
        base_ = scratch_.File("base.img");
        ASSERT_NO_FATAL_FAILURE(test::MakeSweepImage(base_, CurrentShape()));
        // Free clusters, and the slack of the files' last ones, hold a
        // deleted file's bytes: a growth must never show them.
        test::McopyTo(base_, std::string(256 * 1024, '\xEE'), "::/JUNK.BIN");
        test::Mdel(base_, "::/JUNK.BIN");
        for (const KeptFile& f : KeptFiles()) test::McopyTo(base_, f.bytes, std::string("::/") + f.name);
        test::Mmd(base_, "::/EMPTYDIR");
        ASSERT_NO_FATAL_FAILURE(test::MakeFullDirectory(base_, "FULL", scratch_));
        ASSERT_EQ(test::FsckFindings(base_), "");
        image_ = scratch_.File("cut.img");
    }

    void StartRun() {
        ASSERT_NO_FATAL_FAILURE(MountFresh(base_));
        ResetCounters();
    }

    // The card as the cut left it, powered up: fsck, the kept files through
    // mtools and the library, then one more file written on it.
    void CheckCutCard(const std::string& where) {
        SCOPED_TRACE(where);
        CloseAll();  // what the library writes now never lands: the power is off
        ASSERT_EQ(CVNT_ClearCut(card_->Name().c_str()), CVN_OK);
        card_->SaveTo(image_);
        const Operation& op = CurrentOperation();
        const char* target = op.target;
        std::string findings = test::FsckFindings(image_);
        if (op.movedTo != nullptr) findings = WithoutTheMoveTwice(findings, std::string("/") + target, op.movedTo);
        EXPECT_EQ(test::WorseThanLostClusters(findings), "") << findings;
        const auto isSkipped = [&](const std::string& name) {
            return (target != nullptr && name == target) || (op.replaced != nullptr && name == op.replaced);
        };
        for (const KeptFile& f : KeptFiles()) {
            if (isSkipped(f.name)) continue;
            EXPECT_TRUE(test::Mtype(image_, std::string("::/") + f.name) == f.bytes) << f.name << " (mtools)";
        }
        const bool checkTarget = target != nullptr && !op.targetAfter.empty();
        if (checkTarget && op.movedTo == nullptr) {
            EXPECT_EQ(NeitherBeforeNorAfter(test::Mtype(image_, std::string("::/") + target), KeptBytes(target),
                                            op.targetAfter),
                      "")
                << target << " (mtools)";
        }
        if (checkTarget && op.movedTo != nullptr) {
            // Where it was, where it goes, or both, and never neither.
            const std::vector<std::string> all = test::MdirAll(image_);
            bool somewhere = false;
            for (const std::string& path : {std::string("/") + target, std::string(op.movedTo)}) {
                if (std::find(all.begin(), all.end(), path) == all.end()) continue;
                somewhere = true;
                EXPECT_TRUE(test::Mtype(image_, "::" + path) == op.targetAfter) << path << " (mtools)";
            }
            EXPECT_TRUE(somewhere) << target << " is neither where it was nor where it goes";
        }
        device_ = OpenHandle();
        ASSERT_NE(device_, nullptr);
        for (const KeptFile& f : KeptFiles()) {
            if (isSkipped(f.name)) continue;
            EXPECT_TRUE(ReadFile(f.name) == f.bytes) << f.name << " (library)";
        }
        if (checkTarget && op.movedTo == nullptr) {
            EXPECT_EQ(NeitherBeforeNorAfter(ReadFile(target), KeptBytes(target), op.targetAfter), "")
                << target << " (library)";
        }
        const std::string after = test::PatternBytes(5000, 11);
        EXPECT_EQ(CreateWith(device_, "AFTER.BIN", after), NUVRA_OK);
        EXPECT_TRUE(ReadFile("AFTER.BIN") == after);
        SaveImage();
        std::string later = test::FsckFindings(image_);
        if (op.movedTo != nullptr) later = WithoutTheMoveTwice(later, std::string("/") + target, op.movedTo);
        EXPECT_EQ(test::WorseThanLostClusters(later), "") << later;
        ++cutsChecked_;
    }

    static inline int cutsChecked_ = 0;
    std::string base_;
};

TEST_P(PowerCut, EveryPrefixOfTheWritesLeavesAtWorstLostClusters) {
    ASSERT_NO_FATAL_FAILURE(BuildBase());
    const Operation& op = CurrentOperation();

    // The reference run: the writes it makes, and their sizes.
    ASSERT_NO_FATAL_FAILURE(StartRun());
    ASSERT_EQ(op.run(device_), NUVRA_OK);
    CloseAll();  // the unmount writes nothing more after a run without failures
    std::vector<std::uint32_t> counts;
    for (const CvntRequest& r : Requests())
        if (r.kind == CVNT_FAULT_WRITE) counts.push_back(r.count);
    ASSERT_FALSE(counts.empty());
    card_->SaveTo(image_);
    EXPECT_EQ(test::FsckFindings(image_), "");
    if (op.target != nullptr && !op.targetAfter.empty()) {
        const std::string where =
            op.movedTo != nullptr ? std::string("::") + op.movedTo : std::string("::/") + op.target;
        EXPECT_EQ(test::BytesDiffer(test::Mtype(image_, where), op.targetAfter), "")
            << where << " after the operation (mtools)";
    }

    std::vector<Cut> cuts;
    for (std::uint32_t k = 0; k < counts.size(); ++k) {
        cuts.push_back({k, 0});
        if (counts[k] > 1) cuts.push_back({k, 1});
        if (counts[k] > 3) cuts.push_back({k, counts[k] / 2});
    }
    for (const Cut& cut : cuts) {
        if (HasFatalFailure()) break;
        ASSERT_NO_FATAL_FAILURE(StartRun());
        ASSERT_EQ(CVNT_ArmCut(card_->Name().c_str(), cut.landed, cut.torn), CVN_OK);
        (void)op.run(device_);
        EXPECT_EQ(CVNT_CutReached(card_->Name().c_str()), 1) << "the run wrote less than the reference";
        CheckCutCard("cut after write " + std::to_string(cut.landed) + " of " + std::to_string(counts.size()) + ", " +
                     std::to_string(cut.torn) + " sectors of the next landed");
    }
}

std::string ParamName(const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
    static const std::vector<Operation> all = Operations();
    return std::string(kShapes[std::get<0>(info.param)].name) + "_" +
           all[static_cast<std::size_t>(std::get<1>(info.param))].name;
}

INSTANTIATE_TEST_SUITE_P(Operations, PowerCut,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kShapes))),
                                            ::testing::Range(0, static_cast<int>(Operations().size()))),
                         ParamName);

// A cut during a logical format leaves a card that the next mount takes or
// refuses cleanly, and that the next format makes whole.
class FormatCut : public test::ApiTest, public ::testing::WithParamInterface<int> {};

TEST_P(FormatCut, TheNextMountRefusesCleanlyAndTheNextFormatMakesItWhole) {
    if (!test::HaveTool("fsck.fat")) GTEST_SKIP() << "needs fsck.fat: apt-get install dosfstools";
    const int row = GetParam();
    test::ScratchDir scratch;
    const std::string image = scratch.File("format.img");
    test::SimCard card(test::kTableTotals[row]);
    ASSERT_EQ(NUVRA_Format(card.DeviceName().c_str(), 0), 1) << std::hex << NUVRA_GetError();
    const CvntCounters reference = card.Counters();
    ASSERT_GT(reference.writes, 0u);
    for (std::uint32_t k = 0; k < reference.writes; ++k) {
        for (const std::uint32_t torn : {0u, 1u}) {
            SCOPED_TRACE("cut after write " + std::to_string(k) + ", " + std::to_string(torn) + " sectors more");
            test::SimCard cut(test::kTableTotals[row]);
            ASSERT_EQ(CVNT_ArmCut(cut.Name().c_str(), k, torn), CVN_OK);
            (void)NUVRA_Format(cut.DeviceName().c_str(), 0);
            ASSERT_EQ(CVNT_ClearCut(cut.Name().c_str()), CVN_OK);
            NUVRA_DEVICE d = NUVRA_OpenDev(cut.DeviceName().c_str());
            if (d != nullptr) {
                MediaAttributes m{};
                (void)NUVRA_GetMeidaAttribute(d, &m);
                EXPECT_EQ(NUVRA_CloseDev(d), 1);
            } else {
                EXPECT_NE(NUVRA_GetError(), NUVRA_OK);
            }
            ASSERT_EQ(NUVRA_Format(cut.DeviceName().c_str(), 0), 1) << std::hex << NUVRA_GetError();
            cut.SaveTo(image);
            EXPECT_EQ(test::FsckFindings(image, std::uint64_t{test::kSetA[row].hidden} * 512), "");
        }
    }
}

// A FAT12 and a FAT16 row of the templates.
INSTANTIATE_TEST_SUITE_P(Rows, FormatCut, ::testing::Values(1, 4));

}  // namespace
}  // namespace nuvra

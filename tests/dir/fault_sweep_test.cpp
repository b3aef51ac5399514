// The fault sweep of the tree operations and of a writer's close: every
// operation is run once with its first write failing, once with its second,
// and so on until a run injects no fault (a size that grows writes its zeros
// first, a close its data).  A failed write is never reported as success.
// After each failure the in-memory state must be the one the operation
// promises (its change undone, or kept; a failed close keeps its data for a
// later close); then the card is unmounted and checked with fsck.fat, once
// as the failure left it and once after one more operation in the same
// directory wrote what memory held: nothing worse than lost clusters (never
// an entry naming a free cluster, a cross-link or a size larger than its
// chain), and the free space mtools counts is the one memory had, less
// nothing (the unmount gives back what a failed close left to no entry).
// Files closed before the operation, and the file it changed, must read
// back as they should either way.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "dir/sweep_support.h"
#include "platform/dos_clock.h"
#include "support/bytes_diff.h"
#include "support/fault_sweep.h"

namespace nuvra {
namespace {

using test::CardShape;
using test::Code;
using test::OnVolume;

// Files every card holds before any operation, by their 8.3 paths (mtools
// accepts them whatever long names stand in front), and their bytes.
struct KeptFile {
    std::string path;
    std::string bytes;
};
const std::vector<KeptFile>& KeptFiles() {
    static const std::vector<KeptFile> files = {
        {"::/KEEP1.BIN", test::PatternBytes(3000, 1)},
        {"::/KEEPLO~1.TXT", test::PatternBytes(700, 2)},
        {"::/VICTIM~1.BIN", test::PatternBytes(2000, 3)},
        {"::/SIZE.BIN", test::PatternBytes(1000, 4)},
        {"::/RENAME~1.TXT", test::PatternBytes(600, 5)},
        {"::/MULTI/KEEP3.BIN", test::PatternBytes(1200, 6)},
        {"::/MULTI/F1.TXT", "f1"},
        {"::/MULTI/F20.TXT", "f20"},
    };
    return files;
}

// How an operation comes out when its k-th write fails (w writes in all).
enum class Outcome {
    kUndone,     // an error, and memory as before the operation
    kKeptError,  // an error, and memory keeps the change (it reached the card in part)
    // A close whose data write failed: an error, the entries as before; the
    // file's node keeps the bytes written (a later close may write them) and
    // the clusters they took, until the unmount gives those back.
    kDataKept,
};

// The file a close scenario's prepare opens and writes, closed by its operation.
NUVRA_FILE& HeldFile() {
    static NUVRA_FILE file = nullptr;
    return file;
}

// Opens name for writing, seeks to offset (from the end: past it) and writes bytes.
void OpenAndWrite(NUVRA_DEVICE d, const char* name, std::uint32_t pastTheEnd, const std::string& bytes) {
    HeldFile() = NUVRA_Open(d, name, NUVRA_MODE_WRITE);
    ASSERT_NE(HeldFile(), nullptr) << std::hex << NUVRA_GetError();
    std::uint32_t position = 0;
    ASSERT_EQ(NUVRA_Seek(d, HeldFile(), static_cast<std::int32_t>(pastTheEnd), NUVRA_SEEK_END, &position), 1);
    std::uint32_t done = 0;
    ASSERT_EQ(Code(NUVRA_Write(d, HeldFile(), bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done)),
              NUVRA_OK);
}

// A volume of nuvra_fs.h on the card the handle d has, and a file of it,
// that a prepare opens and its operation closes.
struct FsHeld {
    nuvra_volume* volume = nullptr;
    nuvra_file* file = nullptr;
};
FsHeld& HeldOnVolume() {
    static FsHeld held;
    return held;
}

void MountBeside(NUVRA_DEVICE d, nuvra_volume*& v) {
    ASSERT_EQ(nuvra_mount(test::DeviceOf(d)->Name(), 0, &v), NUVRA_OK);
}

// The prepare's file, opened for writing on a volume of its own and grown
// by truncate or written past its end.
void OpenOnVolume(NUVRA_DEVICE d, const char* path) {
    FsHeld& held = HeldOnVolume();
    ASSERT_NO_FATAL_FAILURE(MountBeside(d, held.volume));
    ASSERT_EQ(nuvra_open(held.volume, path, NUVRA_O_READ | NUVRA_O_WRITE, &held.file), NUVRA_OK);
}

// The operation: the prepare's file closed, then its volume.
Result CloseOnVolume() {
    FsHeld& held = HeldOnVolume();
    const std::uint32_t r = nuvra_close(held.file);
    const std::uint32_t u = nuvra_unmount(held.volume);
    held = FsHeld{};
    return r != NUVRA_OK ? r : u;
}

struct Scenario {
    const char* name = "";
    const char* directory = "";  // where the handle stands: "" root, else a child of the root
    bool longNames = false;
    std::function<void(NUVRA_DEVICE)> prepare = [](NUVRA_DEVICE) {};
    std::function<Result(NUVRA_DEVICE)> operation;
    std::function<Outcome(std::uint32_t k, std::uint32_t w)> outcome = [](std::uint32_t, std::uint32_t) {
        return Outcome::kUndone;
    };
    // The file the operation works on: its 8.3 path before and after the
    // operation (null: gone, or its bytes change), and its bytes (after it,
    // when they change).
    const char* targetBefore = nullptr;
    const char* targetAfter = nullptr;
    std::string targetBytes = {};
    std::string targetBytesAfter = {};
    // The healing create grows the directory (its cluster was full), and the
    // delete after it leaves the new cluster in the directory.
    bool healGrows = false;
};

const char* const kCrossing = "Crossing clusters.txt";  // two long-name entries and the 8.3 entry

std::vector<Scenario> Scenarios() {
    const auto sizeTo = [](std::uint32_t size, std::uint32_t attributes, const char* name = "SIZE.BIN") {
        return [size, attributes, name](NUVRA_DEVICE d) {
            EntryInfo info{};
            info.size = size;
            info.date = 0x5A21;
            info.time = 0x6B3C;
            info.attributes = attributes;
            return Code(NUVRA_SetAttribute(d, name, &info));
        };
    };
    // A shrink writes the entry, then the FAT that frees the rest: once the
    // entry is on the card the change stays.
    const auto shrinkOutcome = [](std::uint32_t k, std::uint32_t) {
        return k > 1 ? Outcome::kKeptError : Outcome::kUndone;
    };
    // A rename keeps its new name in memory, dirty, for the next write-back.
    const auto keptError = [](std::uint32_t, std::uint32_t) { return Outcome::kKeptError; };
    // A close writes the data, then the FAT, then the entry: once the data
    // is out, the entry in memory takes the new size and keeps it.
    const auto closeOutcome = [](std::uint32_t k, std::uint32_t) {
        return k == 1 ? Outcome::kDataKept : Outcome::kKeptError;
    };
    // A new entry of nuvra_fs.h is kept once its 8.3 entry is on the card:
    // after the directory's cluster and the FAT's two copies.
    const auto madeOutcome = [](std::uint32_t k, std::uint32_t) {
        return k <= 4 ? Outcome::kUndone : Outcome::kKeptError;
    };
    // A move is made once its entry at the new place is on the card, the first write.
    const auto movedOutcome = [](std::uint32_t k, std::uint32_t) {
        return k == 1 ? Outcome::kUndone : Outcome::kKeptError;
    };
    // A replace removes the file that goes first, as a delete does (its
    // entry, then the FAT), then renames the moved one.
    const auto replacedOutcome = [](std::uint32_t k, std::uint32_t) {
        return k <= 3 ? Outcome::kUndone : Outcome::kKeptError;
    };
    const std::string sizeBytes = KeptFiles()[3].bytes;
    const std::string appended = test::PatternBytes(3000, 8);
    return {
        {.name = "create", .operation = [](NUVRA_DEVICE d) { return Code(NUVRA_Create(d, "NEWFILE.TXT", nullptr)); }},
        {.name = "create_crossing",
         .directory = "MULTI",
         .longNames = true,
         .operation = [](NUVRA_DEVICE d) { return Code(NUVRA_Create(d, "CROSSI~1.TXT", kCrossing)); }},
        {.name = "mkdir", .operation = [](NUVRA_DEVICE d) { return Code(NUVRA_CreateDir(d, "NEWDIR")); }},
        // FULL has no free slot: the entry takes a new cluster of the directory.
        {.name = "create_growing",
         .directory = "FULL",
         .operation = [](NUVRA_DEVICE d) { return Code(NUVRA_Create(d, "GROWN.TXT", nullptr)); },
         .healGrows = true},
        {.name = "mkdir_growing",
         .directory = "FULL",
         .operation = [](NUVRA_DEVICE d) { return Code(NUVRA_CreateDir(d, "GROWN")); },
         .healGrows = true},
        {.name = "mkdir_nested",
         .directory = "SUBDIR",
         .operation = [](NUVRA_DEVICE d) { return Code(NUVRA_CreateDir(d, "INNER")); }},
        {.name = "delete",
         .operation = [](NUVRA_DEVICE d) { return Code(NUVRA_Delete(d, "Victim file name.bin")); },
         .targetBefore = "::/VICTIM~1.BIN",
         .targetBytes = KeptFiles()[2].bytes},
        {.name = "delete_crossing",
         .directory = "MULTI",
         .longNames = true,
         .prepare =
             [](NUVRA_DEVICE d) {
                 ASSERT_EQ(Code(NUVRA_Create(d, "CROSSI~1.TXT", kCrossing)), NUVRA_OK);
                 NUVRA_FILE f = NUVRA_Open(d, "CROSSI~1.TXT", NUVRA_MODE_WRITE);
                 ASSERT_NE(f, nullptr);
                 const std::string bytes = test::PatternBytes(1500, 7);
                 std::uint32_t done = 0;
                 ASSERT_EQ(Code(NUVRA_Write(d, f, bytes.data(), 1500, &done)), NUVRA_OK);
                 ASSERT_EQ(Code(NUVRA_Close(d, f)), NUVRA_OK);
             },
         .operation = [](NUVRA_DEVICE d) { return Code(NUVRA_Delete(d, "crossing CLUSTERS.txt")); },
         .targetBefore = "::/MULTI/CROSSI~1.TXT",
         .targetBytes = test::PatternBytes(1500, 7)},
        {.name = "rmdir", .operation = [](NUVRA_DEVICE d) { return Code(NUVRA_DeleteDir(d, "EMPTYDIR")); }},
        // The zeros the new size exposes go out before the FAT and the entry.
        {.name = "grow",
         .operation = sizeTo(5000, 0x20),
         .targetBefore = "::/SIZE.BIN",
         .targetAfter = "::/SIZE.BIN",
         .targetBytes = sizeBytes,
         .targetBytesAfter = sizeBytes + std::string(4000, '\0')},
        {.name = "grow_empty",
         .operation = sizeTo(3000, 0x20, "EMPTY.TXT"),
         .targetBefore = "::/EMPTY.TXT",
         .targetAfter = "::/EMPTY.TXT",
         .targetBytes = "",
         .targetBytesAfter = std::string(3000, '\0')},
        // The close of a new file of 600,000 bytes, and of one written past its end.
        {.name = "close_new_file",
         .prepare =
             [](NUVRA_DEVICE d) {
                 ASSERT_EQ(Code(NUVRA_Create(d, "NEWFILE.BIN", nullptr)), NUVRA_OK);
                 OpenAndWrite(d, "NEWFILE.BIN", 0, test::PatternBytes(600000, 9));
             },
         .operation = [](NUVRA_DEVICE d) { return Code(NUVRA_Close(d, HeldFile())); },
         .outcome = closeOutcome},
        {.name = "close_past_the_end",
         .prepare = [appended](NUVRA_DEVICE d) { OpenAndWrite(d, "SIZE.BIN", 2000, appended); },
         .operation = [](NUVRA_DEVICE d) { return Code(NUVRA_Close(d, HeldFile())); },
         .outcome = closeOutcome,
         .targetBefore = "::/SIZE.BIN",
         .targetAfter = "::/SIZE.BIN",
         .targetBytes = sizeBytes,
         .targetBytesAfter = sizeBytes + std::string(2000, '\0') + appended},
        {.name = "shrink", .operation = sizeTo(100, 0x20), .outcome = shrinkOutcome, .targetBefore = "::/SIZE.BIN"},
        {.name = "empty", .operation = sizeTo(0, 0x20), .outcome = shrinkOutcome, .targetBefore = "::/SIZE.BIN"},
        // The entry in the second cluster of MULTI, away from the next change there.
        {.name = "grow_nested",
         .directory = "MULTI",
         .operation = sizeTo(3000, 0x20, "F20.TXT"),
         .targetBefore = "::/MULTI/F20.TXT"},
        {.name = "attributes",
         .operation = sizeTo(1000, 0x21),
         .targetBefore = "::/SIZE.BIN",
         .targetAfter = "::/SIZE.BIN",
         .targetBytes = KeptFiles()[3].bytes},
        {.name = "rename",
         .operation = [](NUVRA_DEVICE d) { return Code(NUVRA_Rename(d, "rename me.txt", "RENAMED.TXT")); },
         .outcome = keptError,
         .targetBefore = "::/RENAME~1.TXT",
         .targetAfter = "::/RENAMED.TXT",
         .targetBytes = KeptFiles()[4].bytes},
        {.name = "rename_dir",
         .operation = [](NUVRA_DEVICE d) { return Code(NUVRA_Rename(d, "SUBDIR", "SUBDIR2")); },
         .outcome = keptError},
        // The calls of nuvra_fs.h, on a volume beside the handle.
        {.name = "fs_mkdir_long_name",
         .operation =
             [](NUVRA_DEVICE d) {
                 return OnVolume(d, [](nuvra_volume* v) { return nuvra_mkdir(v, "/A directory of a long name"); });
             },
         .outcome = madeOutcome},
        {.name = "fs_move_file_across",
         .operation =
             [](NUVRA_DEVICE d) {
                 return OnVolume(d, [](nuvra_volume* v) {
                     return nuvra_rename(v, "/Rename me.txt", "/MULTI/Moved with a long name.txt", 0);
                 });
             },
         .outcome = movedOutcome,
         .targetBefore = "::/RENAME~1.TXT",
         .targetAfter = "::/MULTI/MOVEDW~1.TXT",
         .targetBytes = KeptFiles()[4].bytes},
        {.name = "fs_move_dir_across",
         .operation =
             [](NUVRA_DEVICE d) {
                 return OnVolume(d, [](nuvra_volume* v) { return nuvra_rename(v, "/SUBDIR", "/MULTI/Moved dir", 0); });
             },
         .outcome = movedOutcome},
        {.name = "fs_rename_replace",
         .prepare =
             [](NUVRA_DEVICE d) {
                 ASSERT_EQ(Code(NUVRA_Create(d, "GOES.BIN", nullptr)), NUVRA_OK);
                 OpenAndWrite(d, "GOES.BIN", 0, test::PatternBytes(1500, 10));
                 ASSERT_EQ(Code(NUVRA_Close(d, HeldFile())), NUVRA_OK);
             },
         .operation =
             [](NUVRA_DEVICE d) {
                 return OnVolume(d, [](nuvra_volume* v) {
                     return nuvra_rename(v, "/Rename me.txt", "/goes.bin", NUVRA_RENAME_REPLACE);
                 });
             },
         .outcome = replacedOutcome,
         .targetBefore = "::/RENAME~1.TXT",
         .targetAfter = "::/GOES.BIN",
         .targetBytes = KeptFiles()[4].bytes},
        // A shrink writes the entry, then the FAT frees the rest.
        {.name = "fs_truncate_down",
         .operation =
             [](NUVRA_DEVICE d) {
                 return test::ChangeOnVolume(d, "/SIZE.BIN", [](nuvra_file* f) { return nuvra_truncate(f, 100); });
             },
         .outcome = movedOutcome,
         .targetBefore = "::/SIZE.BIN",
         .targetAfter = "::/SIZE.BIN",
         .targetBytes = sizeBytes,
         .targetBytesAfter = sizeBytes.substr(0, 100)},
        // A growth's zeros go out with the close: the data, the FAT, the entry.
        {.name = "fs_truncate_up",
         .prepare =
             [](NUVRA_DEVICE d) {
                 ASSERT_NO_FATAL_FAILURE(OpenOnVolume(d, "/SIZE.BIN"));
                 ASSERT_EQ(nuvra_truncate(HeldOnVolume().file, 5000), NUVRA_OK);
             },
         .operation = [](NUVRA_DEVICE) { return CloseOnVolume(); },
         .outcome = closeOutcome,
         .targetBefore = "::/SIZE.BIN",
         .targetAfter = "::/SIZE.BIN",
         .targetBytes = sizeBytes,
         .targetBytesAfter = sizeBytes + std::string(4000, '\0')},
        // A sync writes what the close would; the close after it finishes
        // what a failed sync left.
        {.name = "fs_sync",
         .prepare =
             [appended](NUVRA_DEVICE d) {
                 ASSERT_NO_FATAL_FAILURE(OpenOnVolume(d, "/SIZE.BIN"));
                 std::size_t done = 0;
                 ASSERT_EQ(nuvra_pwrite(HeldOnVolume().file, appended.data(), appended.size(), 3000, &done), NUVRA_OK);
             },
         .operation =
             [](NUVRA_DEVICE) {
                 const std::uint32_t synced = nuvra_sync(HeldOnVolume().file);
                 const Result closed = CloseOnVolume();
                 return synced != NUVRA_OK ? Result{synced} : closed;
             },
         .outcome = keptError,
         .targetBefore = "::/SIZE.BIN",
         .targetAfter = "::/SIZE.BIN",
         .targetBytes = sizeBytes,
         .targetBytesAfter = sizeBytes + std::string(2000, '\0') + appended},
        // The root's label entry, then the boot sector's copy.
        {.name = "fs_set_label",
         .operation =
             [](NUVRA_DEVICE d) { return OnVolume(d, [](nuvra_volume* v) { return nuvra_set_label(v, "SWEPT"); }); },
         .outcome = movedOutcome},
    };
}

// What a caller can see of the directory the operation works in, and of the card.
struct Seen {
    std::vector<std::string> listing;
    std::map<std::string, std::tuple<std::uint32_t, std::uint16_t, std::uint16_t, std::uint32_t>> entries;
    std::uint32_t freeBytes = 0;
    std::vector<std::uint16_t> fat;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << "free " << s.freeBytes << ", entries:";
    for (const std::string& name : s.listing) os << " [" << name << "]";
    return os;
}

// One-sector clusters, so that a subdirectory spans many clusters of 16
// entries; and a card as users' cards are made.
const test::SweepShape kShapes[] = {
    {"fat12", {4096, 12, 1, 64}},
    {"fat16", {16384, 16, 1, 64}},
    {"fat16_mkfs_defaults", {32000, 16, 0, 0}, true},
};
constexpr int kShapeCount = static_cast<int>(std::size(kShapes));

class FaultSweep : public test::SweepTest, public ::testing::WithParamInterface<std::tuple<int, int>> {
protected:
    static void TearDownTestSuite() { std::cout << "fault points covered so far: " << pointsCovered_ << "\n"; }

    void SetUp() override {
        test::SweepTest::SetUp();
        if (IsSkipped()) return;
        NUVRA_REQUIRE_TOOL("fsck.fat");
        SetClockForTesting(std::time_t{1700000000});
    }
    void TearDown() override {
        ClearClockForTesting();
        test::SweepTest::TearDown();
    }

    const test::SweepShape& CurrentShape() const { return kShapes[std::get<0>(GetParam())]; }
    const Scenario& CurrentScenario() const {
        static const std::vector<Scenario> all = Scenarios();
        return all[static_cast<std::size_t>(std::get<1>(GetParam()))];
    }

    // mkfs.fat, then mtools: the kept files, a subdirectory MULTI of three
    // clusters whose slots 14 to 16 (across the first boundary) are free, an
    // empty directory, one more for directories made inside, and one whose
    // cluster is full.
    void BuildBase() {
        base_ = scratch_.File("base.img");
        ASSERT_NO_FATAL_FAILURE(test::MakeSweepImage(base_, CurrentShape()));
        const auto& kept = KeptFiles();
        test::McopyTo(base_, kept[0].bytes, "::/KEEP1.BIN");
        test::McopyTo(base_, kept[1].bytes, "::/Keep long name.txt");
        test::McopyTo(base_, kept[2].bytes, "::/Victim file name.bin");
        test::McopyTo(base_, kept[3].bytes, "::/SIZE.BIN");
        test::McopyTo(base_, kept[4].bytes, "::/Rename me.txt");
        test::McopyTo(base_, "", "::/EMPTY.TXT");
        test::Mmd(base_, "::/MULTI");
        test::Mmd(base_, "::/EMPTYDIR");
        test::Mmd(base_, "::/SUBDIR");
        for (int i = 1; i <= 20; ++i)
            test::McopyTo(base_, i == 1 ? "f1" : i == 20 ? "f20" : "x", "::/MULTI/F" + std::to_string(i) + ".TXT");
        test::McopyTo(base_, kept[5].bytes, "::/MULTI/KEEP3.BIN");
        for (int i = 13; i <= 15; ++i) test::Mdel(base_, "::/MULTI/F" + std::to_string(i) + ".TXT");
        ASSERT_NO_FATAL_FAILURE(test::MakeFullDirectory(base_, "FULL", scratch_));
        ASSERT_EQ(test::FsckFindings(base_), "");
        image_ = scratch_.File("run.img");
    }

    // A fresh card from the base, mounted, prepared, the handle in place.
    void StartRun() {
        ASSERT_NO_FATAL_FAILURE(MountFresh(base_));
        const Scenario& s = CurrentScenario();
        NUVRA_SetOption(s.longNames ? NUVRA_OPT_LONG_NAMES : 0, s.longNames ? 0 : NUVRA_OPT_LONG_NAMES);
        if (s.directory[0] != '\0') {
            ASSERT_EQ(Code(NUVRA_ChangeDir(device_, s.directory)), NUVRA_OK);
        }
        freeBeforePrepare_ = FreeBytes();
        ASSERT_NO_FATAL_FAILURE(s.prepare(device_));
        ResetCounters();
    }

    Seen Look() {
        Seen s;
        s.listing = Listing();
        for (const std::string& row : s.listing) {
            const std::string shortName = row.substr(0, row.find('|'));
            const EntryInfo info = Attr(shortName);
            s.entries[shortName] = {info.size, info.date, info.time, info.attributes};
        }
        s.freeBytes = FreeBytes();
        s.fat = FatEntries();
        return s;
    }

    // The target's path and bytes when the operation is undone (or its
    // directory was not written) or kept; null when there is none to read.
    const char* TargetPath(bool kept) const {
        const Scenario& s = CurrentScenario();
        if (s.targetBytes.empty() && s.targetBytesAfter.empty()) return nullptr;
        return kept ? s.targetAfter : s.targetBefore;
    }
    const std::string& TargetBytes(bool kept) const {
        const Scenario& s = CurrentScenario();
        return kept && !s.targetBytesAfter.empty() ? s.targetBytesAfter : s.targetBytes;
    }
    // The target read through the library: in the handle's directory, or
    // elsewhere by its path on a volume beside the handle.
    void CheckTargetInMemory(bool kept) {
        const char* path = TargetPath(kept);
        if (path == nullptr) return;
        const std::string full = std::string(path).substr(2);  // "/DIR/NAME"
        const std::string name = full.substr(full.rfind('/') + 1);
        const std::string dir = full.substr(1, full.rfind('/') == 0 ? 0 : full.rfind('/') - 1);
        if (dir == CurrentScenario().directory) {
            EXPECT_EQ(test::BytesDiffer(ReadFile(name), TargetBytes(kept)), "") << name;
            return;
        }
        nuvra_volume* v = nullptr;
        ASSERT_NO_FATAL_FAILURE(MountBeside(device_, v));
        nuvra_file* f = nullptr;
        std::string bytes(1 << 20, '\0');
        std::size_t done = 0;
        EXPECT_EQ(nuvra_open(v, full.c_str(), NUVRA_O_READ, &f), NUVRA_OK) << full;
        if (f != nullptr) {
            EXPECT_EQ(nuvra_read(f, bytes.data(), bytes.size(), &done), NUVRA_OK);
            EXPECT_EQ(nuvra_close(f), NUVRA_OK);
        }
        bytes.resize(done);
        EXPECT_EQ(nuvra_unmount(v), NUVRA_OK);
        EXPECT_EQ(test::BytesDiffer(bytes, TargetBytes(kept)), "") << full;
    }

    // What memory holds of the directory but the card does not must be
    // marked dirty, so that the next write-back carries it.
    void CheckDifferencesAreDirty() {
        const Directory& d = Here();
        const std::size_t parts = d.Parts().size();
        const std::size_t partBytes = d.EntryBytes().size() / parts;
        for (std::size_t i = 0; i < parts; ++i) {
            const std::uint32_t sector =
                d.IsRoot() ? Params().rootDirFirstSector : Params().ClusterToSector(d.Parts()[i].cluster);
            std::string onCard(partBytes, '\0');
            card_->Read(std::uint64_t{sector} * 512, onCard.data(), partBytes);
            const std::string inMemory(d.EntryBytes().begin() + static_cast<std::ptrdiff_t>(i * partBytes),
                                       d.EntryBytes().begin() + static_cast<std::ptrdiff_t>((i + 1) * partBytes));
            if (inMemory != onCard) {
                EXPECT_EQ(d.Parts()[i].dirty, 1u) << "cluster " << i << " of the directory";
            }
        }
    }

    // The card as the run left it, unmounted: the kept files and the target
    // read back through mtools, and the free space it counts; gives fsck's
    // findings.
    std::string CheckCardAfterUnmount(bool targetKept, std::uint32_t freeBytes) {
        SaveImage();
        const Scenario& s = CurrentScenario();
        for (const KeptFile& f : KeptFiles()) {
            if (s.targetBefore != nullptr && f.path == s.targetBefore) continue;
            EXPECT_EQ(test::Mtype(image_, f.path), f.bytes) << f.path;
        }
        if (const char* path = TargetPath(targetKept); path != nullptr) {
            EXPECT_EQ(test::BytesDiffer(test::Mtype(image_, path), TargetBytes(targetKept)), "") << path;
        }
        EXPECT_EQ(test::MtoolsFreeBytes(image_), freeBytes) << "free bytes";
        return test::FsckFindings(image_);
    }

    static inline int pointsCovered_ = 0;
    std::string base_;
    std::uint32_t freeBeforePrepare_ = 0;
};

TEST_P(FaultSweep, EveryWriteFailsOnceAndTheCardStaysSound) {
    ASSERT_NO_FATAL_FAILURE(BuildBase());
    const Scenario& s = CurrentScenario();

    // The reference run: no fault.
    ASSERT_NO_FATAL_FAILURE(StartRun());
    const Seen before = Look();
    ResetCounters();
    ASSERT_EQ(s.operation(device_), NUVRA_OK);
    const std::uint32_t writes = Counters().writes;
    ASSERT_GT(writes, 0u);
    const Seen after = Look();
    ASSERT_NE(after, before);
    CheckTargetInMemory(true);
    EXPECT_EQ(CheckCardAfterUnmount(true, after.freeBytes), "");

    // Each run starts from a fresh card where the reference run did; write k fails.
    Result r = NUVRA_OK;
    const test::Fault write{"write",
                            [&](std::uint32_t k) {
                                ASSERT_NO_FATAL_FAILURE(StartRun());
                                ASSERT_EQ(Look(), before);
                                ArmWriteFault(k);
                            },
                            [&] {
                                const bool hit = FaultsHit() != 0;
                                ClearFaults();
                                return hit;
                            }};
    SCOPED_TRACE(std::to_string(writes) + " writes in all");
    for (const bool heal : {false, true}) {
        SCOPED_TRACE(heal ? "then written by the next operation" : "as the failure left it");
        test::FaultSweep(
            write, [&] { r = s.operation(device_); },
            [&](std::uint32_t k, bool hit) {
                if (!hit) {
                    EXPECT_EQ(k, writes + 1);
                    EXPECT_EQ(r, NUVRA_OK);
                    return;
                }
                const Outcome outcome = s.outcome(k, writes);
                EXPECT_EQ(r, CVN_E_IO);
                const bool kept = outcome == Outcome::kKeptError;
                const Seen expected = kept ? after : before;
                if (outcome == Outcome::kDataKept) {
                    // The entries are as before; the node's bytes read on.
                    const Seen now = Look();
                    EXPECT_EQ(now.listing, before.listing);
                    EXPECT_EQ(now.entries, before.entries);
                    CheckTargetInMemory(true);
                } else {
                    EXPECT_EQ(Look(), expected);
                    CheckTargetInMemory(kept);
                }
                CheckDifferencesAreDirty();

                // The card's free space once unmounted: what memory says,
                // but for the clusters a failed close left to no entry,
                // which the unmount gives back.
                const std::uint32_t cardFree = outcome == Outcome::kDataKept ? freeBeforePrepare_ : expected.freeBytes;
                if (!heal) {
                    // The unmount writes what the failure left dirty: the
                    // card loses nothing.
                    const std::string findings = CheckCardAfterUnmount(kept, cardFree);
                    EXPECT_EQ(test::WorseThanLostClusters(findings), "") << findings;
                    ++pointsCovered_;
                    return;
                }
                // One more change in the same directory writes what memory
                // holds (and one more takes its own trace off the card).
                ASSERT_EQ(Code(NUVRA_Create(device_, "HEAL.TXT", nullptr)), NUVRA_OK);
                EXPECT_FALSE(Here().HasDirtyClusters());
                ASSERT_EQ(Code(NUVRA_Delete(device_, "HEAL.TXT")), NUVRA_OK);
                const std::uint32_t healed = cardFree - (s.healGrows ? Params().bytesPerCluster : 0);
                EXPECT_EQ(CheckCardAfterUnmount(kept, healed), "");
                Remount();
                if (s.directory[0] != '\0') {
                    ASSERT_EQ(Code(NUVRA_ChangeDir(device_, s.directory)), NUVRA_OK);
                }
                const Seen now = Look();
                EXPECT_EQ(now.listing, expected.listing);
                EXPECT_EQ(now.entries, expected.entries);
                EXPECT_EQ(now.freeBytes, healed);
                CheckTargetInMemory(kept);
            },
            writes + 1);
        if (HasFatalFailure()) return;
    }
}

std::string ParamName(const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
    static const std::vector<Scenario> all = Scenarios();
    return std::string(kShapes[std::get<0>(info.param)].name) + "_" +
           all[static_cast<std::size_t>(std::get<1>(info.param))].name;
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweep,
                         ::testing::Combine(::testing::Range(0, kShapeCount),
                                            ::testing::Range(0, static_cast<int>(Scenarios().size()))),
                         ParamName);

}  // namespace
}  // namespace nuvra

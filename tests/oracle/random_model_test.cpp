// A random test of the tree and file operations against a model of the card
// kept in memory, and against mtools and fsck.fat: files created with 8.3
// and with long names (a root of 32 entries, so that long names force
// compactions), deleted and renamed; empty files opened, held open and
// written; writes inside and past the end; sizes grown and shrunk; a card
// small enough to fill.  Every answer is checked against the model as it
// comes; every so often the files are read back through the library, the
// card is unmounted, listed and read by mtools and checked by fsck.fat, and
// mounted again.  Several seeds; a failure names its seed and operation.
#include "support/bytes_diff.h"
#include "support/rng.h"
#include "support/tree_fixture.h"

#include <map>
#include <set>

namespace nuvra {
namespace {

using test::Code;

constexpr std::uint32_t kOperations = 3000;
constexpr std::uint32_t kCheckEvery = 250;
constexpr std::uint32_t kMaxHeld = 2;
constexpr std::uint32_t kLargestFile = 900 * 1024;  // below what ReadFile takes in one call
const char* const kSub = "SUB";

struct ModelFile {
    std::string longName;  // empty: none
    std::string bytes;
};
// One directory: its files by dotted 8.3 name, and its (empty) directories.
struct ModelDir {
    std::map<std::string, ModelFile> files;
    std::set<std::string> dirs;
};

// The long-name entries an ASCII name takes, 13 units each.
std::uint32_t LongEntries(const std::string& longName) {
    return static_cast<std::uint32_t>((longName.size() + 12) / 13);
}

// The name pools: 8.3 names F0.TXT, F1.BIN, F2 ...; long names of one to
// five entries with the aliases L0~1.TXT ...
std::string ShortName(std::uint32_t n) {
    static const char* const kExtensions[] = {".TXT", ".BIN", ""};
    return "F" + std::to_string(n) + kExtensions[n % 3];
}
std::string Alias(std::uint32_t n) { return "L" + std::to_string(n) + "~1.TXT"; }
std::string LongName(std::uint32_t n) {
    return "Long name " + std::to_string(n) + std::string(n % 5 * 13, 'a' + static_cast<char>(n % 26)) + ".txt";
}

// A name as a caller may spell it: lower case now and then.
std::string AnyCase(test::Rng& rng, std::string name) {
    if (rng.Chance(30))
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

class RandomModel : public test::TreeTest, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    void SetUp() override {
        test::TreeTest::SetUp();
        if (IsSkipped()) return;
        NUVRA_REQUIRE_TOOL("fsck.fat");
        // 2 MB, 1 KB clusters, a root of 32 entries: a card that fills.
        MakeCard(test::CardShape{4096, 12, 2, 32});
        ASSERT_NE(device_, nullptr);
        NUVRA_SetOption(NUVRA_OPT_LONG_NAMES | NUVRA_OPT_NO_READY_CHECK, 0);
        ASSERT_EQ(Code(NUVRA_CreateDir(device_, kSub)), NUVRA_OK);
        model_[""].dirs.insert(kSub);
        model_[kSub];
    }
    void TearDown() override {
        for (const Held& h : held_) (void)NUVRA_Close(device_, h.file);
        held_.clear();
        NUVRA_SetOption(0, NUVRA_OPT_LONG_NAMES | NUVRA_OPT_NO_READY_CHECK);
        test::TreeTest::TearDown();
    }

    struct Held {
        std::string dir;
        std::string name;
        NUVRA_FILE file = nullptr;
    };

    ModelDir& Dir() { return model_[here_]; }
    [[nodiscard]] bool IsHeld(const std::string& dir, const std::string& name) const {
        for (const Held& h : held_)
            if (h.dir == dir && h.name == name) return true;
        return false;
    }
    [[nodiscard]] std::uint32_t ClusterBytes() const { return Params().bytesPerCluster; }
    [[nodiscard]] std::uint32_t RootSlotsFree() {
        std::uint32_t used = static_cast<std::uint32_t>(model_[""].dirs.size());
        for (const auto& [name, f] : model_[""].files) used += 1 + LongEntries(f.longName);
        return Params().rootEntryCount - used;
    }
    // A file of the current directory, by its 8.3 name; empty when there is none.
    std::string AnyFile() {
        const ModelDir& d = Dir();
        if (d.files.empty()) return {};
        auto it = d.files.begin();
        std::advance(it, rng_.Below(static_cast<std::uint32_t>(d.files.size())));
        return it->first;
    }
    // The name a call uses for a file: its 8.3 name or its long name, in any case.
    std::string Spelling(const std::string& shortName) {
        const ModelFile& f = Dir().files.at(shortName);
        return AnyCase(rng_, !f.longName.empty() && rng_.Chance(50) ? f.longName : shortName);
    }

    // The whole file through a read handle of its own; an open that fails is
    // a failure of the test, with its code.
    std::string ReadAll(const std::string& name) {
        NUVRA_FILE f = NUVRA_Open(device_, name.c_str(), NUVRA_MODE_READ);
        EXPECT_NE(f, nullptr) << name << ": " << std::hex << NUVRA_GetError();
        if (f == nullptr) return {};
        std::string bytes(kLargestFile + 4 * ClusterBytes(), '\0');
        std::uint32_t done = 0;
        EXPECT_EQ(Code(NUVRA_Read(device_, f, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done)),
                  NUVRA_OK);
        bytes.resize(done);
        EXPECT_EQ(Code(NUVRA_Close(device_, f)), NUVRA_OK);
        return bytes;
    }
    // Writes data at offset and applies to the model what the library
    // says it wrote: a write that cannot complete grows the file only by the
    // bytes it wrote (a gap in front of them included).
    void WriteThrough(NUVRA_FILE f, ModelFile& file, std::uint32_t offset, const std::string& data) {
        std::uint32_t position = 0;
        ASSERT_EQ(NUVRA_Seek(device_, f, static_cast<std::int32_t>(offset), NUVRA_SEEK_SET, &position), 1);
        std::uint32_t done = 0;
        const Result r = Code(NUVRA_Write(device_, f, data.data(), static_cast<std::uint32_t>(data.size()), &done));
        ASSERT_TRUE(r == NUVRA_OK || r == NUVRA_E_DISK_FULL) << std::hex << r;
        if (r == NUVRA_OK) {
            ASSERT_EQ(done, data.size());
        } else {
            ASSERT_TRUE(data.empty() || done < data.size()) << done;
        }
        if (r == NUVRA_OK || done != 0) {
            if (offset > file.bytes.size()) file.bytes.resize(offset, '\0');
            file.bytes.replace(offset, std::min<std::size_t>(done, file.bytes.size() - offset), data, 0, done);
        }
    }
    // An offset for a write: mostly inside the file, at times past its end,
    // now and then far past it.
    std::uint32_t AnyOffset(const ModelFile& f) {
        const auto size = static_cast<std::uint32_t>(f.bytes.size());
        if (rng_.Chance(5)) return std::min(kLargestFile, size + rng_.Below(600 * 1024));
        if (rng_.Chance(30)) return std::min(kLargestFile, size + rng_.Below(3 * ClusterBytes()));
        return rng_.Below(size + 1);
    }
    std::string AnyData(std::uint32_t offset) {
        std::uint32_t length = rng_.Below(3000);
        if (rng_.Chance(15)) length = rng_.Below(40000);
        if (rng_.Chance(4)) length = rng_.Below(400000);
        length = std::min(length, kLargestFile - std::min(kLargestFile, offset));
        return test::PatternBytes(length, rng_.Next());
    }

    void Create(bool withLongName) {
        const std::uint32_t n = rng_.Below(withLongName ? 30 : 40);
        const std::string shortName = withLongName ? Alias(n) : ShortName(n);
        const std::string longName = withLongName ? LongName(n) : std::string();
        trace_ = "create " + shortName + (withLongName ? " \"" + longName + "\"" : "");
        const Result first =
            Code(NUVRA_Create(device_, AnyCase(rng_, shortName).c_str(), withLongName ? longName.c_str() : nullptr));
        if (Dir().files.contains(shortName) || Dir().dirs.contains(shortName)) {
            EXPECT_EQ(first, NUVRA_E_EXISTS);
            return;
        }
        // Scattered free slots: the first attempt gathers them, the second finds its run.
        Result r = first;
        if (r == NUVRA_E_DIR_FULL) {
            r = Code(NUVRA_Create(device_, shortName.c_str(), withLongName ? longName.c_str() : nullptr));
        }
        const std::uint32_t needed = 1 + LongEntries(longName);
        if (here_.empty()) {
            if (RootSlotsFree() < needed) {
                EXPECT_EQ(r, NUVRA_E_DIR_FULL);
                return;
            }
            ASSERT_EQ(r, NUVRA_OK) << RootSlotsFree() << " slots free";
        } else if (r != NUVRA_OK) {
            // A subdirectory refuses only when it cannot grow: the card is full.
            EXPECT_EQ(r, NUVRA_E_DISK_FULL) << std::hex << r;
            EXPECT_LT(FreeBytes(), ClusterBytes());
            return;
        }
        Dir().files[shortName] = ModelFile{longName, ""};
    }

    void Delete() {
        const std::string name = rng_.Chance(85) ? AnyFile() : ShortName(rng_.Below(40));
        trace_ = "delete " + name;
        if (name.empty()) return;
        if (!Dir().files.contains(name)) {
            EXPECT_EQ(Code(NUVRA_Delete(device_, name.c_str())), NUVRA_E_NOT_FOUND);
            return;
        }
        const Result r = Code(NUVRA_Delete(device_, Spelling(name).c_str()));
        if (IsHeld(here_, name)) {
            EXPECT_EQ(r, NUVRA_E_FILE_IN_USE);
            return;
        }
        ASSERT_EQ(r, NUVRA_OK);
        Dir().files.erase(name);
    }

    void Rename() {
        const std::string name = AnyFile();
        const std::string to = ShortName(rng_.Below(40));
        trace_ = "rename " + name + " to " + to;
        if (name.empty()) return;
        const Result r = Code(NUVRA_Rename(device_, Spelling(name).c_str(), AnyCase(rng_, to).c_str()));
        if (IsHeld(here_, name)) {
            EXPECT_EQ(r, NUVRA_E_FILE_IN_USE);
            return;
        }
        if (to != name && (Dir().files.contains(to) || Dir().dirs.contains(to))) {
            EXPECT_EQ(r, NUVRA_E_EXISTS);
            return;
        }
        ASSERT_EQ(r, NUVRA_OK);
        ModelFile moved = Dir().files.at(name);
        moved.longName.clear();  // a new name is an 8.3 name only
        Dir().files.erase(name);
        Dir().files[to] = moved;
    }

    void Write() {
        const std::string name = AnyFile();
        trace_ = "write " + name;
        if (name.empty()) return;
        NUVRA_FILE f = NUVRA_Open(device_, Spelling(name).c_str(), NUVRA_MODE_WRITE);
        if (IsHeld(here_, name)) {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(NUVRA_GetError(), NUVRA_E_WRITE_LOCKED);
            return;
        }
        ASSERT_NE(f, nullptr) << std::hex << NUVRA_GetError();
        ModelFile& file = Dir().files.at(name);
        const std::uint32_t offset = AnyOffset(file);
        const std::string data = AnyData(offset);
        trace_ += " " + std::to_string(data.size()) + " bytes at " + std::to_string(offset);
        WriteThrough(f, file, offset, data);
        EXPECT_EQ(Code(NUVRA_Close(device_, f)), NUVRA_OK);
    }

    // Opens a file for writing and keeps it open, writes through a held
    // handle, or closes one.
    void Hold() {
        const std::uint32_t choice = rng_.Below(3);
        if (choice == 0 && held_.size() < kMaxHeld) {
            const std::string name = AnyFile();
            trace_ = "hold " + name;
            if (name.empty() || IsHeld(here_, name)) return;
            NUVRA_FILE f = NUVRA_Open(device_, Spelling(name).c_str(), NUVRA_MODE_READ | NUVRA_MODE_WRITE);
            ASSERT_NE(f, nullptr) << std::hex << NUVRA_GetError();
            held_.push_back(Held{here_, name, f});
        } else if (choice == 1 && !held_.empty()) {
            Held& h = held_[rng_.Below(static_cast<std::uint32_t>(held_.size()))];
            ModelFile& file = model_[h.dir].files.at(h.name);
            const std::uint32_t offset = AnyOffset(file);
            const std::string data = AnyData(offset);
            trace_ = "write held " + h.name + " " + std::to_string(data.size()) + " bytes at " + std::to_string(offset);
            WriteThrough(h.file, file, offset, data);
        } else if (!held_.empty()) {
            const std::uint32_t k = rng_.Below(static_cast<std::uint32_t>(held_.size()));
            trace_ = "release " + held_[k].name;
            EXPECT_EQ(Code(NUVRA_Close(device_, held_[k].file)), NUVRA_OK);
            held_.erase(held_.begin() + k);
        }
    }

    void SetSize() {
        const std::string name = AnyFile();
        trace_ = "set size of " + name;
        if (name.empty()) return;
        const std::string spelled = Spelling(name);
        EntryInfo info = Attr(spelled);
        ModelFile& file = Dir().files.at(name);
        const auto size = static_cast<std::uint32_t>(file.bytes.size());
        info.size = rng_.Chance(50) ? rng_.Below(size + 1) : size + rng_.Below(rng_.Chance(10) ? 600000 : 60000);
        info.size = std::min(info.size, kLargestFile);
        trace_ += " to " + std::to_string(info.size);
        const Result r = SetAttr(spelled, info);
        if (IsHeld(here_, name)) {
            EXPECT_EQ(r, NUVRA_E_FILE_IN_USE);
            return;
        }
        if (r == NUVRA_E_DISK_FULL && info.size > size) return;
        ASSERT_EQ(r, NUVRA_OK);
        file.bytes.resize(info.size, '\0');
    }

    void ReadBack() {
        const std::string name = AnyFile();
        trace_ = "read " + name;
        if (name.empty()) return;
        EXPECT_EQ(test::BytesDiffer(ReadAll(Spelling(name)), Dir().files.at(name).bytes), "") << name;
    }

    // Opens and closes without a byte: a writer's close of an empty file
    // leaves it without clusters, and the node stays cached.
    void Touch() {
        const std::string name = AnyFile();
        trace_ = "touch " + name;
        if (name.empty() || IsHeld(here_, name)) return;
        NUVRA_FILE f =
            NUVRA_Open(device_, Spelling(name).c_str(), rng_.Chance(50) ? NUVRA_MODE_WRITE : NUVRA_MODE_READ);
        ASSERT_NE(f, nullptr) << std::hex << NUVRA_GetError();
        EXPECT_EQ(Code(NUVRA_Close(device_, f)), NUVRA_OK);
    }

    // Held files stay in the directory they were opened in: they are closed first.
    void ChangeDirectory() {
        const std::string to = here_.empty() ? kSub : "";
        trace_ = "enter " + (to.empty() ? std::string("the root") : to);
        for (const Held& h : held_) EXPECT_EQ(Code(NUVRA_Close(device_, h.file)), NUVRA_OK) << h.name;
        held_.clear();
        ASSERT_EQ(Code(NUVRA_ChangeDir(device_, to.empty() ? "\\" : AnyCase(rng_, to).c_str())), NUVRA_OK);
        here_ = to;
    }

    // In the root: an empty directory made or removed.
    void MakeOrRemoveDirectory() {
        if (!here_.empty()) return;
        const std::string name = "D" + std::to_string(rng_.Below(4));
        ModelDir& root = Dir();
        if (root.dirs.contains(name)) {
            trace_ = "rmdir " + name;
            ASSERT_EQ(Code(NUVRA_DeleteDir(device_, name.c_str())), NUVRA_OK);
            root.dirs.erase(name);
            return;
        }
        trace_ = "mkdir " + name;
        const Result r = Code(NUVRA_CreateDir(device_, name.c_str()));
        if (root.files.contains(name)) {
            EXPECT_EQ(r, NUVRA_E_EXISTS);
            return;
        }
        // A directory takes its cluster first, then its slot.
        if (r == NUVRA_E_DISK_FULL) {
            EXPECT_LT(FreeBytes(), ClusterBytes());
            return;
        }
        if (RootSlotsFree() == 0) {
            EXPECT_EQ(r, NUVRA_E_DIR_FULL);
            return;
        }
        ASSERT_EQ(r, NUVRA_OK);
        root.dirs.insert(name);
    }

    // Everything the model holds, through the library, then on the card
    // through mtools and fsck.fat; the card is mounted again after.
    void CheckAll() {
        trace_ = "check";
        for (const Held& h : held_) EXPECT_EQ(Code(NUVRA_Close(device_, h.file)), NUVRA_OK) << h.name;
        held_.clear();
        std::vector<std::string> paths;
        for (const auto& [dir, d] : model_) {
            ASSERT_EQ(Code(NUVRA_ChangeDir(device_, dir.empty() ? "\\" : dir.c_str())), NUVRA_OK);
            const std::string prefix = dir.empty() ? "/" : "/" + dir + "/";
            std::vector<std::string> expected;
            for (const std::string& sub : d.dirs) {
                expected.push_back(sub);
                paths.push_back(prefix + sub + "/");
            }
            for (const auto& [name, f] : d.files) {
                expected.push_back(f.longName.empty() ? name : name + "|" + f.longName);
                paths.push_back(prefix + (f.longName.empty() ? name : f.longName));
                EXPECT_EQ(Attr(name).size, f.bytes.size()) << prefix << name;
                EXPECT_EQ(test::BytesDiffer(ReadAll(name), f.bytes), "") << prefix << name << " (library)";
            }
            std::vector<std::string> listed = Listing();
            std::sort(listed.begin(), listed.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(listed, expected) << prefix;
        }
        SaveImage();
        EXPECT_EQ(test::FsckFindings(image_), "");
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(test::MdirAll(image_), paths);
        for (const auto& [dir, d] : model_) {
            for (const auto& [name, f] : d.files) {
                const std::string path = "::/" + (dir.empty() ? "" : dir + "/") + name;
                EXPECT_EQ(test::BytesDiffer(test::Mtype(image_, path), f.bytes), "") << path << " (mtools)";
            }
        }
        Remount();
        ASSERT_NE(device_, nullptr);
        here_.clear();
    }

    test::Rng rng_{GetParam()};
    std::map<std::string, ModelDir> model_;  // "" the root
    std::string here_;
    std::vector<Held> held_;
    std::string trace_;
};

TEST_P(RandomModel, EveryOperationAgreesWithTheModelAndMtools) {
    for (std::uint32_t i = 0; i < kOperations && !HasFatalFailure(); ++i) {
        const std::uint32_t roll = rng_.Below(100);
        SCOPED_TRACE("seed " + std::to_string(GetParam()) + ", operation " + std::to_string(i));
        if (roll < 12) {
            Create(false);
        } else if (roll < 24) {
            Create(true);
        } else if (roll < 32) {
            Delete();
        } else if (roll < 38) {
            Rename();
        } else if (roll < 56) {
            Write();
        } else if (roll < 66) {
            Hold();
        } else if (roll < 74) {
            SetSize();
        } else if (roll < 82) {
            ReadBack();
        } else if (roll < 88) {
            Touch();
        } else if (roll < 94) {
            ChangeDirectory();
        } else {
            MakeOrRemoveDirectory();
        }
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "at " << trace_;
            return;
        }
        if ((i + 1) % kCheckEvery == 0) {
            ASSERT_NO_FATAL_FAILURE(CheckAll());
        }
    }
    ASSERT_NO_FATAL_FAILURE(CheckAll());
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomModel, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& instance) {
                             return "Seed" + std::to_string(instance.param);
                         });

}  // namespace
}  // namespace nuvra

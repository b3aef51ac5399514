// A random test of nuvra_fs.h against a model of the card kept in memory,
// and against mtools and fsck.fat: files and directories with 8.3 names,
// lower-case names, long names in several scripts; several files held open
// at once, written at any offset, appended to, truncated up and down and
// synced; moves of files and directories across directories (with open
// files in them), case-only renames, replaces; removals.  Every answer is
// checked against the model as it comes; every so often every file is read
// back, every directory listed, the card unmounted and read by mtools and
// checked by fsck.fat, and mounted again.  FAT12 and FAT16, several seeds; a
// failure names its seed and operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/fs_fixture.h"
#include "support/rng.h"

namespace nuvra {
namespace {

// With a full check after each 300th of the 3000 operations, CheckAll runs ten times, and the last
// one falls on the final operation, so nothing goes unchecked at the end.
constexpr std::uint32_t kOperations = 3000;
constexpr std::uint32_t kCheckEvery = 300;
constexpr std::size_t kMaxHeld = 3;
// A write, append or truncate that would pass this size is dropped before the library is called,
// so the card and the model both stay as they were.
constexpr std::size_t kLargestFile = 40000;
constexpr std::size_t kMaxEntries = 14;  // per directory, so that no root fills

// Names compare without regard to case: the model keys them in ASCII lower case.
std::string Key(std::string name) {
    // The cast matters for the UTF-8 names: passing a negative char to tolower is undefined. In
    // the default C locale the bytes above 0x7F come back unchanged, so only ASCII letters fold.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

const std::vector<std::string>& NamePool() {
    // The 14 names have 14 different keys. A new name must not equal another by Key, or the two
    // would stand for one entry in the model.
    static const std::vector<std::string> pool = {
        "DATA.BIN",
        "readme.txt",
        "Notes.TXT",
        "makefile",
        "Long file name one.txt",
        "Long file name two.txt",
        "Grüße aus Köln.txt",
        "日本語のファイル",
        "Ünïcödé – dir",
        "photo 0001.jpg",
        "a",
        "Q",
        std::string(120, 'x') + ".bin",
        "archive.tar.gz",
    };
    return pool;
}

// One file or directory as the card should hold it. A directory owns its children by value, so
// moving or erasing an entry takes its whole subtree along.
struct ModelEntry {
    bool isDir = false;
    std::string name;  // as given (the case shown)
    std::string bytes;
    std::map<std::string, ModelEntry> children;  // by Key
};

// An open handle and where its file now is. It keeps a path, not a pointer to the ModelEntry,
// because Move erases the old map node and makes a new one; Move also rewrites these paths.
struct Held {
    nuvra_file* file = nullptr;
    std::vector<std::string> path;  // names from the root, as the model keys them
};

// The test's parameter is a pair: 0 for FAT12 or 1 for FAT16, then the seed. The operations derive
// the code they expect from the model, and change the model only where that code is NUVRA_OK, so a
// refused call must leave the card unchanged too.
class FsModel : public test::FsTest, public ::testing::WithParamInterface<std::tuple<int, std::uint32_t>> {
protected:
    void SetUp() override {
        test::FsTest::SetUp();
        if (!test::HaveTool("mkfs.fat") || !test::HaveTool("mcopy") || !test::HaveTool("fsck.fat"))
            GTEST_SKIP() << "needs dosfstools and mtools: apt-get install dosfstools mtools";
        const bool fat12 = std::get<0>(GetParam()) == 0;
        // 1 KiB clusters: files of many clusters, chains that fragment.
        MakeCard(fat12 ? 8192 : 16384, {"-F", fat12 ? "12" : "16", "-s", "2"});
        root_.isDir = true;
    }
    void TearDown() override {
        // The close codes are dropped here, so a teardown after a failed run adds no further
        // failures.
        for (const Held& h : held_) (void)nuvra_close(h.file);
        held_.clear();
        test::FsTest::TearDown();
    }

    // Turns keys into the path as shown, taking each entry's name in its present case:
    // {"data.bin"} gives "/DATA.BIN" if it was created so. No keys give "/", which already ends in
    // a slash, so callers appending a name must not add another. Each key must exist, since at()
    // throws otherwise.
    static std::string PathOf(const std::vector<std::string>& names, const ModelEntry* root) {
        std::string path;
        const ModelEntry* at = root;
        for (const std::string& key : names) {
            at = &at->children.at(key);
            path += "/" + at->name;
        }
        return path.empty() ? "/" : path;
    }
    std::string PathOf(const std::vector<std::string>& names) const { return PathOf(names, &root_); }
    // An empty list gives the root. The reference stays good while other entries come and go, as
    // map nodes do not move, but not once this entry or a directory above it is erased.
    ModelEntry& At(const std::vector<std::string>& names) {
        ModelEntry* at = &root_;
        for (const std::string& key : names) at = &at->children.at(key);
        return *at;
    }
    // Every path of the model: directories, then files, by key.
    void Walk(const std::vector<std::string>& from, std::vector<std::vector<std::string>>& dirs,
              std::vector<std::vector<std::string>>& files) {
        // Only what lies below is appended, not the starting directory itself; callers that want
        // the root among the directories put it in first.
        ModelEntry& here = At(from);
        for (auto& [key, child] : here.children) {
            std::vector<std::string> path = from;
            path.push_back(key);
            if (child.isDir) {
                dirs.push_back(path);
                // The recursion takes the local path, not dirs.back(): deeper calls push onto
                // dirs, which may reallocate and leave such a reference dangling.
                Walk(path, dirs, files);
            } else {
                files.push_back(path);
            }
        }
    }
    bool IsHeld(const std::vector<std::string>& path) const {
        return std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.path == path; });
    }
    bool HoldsBelow(const std::vector<std::string>& dir) const {
        return std::any_of(held_.begin(), held_.end(), [&](const Held& h) {
            return h.path.size() > dir.size() && std::equal(dir.begin(), dir.end(), h.path.begin());
        });
    }
    // The pattern's seed is itself drawn from rng_, so file contents repeat exactly when a seed is
    // run again.
    std::string Bytes(std::size_t n) { return test::PatternBytes(n, rng_.Next()); }
    void Expect(std::uint32_t got, std::uint32_t expected, const std::string& what) {
        // The tally key is the first word of what, so each text must begin with the operation:
        // "create /a" counts as "create", or as "create refused" when an error is expected.
        done_[what.substr(0, what.find(' ')) + (expected == NUVRA_OK ? "" : " refused")] += 1;
        EXPECT_EQ(test::CodeText(got), test::CodeText(expected)) << "seed " << seed_ << ", op " << op_ << ": " << what;
    }

    // --- the operations ---------------------------------------------------------
    void Create(const std::vector<std::string>& dir) {
        ModelEntry& d = At(dir);
        const std::string name = rng_.Pick(NamePool());
        std::vector<std::string> path = dir;
        path.push_back(Key(name));
        const std::string p = PathOf(dir) + (dir.empty() ? "" : "/") + name;
        nuvra_file* f = nullptr;
        // The lookup is by key, so "DATA.BIN" also meets an entry now shown as "data.bin". A file
        // or a directory of that name must equally refuse the exclusive create.
        const auto found = d.children.find(Key(name));
        if (found != d.children.end()) {
            Expect(nuvra_open(volume_, p.c_str(), NUVRA_O_WRITE | NUVRA_O_CREATE | NUVRA_O_EXCLUSIVE, &f),
                   NUVRA_E_EXISTS, "create " + p);
            return;
        }
        if (d.children.size() >= kMaxEntries) return;
        const bool asDir = rng_.Chance(25);
        if (asDir) {
            Expect(nuvra_mkdir(volume_, (p[0] == '/' ? p : "/" + p).c_str()), NUVRA_OK, "mkdir " + p);
            d.children[Key(name)] = ModelEntry{true, name, {}, {}};
            return;
        }
        Expect(nuvra_open(volume_, p.c_str(), NUVRA_O_READ | NUVRA_O_WRITE | NUVRA_O_CREATE | NUVRA_O_EXCLUSIVE, &f),
               NUVRA_OK, "create " + p);
        // Expect has already recorded the failed open; without a handle there is nothing to write
        // and the model gets no entry.
        if (f == nullptr) return;
        ModelEntry& e = d.children[Key(name)] = ModelEntry{false, name, Bytes(rng_.Below(3000)), {}};
        std::size_t done = 0;
        Expect(nuvra_write(f, e.bytes.data(), e.bytes.size(), &done), NUVRA_OK, "write " + p);
        // From here the handle has one owner: held_, which closes it later, or this function,
        // which closes it at once.
        if (held_.size() < kMaxHeld && rng_.Chance(50)) {
            held_.push_back(Held{f, path});
        } else {
            Expect(nuvra_close(f), NUVRA_OK, "close " + p);
        }
    }

    // Does one random thing to an open file through its handle, and the same to the bytes of the
    // model.
    void Change(Held& h) {
        ModelEntry& e = At(h.path);
        const std::string p = PathOf(h.path);
        std::size_t done = 0;
        switch (rng_.Below(5)) {
            case 0: {  // a write anywhere, past the end too
                const std::size_t at = rng_.Below(static_cast<std::uint32_t>(e.bytes.size() + 2000));
                const std::string b = Bytes(rng_.Below(5000));
                if (at + b.size() > kLargestFile) return;
                Expect(nuvra_pwrite(h.file, b.data(), b.size(), at, &done), NUVRA_OK, "pwrite " + p);
                // A gap before the write must read as zeros. With 100 bytes and 20 written at 150,
                // the model grows to 150, then replaces none and ends at 170. Written at 90
                // instead, they replace the last 10 and end at 110.
                if (e.bytes.size() < at) e.bytes.resize(at, '\0');
                e.bytes.replace(at, std::min(b.size(), e.bytes.size() - at), b);
                break;
            }
            case 1: {  // an append at the end, by a seek
                const std::string b = Bytes(rng_.Below(3000));
                if (e.bytes.size() + b.size() > kLargestFile) return;
                std::uint64_t position = 0;
                // The handle's own position is wherever its earlier calls left it, and a truncate
                // may have moved the end since, so the append has to seek first.
                Expect(nuvra_seek(h.file, 0, NUVRA_SEEK_FROM_END, &position), NUVRA_OK, "seek " + p);
                Expect(nuvra_write(h.file, b.data(), b.size(), &done), NUVRA_OK, "append " + p);
                e.bytes += b;
                break;
            }
            case 2: {  // a truncate, up or down
                // The range reaches about twice the size, so cuts and growth are about equally
                // likely: 1000 bytes give 0 to 2099. The extra 100 lets an empty file grow.
                const std::size_t to = rng_.Below(static_cast<std::uint32_t>(e.bytes.size() * 2 + 100));
                if (to > kLargestFile) return;
                Expect(nuvra_truncate(h.file, to), NUVRA_OK, "truncate " + p);
                e.bytes.resize(to, '\0');
                break;
            }
            case 3: {  // a read through the handle
                // Asking for 10 bytes more than the file has shows a read that runs past the end.
                // The call should still succeed, with done giving the true length.
                std::string got(e.bytes.size() + 10, '\0');
                Expect(nuvra_pread(h.file, got.data(), got.size(), 0, &done), NUVRA_OK, "pread " + p);
                got.resize(done);
                EXPECT_TRUE(got == e.bytes) << "seed " << seed_ << ", op " << op_ << ": " << p << " through its handle";
                nuvra_entry st{};
                Expect(nuvra_fstat(h.file, &st), NUVRA_OK, "fstat " + p);
                EXPECT_EQ(st.size, e.bytes.size()) << p;
                // If the file was renamed while open, its handle must report the new name.
                EXPECT_EQ(std::string(st.name), e.name) << p;
                break;
            }
            default: Expect(nuvra_sync(h.file), NUVRA_OK, "sync " + p); break;
        }
    }

    void Remove(const std::vector<std::string>& path) {
        ModelEntry& e = At(path);
        const std::string p = PathOf(path);
        // The path must not be empty, or end() - 1 is invalid; Step never passes the root.
        std::vector<std::string> parent(path.begin(), path.end() - 1);
        if (e.isDir) {
            // Open files need no test of their own here: a directory with one below it has
            // children, so it is refused as not empty.
            const std::uint32_t expected = e.children.empty() ? NUVRA_OK : NUVRA_E_DIR_NOT_EMPTY;
            Expect(nuvra_rmdir(volume_, p.c_str()), expected, "rmdir " + p);
            if (expected == NUVRA_OK) At(parent).children.erase(path.back());
            return;
        }
        const std::uint32_t expected = IsHeld(path) ? NUVRA_E_FILE_IN_USE : NUVRA_OK;
        Expect(nuvra_unlink(volume_, p.c_str()), expected, "unlink " + p);
        if (expected == NUVRA_OK) At(parent).children.erase(path.back());
    }

    void Move(const std::vector<std::string>& from, const std::vector<std::string>& intoDir) {
        ModelEntry& moved = At(from);
        // Mostly a name of the pool; now and then the same name in another case.
        std::string name = rng_.Pick(NamePool());
        // Each letter's case is drawn separately, which leaves the key unchanged. Into its own
        // directory this is a case-only rename; into another it is a move under the same name.
        if (rng_.Chance(25)) {
            name = moved.name;
            for (char& c : name)
                c = rng_.Chance(50) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                                    : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const bool replace = rng_.Chance(50);
        const std::string fromPath = PathOf(from);
        const std::string toPath = PathOf(intoDir) + (intoDir.empty() ? "" : "/") + name;
        std::vector<std::string> to = intoDir;
        to.push_back(Key(name));
        ModelEntry& target = At(intoDir);
        const auto existing = target.children.find(Key(name));
        // Equal keys mean the entry found at the target is the moved one, so it does not count as
        // a collision, with or without replace.
        const bool itself = to == from;
        // True when the target directory is the moved directory or lies below it: from {a} is the
        // start of intoDir {a, q}. This is judged before any name collision, so a taken name there
        // still expects NUVRA_E_INVALID_ARG.
        const bool inside =
            moved.isDir && intoDir.size() >= from.size() && std::equal(from.begin(), from.end(), intoDir.begin());
        std::uint32_t expected = NUVRA_OK;
        if (inside && !itself) {
            expected = NUVRA_E_INVALID_ARG;
        } else if (existing != target.children.end() && !itself) {
            const ModelEntry& t = existing->second;
            // Only a file may replace a file, and only when asked; a directory on either side is
            // refused even with replace.
            if (t.isDir || moved.isDir || !replace) {
                expected = NUVRA_E_EXISTS;
            } else if (IsHeld(to)) {
                expected = NUVRA_E_FILE_IN_USE;
            }
        } else if (existing == target.children.end() && target.children.size() >= kMaxEntries) {
            return;
        }
        Expect(nuvra_rename(volume_, fromPath.c_str(), toPath.c_str(), replace ? NUVRA_RENAME_REPLACE : 0), expected,
               "rename " + fromPath + " -> " + toPath + (replace ? " (replace)" : ""));
        if (expected != NUVRA_OK) return;
        // The order counts. The entry is taken out before its node is erased, which ends the
        // reference moved. The erase comes before the insert because a case-only rename uses the
        // same key for both and would otherwise erase its own result.
        ModelEntry entry = std::move(moved);
        entry.name = name;
        std::vector<std::string> parent(from.begin(), from.end() - 1);
        At(parent).children.erase(from.back());
        At(intoDir).children[Key(name)] = std::move(entry);
        // Open files go with what moved.
        for (Held& h : held_) {
            // A path that starts with from gets to in its place and keeps the rest: after {a}
            // moves to {q, b}, the handle at {a, data.bin} is at {q, b, data.bin}. A moved file
            // that is itself open simply gets to.
            if (h.path.size() >= from.size() && std::equal(from.begin(), from.end(), h.path.begin())) {
                std::vector<std::string> moves = to;
                moves.insert(moves.end(), h.path.begin() + static_cast<std::ptrdiff_t>(from.size()), h.path.end());
                h.path = moves;
            }
        }
    }

    void Step() {
        // The root goes in first, so there is always a directory to create in. It stays at index
        // 0, which lets the removals and moves below leave it out by starting at begin() + 1.
        std::vector<std::vector<std::string>> dirs{{}};
        std::vector<std::vector<std::string>> files;
        Walk({}, dirs, files);
        const std::uint32_t kind = rng_.Below(100);
        // A branch whose condition fails passes its share on to the later ones. With no file held,
        // a kind of 40 skips the change and the close and opens a file, if there is one; on an
        // empty card it does nothing.
        if (kind < 30) {
            Create(rng_.Pick(dirs));
        } else if (kind < 55 && !held_.empty()) {
            Change(held_[rng_.Below(static_cast<std::uint32_t>(held_.size()))]);
        } else if (kind < 62 && !held_.empty()) {
            const std::size_t i = rng_.Below(static_cast<std::uint32_t>(held_.size()));
            Expect(nuvra_close(held_[i].file), NUVRA_OK, "close " + PathOf(held_[i].path));
            held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (kind < 68 && !files.empty() && held_.size() < kMaxHeld) {
            const std::vector<std::string>& path = rng_.Pick(files);
            nuvra_file* f = nullptr;
            // A file already open for writing must refuse a second writer. The handle then stays
            // null, so nothing is added to held_.
            const std::uint32_t expected = IsHeld(path) ? NUVRA_E_WRITE_LOCKED : NUVRA_OK;
            Expect(nuvra_open(volume_, PathOf(path).c_str(), NUVRA_O_READ | NUVRA_O_WRITE, &f), expected,
                   "open " + PathOf(path));
            if (f != nullptr) held_.push_back(Held{f, path});
        } else if (kind < 78 && (files.size() + dirs.size()) > 1) {
            std::vector<std::vector<std::string>> all = files;
            all.insert(all.end(), dirs.begin() + 1, dirs.end());
            Remove(rng_.Pick(all));
        } else if (kind < 95 && (files.size() + dirs.size()) > 1) {
            std::vector<std::vector<std::string>> all = files;
            all.insert(all.end(), dirs.begin() + 1, dirs.end());
            Move(rng_.Pick(all), rng_.Pick(dirs));
        } else if (!files.empty()) {
            const std::vector<std::string>& path = rng_.Pick(files);
            // A held file is passed over here; Change reads those through their own handles.
            if (!IsHeld(path)) {
                EXPECT_TRUE(ReadFile(PathOf(path)) == At(path).bytes)
                    << "seed " << seed_ << ", op " << op_ << ": " << PathOf(path);
            }
        }
    }

    // Every file read back, every directory listed; then the card as mtools
    // and fsck.fat see it, unmounted, and mounted again.
    void CheckAll() {
        std::vector<std::vector<std::string>> dirs{{}};
        std::vector<std::vector<std::string>> files;
        Walk({}, dirs, files);
        for (const std::vector<std::string>& d : dirs) {
            std::vector<std::string> listed = Names(PathOf(d));
            std::vector<std::string> expected;
            for (const auto& [key, child] : At(d).children) expected.push_back(child.name);
            // The model runs in key order and the card in its own, so both lists are sorted before
            // they are compared.
            std::sort(listed.begin(), listed.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(listed, expected) << "seed " << seed_ << ", op " << op_ << ": " << PathOf(d);
        }
        // The directories were listed with files still open; the handles must go before the card
        // is unmounted and read from outside.
        for (const Held& h : held_) Expect(nuvra_close(h.file), NUVRA_OK, "close " + PathOf(h.path));
        held_.clear();
        std::vector<std::string> paths;
        for (const auto& d : dirs) {
            if (!d.empty()) paths.push_back(PathOf(d) + "/");
        }
        for (const auto& f : files) paths.push_back(PathOf(f));
        // Sorted only after the slashes are on, since they affect the order: "/a.txt" comes before
        // "/a/" but after "/a".
        std::sort(paths.begin(), paths.end());
        SaveImage();
        EXPECT_EQ(test::FsckFindings(image_), "") << "seed " << seed_ << ", op " << op_;
        EXPECT_EQ(test::MdirAll(image_), paths) << "seed " << seed_ << ", op " << op_;
        for (const auto& f : files) {
            EXPECT_TRUE(test::Mtype(image_, "::" + PathOf(f)) == At(f).bytes)
                << "seed " << seed_ << ", op " << op_ << ": " << PathOf(f) << " in mtools";
        }
        // The reads below now come from a fresh mount, not from anything the library held in
        // memory, and the next operations go on with this volume.
        Mount();
        for (const auto& f : files) {
            EXPECT_TRUE(ReadFile(PathOf(f)) == At(f).bytes) << "seed " << seed_ << ", op " << op_ << ": " << PathOf(f);
        }
    }

    static void TearDownTestSuite() {
        std::cout << "calls made:";
        for (const auto& [what, n] : done_) std::cout << " " << what << " " << n << ";";
        std::cout << "\n";
    }
    // Static because each parameter set runs in a new fixture object; the counts add up over all
    // of them and are printed once at the end.
    static inline std::map<std::string, int> done_;

    ModelEntry root_;
    std::vector<Held> held_;
    std::uint32_t seed_ = std::get<1>(GetParam());
    test::Rng rng_{std::get<1>(GetParam())};
    // A member, not a loop variable, so that the failure messages in the helpers can name the
    // operation.
    std::uint32_t op_ = 0;
};

TEST_P(FsModel, RandomCallsAgreeWithTheModelAndWithMtools) {
    for (op_ = 1; op_ <= kOperations; ++op_) {
        Step();
        if (op_ % kCheckEvery == 0) CheckAll();
        // Stops at the first operation that failed: after it the model and the card may differ,
        // and later failures would only be echoes.
        if (HasFailure()) return;
    }
}

// Two FAT types times three seeds make six tests.
INSTANTIATE_TEST_SUITE_P(Seeds, FsModel, ::testing::Combine(::testing::Values(0, 1), ::testing::Values(1u, 2u, 3u)),
                         [](const ::testing::TestParamInfo<std::tuple<int, std::uint32_t>>& p) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, as "fat12_seed1" is.
                             return std::string(std::get<0>(p.param) == 0 ? "fat12" : "fat16") + "_seed" +
                                    std::to_string(std::get<1>(p.param));
                         });

}  // namespace
}  // namespace nuvra

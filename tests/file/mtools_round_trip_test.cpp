// Files written here read the same in mtools, and files mcopy wrote read the
// same here: sizes around a cluster and several MiB, on fresh cards and on
// cards that mtools fragmented by deleting every other file; fsck.fat -n
// clean after every write.
#include <map>

#include "file/file_fixture.h"

namespace nuvra::test {
namespace {

struct CardKind {
    const char* label;
    std::uint32_t sectors;
    int fatBits;
    int sectorsPerCluster;
};
constexpr CardKind kVolumes[] = {
    {"Fat12Of16Kb", 16384, 12, 32},
    {"Fat16Of2Kb", 32768, 16, 4},
};

enum class Layout { Fresh, Fragmented };

struct RoundTripCase {
    int volume;  // index into kVolumes
    Layout layout;
    std::int64_t sizeFromCluster;  // the size is this many bytes past a multiple of the cluster ...
    std::uint32_t clusters;        // ... of that many clusters
};

std::string Describe(const RoundTripCase& c) {
    std::string out = std::string(kVolumes[c.volume].label) + (c.layout == Layout::Fresh ? "Fresh" : "Fragmented");
    out += "_" + std::to_string(c.clusters) + "Clusters";
    if (c.sizeFromCluster < 0) out += "Less" + std::to_string(-c.sizeFromCluster);
    if (c.sizeFromCluster > 0) out += "And" + std::to_string(c.sizeFromCluster);
    return out;
}

class RoundTrip : public FileTest, public ::testing::WithParamInterface<RoundTripCase> {
protected:
    // The template cards, made once: fresh, and with a hole after every
    // cluster-sized file (mtools then fills the holes first, and so do we).
    static void SetUpTestSuite() {
        if (!HaveTool("mkfs.fat") || !HaveTool("mcopy")) return;
        suiteDir_ = std::make_unique<ScratchDir>();
        for (int v = 0; v < 2; ++v) {
            const CardKind& vol = kVolumes[v];
            const std::string fresh = TemplatePath(v, Layout::Fresh);
            MakeFatImage(fresh, vol.sectors, vol.fatBits, vol.sectorsPerCluster, 512);
            const std::string fragmented = TemplatePath(v, Layout::Fragmented);
            MakeFatImage(fragmented, vol.sectors, vol.fatBits, vol.sectorsPerCluster, 512);
            const std::uint32_t cluster = static_cast<std::uint32_t>(vol.sectorsPerCluster) * 512;
            for (int i = 0; i < 48; ++i) McopyTo(fragmented, PatternBytes(cluster, 100 + i), "/H" + std::to_string(i));
            for (int i = 0; i < 48; i += 2) Mdel(fragmented, "/H" + std::to_string(i));
        }
    }
    static void TearDownTestSuite() { suiteDir_.reset(); }
    static std::string TemplatePath(int volume, Layout layout) {
        return suiteDir_->File(std::to_string(volume) + (layout == Layout::Fresh ? "f.img" : "g.img"));
    }

    void SetUp() override {
        FileTest::SetUp();
        if (IsSkipped()) return;
        const RoundTripCase& c = GetParam();
        ASSERT_NO_FATAL_FAILURE(MakeCardFrom(suiteDir_ ? TemplatePath(c.volume, c.layout) : ""));
        const std::int64_t size = static_cast<std::int64_t>(c.clusters) * ClusterBytes() + c.sizeFromCluster;
        ASSERT_GE(size, 0);
        content_ = PatternBytes(static_cast<std::size_t>(size), 7 + c.clusters);
    }

    // How many times the file's clusters break their run.
    [[nodiscard]] static std::uint32_t Breaks(const FileNode& node) {
        std::uint32_t breaks = 0;
        for (std::uint32_t i = 1; i < node.ClusterCount(); ++i)
            breaks += node.Clusters()[i] != node.Clusters()[i - 1] + 1;
        return breaks;
    }
    [[nodiscard]] bool ExpectFragments() const {
        return GetParam().layout == Layout::Fragmented && content_.size() > 2 * ClusterBytes();
    }

    static inline std::unique_ptr<ScratchDir> suiteDir_;
    std::string content_;
};

TEST_P(RoundTrip, WrittenHereReadByMtools) {
    Create("OUT.BIN");
    NUVRA_FILE f = Open("OUT.BIN", NUVRA_MODE_WRITE);
    // Calls of an odd length cross cluster and window boundaries anywhere.
    for (std::size_t at = 0; at < content_.size(); at += 50001) Write(f, content_.substr(at, 50001));
    if (ExpectFragments()) {
        EXPECT_GT(Breaks(*NodeOf(f)), 3u);
    }
    Close(f);
    EXPECT_EQ(ReadFile("OUT.BIN"), content_);
    SaveImage();
    EXPECT_EQ(Mtype(image_, "/OUT.BIN"), content_);
    EXPECT_EQ(FsckFindings(image_), "");
}

TEST_P(RoundTrip, WrittenByMcopyReadHere) {
    SaveImage();
    McopyTo(image_, content_, "/IN.BIN");
    ReloadImage();
    NUVRA_FILE f = Open("IN.BIN", NUVRA_MODE_READ);
    if (ExpectFragments()) {
        EXPECT_GT(Breaks(*NodeOf(f)), 3u);
    }
    std::string got;
    for (;;) {
        const std::string piece = Read(f, 70001);
        if (piece.empty()) break;
        got += piece;
    }
    EXPECT_EQ(got, content_);
    Close(f);
}

// A file mcopy wrote, changed here in the middle and at the end, reads the
// same in mtools.
TEST_P(RoundTrip, WrittenByMcopyChangedHereReadByMtools) {
    SaveImage();
    McopyTo(image_, content_, "/MIX.BIN");
    ReloadImage();
    std::string expected = content_;
    NUVRA_FILE f = Open("MIX.BIN", NUVRA_MODE_READ | NUVRA_MODE_WRITE);
    const std::string middle = PatternBytes(3000, 1);
    const std::uint32_t at = static_cast<std::uint32_t>(content_.size() / 2);
    Seek(f, static_cast<std::int32_t>(at), NUVRA_SEEK_SET);
    Write(f, middle);
    expected.resize(std::max<std::size_t>(expected.size(), at + middle.size()), '\0');
    expected.replace(at, middle.size(), middle);
    Seek(f, 0, NUVRA_SEEK_END);
    const std::string tail = PatternBytes(ClusterBytes() + 3, 2);
    Write(f, tail);
    expected += tail;
    Close(f);
    SaveImage();
    EXPECT_EQ(Mtype(image_, "/MIX.BIN"), expected);
    EXPECT_EQ(FsckFindings(image_), "");
}

std::vector<RoundTripCase> AllCases() {
    std::vector<RoundTripCase> out;
    const std::pair<std::int64_t, std::uint32_t> sizes[] = {{0, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}, {5, 0}};
    for (int v = 0; v < 2; ++v) {
        const std::uint32_t cluster = static_cast<std::uint32_t>(kVolumes[v].sectorsPerCluster) * 512;
        for (Layout layout : {Layout::Fresh, Layout::Fragmented}) {
            for (auto [delta, clusters] : sizes) {
                // The last row: several MiB (3 MiB and 5 bytes).
                if (delta == 5) clusters = 3 * 1024 * 1024 / cluster;
                out.push_back({v, layout, delta, clusters});
            }
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, RoundTrip, ::testing::ValuesIn(AllCases()),
                         [](const auto& instance) { return Describe(instance.param); });

}  // namespace
}  // namespace nuvra::test

// Real programs through a mounted card: our exerciser nuvra_fsx (random
// reads, writes, appends, truncates and reopens against a shadow copy), fio's
// verifying jobs, a tar of the test sources extracted, compared, and removed,
// two writers at once, and a writer or the mount itself killed in the middle.
// After each unmount fsck.fat -n finds the card sound and mtools reads what
// the programs wrote.
//
// nuvra_fsx runs NUVRA_FSX_OPS operations a seed (10,000 through the mount
// by default, which keeps the suite within its budget on two cores); set it
// to 100000 for the full run.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dir/sweep_support.h"
#include "mount/mount_fixture.h"

namespace nuvra::test {
namespace {

std::string Fsx() { return EnvOr("NUVRA_FSX", "nuvra_fsx"); }
std::string FsxOps(const char* fallback) { return EnvOr("NUVRA_FSX_OPS", fallback); }

class Exercised : public CardOfKindTest {
protected:
    // Runs nuvra_fsx to its end; its output on a failure.
    void RunFsx(const std::string& seed, const std::string& ops, const std::vector<std::string>& target,
                const std::string& shadow) {
        std::vector<std::string> argv = {"timeout", "600", Fsx(), "-n", ops, "-s", seed, "-o", shadow};
        argv.insert(argv.end(), target.begin(), target.end());
        const CommandResult r = RunTool(argv);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(" operations matched"), std::string::npos) << r.out << r.err;
    }
};

// nuvra_fsx through the mount, three seeds on each card; the card after the
// unmount holds the shadow's bytes.
TEST_P(Exercised, FsxThroughTheMount) {
    for (const char* seed : {"1", "2", "3"}) {
        SCOPED_TRACE(std::string("seed ") + seed);
        const std::string shadow = scratch_.File(std::string("shadow") + seed);
        const std::string name = std::string("fsx") + seed + ".bin";
        MountedCard card(image_, scratch_.File(std::string("mnt") + seed));
        ASSERT_TRUE(card.Mounted()) << card.Log();
        RunFsx(seed, FsxOps("10000"), {"--posix", card.Path(name)}, shadow);
        ASSERT_EQ(card.Unmount(), 0) << card.Log();
        EXPECT_EQ(CardFindings(image_), "");
        EXPECT_TRUE(Mtype(image_, "::/" + name, offset_) == ReadLocal(shadow));
    }
}

// fio's sequential and random writers verify every block they wrote with
// crc32c, through the mount.
TEST_P(Exercised, FioVerifiesSequentialAndRandomJobs) {
    if (!HaveTool("fio")) GTEST_SKIP() << "fio not found; install with: apt-get install fio";
    MountedCard card(image_, scratch_.File("mnt"));
    ASSERT_TRUE(card.Mounted()) << card.Log();
    const std::vector<std::string> common = {"--directory=" + card.Dir(), "--ioengine=psync", "--fallocate=none",
                                             "--verify=crc32c",           "--verify_fatal=1", "--do_verify=1"};
    const std::vector<std::vector<std::string>> jobs = {
        {"--name=seq", "--rw=write", "--bs=64k", "--size=4m"},
        {"--name=rand", "--rw=randwrite", "--bs=4k", "--size=2m"},
        {"--name=mixed", "--rw=randrw", "--bs=16k", "--size=1m", "--rwmixread=30"},
    };
    for (const auto& job : jobs) {
        std::vector<std::string> argv = {"timeout", "300", "fio"};
        argv.insert(argv.end(), job.begin(), job.end());
        argv.insert(argv.end(), common.begin(), common.end());
        const CommandResult r = RunTool(argv);
        EXPECT_EQ(r.exitCode, 0) << job[0] << "\n" << r.out << r.err;
    }
    ASSERT_EQ(card.Unmount(), 0) << card.Log();
    EXPECT_EQ(CardFindings(image_), "");
    EXPECT_EQ(MdirAll(image_, offset_), (std::vector<std::string>{"/mixed.0.0", "/rand.0.0", "/seq.0.0"}));
    EXPECT_EQ(Mtype(image_, "::/seq.0.0", offset_).size(), 4u << 20);
    EXPECT_EQ(Mtype(image_, "::/rand.0.0", offset_).size(), 2u << 20);
}

// The test sources go onto the card with tar, come back the same under
// diff -r, read the same in mtools, and leave the card as it was after rm -rf.
TEST_P(Exercised, TarOfTheTestSourcesRoundTrips) {
    if (!HaveTool("tar") || !HaveTool("diff")) GTEST_SKIP() << "needs tar and diff (apt-get install tar diffutils)";
    const std::string sources = EnvOr("NUVRA_SOURCE_DIR", ".") + "/tests";
    const std::string tarball = scratch_.File("tests.tar");
    ASSERT_EQ(RunTool({"tar", "-cf", tarball, "-C", EnvOr("NUVRA_SOURCE_DIR", "."), "tests"}).exitCode, 0);
    McopyTo(image_, "mark\n", "::/MARK.TXT", offset_);  // mdir counts free bytes on a root that holds something
    const std::uint64_t freeBefore = MtoolsFreeBytes(image_, offset_);
    {
        MountedCard card(image_, scratch_.File("mnt"));
        ASSERT_TRUE(card.Mounted()) << card.Log();
        const CommandResult untar =
            RunTool({"timeout", "300", "tar", "-xf", tarball, "-C", card.Dir(), "--no-same-owner"});
        ASSERT_EQ(untar.exitCode, 0) << untar.err;
        const CommandResult diff = RunTool({"timeout", "300", "diff", "-r", sources, card.Path("tests")});
        EXPECT_EQ(diff.exitCode, 0) << diff.out << diff.err;
        ASSERT_EQ(card.Unmount(), 0) << card.Log();
    }
    EXPECT_EQ(CardFindings(image_), "");
    std::vector<std::string> local;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sources)) {
        const std::string path = "/tests/" + std::filesystem::relative(entry.path(), sources).string();
        local.push_back(entry.is_directory() ? path + "/" : path);
        if (entry.is_regular_file()) {
            EXPECT_TRUE(Mtype(image_, "::" + path, offset_) == ReadLocal(entry.path().string())) << path;
        }
    }
    local.push_back("/tests/");
    local.push_back("/MARK.TXT");
    std::sort(local.begin(), local.end());
    EXPECT_EQ(MdirAll(image_, offset_), local);
    {
        MountedCard card(image_, scratch_.File("mnt2"));
        ASSERT_TRUE(card.Mounted()) << card.Log();
        const CommandResult removed = RunTool({"timeout", "300", "rm", "-rf", card.Path("tests")});
        EXPECT_EQ(removed.exitCode, 0) << removed.err;
        ASSERT_EQ(card.Unmount(), 0) << card.Log();
    }
    EXPECT_EQ(CardFindings(image_), "");
    EXPECT_EQ(MdirAll(image_, offset_), std::vector<std::string>{"/MARK.TXT"});
    EXPECT_EQ(MtoolsFreeBytes(image_, offset_), freeBefore);
}

// Two processes write two files through one mount at the same time; both
// files hold what their writer wrote.
TEST_P(Exercised, TwoWritersThroughOneMount) {
    MountedCard card(image_, scratch_.File("mnt"));
    ASSERT_TRUE(card.Mounted()) << card.Log();
    std::vector<std::unique_ptr<Spawned>> writers;
    for (const char* seed : {"11", "12"}) {
        writers.push_back(
            std::make_unique<Spawned>(std::vector<std::string>{Fsx(), "-n", FsxOps("4000"), "-s", seed, "-o",
                                                               scratch_.File(std::string("shadow") + seed), "--posix",
                                                               card.Path(std::string("writer ") + seed + ".bin")},
                                      scratch_.File(std::string("writer") + seed + ".log")));
    }
    for (auto& writer : writers) EXPECT_EQ(writer->Wait(std::chrono::seconds(600)), 0) << writer->Log();
    ASSERT_EQ(card.Unmount(), 0) << card.Log();
    EXPECT_EQ(CardFindings(image_), "");
    for (const char* seed : {"11", "12"}) {
        EXPECT_TRUE(Mtype(image_, std::string("::/writer ") + seed + ".bin", offset_) ==
                    ReadLocal(scratch_.File(std::string("shadow") + seed)))
            << seed;
    }
}

// A writer killed in the middle: the kernel closes its file, which the
// mount writes back, and the card is sound.
TEST_P(Exercised, AWriterKilledMidWriteLeavesASoundCard) {
    MountedCard card(image_, scratch_.File("mnt"));
    ASSERT_TRUE(card.Mounted()) << card.Log();
    Spawned writer({Fsx(), "-n", "100000000", "-s", "21", "--posix", card.Path("killed.bin")}, scratch_.File("w.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    writer.Kill(SIGKILL);
    EXPECT_EQ(writer.Wait(std::chrono::seconds(60)), 128 + SIGKILL) << writer.Log();
    EXPECT_EQ(PutFile(card.Path("after.txt"), "after the kill\n"), 0);
    ASSERT_EQ(card.Unmount(), 0) << card.Log();
    EXPECT_EQ(CardFindings(image_), "");
    EXPECT_EQ(Mtype(image_, "::/after.txt", offset_), "after the kill\n");
}

// The mount itself killed while a writer works: the card is no worse than a
// power cut leaves it (clusters no entry names at most, no cross-link), and
// what was closed before is whole.
TEST_P(Exercised, AKilledMountLeavesNoWorseThanAPowerCut) {
    const std::string kept = PatternBytes(150000, 31);
    MountedCard card(image_, scratch_.File("mnt"));
    ASSERT_TRUE(card.Mounted()) << card.Log();
    ASSERT_EQ(PutFile(card.Path("kept.bin"), kept), 0);
    Spawned writer({Fsx(), "-n", "100000000", "-s", "22", "--posix", card.Path("cut.bin")}, scratch_.File("w.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    card.Kill(SIGKILL);
    EXPECT_NE(writer.Wait(std::chrono::seconds(60)), 0) << "the writer went on without its mount";
    const std::string findings = CardFindings(image_);
    std::printf("fsck.fat -n after the mount was killed (%s):\n%s", GetParam().c_str(),
                findings.empty() ? "(clean)\n" : findings.c_str());
    EXPECT_EQ(WorseThanLostClusters(findings), "") << findings;
    EXPECT_TRUE(Mtype(image_, "::/kept.bin", offset_) == kept);
}

INSTANTIATE_TEST_SUITE_P(Cards, Exercised, ::testing::Values("MkfsDefaults16M", "TemplateA16M"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace nuvra::test

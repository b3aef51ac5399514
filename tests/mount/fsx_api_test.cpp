// nuvra_fsx straight on nuvra_fs.h, no mount between: three seeds on a card
// of mkfs.fat's defaults and on one of our template set A, a third of the
// reopens through an unmount and a mount, so that the card's own bytes are
// checked against the shadow.  Afterwards fsck.fat -n finds the card sound
// and mtools reads the shadow's bytes.
//
// NUVRA_FSX_OPS sets the operations a seed (50,000 by default).
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "mount/mount_fixture.h"

namespace nuvra::test {
namespace {

class FsxOnTheApi : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(FsxOnTheApi, MatchesItsShadowAndLeavesASoundCard) {
    if (!HaveTool("mkfs.fat") || !HaveTool("fsck.fat") || !HaveTool("mcopy"))
        GTEST_SKIP() << "needs dosfstools and mtools: apt-get install dosfstools mtools";
    const auto& [kind, seed] = GetParam();
    if (KindNamed(kind).templateSet != nullptr && std::getenv("NUVRACTL") == nullptr)
        GTEST_SKIP() << "NUVRACTL is not set: the tool that formats template cards is not built";
    ScratchDir scratch;
    const std::string image = scratch.File("card.img");
    ASSERT_NO_FATAL_FAILURE(MakeCard(KindNamed(kind), image));
    const std::string shadow = scratch.File("shadow");
    const CommandResult r =
        RunTool({"timeout", "600", EnvOr("NUVRA_FSX", "nuvra_fsx"), "-n", EnvOr("NUVRA_FSX_OPS", "50000"), "-s", seed,
                 "-o", shadow, "--card", image, "/Exercised file.bin"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" operations matched"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(CardFindings(image), "");
    EXPECT_TRUE(Mtype(image, "::/Exercised file.bin", VolumeOffset(image)) == ReadLocal(shadow));
}

INSTANTIATE_TEST_SUITE_P(Seeds, FsxOnTheApi,
                         ::testing::Combine(::testing::Values("MkfsDefaults16M", "TemplateA16M"),
                                            ::testing::Values("1", "2", "3")),
                         [](const auto& p) { return std::get<0>(p.param) + "_seed" + std::get<1>(p.param); });

}  // namespace
}  // namespace nuvra::test

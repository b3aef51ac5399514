#pragma once
// The card of the tree and file tests: an image that mkfs.fat lays out
// with the chosen FAT type, cluster size and root (one reserved sector, no
// alignment of the data area: MakeFatImage) and mtools fills, loaded into a
// simulated card for request logs and fault injection.  A test that wants
// mkfs.fat's own choices (MakeMkfsImage) makes its card itself.  The tests
// mount it through the exports.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/api_fixture.h"

namespace nuvra::test {

class MtoolsCardTest : public ApiTest {
protected:
    // Every card of these tests is laid out by mkfs.fat and filled by mtools:
    // without them the test is skipped here, before its body.  A SetUp of
    // its own goes on after this one: it returns when IsSkipped().
    void SetUp() override {
        ApiTest::SetUp();
        if (!HaveTool("mkfs.fat") || !HaveTool("mcopy"))
            GTEST_SKIP() << "needs mkfs.fat and mtools: apt-get install dosfstools mtools";
    }
    // The fixture's own TearDown closes its handles first.
    void TearDown() override {
        card_.reset();
        ApiTest::TearDown();
    }

    // mkfs.fat, then fill (mtools on the image), then the simulated card.
    void LayOutCard(std::uint32_t sectors, int fatBits, int sectorsPerCluster, int rootEntries,
                    const std::function<void(const std::string& image)>& fill) {
        image_ = scratch_.File("card.img");
        ASSERT_NO_FATAL_FAILURE(MakeFatImage(image_, sectors, fatBits, sectorsPerCluster, rootEntries));
        if (fill) fill(image_);
        card_ = std::make_unique<SimCard>(SimCard::FromImage(image_));
    }

    [[nodiscard]] std::vector<CvntRequest> Requests() const { return card_->Requests(); }
    void ResetCounters() { card_->ResetCounters(); }
    [[nodiscard]] CvntCounters Counters() const { return card_->Counters(); }
    void ClearFaults() { ASSERT_EQ(CVNT_ClearFaults(card_->DeviceName().c_str()), CVN_OK); }

    ScratchDir scratch_;
    std::string image_;
    std::unique_ptr<SimCard> card_;
};

}  // namespace nuvra::test

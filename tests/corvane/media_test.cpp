// A medium that goes: a pulled card, a removed or replaced image.  Once a
// device has found its medium in and then lost it, it answers not ready to
// every request until it is closed, even after a card is back.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>

#include "corvane_fixture.h"

namespace corvane_test {
namespace {

class LostMediumTest : public CorvaneTest {
protected:
    // CVN_GetMediumLost's answer for a device.
    static std::uint32_t Lost(const Device& device) {
        std::uint32_t lost = 7;
        EXPECT_CODE(CVN_OK, CVN_GetMediumLost(device.Handle(), &lost));
        return lost;
    }
    // Every request of a lost device answers not ready and moves nothing.
    static void ExpectLostForGood(const Device& device) {
        std::uint32_t last = 0;
        std::uint32_t size = 0;
        std::uint16_t done = 3;
        Bytes buffer(4 * CVN_SECTOR_SIZE, 0x77);
        EXPECT_CODE(CVN_E_NOT_READY, device.Ready());
        EXPECT_CODE(CVN_E_NOT_READY, device.Ready());
        EXPECT_CODE(CVN_E_NOT_READY, CVN_ReadCapacity(device.Handle(), &last, &size));
        EXPECT_CODE(CVN_E_NOT_READY, CVN_Read(device.Handle(), buffer.data(), 0, 4, &done));
        EXPECT_EQ(0, done);
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == 0x77; }));
        EXPECT_CODE(CVN_E_NOT_READY, CVN_Write(device.Handle(), buffer.data(), 0, 4, &done));
        EXPECT_CODE(CVN_E_NOT_READY, CVN_Format(device.Handle()));
        EXPECT_EQ(Lost(device), 1u);
    }
};

TEST_F(LostMediumTest, APulledCardStaysLostAfterItIsBack) {
    ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("card", 32));
    Device device("sim:card");
    Device second("sim:card");
    ASSERT_CODE(CVN_OK, device.Ready());
    ASSERT_CODE(CVN_OK, second.Write(Sectors(0, 1, 1), 0));
    ASSERT_CODE(CVN_OK, CVNT_PullCard("card"));
    EXPECT_CODE(CVN_E_NOT_READY, device.Ready());
    ASSERT_CODE(CVN_OK, CVNT_InsertCard("card"));
    ExpectLostForGood(device);
    ExpectLostForGood(second);  // it wrote, so it had found the card in
    EXPECT_EQ(Bytes(4 * CVN_SECTOR_SIZE, 0), SimBytes("card", CVN_SECTOR_SIZE, 4 * CVN_SECTOR_SIZE));

    // Closing and opening again reaches the card.
    EXPECT_CODE(CVN_OK, device.Close());
    Device again("sim:card");
    EXPECT_CODE(CVN_OK, again.Ready());
    EXPECT_CODE(CVN_OK, again.Write(Sectors(0, 1, 2), 0));
}

TEST_F(LostMediumTest, AWriteWithoutAMediaTestFindsThePulledCard) {
    ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("card", 32));
    Device device("sim:card");
    Bytes buffer;
    ASSERT_CODE(CVN_OK, device.Read(buffer, 0, 1));
    ASSERT_CODE(CVN_OK, CVNT_PullCard("card"));
    ASSERT_CODE(CVN_OK, CVNT_InsertCard("card"));
    // Out and back between two requests: the card may be another one.
    ExpectLostForGood(device);
}

TEST_F(LostMediumTest, BeforeTheCardWasEverInNotReadyPasses) {
    ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("card", 32));
    ASSERT_CODE(CVN_OK, CVNT_PullCard("card"));
    Device device("sim:card");
    EXPECT_CODE(CVN_E_NOT_READY, device.Ready());
    Bytes buffer;
    EXPECT_CODE(CVN_E_NOT_READY, device.Read(buffer, 0, 1));
    EXPECT_EQ(Lost(device), 0u);
    ASSERT_CODE(CVN_OK, CVNT_InsertCard("card"));
    EXPECT_CODE(CVN_OK, device.Ready());
    EXPECT_CODE(CVN_OK, device.Read(buffer, 0, 1));
    // A not-ready answer that passes is not a lost medium either.
    ASSERT_CODE(CVN_OK, CVNT_ArmFault("sim:card", CVNT_FAULT_READY, 2, CVN_E_NOT_READY, 0));
    EXPECT_CODE(CVN_E_NOT_READY, device.Ready());
    EXPECT_EQ(Lost(device), 0u);
    EXPECT_CODE(CVN_E_NOT_READY, device.Ready());
    EXPECT_CODE(CVN_OK, device.Ready());
    std::uint32_t lost = 0;
    EXPECT_CODE(CVN_E_INVALID_ARG, CVN_GetMediumLost(device.Handle(), nullptr));
    EXPECT_CODE(CVN_E_BAD_HANDLE, CVN_GetMediumLost(0, &lost));
    // From now on a pull is for good.
    ASSERT_CODE(CVN_OK, CVNT_PullCard("card"));
    ASSERT_CODE(CVN_OK, CVNT_InsertCard("card"));
    ExpectLostForGood(device);
}

TEST_F(LostMediumTest, ACardDestroyedOrRemadeUnderItsNameIsAnotherCard) {
    for (const bool remake : {false, true}) {
        SCOPED_TRACE(remake ? "remade" : "destroyed, then made again");
        ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("card", 32));
        Device device("sim:card");
        ASSERT_CODE(CVN_OK, device.Ready());
        if (!remake) {
            ASSERT_CODE(CVN_OK, CVNT_DestroySimCard("card"));
            EXPECT_CODE(CVN_E_NOT_READY, device.Ready());
        }
        ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("card", 32));
        ExpectLostForGood(device);
        EXPECT_EQ(Bytes(4 * CVN_SECTOR_SIZE, 0), SimBytes("card", 0, 4 * CVN_SECTOR_SIZE));
        Device fresh("sim:card");
        EXPECT_CODE(CVN_OK, fresh.Ready());
        ASSERT_CODE(CVN_OK, CVNT_DestroySimCard("card"));
    }
}

// What happens to the image file at the device's path.
enum class ImageChange { Removed, RemovedAndPutBack, Replaced, ReplacedWhileLinkedElsewhere, Grown, Shrunk };

// What the device wrote just before the change: its own writes set the
// file's times last, noted after each write or once at the end of a run.
enum class WroteFirst { Nothing, AWrite, ARunOfWrites, InAnOpenRun };

// The change, and what the device wrote before it.
class LostImageTest : public LostMediumTest,
                      public ::testing::WithParamInterface<std::tuple<ImageChange, WroteFirst>> {};

TEST_P(LostImageTest, AnImageThatIsNoLongerTheOneOpenedIsLostForGood) {
    const std::string image = scratch_.File("card.img");
    const std::string other = scratch_.File("other.img");
    const std::string keep = scratch_.File("keep.img");
    const auto [change, wroteFirst] = GetParam();
    // Moved away, or replaced while it keeps its link count, within a clock
    // tick of a write whose note is still to come, an image may look
    // unchanged until its path is looked up again (its writes still go to
    // the file opened, never to the one now at the path).
    if ((change == ImageChange::Removed || change == ImageChange::ReplacedWhileLinkedElsewhere) &&
        wroteFirst == WroteFirst::InAnOpenRun)
        GTEST_SKIP();
    const Bytes initial = Sectors(0, 16, 1);
    ASSERT_NO_FATAL_FAILURE(WriteFile(image, initial));
    ASSERT_NO_FATAL_FAILURE(WriteFile(other, Sectors(0, 16, 2)));
    Device device(image);
    ASSERT_CODE(CVN_OK, device.Ready());
    if (wroteFirst != WroteFirst::Nothing) {
        const bool run = wroteFirst != WroteFirst::AWrite;
        const std::uint32_t h = device.Handle();
        // Runs nest: the inner end leaves the second write in the run.
        ASSERT_CODE(CVN_OK, run ? CVN_BeginWriteRun(h) : CVN_OK);
        ASSERT_CODE(CVN_OK, run ? CVN_BeginWriteRun(h) : CVN_OK);
        ASSERT_CODE(CVN_OK, device.Write(Sectors(5, 1, 3), 5));
        ASSERT_CODE(CVN_OK, run ? CVN_EndWriteRun(h) : CVN_OK);
        ASSERT_CODE(CVN_OK, device.Write(Sectors(6, 1, 3), 6));
        ASSERT_CODE(CVN_OK, wroteFirst == WroteFirst::ARunOfWrites ? CVN_EndWriteRun(h) : CVN_OK);
    }

    switch (change) {
        case ImageChange::Removed: std::filesystem::rename(image, other); break;
        case ImageChange::RemovedAndPutBack:  // the same bytes, another file
            std::filesystem::remove(image);
            WriteFile(image, initial);
            break;
        case ImageChange::Replaced: std::filesystem::rename(other, image); break;
        case ImageChange::ReplacedWhileLinkedElsewhere:  // still linked, so its link count ends where it began
            std::filesystem::create_hard_link(image, keep);
            std::filesystem::rename(other, image);
            break;
        case ImageChange::Grown: std::filesystem::resize_file(image, 17 * CVN_SECTOR_SIZE); break;
        case ImageChange::Shrunk: std::filesystem::resize_file(image, 15 * CVN_SECTOR_SIZE); break;
    }
    // The first request after the change is a write, with no media test before it.
    std::uint16_t done = 5;
    EXPECT_CODE(CVN_E_NOT_READY, device.Write(Sectors(0, 2, 9), 0, &done));
    EXPECT_EQ(0, done);
    ExpectLostForGood(device);
    if (change == ImageChange::Removed) std::filesystem::rename(other, image);  // back again
    ExpectLostForGood(device);

    const Bytes now = ReadFile(image);
    EXPECT_FALSE(now.size() >= 2 * CVN_SECTOR_SIZE &&
                 std::equal(now.begin(), now.begin() + 2 * CVN_SECTOR_SIZE, Sectors(0, 2, 9).begin()))
        << "the old device wrote to the file now at its path";
    Device again(image);
    EXPECT_CODE(CVN_OK, again.Ready());
}

std::string ImageCaseName(const ::testing::TestParamInfo<std::tuple<ImageChange, WroteFirst>>& info) {
    static const char* const kNames[] = {
        "Removed", "RemovedAndPutBack", "Replaced", "ReplacedWhileLinkedElsewhere", "Grown", "Shrunk"};
    static const char* const kWrites[] = {"", "AfterAWrite", "AfterARunOfWrites", "InAnOpenRunOfWrites"};
    return std::string(kNames[static_cast<int>(std::get<0>(info.param))]) +
           kWrites[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Changes, LostImageTest,
                         ::testing::Combine(::testing::Values(ImageChange::Removed, ImageChange::RemovedAndPutBack,
                                                              ImageChange::Replaced,
                                                              ImageChange::ReplacedWhileLinkedElsewhere,
                                                              ImageChange::Grown, ImageChange::Shrunk),
                                            ::testing::Values(WroteFirst::Nothing, WroteFirst::AWrite,
                                                              WroteFirst::ARunOfWrites, WroteFirst::InAnOpenRun)),
                         ImageCaseName);

TEST_F(LostMediumTest, ReadyTestsOfAMediumInChangeNothing) {
    const std::string image = scratch_.File("card.img");
    ASSERT_NO_FATAL_FAILURE(WriteFile(image, Sectors(0, 16, 1)));
    Device device(image);
    for (int i = 0; i < 3; ++i) EXPECT_CODE(CVN_OK, device.Ready());
    // Our own writes change the file's contents and times, not its identity,
    // in a run of writes too, and an end of a run that never began is no harm.
    ASSERT_CODE(CVN_OK, CVN_EndWriteRun(device.Handle()));
    ASSERT_CODE(CVN_OK, device.Write(Sectors(3, 4, 2), 3));
    EXPECT_CODE(CVN_OK, device.Ready());
    ASSERT_CODE(CVN_OK, CVN_BeginWriteRun(device.Handle()));
    for (int i = 0; i < 3; ++i) ASSERT_CODE(CVN_OK, device.Write(Sectors(3, 4, 2), 3));
    ASSERT_CODE(CVN_OK, CVN_EndWriteRun(device.Handle()));
    EXPECT_CODE(CVN_OK, device.Ready());
    Bytes read;
    EXPECT_CODE(CVN_OK, device.Read(read, 3, 4));
    EXPECT_EQ(Sectors(3, 4, 2), read);
}

// Changes that leave the opened file at its path, at its size: the same card.
TEST_F(LostMediumTest, WhatLeavesTheImageAtItsPathIsNoLoss) {
    namespace fs = std::filesystem;
    const std::string image = scratch_.File("card.img");
    const std::string link = scratch_.File("link.img");
    struct Case {
        const char* what;
        void (*change)(const std::string& image, const std::string& link);
    };
    const Case cases[] = {
        {"its mode changed",
         [](const std::string& i, const std::string&) {
             fs::permissions(i, fs::perms::owner_read | fs::perms::owner_write);
         }},
        {"its times set",
         [](const std::string& i, const std::string&) {
             fs::last_write_time(i, fs::last_write_time(i) - std::chrono::hours(1));
         }},
        {"a second name given", [](const std::string& i, const std::string& l) { fs::create_hard_link(i, l); }},
        {"the second name taken away", [](const std::string&, const std::string& l) { fs::remove(l); }},
        {"written by another program",
         [](const std::string& i, const std::string&) {
             std::fstream other(i, std::ios::binary | std::ios::in | std::ios::out);
             other.seekp(CVN_SECTOR_SIZE);
             other.write("elsewhere", 9);
         }},
    };
    ASSERT_NO_FATAL_FAILURE(WriteFile(image, Sectors(0, 16, 1)));
    Device device(image);
    ASSERT_CODE(CVN_OK, device.Ready());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change(image, link);
        EXPECT_CODE(CVN_OK, device.Ready());
        EXPECT_CODE(CVN_OK, device.Write(Sectors(2, 1, 4), 2));
        // Past the probes after which the path is looked up again in any case.
        for (int i = 0; i < 100; ++i) ASSERT_CODE(CVN_OK, device.Ready());
        Bytes read;
        EXPECT_CODE(CVN_OK, device.Read(read, 2, 1));
        EXPECT_EQ(Sectors(2, 1, 4), read);
    }
}

// Changes the process's directory for a scope.
class InDirectory {
public:
    explicit InDirectory(const std::string& path) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;
    ~InDirectory() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

// An image opened by a relative path stays the file opened wherever the
// process goes, also into a folder with another file of that name; what
// replaces it at the path it was opened by is still another card.
TEST_F(LostMediumTest, ARelativePathStaysWithTheFileOpenedAfterTheProcessMoves) {
    const std::string elsewhere = scratch_.File("elsewhere");
    std::filesystem::create_directory(elsewhere);
    ASSERT_NO_FATAL_FAILURE(WriteFile(scratch_.File("card.img"), Sectors(0, 16, 1)));
    ASSERT_NO_FATAL_FAILURE(WriteFile(elsewhere + "/card.img", Sectors(0, 16, 2)));
    std::optional<Device> device;
    {
        InDirectory in(scratch_.Path());
        device.emplace("card.img");
    }
    InDirectory away(elsewhere);
    ASSERT_CODE(CVN_OK, device->Ready());
    // Past the probes after which the path is looked up again in any case.
    for (int i = 0; i < 200; ++i) {
        ASSERT_CODE(CVN_OK, device->Ready());
        ASSERT_CODE(CVN_OK, device->Write(Sectors(2, 1, 3), 2));
    }
    Bytes read;
    ASSERT_CODE(CVN_OK, device->Read(read, 2, 1));
    EXPECT_EQ(Sectors(2, 1, 3), read);
    EXPECT_EQ(Sectors(0, 16, 2), ReadFile(elsewhere + "/card.img")) << "the file of the same name is not touched";

    std::filesystem::rename(scratch_.File("card.img"), scratch_.File("moved.img"));
    std::filesystem::copy_file(elsewhere + "/card.img", scratch_.File("card.img"));
    std::uint16_t done = 5;
    EXPECT_CODE(CVN_E_NOT_READY, device->Write(Sectors(0, 2, 9), 0, &done));
    ExpectLostForGood(*device);
    const Bytes moved = ReadFile(scratch_.File("moved.img"));
    EXPECT_TRUE(std::equal(read.begin(), read.end(), moved.begin() + 2 * CVN_SECTOR_SIZE));
}

TEST_F(LostMediumTest, AMediaTestWithNoRequestSinceProbesTheMedium) {
    const std::string image = scratch_.File("card.img");
    ASSERT_NO_FATAL_FAILURE(WriteFile(image, Sectors(0, 16, 1)));
    Device device(image);
    ASSERT_CODE(CVN_OK, device.Ready());
    std::filesystem::remove(image);
    EXPECT_CODE(CVN_E_NOT_READY, device.Ready());
    ExpectLostForGood(device);
}

// Media tests after a request may answer on its word for a while, never for
// long, and never let a request through.
TEST_F(LostMediumTest, MediaTestsRideOnTheLastRequestOnlySoFar) {
    const std::string image = scratch_.File("card.img");
    const std::string moved = scratch_.File("moved.img");
    ASSERT_NO_FATAL_FAILURE(WriteFile(image, Sectors(0, 16, 1)));
    for (const bool requestAfter : {false, true}) {
        SCOPED_TRACE(requestAfter ? "a request after the change" : "media tests only");
        Device device(image);
        ASSERT_CODE(CVN_OK, device.Write(Sectors(1, 1, 2), 1));
        ASSERT_CODE(CVN_OK, CVNT_ResetCounters(image.c_str()));
        std::filesystem::rename(image, moved);
        if (requestAfter) {
            Bytes read;
            EXPECT_CODE(CVN_E_NOT_READY, device.Read(read, 1, 1));
            EXPECT_CODE(CVN_E_NOT_READY, device.Ready());
        } else {
            std::uint32_t ready = 0;
            while (ready < 10000 && device.Ready() == CVN_OK) ++ready;
            EXPECT_LT(ready, 10000u) << "the medium's loss was never seen";
            EXPECT_EQ(ready + 1, Counters(image).readyTests) << "every media test counts, ridden or not";
        }
        ExpectLostForGood(device);
        EXPECT_EQ(0u, Counters(image).sectorsWritten);
        std::filesystem::rename(moved, image);
    }
}

// An image's reads may ride on a recent probe of a media test or a read:
// they give the bytes of the file opened, the same card, for a little while
// after it went, and a write right after is refused before it moves a byte.
TEST_F(LostMediumTest, ReadsRideOnARecentProbeOnlySoFarAndNeverLetAWriteThrough) {
    const std::string image = scratch_.File("card.img");
    const std::string other = scratch_.File("other.img");
    const Bytes initial = Sectors(0, 16, 1);
    ASSERT_NO_FATAL_FAILURE(WriteFile(image, initial));
    ASSERT_NO_FATAL_FAILURE(WriteFile(other, Sectors(0, 16, 2)));
    for (const bool writeAfter : {false, true}) {
        SCOPED_TRACE(writeAfter ? "a write after the swap" : "reads only");
        Device device(image);
        ASSERT_CODE(CVN_OK, device.Ready());
        std::filesystem::rename(image, scratch_.File("moved.img"));
        std::filesystem::copy_file(other, image);  // another card at the path
        Bytes read;
        std::uint32_t rode = 0;
        if (writeAfter) {
            // A backend whose reads do not ride (a card reader's, Windows') finds the loss here.
            if (const std::uint32_t r = device.Read(read, 3, 1); r == CVN_OK)
                EXPECT_EQ(Sectors(3, 1, 1), read) << "a ridden read gives the card opened, never the one now there";
            else EXPECT_CODE(CVN_E_NOT_READY, r);
            std::uint16_t done = 5;
            EXPECT_CODE(CVN_E_NOT_READY, device.Write(Sectors(0, 2, 9), 0, &done));
            EXPECT_EQ(0, done);
        } else {
            while (rode < 10000 && device.Read(read, rode % 16, 1) == CVN_OK) {
                ASSERT_EQ(Sectors(rode % 16, 1, 1), read);
                ++rode;
            }
            EXPECT_LT(rode, 10000u) << "the medium's loss was never seen by a read";
        }
        ExpectLostForGood(device);
        EXPECT_EQ(Sectors(0, 16, 2), ReadFile(image)) << "the card at the path is not touched";
        EXPECT_EQ(initial, ReadFile(scratch_.File("moved.img")));
        std::filesystem::remove(image);
        std::filesystem::rename(scratch_.File("moved.img"), image);
    }
}

// A media test that answers on an earlier word makes the read after it ask
// the medium: a call that tests the medium and then reads finds an image
// removed since its last request, whatever rides were left.
TEST_F(LostMediumTest, AReadAfterARiddenMediaTestProbes) {
    const std::string image = scratch_.File("card.img");
    ASSERT_NO_FATAL_FAILURE(WriteFile(image, Sectors(0, 16, 1)));
    Device device(image);
    Bytes read;
    ASSERT_CODE(CVN_OK, device.Read(read, 0, 1));  // a probe: reads and media tests may ride on it
    ASSERT_CODE(CVN_OK, device.Read(read, 1, 1));
    std::filesystem::remove(image);
    EXPECT_CODE(CVN_OK, device.Ready()) << "the media test rides on the last request";
    EXPECT_CODE(CVN_E_NOT_READY, device.Read(read, 2, 1));
    ExpectLostForGood(device);
}

// After a write, reads probe again (a write's probe is no word for them);
// an image that shrank under ridden reads is not ready, not an I/O error.
TEST_F(LostMediumTest, ARiddenReadPastAShrunkImageFindsItLost) {
    const std::string image = scratch_.File("card.img");
    ASSERT_NO_FATAL_FAILURE(WriteFile(image, Sectors(0, 16, 1)));
    Device device(image);
    Bytes read;
    ASSERT_CODE(CVN_OK, device.Read(read, 0, 1));  // a probe: the reads after it ride
    std::filesystem::resize_file(image, 8 * CVN_SECTOR_SIZE);
    std::uint16_t done = 5;
    Bytes buffer(2 * CVN_SECTOR_SIZE);
    EXPECT_CODE(CVN_E_NOT_READY, CVN_Read(device.Handle(), buffer.data(), 12, 2, &done));
    ExpectLostForGood(device);
}

}  // namespace
}  // namespace corvane_test

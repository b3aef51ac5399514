// Fault injection, request counters and the request log.
#include <thread>

#include "corvane_fixture.h"

namespace corvane_test {
namespace {

// Successful transfers must fit below this: the request loop reaches sector 11 and the concurrency
// test sector 15.
constexpr std::uint32_t kSectors = 32;

class FaultTest : public CorvaneTest {
protected:
    // The base SetUp comes first, then the card gets known contents. Sectors(first, count, seed)
    // depends on the absolute sector number, so a test can rebuild any part of the card with seed
    // 1 and compare, as with Sectors(4, 2, 1) for sectors 4 and 5.
    void SetUp() override {
        CorvaneTest::SetUp();
        ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("card", kSectors));
        const Bytes initial = Sectors(0, kSectors, 1);
        ASSERT_CODE(CVN_OK, CVNT_WriteSimCard("card", 0, initial.data(), initial.size()));
    }
    // Devices, faults and counters go by this full name; the calls that handle the card itself,
    // and SimBytes, take the bare "card".
    const std::string name_ = "sim:card";
};

// The k-th request of a kind fails (or every one from it, sticky); the
// failed ones move nothing, the others do their work.
struct NthCase {
    std::uint32_t kind;
    // Counts from 1, starting at the arming.
    std::uint32_t nth;
    bool sticky;
    // The answer a faulted request gives. It may be CVN_OK, so a fault is not the same as an error
    // code.
    std::uint32_t code;
};

class NthFaultTest : public FaultTest, public ::testing::WithParamInterface<NthCase> {};

// Five requests of the faulted kind run against a prediction made in the loop. Each is checked for
// its code, its sector count and the bytes it moved or left alone, and the totals are then
// compared with the counters.
TEST_P(NthFaultTest, FailsExactlyTheRequestsItNames) {
    const NthCase c = GetParam();
    Device device(name_);
    // Requests before arming do not count towards n.
    Bytes scratch;
    ASSERT_CODE(CVN_OK, device.Read(scratch, 0, 1));
    ASSERT_CODE(CVN_OK, device.Write(Sectors(0, 1, 1), 0));
    // Drops the two warm-up requests from the counters, which are compared with exactly kRequests
    // below.
    ASSERT_CODE(CVN_OK, CVNT_ResetCounters(name_.c_str()));
    ASSERT_CODE(CVN_OK, CVNT_ArmFault(name_.c_str(), c.kind, c.nth, c.code, c.sticky ? 1 : 0));

    constexpr std::uint32_t kRequests = 5;
    std::uint32_t failed = 0;
    for (std::uint32_t i = 1; i <= kRequests; ++i) {
        SCOPED_TRACE(testing::Message() << "request " << i);
        // With nth 3 and not sticky just request 3 fails; with nth 2 and sticky requests 2 to 5
        // fail; with nth 9 none of the five does.
        const bool fails = i == c.nth || (c.sticky && i > c.nth);
        // Rounds use separate pairs, 2-3 up to 10-11, so a write in one round cannot change the
        // seed 1 data that a later round expects.
        const std::uint32_t sector = 2 * i;
        // Neither 0 nor 2, so the checks below show that the call stored a count, on failure as
        // well.
        std::uint16_t done = 9;
        // Each request of the faulted kind is paired with one of the other kind,
        // which the fault must leave alone.
        Bytes read(2 * CVN_SECTOR_SIZE, 0xEE);
        const Bytes written = Sectors(sector, 2, 7);
        if (c.kind == CVNT_FAULT_READ) {
            // The read comes before this round's write to the same sectors, so a good read still
            // finds seed 1. A faulted one must leave the 0xEE fill in place.
            EXPECT_CODE(fails ? c.code : CVN_OK, CVN_Read(device.Handle(), read.data(), sector, 2, &done));
            EXPECT_EQ(fails ? 0 : 2, done);
            EXPECT_EQ(fails ? Bytes(2 * CVN_SECTOR_SIZE, 0xEE) : Sectors(sector, 2, 1), read);
            EXPECT_CODE(CVN_OK, device.Write(written, sector));
        } else {
            // In the dropped write case the code is CVN_OK although the request is faulted: just
            // the count of 0 and the unchanged bytes give it away.
            EXPECT_CODE(fails ? c.code : CVN_OK, device.Write(written, sector, &done));
            EXPECT_EQ(fails ? 0 : 2, done);
            // SimBytes looks at the card without going through a device, so this check adds
            // nothing to the read counter.
            EXPECT_EQ(fails ? Sectors(sector, 2, 1) : written,
                      SimBytes("card", sector * CVN_SECTOR_SIZE, 2 * CVN_SECTOR_SIZE));
            EXPECT_CODE(CVN_OK, device.Read(read, sector, 2));
        }
        failed += fails ? 1 : 0;
    }
    // The dropped write counts as a hit too, although it answered CVN_OK.
    EXPECT_EQ(failed, CVNT_FaultsHit(name_.c_str()));
    // Every request counts; only the sectors moved count as sectors.
    const CvntCounters counters = Counters(name_);
    EXPECT_EQ(kRequests, counters.reads);
    EXPECT_EQ(kRequests, counters.writes);
    // With nth 2 and sticky, four of five requests fail and 2 sectors remain; with nth 9 none
    // fails and all 10 do. The other kind moves 10 in each case.
    const std::uint64_t faultedSectors = 2 * (kRequests - failed);
    EXPECT_EQ(c.kind == CVNT_FAULT_READ ? faultedSectors : 2 * kRequests, counters.sectorsRead);
    EXPECT_EQ(c.kind == CVNT_FAULT_WRITE ? faultedSectors : 2 * kRequests, counters.sectorsWritten);
    // Not a lost medium.
    EXPECT_CODE(CVN_OK, device.Ready());
}

// The cases fault the first request, one in the middle and, with nth 9, one the loop never
// reaches, which must leave no hits.
INSTANTIATE_TEST_SUITE_P(Cases, NthFaultTest,
                         ::testing::Values(NthCase{CVNT_FAULT_READ, 1, false, CVN_E_IO},
                                           NthCase{CVNT_FAULT_READ, 3, false, CVN_E_NOT_READY},
                                           NthCase{CVNT_FAULT_READ, 2, true, CVN_E_IO},
                                           NthCase{CVNT_FAULT_READ, 9, true, CVN_E_IO},
                                           NthCase{CVNT_FAULT_WRITE, 1, true, CVN_E_WRITE_PROTECTED},
                                           NthCase{CVNT_FAULT_WRITE, 4, false, CVN_E_IO},
                                           // A write dropped while answering success.
                                           NthCase{CVNT_FAULT_WRITE, 2, false, CVN_OK}));

TEST_F(FaultTest, NotReadyNTimesIsNoLostMedium) {
    Device device(name_);
    ASSERT_CODE(CVN_OK, device.Ready());
    // For media tests n is a length, not a position: the first two fail and the third passes, even
    // with the last argument set to 1.
    ASSERT_CODE(CVN_OK, CVNT_ArmFault(name_.c_str(), CVNT_FAULT_READY, 2, CVN_E_NOT_READY, 1));
    // The mount's three tries: not ready twice, then ready.
    EXPECT_CODE(CVN_E_NOT_READY, device.Ready());
    EXPECT_CODE(CVN_E_NOT_READY, device.Ready());
    EXPECT_CODE(CVN_OK, device.Ready());
    EXPECT_CODE(CVN_OK, device.Ready());
    Bytes read;
    // A lost medium would refuse this read, so the two not ready answers have left the handle
    // usable.
    EXPECT_CODE(CVN_OK, device.Read(read, 0, 1));
    EXPECT_EQ(2u, CVNT_FaultsHit(name_.c_str()));
    // One test before arming and four after it: failed ones count, and arming does not restart the
    // counter.
    EXPECT_EQ(5u, Counters(name_).readyTests);

    // Any code can be answered, and reads and writes are not touched by it.
    ASSERT_CODE(CVN_OK, CVNT_ArmFault(name_.c_str(), CVNT_FAULT_READY, 1, CVN_E_IO, 0));
    // Comes before the media test to show that a write neither meets the fault nor uses it up.
    EXPECT_CODE(CVN_OK, device.Write(Sectors(0, 1, 3), 0));
    EXPECT_CODE(CVN_E_IO, device.Ready());
    EXPECT_CODE(CVN_OK, device.Ready());
}

TEST_F(FaultTest, AFaultIsKeyedByNameAndSharedByEveryHandle) {
    const std::string image = scratch_.File("card.img");
    ASSERT_NO_FATAL_FAILURE(WriteFile(image, Sectors(0, 8, 0)));
    // Armed before any device is open on the name.
    ASSERT_CODE(CVN_OK, CVNT_ArmFault(image.c_str(), CVNT_FAULT_WRITE, 2, CVN_E_IO, 0));
    Device first(image);
    Device second(image);
    Device other(name_);
    const Bytes sector = Sectors(1, 1, 4);
    EXPECT_CODE(CVN_OK, first.Write(sector, 1));
    EXPECT_CODE(CVN_OK, other.Write(sector, 1));  // another name: not counted
    // The first write on this handle, but the second on the name, so the count runs across
    // handles.
    EXPECT_CODE(CVN_E_IO, second.Write(sector, 1));
    EXPECT_CODE(CVN_OK, first.Write(sector, 1));
    // The failed write is included, as are those of both handles.
    EXPECT_EQ(3u, Counters(image).writes);
    EXPECT_EQ(1u, Counters(name_).writes);
    EXPECT_EQ(0u, CVNT_FaultsHit(name_.c_str()));
}

TEST_F(FaultTest, ArmingReplacesClearingDisarms) {
    Device device(name_);
    Bytes read;
    ASSERT_CODE(CVN_OK, CVNT_ArmFault(name_.c_str(), CVNT_FAULT_READ, 1, CVN_E_IO, 1));
    EXPECT_CODE(CVN_E_IO, device.Read(read, 0, 1));
    // A new read fault replaces the sticky one and counts from now.
    ASSERT_CODE(CVN_OK, CVNT_ArmFault(name_.c_str(), CVNT_FAULT_READ, 2, CVN_E_NOT_READY, 0));
    EXPECT_CODE(CVN_OK, device.Read(read, 0, 1));
    EXPECT_CODE(CVN_E_NOT_READY, device.Read(read, 0, 1));
    EXPECT_CODE(CVN_OK, device.Read(read, 0, 1));
    // Two reads have failed by now, but the hit on the replaced fault is gone from the count.
    EXPECT_EQ(1u, CVNT_FaultsHit(name_.c_str()));

    ASSERT_CODE(CVN_OK, CVNT_ArmFault(name_.c_str(), CVNT_FAULT_READ, 1, CVN_E_IO, 1));
    ASSERT_CODE(CVN_OK, CVNT_ArmFault(name_.c_str(), CVNT_FAULT_WRITE, 1, CVN_E_IO, 1));
    // One clear removes the read fault and the write fault together.
    ASSERT_CODE(CVN_OK, CVNT_ClearFaults(name_.c_str()));
    EXPECT_CODE(CVN_OK, device.Read(read, 0, 1));
    EXPECT_CODE(CVN_OK, device.Write(Sectors(0, 1, 1), 0));
    EXPECT_EQ(0u, CVNT_FaultsHit(name_.c_str()));

    // Resetting the counters leaves the faults armed.
    ASSERT_CODE(CVN_OK, CVNT_ArmFault(name_.c_str(), CVNT_FAULT_WRITE, 2, CVN_E_IO, 0));
    EXPECT_CODE(CVN_OK, device.Write(Sectors(0, 1, 1), 0));
    ASSERT_CODE(CVN_OK, CVNT_ResetCounters(name_.c_str()));
    // The write before the reset was the first of two, and this one is still the second. Had the
    // reset restarted the fault's count, it would pass.
    EXPECT_CODE(CVN_E_IO, device.Write(Sectors(0, 1, 1), 0));
}

TEST_F(FaultTest, BadArgumentsAreRefused) {
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_ArmFault(name_.c_str(), 0, 1, CVN_E_IO, 0));
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_ArmFault(name_.c_str(), 4, 1, CVN_E_IO, 0));
    // Requests count from 1, so there is no request 0 to fail.
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_ArmFault(name_.c_str(), CVNT_FAULT_READ, 0, CVN_E_IO, 0));
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_ArmFault(nullptr, CVNT_FAULT_READ, 1, CVN_E_IO, 0));
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_ArmFault("", CVNT_FAULT_READ, 1, CVN_E_IO, 0));
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_ClearFaults(nullptr));
    CvntCounters counters{};
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_GetCounters(name_.c_str(), nullptr));
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_GetCounters(nullptr, &counters));
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_GetRequests(name_.c_str(), nullptr, 1, nullptr));
    EXPECT_CODE(CVN_E_INVALID_ARG, CVNT_ResetCounters(nullptr));
    // This call returns a count, not a code, so a null name gives 0.
    EXPECT_EQ(0u, CVNT_FaultsHit(nullptr));
    // A name nothing was done on has zero counters and an empty log.
    EXPECT_CODE(CVN_OK, CVNT_GetCounters("/nowhere", &counters));
    EXPECT_EQ(0u, counters.reads + counters.writes + counters.readyTests);
    EXPECT_TRUE(Requests("/nowhere").empty());
}

TEST_F(FaultTest, TheLogHoldsEveryRequestWithItsAnswer) {
    Device device(name_);
    ASSERT_CODE(CVN_OK, CVNT_ArmFault(name_.c_str(), CVNT_FAULT_WRITE, 2, CVN_E_IO, 0));
    Bytes buffer;
    ASSERT_CODE(CVN_OK, device.Read(buffer, 0, 4));
    ASSERT_CODE(CVN_OK, device.Write(Sectors(4, 2, 1), 4));
    ASSERT_CODE(CVN_E_IO, device.Write(Sectors(6, 3, 1), 6));
    // Sector 31 exists but 32 does not: a range that crosses the end is refused whole, and adds
    // nothing to sectorsRead.
    ASSERT_CODE(CVN_E_OUT_OF_RANGE, device.Read(buffer, kSectors - 1, 2));
    ASSERT_CODE(CVN_E_INVALID_ARG, CVN_Write(device.Handle(), nullptr, 1, 1, nullptr));
    ASSERT_CODE(CVN_OK, device.Ready());  // media tests are counted, not logged
    // A read of no sectors succeeds, takes a log entry and adds one to reads.
    ASSERT_CODE(CVN_OK, device.Read(buffer, 5, 0));

    const std::vector<CvntRequest> log = Requests(name_);
    // Must stop the test on a mismatch, since the loop below indexes the six expected entries by
    // the size of the log.
    ASSERT_EQ(6u, log.size());
    const CvntRequest expected[] = {
        {CVNT_FAULT_READ, 0, 4, CVN_OK},
        {CVNT_FAULT_WRITE, 4, 2, CVN_OK},
        {CVNT_FAULT_WRITE, 6, 3, CVN_E_IO},
        {CVNT_FAULT_READ, kSectors - 1, 2, CVN_E_OUT_OF_RANGE},
        {CVNT_FAULT_WRITE, 1, 1, CVN_E_INVALID_ARG},
        {CVNT_FAULT_READ, 5, 0, CVN_OK},
    };
    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].kind, log[i].kind);
        EXPECT_EQ(expected[i].firstSector, log[i].firstSector);
        EXPECT_EQ(expected[i].count, log[i].count);
        EXPECT_CODE(expected[i].result, log[i].result);
    }
    const CvntCounters counters = Counters(name_);
    // The good read, the one out of range and the empty one. The three writes are likewise one
    // good, one faulted and one with a null buffer.
    EXPECT_EQ(3u, counters.reads);
    EXPECT_EQ(3u, counters.writes);
    EXPECT_EQ(1u, counters.readyTests);
    // Just the first read moved data; the two sectors written come from the write at sector 4.
    EXPECT_EQ(4u, counters.sectorsRead);
    EXPECT_EQ(2u, counters.sectorsWritten);

    // A short copy gives the oldest; the total is all of them.
    CvntRequest first[2] = {};
    std::uint32_t total = 0;
    ASSERT_CODE(CVN_OK, CVNT_GetRequests(name_.c_str(), first, 2, &total));
    EXPECT_EQ(6u, total);
    // The second oldest request, the write at sector 4.
    EXPECT_EQ(4u, first[1].firstSector);

    ASSERT_CODE(CVN_OK, CVNT_ResetCounters(name_.c_str()));
    EXPECT_TRUE(Requests(name_).empty());
    EXPECT_EQ(0u, Counters(name_).reads);
}

// Overfills the log by ten requests and checks which ones remain. Reads of zero sectors keep it
// cheap, and start sector 32 still succeeds because an empty range may begin at the card's end.
TEST_F(FaultTest, TheLogKeepsTheLast65536) {
    Device device(name_);
    Bytes buffer(CVN_SECTOR_SIZE);
    constexpr std::uint32_t kRequests = 65536 + 10;
    for (std::uint32_t i = 0; i < kRequests; ++i) {
        // The sector number tells the requests apart; out of range ones are logged too.
        ASSERT_CODE(i <= kSectors ? CVN_OK : CVN_E_OUT_OF_RANGE,
                    CVN_Read(device.Handle(), buffer.data(), i, 0, nullptr));
    }
    // Five slots more than the log can hold, so the copy is bounded by the log and not by the
    // array.
    std::vector<CvntRequest> log(65536 + 5);
    std::uint32_t total = 0;
    ASSERT_CODE(CVN_OK, CVNT_GetRequests(name_.c_str(), log.data(), static_cast<std::uint32_t>(log.size()), &total));
    // The total includes the ten requests that have dropped out of the log.
    EXPECT_EQ(kRequests, total);
    // Sectors 0 to 9 were the oldest and are gone, so the log begins at 10 and its last entry, at
    // index 65535, is 65545.
    EXPECT_EQ(10u, log[0].firstSector);
    EXPECT_EQ(kRequests - 1, log[65535].firstSector);
    EXPECT_EQ(kRequests, Counters(name_).reads);
}

TEST_F(FaultTest, CountsAreExactUnderConcurrentRequests) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while threads run;
        // the rest is by reference and outlives them through the join.
        threads.emplace_back([&, t] {
            Device device(name_);
            // Threads own sectors 0-3, 4-7, 8-11 and 12-15. Without overlap each must read back
            // exactly what it wrote.
            const auto sector = static_cast<std::uint32_t>(t * 4);
            const Bytes mine = Sectors(sector, 4, static_cast<std::uint32_t>(t));
            Bytes read;
            for (int round = 0; round < kRounds; ++round) {
                EXPECT_CODE(CVN_OK, device.Write(mine, sector));
                EXPECT_CODE(CVN_OK, device.Read(read, sector, 4));
                EXPECT_EQ(mine, read);
                EXPECT_CODE(CVN_OK, device.Ready());
            }
        });
    }
    // The counters are final only once all threads have finished.
    for (std::thread& thread : threads) thread.join();
    const CvntCounters counters = Counters(name_);
    // 4 threads times 500 rounds is 2000 of each request, and at 4 sectors a write 8000 sectors. A
    // lost update would leave a total short.
    EXPECT_EQ(std::uint32_t{kThreads * kRounds}, counters.reads);
    EXPECT_EQ(std::uint32_t{kThreads * kRounds}, counters.writes);
    EXPECT_EQ(std::uint32_t{kThreads * kRounds}, counters.readyTests);
    EXPECT_EQ(std::uint64_t{kThreads * kRounds * 4}, counters.sectorsWritten);
}

}  // namespace
}  // namespace corvane_test

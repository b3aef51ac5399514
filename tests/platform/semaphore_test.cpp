/*
 * Checks a semaphore with a count of one, first alone, then between threads, and last through a
 * scoped try. Each test makes its own semaphore, so nothing carries over from one test to the
 * next. The contended tests have workers record what they saw in atomic counters, and the main
 * thread joins them before it reads the totals.
 */
#include "platform/semaphore.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nuvra {
namespace {

TEST(Semaphore, CountOne) {
    Semaphore s;
    EXPECT_FALSE(s.IsTaken());
    ASSERT_TRUE(s.TryAcquire());
    EXPECT_TRUE(s.IsTaken());
    EXPECT_FALSE(s.TryAcquire()) << "a second try by the same holder must fail too";
    s.Release();
    EXPECT_FALSE(s.IsTaken());
    s.Release();  // releasing a free semaphore leaves it free, count one
    ASSERT_TRUE(s.TryAcquire());
    EXPECT_FALSE(s.TryAcquire());
}

TEST(Semaphore, ReleasedByAnotherThread) {
    Semaphore s;
    ASSERT_TRUE(s.TryAcquire());
    // Release does not have to come from the thread that acquired: the hold belongs to the
    // semaphore, not to a thread.
    std::thread other([&s] { s.Release(); });
    other.join();
    EXPECT_FALSE(s.IsTaken());
    EXPECT_TRUE(s.TryAcquire());
}

TEST(Semaphore, TakenByAnotherThreadIsBusyHere) {
    Semaphore s;
    std::thread other([&s] { ASSERT_TRUE(s.TryAcquire()); });
    other.join();
    EXPECT_FALSE(s.TryAcquire());
    s.Release();
    EXPECT_TRUE(s.TryAcquire());
}

TEST(Semaphore, ExcludesUnderContention) {
    Semaphore s;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> entries{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (!s.TryAcquire()) continue;
                // fetch_add returns the old value, so anything but 0 means another thread was
                // inside too. The count must drop again before Release; the other way round, the
                // next holder could still read 1 and report an overlap that did not happen.
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                entries.fetch_add(1);
                inside.fetch_sub(1);
                s.Release();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(entries.load(), 0);
    EXPECT_FALSE(s.IsTaken());
}

// A waiter gets the semaphore once the holder lets go; with nobody letting
// go it gives up after its wait, without the semaphore.
TEST(Semaphore, AWaiterGetsItsTurnWhenTheHolderLetsGo) {
    Semaphore s;
    ASSERT_TRUE(s.TryAcquire());
    EXPECT_FALSE(s.AcquireWithin(std::chrono::milliseconds(20)));
    EXPECT_TRUE(s.IsTaken());
    std::atomic<bool> waiting{false};
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        // The flag goes up just before the wait begins, so it cannot prove the waiter is blocked
        // yet; the main thread's short sleep makes that likely, and the test holds either way.
        waiting = true;
        got = s.AcquireWithin(std::chrono::minutes(5));
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s.Release();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_TRUE(s.IsTaken()) << "the waiter holds it now";
    s.Release();
    EXPECT_TRUE(s.AcquireWithin(std::chrono::milliseconds(0))) << "a free semaphore is had at once";
}

// Many waiters and a trier among them: each turn has one holder, and no
// waiter is left waiting when the semaphore comes free.
TEST(Semaphore, WaitersExcludeEachOtherAndAllGetTheirTurns) {
    Semaphore s;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> turns{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Thread 0 only tries and may lose a round; the other five wait, so they alone
                // must reach 5 * 2000 = 10000 turns, and the trier adds up to 2000 more.
                const bool mine = t == 0 ? s.TryAcquire() : s.AcquireWithin(std::chrono::minutes(5));
                if (!mine) continue;
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                turns.fetch_add(1);
                inside.fetch_sub(1);
                s.Release();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GE(turns.load(), 5 * 2000) << "every wait ends in a turn";
    EXPECT_FALSE(s.IsTaken());
}

TEST(SemaphoreTry, HoldsForItsScopeOnly) {
    Semaphore s;
    {
        SemaphoreTry outer(s);
        ASSERT_TRUE(outer.Owns());
        {
            SemaphoreTry inner(s);
            EXPECT_FALSE(inner.Owns());
        }
        EXPECT_TRUE(s.IsTaken()) << "a failed try must leave the holder's hold alone";
    }
    EXPECT_FALSE(s.IsTaken());
}

}  // namespace
}  // namespace nuvra

#include "platform/semaphore.h"

#include <atomic>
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

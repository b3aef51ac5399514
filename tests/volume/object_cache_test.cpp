// The object cache: slot order of inserts, eviction, promotion and drop-front
// against a model of the most-recently-used order, slots beyond the sixteen
// for objects none of which may go, and ownership (each object deleted
// exactly once).
#include "volume/object_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace nuvra {
namespace {

constexpr int kSlots = 16;

// Counts its own destruction in a shared tally, keyed by firstCluster.
class Tracked : public CachedObject {
public:
    Tracked(std::uint32_t key, std::map<std::uint32_t, int>& deaths) : deaths_(deaths) { firstCluster = key; }
    ~Tracked() override { ++deaths_[firstCluster]; }

private:
    std::map<std::uint32_t, int>& deaths_;
};

class ObjectCacheTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cache.Init(kSlots)); }

    std::unique_ptr<Tracked> Make(std::uint32_t key) { return std::make_unique<Tracked>(key, deaths); }
    int Insert(std::uint32_t key) { return cache.Insert(Make(key)); }
    void Fill() {
        for (std::uint32_t k = 1; k <= kSlots; ++k) Insert(k);
    }
    std::uint32_t KeyAt(int index) const {
        const Tracked* o = cache.AtSlot(index);
        return o == nullptr ? 0 : o->FirstCluster();
    }

    // The ring from head, as keys (0 for an empty slot), after checking the
    // links: every slot once, prev the reverse of next, insertAt before head,
    // occupied slots first.
    std::vector<std::uint32_t> Ring() const {
        std::vector<std::uint32_t> keys;
        const int head = cache.HeadIndex();
        EXPECT_GE(head, 0);
        if (head < 0) return keys;
        EXPECT_EQ(cache.InsertAtIndex(), cache.PrevIndex(head));
        const int slots = cache.SlotCount();
        std::vector<bool> seen(static_cast<std::size_t>(slots), false);
        int s = head;
        for (int step = 0; step < slots; ++step) {
            EXPECT_FALSE(seen[static_cast<std::size_t>(s)]) << "slot " << s << " twice on the ring";
            seen[static_cast<std::size_t>(s)] = true;
            EXPECT_EQ(cache.PrevIndex(cache.NextIndex(s)), s);
            keys.push_back(KeyAt(s));
            s = cache.NextIndex(s);
        }
        EXPECT_EQ(s, head) << "the ring does not close after every slot";
        const auto firstEmpty = std::find(keys.begin(), keys.end(), 0u);
        EXPECT_TRUE(std::all_of(firstEmpty, keys.end(), [](std::uint32_t k) { return k == 0; }))
            << "an occupied slot after an empty one";
        return keys;
    }

    std::map<std::uint32_t, int> deaths;
    ObjectCache<Tracked> cache;
};

TEST_F(ObjectCacheTest, FreshInsertsWalkBackwardsFromSlotZero) {
    EXPECT_EQ(cache.HeadIndex(), -1);
    EXPECT_EQ(cache.InsertAtIndex(), -1);
    EXPECT_EQ(cache.LeastRecent(), nullptr);

    EXPECT_EQ(Insert(1), 0);
    EXPECT_EQ(cache.InsertAtIndex(), kSlots - 1);
    for (int i = 2; i <= kSlots; ++i) {
        EXPECT_EQ(cache.LeastRecent(), nullptr) << "not full yet, after " << i - 1;
        EXPECT_EQ(Insert(static_cast<std::uint32_t>(i)), kSlots + 1 - i);
        EXPECT_EQ(cache.HeadIndex(), kSlots + 1 - i);
    }
    ASSERT_NE(cache.LeastRecent(), nullptr);
    EXPECT_EQ(cache.LeastRecent()->FirstCluster(), 1u);
    EXPECT_EQ(Ring(), (std::vector<std::uint32_t>{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_TRUE(deaths.empty());
}

TEST_F(ObjectCacheTest, SeventeenthInsertEvictsTheFirst) {
    Fill();
    EXPECT_EQ(Insert(17), 0);
    EXPECT_EQ(deaths, (std::map<std::uint32_t, int>{{1, 1}}));
    EXPECT_EQ(cache.Find(1), -1);
    EXPECT_EQ(cache.Find(17), 0);
    ASSERT_NE(cache.LeastRecent(), nullptr);
    EXPECT_EQ(cache.LeastRecent()->FirstCluster(), 2u);
    // And on round the ring, oldest first.
    EXPECT_EQ(Insert(18), kSlots - 1);
    EXPECT_EQ(deaths[2], 1);
}

TEST_F(ObjectCacheTest, PromoteOfHeadChangesNothing) {
    Fill();
    const auto before = Ring();
    const int insertAt = cache.InsertAtIndex();
    cache.Promote(cache.HeadIndex());
    EXPECT_EQ(Ring(), before);
    EXPECT_EQ(cache.InsertAtIndex(), insertAt);
}

TEST_F(ObjectCacheTest, PromoteOfLeastRecentInFullCacheRotatesTheRing) {
    Fill();
    std::vector<int> nextLinks;
    for (int i = 0; i < kSlots; ++i) nextLinks.push_back(cache.NextIndex(i));

    cache.Promote(cache.Find(1));
    EXPECT_EQ(cache.HeadIndex(), cache.Find(1));
    ASSERT_NE(cache.LeastRecent(), nullptr);
    EXPECT_EQ(cache.LeastRecent()->FirstCluster(), 2u);
    EXPECT_EQ(Ring(), (std::vector<std::uint32_t>{1, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));
    for (int i = 0; i < kSlots; ++i) EXPECT_EQ(cache.NextIndex(i), nextLinks[static_cast<std::size_t>(i)]);

    Insert(99);
    EXPECT_EQ(deaths, (std::map<std::uint32_t, int>{{2, 1}}));
}

TEST_F(ObjectCacheTest, PromoteFromTheMiddleRelinksBetweenTailAndHead) {
    for (std::uint32_t k = 1; k <= 5; ++k) Insert(k);
    cache.Promote(cache.Find(3));
    EXPECT_EQ(Ring(), (std::vector<std::uint32_t>{3, 5, 4, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The empty slots stay the next to be filled: slot 11 follows slots 0, 15 .. 12.
    EXPECT_EQ(Insert(6), 11);
    EXPECT_TRUE(deaths.empty());
}

// Find, Promote, DropFront of any object frees exactly its slot for the next
// Insert, in a full cache and in one with empty slots.
TEST_F(ObjectCacheTest, DropFrontFreesTheSlotTheNextInsertReuses) {
    for (const std::uint32_t held : {16u, 6u}) {
        for (std::uint32_t victim = 1; victim <= held; ++victim) {
            SCOPED_TRACE(testing::Message() << held << " held, dropping " << victim);
            ASSERT_TRUE(cache.Init(kSlots));
            deaths.clear();
            for (std::uint32_t k = 1; k <= held; ++k) Insert(k);
            const int slot = cache.Find(victim);
            ASSERT_GE(slot, 0);
            cache.Promote(slot);
            cache.DropFront();
            EXPECT_EQ(deaths, (std::map<std::uint32_t, int>{{victim, 1}}));
            EXPECT_EQ(cache.FindByKey(victim), nullptr);
            EXPECT_EQ(cache.InsertAtIndex(), slot);
            EXPECT_EQ(cache.LeastRecent(), nullptr);
            Ring();
            EXPECT_EQ(Insert(100), slot);
            EXPECT_EQ(deaths.size(), 1u) << "the insert after a drop deletes nothing";
            Ring();
        }
    }
}

TEST_F(ObjectCacheTest, RemoveIsFindPromoteDropFront) {
    Fill();
    EXPECT_FALSE(cache.Remove(77));
    EXPECT_TRUE(deaths.empty());
    const int slot = cache.Find(9);
    EXPECT_TRUE(cache.Remove(9));
    EXPECT_EQ(deaths, (std::map<std::uint32_t, int>{{9, 1}}));
    EXPECT_EQ(Insert(50), slot);
    EXPECT_EQ(deaths.size(), 1u);
}

TEST_F(ObjectCacheTest, DropFrontOnEmptyHeadDoesNothing) {
    cache.DropFront();  // fresh: no head at all
    EXPECT_EQ(cache.HeadIndex(), -1);
    Insert(1);
    cache.DropFront();
    EXPECT_EQ(deaths[1], 1);
    const int head = cache.HeadIndex();
    const int insertAt = cache.InsertAtIndex();
    EXPECT_EQ(cache.AtSlot(head), nullptr);
    cache.DropFront();
    EXPECT_EQ(cache.HeadIndex(), head);
    EXPECT_EQ(cache.InsertAtIndex(), insertAt);
    EXPECT_EQ(Insert(2), insertAt);
    EXPECT_EQ(Ring()[0], 2u);
}

TEST_F(ObjectCacheTest, LookupsOfAbsentKeysAndEmptySlots) {
    EXPECT_EQ(cache.Find(5), -1);
    Insert(5);
    Insert(5);  // keys are not kept unique: the lower slot wins
    Insert(6);
    EXPECT_EQ(cache.Find(5), 0);
    EXPECT_EQ(cache.Find(7), -1);
    EXPECT_EQ(cache.FindByKey(7), nullptr);
    ASSERT_NE(cache.FindByKey(6), nullptr);
    EXPECT_EQ(cache.FindByKey(6)->FirstCluster(), 6u);
    EXPECT_EQ(cache.AtSlot(3), nullptr);       // an empty slot
    EXPECT_EQ(cache.AtSlot(kSlots), nullptr);  // no such slot
}

TEST_F(ObjectCacheTest, DestroyDeletesEachObjectOnce) {
    Fill();
    cache.Promote(cache.Find(4));
    cache.Promote(cache.Find(12));
    Insert(20);         // evicts 1
    cache.DropFront();  // deletes 20
    EXPECT_TRUE(cache.Destroy());
    EXPECT_FALSE(cache.IsInitialised());
    ASSERT_EQ(deaths.size(), 17u);
    for (const auto& [key, count] : deaths) EXPECT_EQ(count, 1) << "key " << key;
    EXPECT_TRUE(cache.Destroy());  // again: nothing left to delete
    EXPECT_EQ(deaths.size(), 17u);
    // A destroyed cache can be set up again.
    ASSERT_TRUE(cache.Init(kSlots));
    EXPECT_EQ(Insert(30), 0);
}

TEST(ObjectCacheLifetime, DestructorAndReinitDeleteWhatIsHeld) {
    std::map<std::uint32_t, int> deaths;
    {
        ObjectCache<Tracked> cache;
        ASSERT_TRUE(cache.Init(4));
        for (std::uint32_t k = 1; k <= 3; ++k) cache.Insert(std::make_unique<Tracked>(k, deaths));
        ASSERT_TRUE(cache.Init(4));  // a remount: the old objects go
        EXPECT_EQ(deaths.size(), 3u);
        cache.Insert(std::make_unique<Tracked>(9, deaths));
    }
    EXPECT_EQ(deaths, (std::map<std::uint32_t, int>{{1, 1}, {2, 1}, {3, 1}, {9, 1}}));

    ObjectCache<Tracked> never;
    EXPECT_FALSE(never.Init(0));
    EXPECT_FALSE(never.IsInitialised());
}

// Objects of even keys are pinned in the tests of slots beyond the sixteen.
bool Unpinned(const CachedObject& o) { return o.FirstCluster() % 2 == 1; }

TEST_F(ObjectCacheTest, SlotsBeyondTheSixteenHoldWhatMayNotGoAndAreGivenBack) {
    for (std::uint32_t k = 2; k <= 2 * kSlots; k += 2) Insert(k);  // sixteen pinned
    EXPECT_EQ(cache.LeastRecentWhere(Unpinned), -1);
    cache.GiveBackExtraSlots(Unpinned);
    EXPECT_EQ(cache.SlotCount(), kSlots) << "never below the slots Init made";

    const int beyond = cache.InsertBeyond(Make(33));
    EXPECT_EQ(beyond, kSlots);
    EXPECT_EQ(cache.InsertBeyond(Make(35)), kSlots + 1);
    EXPECT_EQ(cache.InsertBeyond(Make(36)), kSlots + 2);
    EXPECT_TRUE(deaths.empty()) << "nothing held is given up";
    EXPECT_EQ(cache.SlotCount(), kSlots + 3);
    EXPECT_EQ(cache.BaseSlotCount(), kSlots);
    EXPECT_EQ(cache.Find(35), kSlots + 1);
    std::vector<std::uint32_t> ring = Ring();
    EXPECT_EQ(std::vector<std::uint32_t>(ring.begin(), ring.begin() + 4), (std::vector<std::uint32_t>{36, 35, 33, 32}));
    EXPECT_EQ(ring.back(), 2u);
    ASSERT_NE(cache.LeastRecent(), nullptr);
    EXPECT_EQ(cache.LeastRecent()->FirstCluster(), 2u) << "the oldest stays the next to go";
    EXPECT_EQ(cache.LeastRecentWhere(Unpinned), cache.Find(33));

    // Unpinned ones go, oldest first, down to the sixteen and no further.
    cache.GiveBackExtraSlots(Unpinned);
    EXPECT_EQ(deaths, (std::map<std::uint32_t, int>{{33, 1}, {35, 1}}));
    EXPECT_EQ(cache.SlotCount(), kSlots + 1);
    EXPECT_EQ(Ring().front(), 36u);
    ASSERT_NE(cache.FindByKey(36), nullptr);
    EXPECT_TRUE(cache.Remove(4));  // an empty slot is given back before any object
    cache.GiveBackExtraSlots([](const CachedObject&) { return false; });
    EXPECT_EQ(cache.SlotCount(), kSlots);
    ring = Ring();
    EXPECT_EQ(std::count(ring.begin(), ring.end(), 0u), 0);
    EXPECT_EQ(deaths.size(), 3u);

    // With an empty slot, an insert beyond is a plain insert.
    EXPECT_TRUE(cache.Remove(6));
    const int empty = cache.InsertAtIndex();
    EXPECT_EQ(cache.InsertBeyond(Make(41)), empty);
    EXPECT_EQ(cache.SlotCount(), kSlots);

    EXPECT_TRUE(cache.Destroy());
    for (const auto& [key, count] : deaths) EXPECT_EQ(count, 1) << "key " << key;
    EXPECT_EQ(deaths.size(), 20u);
}

// Random operations against a model of the most-recently-used order: the ring
// from head always lists the held keys most recent first, every insert fills
// the slot insertAt named, and deletes exactly the object LeastRecent named;
// an insert beyond adds a slot when none is empty, and giving back removes
// the empty ones and then the oldest unpinned objects, down to sixteen.
TEST_F(ObjectCacheTest, RandomOperationsFollowTheModel) {
    std::mt19937 random(20240611);
    std::vector<std::uint32_t> model;  // most recent first
    std::size_t slots = kSlots;
    std::uint32_t nextKey = 1;
    for (int step = 0; step < 6000; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        const int op = static_cast<int>(random() % 6);
        if (op == 4) {
            const std::size_t before = deaths.size();
            ASSERT_GE(cache.InsertBeyond(Make(nextKey)), 0);
            EXPECT_EQ(deaths.size(), before);
            if (model.size() == slots) ++slots;
            model.insert(model.begin(), nextKey++);
        } else if (op == 5) {
            cache.GiveBackExtraSlots(Unpinned);
            while (slots > kSlots) {
                if (model.size() < slots) {
                    --slots;
                    continue;
                }
                const auto oldest =
                    std::find_if(model.rbegin(), model.rend(), [](std::uint32_t k) { return k % 2 == 1; });
                if (oldest == model.rend()) break;
                EXPECT_EQ(deaths[*oldest], 1);
                model.erase(std::next(oldest).base());
                --slots;
            }
        } else if (op <= 1 || model.empty()) {
            const int predicted = cache.InsertAtIndex() < 0 ? 0 : cache.InsertAtIndex();
            const CachedObject* victim = cache.LeastRecent();
            const std::uint32_t victimKey = victim == nullptr ? 0 : victim->FirstCluster();
            const auto before = deaths.size();
            ASSERT_EQ(Insert(nextKey), predicted);
            if (victimKey != 0) {
                EXPECT_EQ(deaths[victimKey], 1);
                model.erase(std::find(model.begin(), model.end(), victimKey));
            } else {
                EXPECT_EQ(deaths.size(), before);
            }
            model.insert(model.begin(), nextKey++);
        } else {
            const std::uint32_t key = model[random() % model.size()];
            if (op == 2) {
                cache.Promote(cache.Find(key));
                model.erase(std::find(model.begin(), model.end(), key));
                model.insert(model.begin(), key);
            } else {
                ASSERT_TRUE(cache.Remove(key));
                EXPECT_EQ(deaths[key], 1);
                model.erase(std::find(model.begin(), model.end(), key));
            }
        }
        ASSERT_EQ(static_cast<std::size_t>(cache.SlotCount()), slots);
        std::vector<std::uint32_t> expected = model;
        expected.resize(slots, 0);
        // After the last object was dropped the head rests on an empty slot.
        ASSERT_EQ(Ring(), expected);
    }
    EXPECT_TRUE(cache.Destroy());
    for (const auto& [key, count] : deaths) ASSERT_EQ(count, 1) << "key " << key;
    EXPECT_EQ(deaths.size(), nextKey - 1);
}

}  // namespace
}  // namespace nuvra

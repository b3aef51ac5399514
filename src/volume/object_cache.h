#pragma once
// A small fixed-size most-recently-used set of owned objects, looked up by
// first cluster.  Slots never move; only their ring links change, so a slot
// index stays valid while its object stays.  On a fresh cache the first inserts
// use slots 0, n-1, n-2, ..., 1, and a full cache's next insert deletes the
// least recently used object.
#include <cstdint>
#include <memory>

#include "volume/cached_object.h"

namespace nuvra {

class ObjectCache {
public:
    ObjectCache() = default;
    ObjectCache(const ObjectCache&) = delete;
    ObjectCache& operator=(const ObjectCache&) = delete;
    virtual ~ObjectCache() { Destroy(); }

    // Allocates and links slotCount (>= 1) slots; false when memory cannot be had.
    [[nodiscard]] bool Init(int slotCount);
    // The object becomes the most recently used; whatever the insertAt slot
    // held is deleted.  Gives the slot index used.
    int Insert(std::unique_ptr<CachedObject> object);
    // Makes an occupied slot the most recently used.
    void Promote(int index);
    // The lowest slot index whose object has that key, or -1.
    [[nodiscard]] int Find(std::uint32_t key) const;
    // By key (byKey true) or by slot index; null when absent or empty.
    [[nodiscard]] CachedObject* Get(std::uint32_t value, bool byKey) const;
    // The object the next Insert would delete; null while a slot is empty.
    [[nodiscard]] CachedObject* LeastRecent() const;
    // Deletes the head object and frees its slot, which the next Insert reuses.
    void DropFront();
    // Deletes every object, in slot order, and frees the slots.
    bool Destroy();

    // Removes one object by key: Find, Promote, DropFront.  False when absent.
    bool Remove(std::uint32_t key);

    [[nodiscard]] int SlotCount() const noexcept { return slotCount_; }
    [[nodiscard]] bool IsInitialised() const noexcept { return slots_ != nullptr; }
    // The index of the slot at the head and at insertAt (-1 before the first
    // insert), and a slot's ring neighbour on the older side (tests).
    [[nodiscard]] int HeadIndex() const noexcept;
    [[nodiscard]] int InsertAtIndex() const noexcept;
    [[nodiscard]] int NextIndex(int index) const noexcept;
    [[nodiscard]] int PrevIndex(int index) const noexcept;

private:
    struct CacheSlot {
        std::unique_ptr<CachedObject> object;
        CacheSlot* next = nullptr;  // older side
        CacheSlot* prev = nullptr;  // newer side
    };
    [[nodiscard]] int IndexOf(const CacheSlot* slot) const noexcept;

    CacheSlot* head_ = nullptr;
    CacheSlot* insertAt_ = nullptr;
    std::unique_ptr<CacheSlot[]> slots_;
    int slotCount_ = 0;
};

}  // namespace nuvra

#pragma once
// A small most-recently-used set of owned objects, looked up by first
// cluster.  Slots never move; only their ring links change, so a slot index
// stays valid while its object stays (GiveBackExtraSlots may renumber the
// slots beyond the count Init made).  On a fresh cache the first inserts use
// slots 0, n-1, n-2, ..., 1, and a full cache's next insert deletes the least
// recently used object.  A caller that may not give up any object it holds
// inserts into a slot of its own beyond the others instead, and gives such
// slots back once their objects may go.
//
// ObjectCache<T> holds objects of one type T derived from CachedObject; the
// ring itself (CacheRing) holds them through that base, so that an owner of
// a cache needs no more of T than its name.
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "volume/cached_object.h"

namespace nuvra {

class CacheRing {
public:
    CacheRing() = default;
    CacheRing(const CacheRing&) = delete;
    CacheRing& operator=(const CacheRing&) = delete;
    virtual ~CacheRing() { Destroy(); }

    // Allocates and links slotCount (>= 1) slots; false when memory cannot be had.
    [[nodiscard]] bool Init(int slotCount);
    // The object becomes the most recently used; whatever the insertAt slot
    // held is deleted.  Gives the slot index used.
    int Insert(std::unique_ptr<CachedObject> object);
    // The object becomes the most recently used in a new slot of its own, so
    // that nothing held is deleted (an Insert when the insertAt slot is
    // empty).  Gives the slot index, or -1 when the slot cannot be had: the
    // object is deleted and nothing else changes.
    int InsertBeyond(std::unique_ptr<CachedObject> object);
    // Makes an occupied slot the most recently used.
    void Promote(int index);
    // The lowest slot index whose object has that key, or -1.
    [[nodiscard]] int Find(std::uint32_t key) const;
    // The object under key (the lowest slot that has it); null when absent.
    [[nodiscard]] CachedObject* FindByKey(std::uint32_t key) const;
    // The object in slot index; null for an empty slot or one out of range.
    [[nodiscard]] CachedObject* AtSlot(int index) const;
    // The object the next Insert would delete; null while a slot is empty.
    [[nodiscard]] CachedObject* LeastRecent() const;
    // The slot of the least recently used object that mayGo(object) lets go,
    // or -1 when there is none.
    template <typename MayGo>
    [[nodiscard]] int LeastRecentWhere(MayGo mayGo) const;
    // While more slots are held than Init made: gives back an empty one, or
    // deletes the least recently used object that mayGo lets go and gives
    // back its slot.  Stops when neither is left.
    template <typename MayGo>
    void GiveBackExtraSlots(MayGo mayGo);
    // Deletes the head object and frees its slot, which the next Insert reuses.
    void DropFront();
    // Deletes every object, in slot order, and frees the slots.
    bool Destroy();

    // Removes one object by key: Find, Promote, DropFront.  False when absent.
    bool Remove(std::uint32_t key);

    // Every slot held now, those beyond the count Init made included.
    [[nodiscard]] int SlotCount() const noexcept { return static_cast<int>(slots_.size()); }
    [[nodiscard]] int BaseSlotCount() const noexcept { return baseCount_; }
    [[nodiscard]] bool IsInitialised() const noexcept { return !slots_.empty(); }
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
    [[nodiscard]] CacheSlot* SlotAt(int index) const noexcept;
    // Deletes the slot's object and takes the slot off the ring and out of
    // the cache (the last slot takes its index).
    void RemoveSlot(CacheSlot* slot);

    CacheSlot* head_ = nullptr;
    CacheSlot* insertAt_ = nullptr;
    // Each slot on its own, so that adding or removing one moves none.
    std::vector<std::unique_ptr<CacheSlot>> slots_;
    int baseCount_ = 0;
};

template <typename MayGo>
int CacheRing::LeastRecentWhere(MayGo mayGo) const {
    if (insertAt_ == nullptr) return -1;
    // From the oldest towards the newest: prev is the newer side.
    for (const CacheSlot* s = insertAt_;; s = s->prev) {
        if (s->object != nullptr && mayGo(static_cast<const CachedObject&>(*s->object))) return IndexOf(s);
        if (s == head_) return -1;
    }
}

template <typename MayGo>
void CacheRing::GiveBackExtraSlots(MayGo mayGo) {
    while (SlotCount() > baseCount_ && insertAt_ != nullptr) {
        // Empty slots lie at the old end of the ring, so the walk from
        // insertAt meets them first.
        CacheSlot* victim = nullptr;
        for (CacheSlot* s = insertAt_;; s = s->prev) {
            if (s->object == nullptr || mayGo(static_cast<const CachedObject&>(*s->object))) {
                victim = s;
                break;
            }
            if (s == head_) break;
        }
        if (victim == nullptr) return;
        RemoveSlot(victim);
    }
}

// The cache of one type of object: every object it holds is a T, so that
// what it gives back is a T too.
template <typename T>
class ObjectCache {
public:
    [[nodiscard]] bool Init(int slotCount) { return ring_.Init(slotCount); }
    int Insert(std::unique_ptr<T> object) { return ring_.Insert(std::move(object)); }
    int InsertBeyond(std::unique_ptr<T> object) { return ring_.InsertBeyond(std::move(object)); }
    void Promote(int index) { ring_.Promote(index); }
    [[nodiscard]] int Find(std::uint32_t key) const { return ring_.Find(key); }
    [[nodiscard]] T* FindByKey(std::uint32_t key) const { return Typed(ring_.FindByKey(key)); }
    [[nodiscard]] T* AtSlot(int index) const { return Typed(ring_.AtSlot(index)); }
    [[nodiscard]] T* LeastRecent() const { return Typed(ring_.LeastRecent()); }
    // mayGo(const T&) as CacheRing's.
    template <typename MayGo>
    [[nodiscard]] int LeastRecentWhere(MayGo mayGo) const {
        return ring_.LeastRecentWhere([&](const CachedObject& o) { return mayGo(static_cast<const T&>(o)); });
    }
    template <typename MayGo>
    void GiveBackExtraSlots(MayGo mayGo) {
        ring_.GiveBackExtraSlots([&](const CachedObject& o) { return mayGo(static_cast<const T&>(o)); });
    }
    void DropFront() { ring_.DropFront(); }
    bool Destroy() { return ring_.Destroy(); }
    bool Remove(std::uint32_t key) { return ring_.Remove(key); }

    [[nodiscard]] int SlotCount() const noexcept { return ring_.SlotCount(); }
    [[nodiscard]] int BaseSlotCount() const noexcept { return ring_.BaseSlotCount(); }
    [[nodiscard]] bool IsInitialised() const noexcept { return ring_.IsInitialised(); }
    [[nodiscard]] int HeadIndex() const noexcept { return ring_.HeadIndex(); }
    [[nodiscard]] int InsertAtIndex() const noexcept { return ring_.InsertAtIndex(); }
    [[nodiscard]] int NextIndex(int index) const noexcept { return ring_.NextIndex(index); }
    [[nodiscard]] int PrevIndex(int index) const noexcept { return ring_.PrevIndex(index); }

private:
    // Only Insert and InsertBeyond put objects in, and they take a T.
    static T* Typed(CachedObject* object) noexcept {
        static_assert(std::is_base_of_v<CachedObject, T>);
        return static_cast<T*>(object);
    }

    CacheRing ring_;
};

// One object of type T held on its own (the root directory), through its
// base as the cache holds its objects, so that its owner needs only T's name.
template <typename T>
class HeldObject {
public:
    [[nodiscard]] T* Get() const noexcept { return static_cast<T*>(object_.get()); }
    void Reset(std::unique_ptr<T> object) noexcept { object_ = std::move(object); }
    void Clear() noexcept { object_.reset(); }

private:
    std::unique_ptr<CachedObject> object_;
};

}  // namespace nuvra

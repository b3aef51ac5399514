#include "volume/object_cache.h"
#include "platform/scope_guard.h"

#include <cassert>
#include <new>
#include <utility>

namespace nuvra {

bool ObjectCache::Init(int slotCount) {
    if (slotCount < 1) return false;
    std::unique_ptr<CacheSlot[]> fresh = TryMakeArray<CacheSlot>(static_cast<std::size_t>(slotCount));
    if (!fresh) return false;  // the old slots, if any, stay as they were
    // A cache given Init again drops what it held, as a mount does.
    Destroy();
    for (int i = 0; i < slotCount; ++i) {
        fresh[static_cast<std::size_t>(i)].next = &fresh[static_cast<std::size_t>((i + 1) % slotCount)];
        fresh[static_cast<std::size_t>(i)].prev =
            &fresh[static_cast<std::size_t>((i + slotCount - 1) % slotCount)];
    }
    slots_ = std::move(fresh);
    slotCount_ = slotCount;
    head_ = nullptr;
    insertAt_ = nullptr;
    return true;
}

int ObjectCache::Insert(std::unique_ptr<CachedObject> object) {
    assert(object != nullptr);
    if (slots_ == nullptr) return -1;  // not initialised: the object is dropped
    CacheSlot* s = nullptr;
    if (insertAt_ == nullptr) {
        // The first insert since Init takes slot 0 and leaves the last slot
        // as the next one to fill, so fresh inserts walk backwards round the ring.
        s = &slots_[0];
        insertAt_ = &slots_[static_cast<std::size_t>(slotCount_ - 1)];
    } else {
        s = insertAt_;
        insertAt_ = s->prev;
    }
    s->object.reset();  // the victim goes first; Insert never refuses
    s->object = std::move(object);
    head_ = s;
    return IndexOf(s);
}

void ObjectCache::Promote(int index) {
    if (slots_ == nullptr || index < 0 || index >= slotCount_) return;
    CacheSlot* s = &slots_[static_cast<std::size_t>(index)];
    if (s->object == nullptr || s == head_) return;
    if (s == insertAt_) {
        // The least recently used slot of a full cache already sits just
        // before the head: moving the head round the ring is enough.
        head_ = s;
        insertAt_ = s->prev;
        return;
    }
    s->prev->next = s->next;
    s->next->prev = s->prev;
    s->next = head_;
    head_->prev = s;
    s->prev = insertAt_;
    insertAt_->next = s;
    head_ = s;
}

int ObjectCache::Find(std::uint32_t key) const {
    for (int i = 0; i < slotCount_; ++i) {
        const CachedObject* o = slots_[static_cast<std::size_t>(i)].object.get();
        if (o != nullptr && o->firstCluster == key) return i;
    }
    return -1;
}

CachedObject* ObjectCache::Get(std::uint32_t value, bool byKey) const {
    if (slots_ == nullptr) return nullptr;
    if (byKey) {
        const int index = Find(value);
        return index < 0 ? nullptr : slots_[static_cast<std::size_t>(index)].object.get();
    }
    if (value >= static_cast<std::uint32_t>(slotCount_)) return nullptr;
    return slots_[value].object.get();
}

CachedObject* ObjectCache::LeastRecent() const { return insertAt_ == nullptr ? nullptr : insertAt_->object.get(); }

void ObjectCache::DropFront() {
    if (head_ == nullptr || head_->object == nullptr) return;
    // The emptied slot ends up at the tail of the ring, the first to be reused.
    insertAt_ = head_;
    head_->object.reset();
    head_ = head_->next;
}

bool ObjectCache::Destroy() {
    if (slots_ != nullptr) {
        for (int i = 0; i < slotCount_; ++i) slots_[static_cast<std::size_t>(i)].object.reset();
        slots_.reset();
    }
    head_ = nullptr;
    insertAt_ = nullptr;
    slotCount_ = 0;
    return true;
}

bool ObjectCache::Remove(std::uint32_t key) {
    const int index = Find(key);
    if (index < 0) return false;
    Promote(index);
    DropFront();
    return true;
}

int ObjectCache::HeadIndex() const noexcept { return IndexOf(head_); }

int ObjectCache::InsertAtIndex() const noexcept { return IndexOf(insertAt_); }

int ObjectCache::NextIndex(int index) const noexcept {
    if (slots_ == nullptr || index < 0 || index >= slotCount_) return -1;
    return IndexOf(slots_[static_cast<std::size_t>(index)].next);
}

int ObjectCache::PrevIndex(int index) const noexcept {
    if (slots_ == nullptr || index < 0 || index >= slotCount_) return -1;
    return IndexOf(slots_[static_cast<std::size_t>(index)].prev);
}

int ObjectCache::IndexOf(const CacheSlot* slot) const noexcept {
    if (slot == nullptr || slots_ == nullptr) return -1;
    return static_cast<int>(slot - slots_.get());
}

}  // namespace nuvra

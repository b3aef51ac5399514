#include "volume/object_cache.h"

#include <cassert>
#include <new>
#include <utility>

namespace nuvra {

bool CacheRing::Init(int slotCount) {
    if (slotCount < 1) return false;
    std::vector<std::unique_ptr<CacheSlot>> fresh;
    try {
        fresh.reserve(static_cast<std::size_t>(slotCount));
        for (int i = 0; i < slotCount; ++i) fresh.push_back(std::make_unique<CacheSlot>());
    } catch (const std::bad_alloc&) {
        return false;  // the old slots, if any, stay as they were
    }
    // A cache given Init again drops what it held, as a mount does.
    Destroy();
    const auto n = static_cast<std::size_t>(slotCount);
    for (std::size_t i = 0; i < n; ++i) {
        fresh[i]->next = fresh[(i + 1) % n].get();
        fresh[i]->prev = fresh[(i + n - 1) % n].get();
    }
    slots_ = std::move(fresh);
    baseCount_ = slotCount;
    head_ = nullptr;
    insertAt_ = nullptr;
    return true;
}

int CacheRing::Insert(std::unique_ptr<CachedObject> object) {
    assert(object != nullptr);
    if (slots_.empty()) return -1;  // not initialised: the object is dropped
    CacheSlot* s = nullptr;
    if (insertAt_ == nullptr) {
        // The first insert since Init takes slot 0 and leaves the last slot
        // as the next one to fill, so fresh inserts walk backwards round the ring.
        s = slots_.front().get();
        insertAt_ = slots_.back().get();
    } else {
        s = insertAt_;
        insertAt_ = s->prev;
    }
    s->object.reset();  // the victim goes first; Insert never refuses
    s->object = std::move(object);
    head_ = s;
    return IndexOf(s);
}

int CacheRing::InsertBeyond(std::unique_ptr<CachedObject> object) {
    assert(object != nullptr);
    if (slots_.empty()) return -1;
    if (insertAt_ == nullptr || insertAt_->object == nullptr) return Insert(std::move(object));
    try {
        slots_.push_back(std::make_unique<CacheSlot>());
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // The new slot goes between the oldest and the head, as the newest.
    CacheSlot* s = slots_.back().get();
    s->next = head_;
    s->prev = insertAt_;
    head_->prev = s;
    insertAt_->next = s;
    head_ = s;
    s->object = std::move(object);
    return IndexOf(s);
}

void CacheRing::RemoveSlot(CacheSlot* slot) {
    slot->object.reset();
    if (slot == head_) head_ = slot->next;
    if (slot == insertAt_) insertAt_ = slot->prev;
    slot->prev->next = slot->next;
    slot->next->prev = slot->prev;
    const int index = IndexOf(slot);
    std::swap(slots_[static_cast<std::size_t>(index)], slots_.back());
    slots_.pop_back();
}

void CacheRing::Promote(int index) {
    CacheSlot* s = SlotAt(index);
    if (s == nullptr || s->object == nullptr || s == head_) return;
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

int CacheRing::Find(std::uint32_t key) const {
    for (int i = 0; i < SlotCount(); ++i) {
        const CachedObject* o = slots_[static_cast<std::size_t>(i)]->object.get();
        if (o != nullptr && o->FirstCluster() == key) return i;
    }
    return -1;
}

CachedObject* CacheRing::FindByKey(std::uint32_t key) const {
    const int index = Find(key);
    return index < 0 ? nullptr : slots_[static_cast<std::size_t>(index)]->object.get();
}

CachedObject* CacheRing::AtSlot(int index) const {
    const CacheSlot* s = SlotAt(index);
    return s == nullptr ? nullptr : s->object.get();
}

CachedObject* CacheRing::LeastRecent() const { return insertAt_ == nullptr ? nullptr : insertAt_->object.get(); }

void CacheRing::DropFront() {
    if (head_ == nullptr || head_->object == nullptr) return;
    // The emptied slot ends up at the tail of the ring, the first to be reused.
    insertAt_ = head_;
    head_->object.reset();
    head_ = head_->next;
}

bool CacheRing::Destroy() {
    for (const std::unique_ptr<CacheSlot>& s : slots_) s->object.reset();
    slots_.clear();
    slots_.shrink_to_fit();
    head_ = nullptr;
    insertAt_ = nullptr;
    baseCount_ = 0;
    return true;
}

bool CacheRing::Remove(std::uint32_t key) {
    const int index = Find(key);
    if (index < 0) return false;
    Promote(index);
    DropFront();
    return true;
}

int CacheRing::HeadIndex() const noexcept { return IndexOf(head_); }

int CacheRing::InsertAtIndex() const noexcept { return IndexOf(insertAt_); }

int CacheRing::NextIndex(int index) const noexcept {
    const CacheSlot* s = SlotAt(index);
    return s == nullptr ? -1 : IndexOf(s->next);
}

int CacheRing::PrevIndex(int index) const noexcept {
    const CacheSlot* s = SlotAt(index);
    return s == nullptr ? -1 : IndexOf(s->prev);
}

CacheRing::CacheSlot* CacheRing::SlotAt(int index) const noexcept {
    if (index < 0 || index >= SlotCount()) return nullptr;
    return slots_[static_cast<std::size_t>(index)].get();
}

int CacheRing::IndexOf(const CacheSlot* slot) const noexcept {
    if (slot == nullptr) return -1;
    // Slots are few (16, and those pinned objects need beyond them).
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].get() == slot) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace nuvra

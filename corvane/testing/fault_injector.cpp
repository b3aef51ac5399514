/*
 * Keeps a book of armed faults, request counters and a bounded request log for each device name.
 * Test calls reach a book by name through the map, while a device holds its book by reference,
 * passing it to Consult before a request and to Record after it. The injector's mutex_ guards the
 * map alone, and each book's own mutex guards its contents. Reset alone holds both, the map's
 * first, and any new nested locking has to keep that order. Books are emptied but not erased,
 * which keeps the devices' references valid.
 */
#include "fault_injector.h"

#include <algorithm>
#include <limits>

namespace corvane {

// Makes an empty book on first use, so a fault can be armed before a device of that name is
// opened. The reference stays good after the lock is released because std::map does not move its
// entries when others are inserted.
FaultInjector::Book& FaultInjector::BookOf(const std::string& name) {
    const base::MutexLock lock(mutex_);
    return books_[name];
}

// Unlike BookOf this makes nothing, so asking about an unknown name leaves no book behind.
FaultInjector::Book* FaultInjector::Find(const std::string& name) {
    const base::MutexLock lock(mutex_);
    const auto it = books_.find(name);
    return it == books_.end() ? nullptr : &it->second;
}

const FaultInjector::Book* FaultInjector::Find(const std::string& name) const {
    const base::MutexLock lock(mutex_);
    const auto it = books_.find(name);
    return it == books_.end() ? nullptr : &it->second;
}

void FaultInjector::ClearFaults(Book& book) {
    book.faults = {};
    for (auto& armed : book.armed) armed.store(false, std::memory_order_release);
}

void FaultInjector::ClearCounters(Book& book) {
    book.counters = {};
    book.readyTests.store(0, std::memory_order_relaxed);
    book.log.clear();
    book.logged = 0;
}

std::uint32_t FaultInjector::Arm(const std::string& name, std::uint32_t kind, std::uint32_t nth, std::uint32_t code,
                                 bool sticky) {
    if (!ValidKind(kind) || nth == 0) return CVN_E_INVALID_ARG;
    Book& book = BookOf(name);
    const base::MutexLock lock(book.mutex);
    Fault& fault = book.faults[kind - 1];
    // Starting from a fresh Fault drops the seen and hits counts of the one it replaces, so nth
    // counts from this call.
    fault = Fault{};
    fault.armed = true;
    fault.nth = nth;
    fault.code = code;
    fault.sticky = sticky && kind != CVNT_FAULT_READY;
    book.armed[kind - 1].store(true, std::memory_order_release);
    return CVN_OK;
}

void FaultInjector::Clear(const std::string& name) {
    Book* book = Find(name);
    if (book == nullptr) return;
    const base::MutexLock lock(book->mutex);
    ClearFaults(*book);
}

std::uint32_t FaultInjector::Hits(const std::string& name) const {
    const Book* book = Find(name);
    if (book == nullptr) return 0;
    const base::MutexLock lock(book->mutex);
    std::uint32_t hits = 0;
    for (const Fault& fault : book->faults) hits += fault.hits;
    return hits;
}

std::optional<std::uint32_t> FaultInjector::Consult(Book& book, std::uint32_t kind) {
    if (!ValidKind(kind)) return std::nullopt;
    // Counted ahead of the early return below, so media tests count with no fault armed too.
    if (kind == CVNT_FAULT_READY) book.readyTests.fetch_add(1, std::memory_order_relaxed);
    if (!book.armed[kind - 1].load(std::memory_order_acquire)) return std::nullopt;
    const base::MutexLock lock(book.mutex);
    Fault& fault = book.faults[kind - 1];
    // The flag was read without the mutex, and the fault may have been cleared before the lock was
    // taken, so it is checked again here.
    if (!fault.armed) return std::nullopt;
    // Stops at the maximum, since wrapping to 0 would let a spent fault fire a second time.
    if (fault.seen < std::numeric_limits<std::uint32_t>::max()) ++fault.seen;
    // A not-ready fault answers the next nth tests; the others fail the nth
    // request, and with sticky every one after it.
    const bool fires = kind == CVNT_FAULT_READY ? fault.seen <= fault.nth
                                                : fault.seen == fault.nth || (fault.sticky && fault.seen > fault.nth);
    // With nth 3, a ready fault answers tests 1, 2 and 3 and lets the 4th through; a read fault
    // passes requests 1 and 2, fails the 3rd, and fails the 4th only when sticky.
    if (!fires) return std::nullopt;
    ++fault.hits;
    return fault.code;
}

void FaultInjector::Record(Book& book, std::uint32_t kind, std::uint32_t firstSector, std::uint32_t count,
                           std::uint32_t result, std::uint32_t sectorsMoved) {
    const base::MutexLock lock(book.mutex);
    if (kind == CVNT_FAULT_READ) {
        ++book.counters.reads;
        book.counters.sectorsRead += sectorsMoved;
    } else {
        ++book.counters.writes;
        book.counters.sectorsWritten += sectorsMoved;
    }
    // The oldest entry makes room first, while logged keeps counting: after 65537 requests the log
    // holds the last 65536 and logged is 65537.
    if (book.log.size() == kLogCapacity) book.log.pop_front();
    book.log.push_back(CvntRequest{kind, firstSector, count, result});
    if (book.logged < std::numeric_limits<std::uint32_t>::max()) ++book.logged;
}

CvntCounters FaultInjector::Counters(const std::string& name) const {
    const Book* book = Find(name);
    if (book == nullptr) return CvntCounters{};
    const base::MutexLock lock(book->mutex);
    CvntCounters counters = book->counters;
    // Media tests are counted in the atomic, not in the book's counters, so the copy gets that
    // field filled in here.
    counters.readyTests = book->readyTests.load(std::memory_order_relaxed);
    return counters;
}

std::uint32_t FaultInjector::Requests(const std::string& name, CvntRequest* requests, std::uint32_t capacity) const {
    const Book* book = Find(name);
    if (book == nullptr) return 0;
    const base::MutexLock lock(book->mutex);
    // With 10 requests logged and a capacity of 4, the 4 oldest are copied and 10 is returned.
    const std::size_t n = std::min<std::size_t>(capacity, book->log.size());
    std::copy_n(book->log.begin(), n, requests);
    return book->logged;
}

void FaultInjector::ResetCounters(const std::string& name) {
    Book* book = Find(name);
    if (book == nullptr) return;
    const base::MutexLock lock(book->mutex);
    ClearCounters(*book);
}

void FaultInjector::Reset() {
    const base::MutexLock lock(mutex_);
    for (auto& entry : books_) {
        Book& book = entry.second;
        const base::MutexLock bookLock(book.mutex);
        ClearFaults(book);
        ClearCounters(book);
    }
}

}  // namespace corvane

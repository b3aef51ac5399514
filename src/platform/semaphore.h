#pragma once
// A semaphore of count one that any thread may release: the physical format's
// registry hold is taken by one call and given back by a later poll, possibly
// from another thread.  The calls of nuvra.h only ever try it; the calls of
// nuvra_fs.h may wait a bounded time for their turn.  It is a
// capability clang's -Wthread-safety checks: the state it guards is declared
// GUARDED_BY it, and a function that expects it held says REQUIRES.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/mutex.h"

namespace nuvra {

class CAPABILITY("semaphore") Semaphore {
public:
    Semaphore() = default;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    virtual ~Semaphore() = default;

    // Takes the semaphore when it is free; false at once when it is taken.
    [[nodiscard]] bool TryAcquire() noexcept TRY_ACQUIRE(true);
    // Takes the semaphore as soon as it is free, waiting at most wait; false
    // when it stayed taken all that time.
    [[nodiscard]] bool AcquireWithin(std::chrono::milliseconds wait) TRY_ACQUIRE(true);
    // Gives it back (releasing a free semaphore leaves it free, count one)
    // and wakes a waiter, if any.
    void Release() noexcept RELEASE();
    [[nodiscard]] bool IsTaken() const noexcept;

    // The same two for a hold that outlives the scope that took it (the
    // registry's, from a detach to the next attach or from a physical
    // format's start to the poll that sees its end): the analysis cannot
    // follow such a hold, so these are not annotated.
    [[nodiscard]] bool TryTakeHold() noexcept;
    [[nodiscard]] bool TakeHoldWithin(std::chrono::milliseconds wait);
    void GiveBackHold() noexcept;

private:
    std::atomic<bool> taken_{false};
    // The waiters of a bounded wait: counted, so that a release with none
    // costs one load; woken through released_, whose mutex orders a release
    // against a waiter that has just found the semaphore taken.
    std::atomic<int> waiters_{0};
    std::mutex waitMutex_;
    std::condition_variable released_;
};

// Takes a Semaphore for a scope when it is free; Owns() tells whether it did.
// The analysis takes the scope as holding the semaphore: every user checks
// Owns() first and returns at once, touching nothing, when it does not.
class SCOPED_CAPABILITY SemaphoreTry {
public:
    explicit SemaphoreTry(Semaphore& semaphore) noexcept ACQUIRE(semaphore)
        : semaphore_(semaphore), owns_(semaphore.TryTakeHold()) {}
    SemaphoreTry(const SemaphoreTry&) = delete;
    SemaphoreTry& operator=(const SemaphoreTry&) = delete;
    ~SemaphoreTry() RELEASE() {
        if (owns_) semaphore_.GiveBackHold();
    }
    [[nodiscard]] bool Owns() const noexcept { return owns_; }
    // Keeps the semaphore taken past the scope: whoever it is handed to
    // releases it later (GiveBackHold).
    void HandOver() noexcept { owns_ = false; }

private:
    Semaphore& semaphore_;
    bool owns_;
};

// Takes a Semaphore for a scope, waiting at most wait for it; Owns() tells
// whether it did.  The analysis takes the scope as holding the semaphore, as
// for SemaphoreTry: every user checks Owns() first.
class SCOPED_CAPABILITY SemaphoreWait {
public:
    SemaphoreWait(Semaphore& semaphore, std::chrono::milliseconds wait) ACQUIRE(semaphore)
        : semaphore_(semaphore), owns_(semaphore.TakeHoldWithin(wait)) {}
    SemaphoreWait(const SemaphoreWait&) = delete;
    SemaphoreWait& operator=(const SemaphoreWait&) = delete;
    ~SemaphoreWait() RELEASE() {
        if (owns_) semaphore_.GiveBackHold();
    }
    [[nodiscard]] bool Owns() const noexcept { return owns_; }

private:
    Semaphore& semaphore_;
    bool owns_;
};

}  // namespace nuvra

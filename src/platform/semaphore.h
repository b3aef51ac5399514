#pragma once
// A semaphore of count one that any thread may release: the physical
// format's registry hold is taken by one call and given back by a later poll,
// possibly from another thread.  The calls of nuvra.h only ever try it; the
// calls of nuvra_fs.h may wait a bounded time for their turn.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nuvra {

class Semaphore {
public:
    Semaphore() = default;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    virtual ~Semaphore() = default;

    // Takes the semaphore when it is free; false at once when it is taken.
    [[nodiscard]] bool TryAcquire() noexcept;
    // Takes the semaphore as soon as it is free, waiting at most wait; false
    // when it stayed taken all that time.
    [[nodiscard]] bool AcquireWithin(std::chrono::milliseconds wait);
    // Gives it back (releasing a free semaphore leaves it free) and wakes a
    // waiter, if any.
    void Release() noexcept;
    [[nodiscard]] bool IsTaken() const noexcept;

private:
    std::atomic<bool> taken_{false};
    // The waiters of AcquireWithin: counted, so that a release with none
    // costs one load; woken through cv_, whose mutex orders a release
    // against a waiter that has just found the semaphore taken.
    std::atomic<int> waiters_{0};
    std::mutex waitMutex_;
    std::condition_variable released_;
};

// Takes a Semaphore for a scope when it is free; Owns() tells whether it did.
class SemaphoreTry {
public:
    explicit SemaphoreTry(Semaphore& semaphore) noexcept : semaphore_(semaphore), owns_(semaphore.TryAcquire()) {}
    SemaphoreTry(const SemaphoreTry&) = delete;
    SemaphoreTry& operator=(const SemaphoreTry&) = delete;
    ~SemaphoreTry() {
        if (owns_) semaphore_.Release();
    }
    [[nodiscard]] bool Owns() const noexcept { return owns_; }
    // Keeps the semaphore taken past the scope: whoever it is handed to
    // releases it later.
    void HandOver() noexcept { owns_ = false; }

private:
    Semaphore& semaphore_;
    bool owns_;
};

// Takes a Semaphore for a scope, waiting at most wait for it; Owns() tells
// whether it did.
class SemaphoreWait {
public:
    SemaphoreWait(Semaphore& semaphore, std::chrono::milliseconds wait)
        : semaphore_(semaphore), owns_(semaphore.AcquireWithin(wait)) {}
    SemaphoreWait(const SemaphoreWait&) = delete;
    SemaphoreWait& operator=(const SemaphoreWait&) = delete;
    ~SemaphoreWait() {
        if (owns_) semaphore_.Release();
    }
    [[nodiscard]] bool Owns() const noexcept { return owns_; }

private:
    Semaphore& semaphore_;
    bool owns_;
};

}  // namespace nuvra

#include "platform/semaphore.h"

namespace nuvra {

bool Semaphore::TryAcquire() noexcept { return TryTakeHold(); }

bool Semaphore::AcquireWithin(std::chrono::milliseconds wait) { return TakeHoldWithin(wait); }

void Semaphore::Release() noexcept { GiveBackHold(); }

bool Semaphore::TryTakeHold() noexcept {
    bool expected = false;
    return taken_.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed);
}

bool Semaphore::TakeHoldWithin(std::chrono::milliseconds wait) {
    if (TryTakeHold()) return true;
    // Counted before the semaphore is tried again, in one order with the
    // release's store and load: a release that finds no waiter came before
    // this try, which then sees the semaphore free.
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    const auto tryNow = [this] {
        bool expected = false;
        return taken_.compare_exchange_strong(expected, true, std::memory_order_seq_cst);
    };
    bool got = false;
    {
        std::unique_lock<std::mutex> lock(waitMutex_);
        got = released_.wait_for(lock, wait, tryNow);
    }
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
    return got;
}

void Semaphore::GiveBackHold() noexcept {
    taken_.store(false, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) == 0) return;
    // A waiter that tried the semaphore before the store above is inside its
    // wait once this lock is had, and so sees the notification.
    { const std::lock_guard<std::mutex> lock(waitMutex_); }
    released_.notify_all();
}

bool Semaphore::IsTaken() const noexcept { return taken_.load(std::memory_order_acquire); }

}  // namespace nuvra

#include "platform/semaphore.h"

namespace nuvra {

bool Semaphore::TryAcquire() noexcept { return TryTakeHold(); }

void Semaphore::Release() noexcept { GiveBackHold(); }

bool Semaphore::TryTakeHold() noexcept {
    bool expected = false;
    return taken_.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed);
}

void Semaphore::GiveBackHold() noexcept { taken_.store(false, std::memory_order_release); }

bool Semaphore::IsTaken() const noexcept { return taken_.load(std::memory_order_acquire); }

}  // namespace nuvra

#pragma once
// A semaphore of count one that is only ever tried, never waited for, and that
// any thread may release: the physical format's registry hold is taken by one
// call and given back by a later poll, possibly from another thread.
#include <atomic>

namespace nuvra {

class Semaphore {
public:
    Semaphore() = default;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    virtual ~Semaphore() = default;

    // Takes the semaphore when it is free; false at once when it is taken.
    [[nodiscard]] bool TryAcquire() noexcept;
    // Gives it back; releasing a free semaphore leaves it free (count one).
    void Release() noexcept;
    [[nodiscard]] bool IsTaken() const noexcept;

private:
    std::atomic<bool> taken_{false};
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

}  // namespace nuvra

#pragma once
// A short internal guard whose users clang's -Wthread-safety checks: the state
// a Mutex guards is declared GUARDED_BY it, and a function that expects it
// held says REQUIRES.  Other compilers see plain std::mutex.
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define NUVRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NUVRA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) NUVRA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY NUVRA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) NUVRA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) NUVRA_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) NUVRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) NUVRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) NUVRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NUVRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes the capability only when it answers the value given.
#define TRY_ACQUIRE(...) NUVRA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that checks at run time that the caller holds the capability;
// the analysis takes it as held from there on.
#define ASSERT_CAPABILITY(x) NUVRA_THREAD_ANNOTATION(assert_capability(x))
// An accessor that gives the capability named, so that what a caller locks
// through it is the member the annotations name.
#define RETURN_CAPABILITY(x) NUVRA_THREAD_ANNOTATION(lock_returned(x))
// A function that reads guarded state on purpose without the lock (an atomic
// published for lock-free checks); its comment says why.
#define NO_THREAD_SAFETY_ANALYSIS NUVRA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

class CAPABILITY("mutex") Mutex {
public:
    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class CondVar;
    std::mutex mutex_;
};

// Holds a Mutex for a scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
    ~MutexLock() RELEASE() { mutex_.Unlock(); }

private:
    Mutex& mutex_;
};

// Waits for a change of state that a Mutex guards.  Wait gives the mutex up
// while it sleeps and holds it again when it returns, so the caller holds it
// throughout as far as the analysis sees; it may return without a
// NotifyAll, and the caller tests its condition again.
class CondVar {
public:
    void Wait(Mutex& mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        cv_.wait(lock);
        lock.release();  // the caller's hold, not this function's
    }
    void NotifyAll() noexcept { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};

}  // namespace base

#pragma once
// A named semaphore of count one that excludes every other holder of the same
// name, in this process and in every other: one card is worked on by one
// Device object at a time.  On POSIX a name that is the path of an image file
// or a block device is locked on that file itself, with a write lock on a
// descriptor that can write it (an open-file-description lock: two objects of
// one process exclude each other too, and so do processes of different users,
// whatever path spelling they use); only those who may write the card can
// take it, so a reader's lock never keeps anyone out.  A card nobody can
// write (write-protected, or on a read-only file system) is locked with flock
// on a read-only descriptor.  Any other name, and a card the caller may only
// read, has a lock file in the caller's private lock folder; such a reader
// is still refused while a writer holds the card.  A lock dies
// with its process, so a crashed program never leaves a card locked.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace nuvra {

class NamedSemaphore {
public:
    // Creates (or opens, when another holder made it) the semaphore of that
    // name without taking it.  A name that is not a lockable path and whose
    // lock folder may not be used (see LockFolder) gets a semaphore that
    // excludes within this process only, so no other user can make an open
    // fail.  Null when the lock file in a usable folder cannot be had (the
    // caller answers NUVRA_E_NO_MEMORY).
    static std::unique_ptr<NamedSemaphore> Open(const std::string& name);

    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;
    virtual ~NamedSemaphore();  // releases when held, then closes

    // Takes the semaphore when no other holder has it; false at once otherwise,
    // also when this object holds it already (count one).  Any thread may
    // release what another thread took.
    [[nodiscard]] bool TryAcquire() noexcept;
    // Gives it back; releasing a semaphore this object does not hold does
    // nothing.
    void Release() noexcept;

    // The file that carries the lock of a name: the name is outside input, so
    // it is hex-encoded (lower case, then ".lock") and can never leave the
    // lock folder.  A name too long for one file name is kept as the hex of
    // its first 64 bytes, its length and a 64-bit hash of the whole name.
    static std::string LockPathFor(const std::string& name);
    // The private lock folder of names that are not paths: $NUVRA_LOCK_DIR
    // when set and not empty, else $XDG_RUNTIME_DIR/nuvra-locks, else
    // /tmp/nuvra-locks-UID.  Open creates it 0700 and never uses one that is
    // not a directory of ours (a symlink, a folder owned by another user or
    // open to group or others).
    static std::string LockFolder();

private:
    explicit NamedSemaphore(int fd) : fd_(fd) {}
    NamedSemaphore(int fd, std::string processName, bool writeLock = true)
        : fd_(fd), processName_(std::move(processName)), writeLock_(writeLock) {}
    int fd_;                   // the locked file; -1 when the lock is this process's only
    std::string processName_;  // the name, for a lock of this process only
    bool writeLock_ = true;    // a write lock of the whole file, else flock (a card nobody can write)
    int probeFd_ = -1;         // a card only others may write, read-only: where a writer's lock shows
    std::atomic<bool> held_{false};
};

}  // namespace nuvra

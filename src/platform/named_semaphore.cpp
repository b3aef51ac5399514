// Named semaphores on POSIX: the card itself, or one lock file per name in a
// private folder, under a write lock of the whole file.  A Win32 build puts its named kernel semaphores in a
// file of its own beside this one.
#if !defined(_WIN32)

#include "platform/named_semaphore.h"
#include "base/hex_text.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

namespace nuvra {
namespace {

constexpr const char* kLockSuffix = ".lock";
// Names of simulated cards, which are never paths.
constexpr const char* kSimulatedPrefix = "sim:";
// Names up to this many bytes are kept whole: 2 * 120 + 5 stays well below
// the 255 bytes of one file name.
constexpr std::size_t kMaxWholeNameBytes = 120;
// A longer name keeps the hex of this many of its first bytes.
constexpr std::size_t kLongNamePrefixBytes = 64;

std::uint64_t Fnv1a64(const std::string& text) noexcept {
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001B3ULL;
    }
    return hash;
}

// The lock file's own name.  Whole names give "<hex>.lock" (hex digits only
// before the one dot); long names give "<hex>.<length>.<hash>.lock", which
// has more dots, so the two forms never meet.  Two long names that share
// their first 64 bytes, their length and their hash would exclude each
// other: a needless "in use", never two holders of one name.
std::string LockFileNameFor(const std::string& name) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    std::string leaf;
    if (name.size() <= kMaxWholeNameBytes) {
        base::AppendHex(leaf, bytes, name.size());
    } else {
        base::AppendHex(leaf, bytes, kLongNamePrefixBytes);
        leaf += '.';
        leaf += std::to_string(name.size());
        leaf += '.';
        const std::uint64_t hash = Fnv1a64(name);
        unsigned char hashBytes[8];
        for (int i = 0; i < 8; ++i) hashBytes[i] = static_cast<unsigned char>(hash >> (56 - 8 * i));
        base::AppendHex(leaf, hashBytes, sizeof hashBytes);
    }
    leaf += kLockSuffix;
    return leaf;
}

const char* NonEmptyEnv(const char* variable) noexcept {
    const char* value = std::getenv(variable);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// Opens the lock folder, creating it when missing, and accepts it only when
// it is a real directory (not a symlink) of this user that no one else may
// enter.  The checks are made on the open descriptor, so the folder cannot be
// swapped between the check and the use.  -1 when refused.
int OpenLockFolder(const std::string& folder) noexcept {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return -1;
    struct stat info {};
    const bool ours = ::fstat(dirFd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
                      (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
    if (!ours) {
        ::close(dirFd);
        return -1;
    }
    return dirFd;
}

int OpenLockFile(int dirFd, const std::string& leaf) noexcept {
    const int fd = ::openat(dirFd, leaf.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// An image file or a block device opened with mode; -1 for a failed open
// (its errno in error) and for any other kind of file.
int OpenCard(const std::string& name, int mode, int& error) noexcept {
    int fd;
    do {
        fd = ::open(name.c_str(), mode | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    error = fd < 0 ? errno : 0;
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A card reader whose card has its write-protect switch on.
bool SwitchedReadOnly(int fd) noexcept {
    struct stat info {};
    int readOnly = 0;
    return ::fstat(fd, &info) == 0 && S_ISBLK(info.st_mode) && ::ioctl(fd, BLKROGET, &readOnly) == 0 && readOnly != 0;
}

// Opens the card itself when name is the path of an image file or a block
// device: its own lock then excludes every process of every user that opens
// it through us, under any spelling of its path.  The lock is a write lock
// on a descriptor that can write the card, which only those who may write it
// can take: a reader's lock (flock, say) never keeps a writer out.  A card
// that nobody can write (a write-protected card, an image on a read-only file
// system) is locked on a read-only descriptor instead (writable false).  -1
// for any other name, and for a card that only others may write: its lock
// then lives in the caller's own lock folder, and probe gets a read-only
// descriptor of the card, on which a writer's lock can be seen.
int OpenCardForLock(const std::string& name, bool& writable, int& probe) noexcept {
    writable = true;
    probe = -1;
    if (name.rfind(kSimulatedPrefix, 0) == 0) return -1;
    int error = 0;
    const int fd = OpenCard(name, O_RDWR, error);
    if (fd >= 0 || (error != EROFS && error != EACCES && error != EPERM)) return fd;
    const bool readOnlyFileSystem = error == EROFS;
    const int readFd = OpenCard(name, O_RDONLY, error);
    if (readFd < 0) return -1;
    if (!readOnlyFileSystem && !SwitchedReadOnly(readFd)) {
        probe = readFd;
        return -1;
    }
    writable = false;
    return readFd;
}

// The names held by semaphores of this process that have no lock file (their
// lock folder could not be used).
struct ProcessNames {
    std::mutex guard;
    std::set<std::string> held;  // guarded by guard
};
ProcessNames& HeldInProcess() {
    static ProcessNames* names = new ProcessNames();  // never destroyed: semaphores may outlive static destructors
    return *names;
}

// An open-file-description lock of the whole file: held by the descriptor
// (so two objects of one process exclude each other too) and gone with its
// last close.  A write lock needs a descriptor open for writing.
bool WholeFileLock(int fd, short type) noexcept {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however far the file grows
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Whether another descriptor holds a write lock on the file: a reader who
// may not lock the card still stays out while a writer has it.
bool WriterHolds(int fd) noexcept {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_GETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc != 0 || lock.l_type != F_UNLCK;
}

bool FlockTry(int fd) noexcept {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void FlockRelease(int fd) noexcept {
    int rc;
    do {
        rc = ::flock(fd, LOCK_UN);
    } while (rc != 0 && errno == EINTR);
}

}  // namespace

std::string NamedSemaphore::LockFolder() {
    if (const char* dir = NonEmptyEnv("NUVRA_LOCK_DIR")) return dir;
    if (const char* runtime = NonEmptyEnv("XDG_RUNTIME_DIR")) return std::string(runtime) + "/nuvra-locks";
    return "/tmp/nuvra-locks-" + std::to_string(::geteuid());
}

std::string NamedSemaphore::LockPathFor(const std::string& name) { return LockFolder() + "/" + LockFileNameFor(name); }

std::unique_ptr<NamedSemaphore> NamedSemaphore::Open(const std::string& name) {
    bool writable = true;
    int probe = -1;
    int fd = OpenCardForLock(name, writable, probe);
    if (fd < 0) {
        writable = true;
        const int dirFd = OpenLockFolder(LockFolder());
        // A folder we may not use (another user's, say) leaves the lock to
        // this process: such names are simulated cards, which live in one
        // process only, or paths that no device answers to.
        if (dirFd < 0) fd = -1;
        if (dirFd >= 0) {
            fd = OpenLockFile(dirFd, LockFileNameFor(name));
            ::close(dirFd);
            if (fd < 0) {
                if (probe >= 0) ::close(probe);
                return nullptr;
            }
        }
    }
    try {
        // The constructor is private.
        std::unique_ptr<NamedSemaphore> made(new NamedSemaphore(fd, fd < 0 ? name : std::string(), writable));
        made->probeFd_ = probe;
        return made;
    } catch (...) {
        if (fd >= 0) ::close(fd);
        if (probe >= 0) ::close(probe);
        throw;
    }
}

NamedSemaphore::~NamedSemaphore() {
    Release();
    if (fd_ >= 0) ::close(fd_);
    if (probeFd_ >= 0) ::close(probeFd_);
}

bool NamedSemaphore::TryAcquire() noexcept {
    // A descriptor that already holds the lock is granted it again, so this
    // object's own hold is kept apart first.
    if (held_.exchange(true, std::memory_order_acq_rel)) return false;
    bool taken = false;
    if (fd_ >= 0) {
        taken = writeLock_ ? WholeFileLock(fd_, F_WRLCK) : FlockTry(fd_);
    } else {
        ProcessNames& names = HeldInProcess();
        const std::lock_guard<std::mutex> hold(names.guard);
        try {
            taken = names.held.insert(processName_).second;
        } catch (...) {
            taken = false;
        }
    }
    if (!taken) {
        held_.store(false, std::memory_order_release);
        return false;
    }
    if (probeFd_ >= 0 && WriterHolds(probeFd_)) {
        Release();
        return false;
    }
    return true;
}

void NamedSemaphore::Release() noexcept {
    if (!held_.load(std::memory_order_acquire)) return;
    // Unlocked before the flag drops, so a later try on this object finds the
    // lock free.
    if (fd_ >= 0) {
        if (writeLock_) {
            (void)WholeFileLock(fd_, F_UNLCK);
        } else {
            FlockRelease(fd_);
        }
    } else {
        ProcessNames& names = HeldInProcess();
        const std::lock_guard<std::mutex> hold(names.guard);
        names.held.erase(processName_);
    }
    held_.store(false, std::memory_order_release);
}

}  // namespace nuvra

#endif  // !_WIN32

#include "posix_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

namespace corvane {
namespace {

// O_NONBLOCK only keeps the open itself from waiting (on a FIFO, say); it is
// cleared once the descriptor is known to be a file or a block device.
constexpr int kOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

int OpenRetrying(const std::string& path, int mode) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), mode | kOpenFlags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens for reading and writing, else read-only where writing is what was refused.
int OpenPath(const std::string& path, bool& readOnly) {
    readOnly = false;
    const int fd = OpenRetrying(path, O_RDWR);
    if (fd >= 0 || !PosixDevice::FallsBackToReadOnly(errno)) return fd;
    readOnly = true;
    return OpenRetrying(path, O_RDONLY);
}

std::uint32_t OpenErrorCode(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
        case ENXIO:
        case ENODEV:
        case EISDIR: return CVN_E_NO_DEVICE;
        default: return CVN_E_IO;
    }
}

// What a card reader answers once its card is out, or the reader itself is.
bool MediumGone(int err) { return err == ENOMEDIUM || err == ENODEV || err == ENXIO; }

std::uint32_t TransferErrorCode(int err, bool writing) {
    if (MediumGone(err)) return CVN_E_NOT_READY;
    if (writing && (err == EROFS || err == EPERM || err == EACCES)) return CVN_E_WRITE_PROTECTED;
    return CVN_E_IO;
}

void CloseRetrying(int fd) {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    static_cast<void>(::close(fd));
}

std::uint64_t ByteOffset(std::uint64_t sector) { return sector * kSectorSize; }

// Reads a small decimal sysfs attribute such as "1\n".
bool ReadSysNumber(const std::string& file, std::uint64_t& value) {
    const int fd = OpenRetrying(file, O_RDONLY);
    if (fd < 0) return false;
    char text[32];
    ssize_t n = -1;
    do {
        n = ::read(fd, text, sizeof text);
    } while (n < 0 && errno == EINTR);
    CloseRetrying(fd);
    if (n <= 0) return false;
    std::uint64_t v = 0;
    bool digits = false;
    for (ssize_t i = 0; i < n && text[i] != '\n'; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        const auto d = static_cast<std::uint64_t>(text[i] - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
        digits = true;
    }
    value = v;
    return digits;
}

std::vector<std::string> SysBlockNames() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/sys/block");
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::uint32_t OpenHostDevice(const std::string& path, std::unique_ptr<BlockDevice>& device) {
    auto posix = std::make_unique<PosixDevice>(path);
    const std::uint32_t r = posix->Open();
    if (r == CVN_OK) device = std::move(posix);
    return r;
}

void ListHostDevices(std::vector<CvnDeviceEntry>& entries) {
    for (const std::string& name : SysBlockNames()) {
        const std::string base = "/sys/block/" + name + "/";
        std::uint64_t removable = 0;
        if (!ReadSysNumber(base + "removable", removable) || removable != 1) continue;
        std::uint64_t sectors = 0;  // sysfs counts 512-byte units whatever the device's block size
        std::uint64_t readOnly = 0;
        if (!ReadSysNumber(base + "size", sectors)) sectors = 0;
        if (!ReadSysNumber(base + "ro", readOnly)) readOnly = 0;
        std::string path = "/dev/" + name;
        std::replace(path.begin(), path.end(), '!', '/');  // sysfs writes "cciss!c0d0" for /dev/cciss/c0d0
        CvnDeviceEntry entry{};
        if (path.size() >= sizeof entry.name) continue;
        std::memcpy(entry.name, path.c_str(), path.size() + 1);
        entry.sectorCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors, 0xFFFFFFFFu));
        entry.flags = readOnly != 0 ? CVN_DEVICE_READ_ONLY : 0u;
        entries.push_back(entry);
    }
}

bool PosixDevice::FallsBackToReadOnly(int err) noexcept { return err == EACCES || err == EROFS || err == EPERM; }

PosixDevice::PosixDevice(std::string path) : path_(std::move(path)) {}

PosixDevice::~PosixDevice() {
    if (fd_ >= 0) CloseRetrying(fd_);
}

std::uint32_t PosixDevice::Open() {
    // The path is kept as it led at the open: a later change of the process's
    // directory must not make the image look moved (nor find another file of
    // the same relative name).
    if (!path_.empty() && path_.front() != '/') {
        std::error_code error;
        std::filesystem::path absolute = std::filesystem::absolute(path_, error);
        if (error) return OpenErrorCode(error.value());
        path_ = absolute.string();
    }
    bool readOnly = false;
    const int fd = OpenPath(path_, readOnly);
    if (fd >= 0) return Adopt(fd, readOnly);
    const int err = errno;
    if (err != ENOMEDIUM) return OpenErrorCode(err);
    blockDevice_ = true;  // a card reader without a card: the probe tries again
    return CVN_OK;
}

std::uint32_t PosixDevice::Adopt(int fd, bool readOnly) {
    struct stat st {};
    std::uint32_t r = CVN_OK;
    if (::fstat(fd, &st) != 0) {
        r = CVN_E_IO;
    } else if (S_ISREG(st.st_mode)) {
        blockDevice_ = false;
        fileDevice_ = st.st_dev;
        fileInode_ = st.st_ino;
        RememberImage(st);
    } else if (S_ISBLK(st.st_mode)) {
        blockDevice_ = true;
        int roSwitch = 0;  // the card's write-protect switch, as the reader reports it
        if (::ioctl(fd, BLKROGET, &roSwitch) == 0 && roSwitch != 0) readOnly = true;
    } else {
        r = CVN_E_NO_DEVICE;
    }
    const int flags = r == CVN_OK ? ::fcntl(fd, F_GETFL) : -1;
    if (r == CVN_OK && (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) r = CVN_E_IO;
    if (r != CVN_OK) {
        CloseRetrying(fd);
        return r;
    }
    fd_ = fd;
    readOnly_ = readOnly;
    return CVN_OK;
}

std::uint32_t PosixDevice::Probe(std::uint64_t& sectorCount, bool thorough) {
    return blockDevice_ ? ProbeBlockDevice(sectorCount, thorough) : ProbeImage(sectorCount);
}

std::uint32_t PosixDevice::SameSize(std::uint64_t sectorCount) {
    if (sectorCount == 0) return CVN_E_NOT_READY;
    if (seenSectors_ == 0) seenSectors_ = sectorCount;
    return sectorCount == seenSectors_ ? CVN_OK : CVN_E_NOT_READY;
}

void PosixDevice::RememberImage(const struct stat& st) {
    seenChange_ = st.st_ctim;
    seenLinks_ = st.st_nlink;
    probesSincePathCheck_ = 0;
}

bool PosixDevice::PathMayHaveChanged(const struct stat& st) {
    if (++probesSincePathCheck_ >= kPathCheckInterval || st.st_nlink != seenLinks_) return true;
    const auto same = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    if (same(st.st_ctim, seenChange_)) return false;
    if (same(st.st_ctim, st.st_mtim)) {
        seenChange_ = st.st_ctim;  // a write of data, ours or another's
        return false;
    }
    return true;
}

bool PosixDevice::PathLeadsHere() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 && st.st_dev == fileDevice_ && st.st_ino == fileInode_;
}

std::uint32_t PosixDevice::ProbeImage(std::uint64_t& sectorCount) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return MediumGone(errno) ? CVN_E_NOT_READY : CVN_E_IO;
    // No link left: the image was removed, or another file was put at its path.
    if (st.st_nlink == 0) return CVN_E_NOT_READY;
    sectorCount = static_cast<std::uint64_t>(st.st_size) / kSectorSize;
    if (const std::uint32_t r = SameSize(sectorCount); r != CVN_OK) return r;
    if (!PathMayHaveChanged(st)) return CVN_OK;
    // Moved away, or replaced while it has another name: another card.
    if (!PathLeadsHere()) return CVN_E_NOT_READY;
    RememberImage(st);
    return CVN_OK;
}

std::uint32_t PosixDevice::SameDiskSeq() {
#ifdef BLKGETDISKSEQ
    // A card swapped between two requests of ours, of the same size, shows
    // here; kernels before 5.15 do not know the request, and then only the
    // size tells.
    std::uint64_t seq = 0;
    if (::ioctl(fd_, BLKGETDISKSEQ, &seq) != 0) return CVN_OK;
    if (!diskSeqSeen_) {
        diskSeqSeen_ = true;
        seenDiskSeq_ = seq;
    }
    return seq == seenDiskSeq_ ? CVN_OK : CVN_E_NOT_READY;
#else
    return CVN_OK;
#endif
}

std::uint32_t PosixDevice::ProbeBlockDevice(std::uint64_t& sectorCount, bool thorough) {
    if (fd_ < 0) {
        bool readOnly = false;
        const int fd = OpenPath(path_, readOnly);
        if (fd < 0 || Adopt(fd, readOnly) != CVN_OK || !blockDevice_) {
            if (fd_ >= 0) CloseRetrying(std::exchange(fd_, -1));
            blockDevice_ = true;
            return CVN_E_NOT_READY;
        }
    }
    std::uint64_t bytes = 0;
    if (::ioctl(fd_, BLKGETSIZE64, &bytes) != 0) return MediumGone(errno) ? CVN_E_NOT_READY : CVN_E_IO;
    sectorCount = bytes / kSectorSize;
    std::uint32_t r = SameSize(sectorCount);
    if (r == CVN_OK) r = SameDiskSeq();
    if (r != CVN_OK || !thorough) return r;
    unsigned char sector[kSectorSize];
    std::uint32_t done = 0;
    return ReadSectors(sector, 0, 1, done);
}

std::uint32_t PosixDevice::ReadSectors(void* buffer, std::uint64_t first, std::uint32_t count, std::uint32_t& done) {
    auto* data = static_cast<unsigned char*>(buffer);
    const std::uint64_t length = std::uint64_t{count} * kSectorSize;
    std::uint64_t moved = 0;
    std::uint32_t r = CVN_OK;
    while (moved < length) {
        const ssize_t n = ::pread(fd_, data + moved, length - moved, static_cast<off_t>(ByteOffset(first) + moved));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            r = n == 0 ? CVN_E_IO : TransferErrorCode(errno, false);  // 0: the image ended early
            break;
        }
        moved += static_cast<std::uint64_t>(n);
    }
    done = static_cast<std::uint32_t>(moved / kSectorSize);
    return r;
}

std::uint32_t PosixDevice::PwriteAll(const unsigned char* data, std::uint64_t length, std::uint64_t offset,
                                     std::uint64_t& moved) {
    moved = 0;
    while (moved < length) {
        const ssize_t n = ::pwrite(fd_, data + moved, length - moved, static_cast<off_t>(offset + moved));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 ? CVN_E_IO : TransferErrorCode(errno, true);
        moved += static_cast<std::uint64_t>(n);
    }
    if (!blockDevice_) return CVN_OK;
    // A card reader's write is done when the card has it, not the page cache:
    // a failed write-back would otherwise never be reported.
    int synced = -1;
    do {
        synced = ::fdatasync(fd_);
    } while (synced != 0 && errno == EINTR);
    if (synced == 0) return CVN_OK;
    moved = 0;
    return TransferErrorCode(errno, true);
}

std::uint32_t PosixDevice::WriteSectors(const void* buffer, std::uint64_t first, std::uint32_t count,
                                        std::uint32_t& done) {
    std::uint64_t moved = 0;
    const std::uint32_t r = PwriteAll(static_cast<const unsigned char*>(buffer), std::uint64_t{count} * kSectorSize,
                                      ByteOffset(first), moved);
    done = static_cast<std::uint32_t>(moved / kSectorSize);
    if (r == CVN_OK && !blockDevice_) {
        if (inWriteRun_) unnotedWrite_ = true;
        else NoteOwnWrite();
    }
    return r;
}

void PosixDevice::EndWriteRun() {
    inWriteRun_ = false;
    if (std::exchange(unnotedWrite_, false)) NoteOwnWrite();
}

void PosixDevice::NoteOwnWrite() {
    // Asking for the times after our write makes the file system stamp the
    // next change finer than the clock's tick, apart from our write's stamp.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_ctim.tv_sec == st.st_mtim.tv_sec && st.st_ctim.tv_nsec == st.st_mtim.tv_nsec)
        seenChange_ = st.st_ctim;
}

std::uint32_t PosixDevice::EraseSectors(std::uint64_t first, std::uint32_t count) {
    const std::vector<unsigned char> erased(std::uint64_t{count} * kSectorSize, 0xFF);
    std::uint64_t moved = 0;
    return PwriteAll(erased.data(), erased.size(), ByteOffset(first), moved);
}

}  // namespace corvane

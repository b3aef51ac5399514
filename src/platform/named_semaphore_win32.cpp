// Named semaphores on Windows: a kernel semaphore of count one per card,
// tried with a zero wait, in the global namespace where the caller may make
// objects there (a service and a desktop program then see each other's), else
// in the local one of its session.  A card is named by what it is, not by how
// its path is spelt: an image file by its volume's serial number and its file
// index, a device by the number of its disk, so that "Z:\tmp\t.img",
// "z:\TMP\.\T.IMG" and a drive letter beside its physical drive each
// take one lock.  The kernel closes a process's handles when it ends, so a
// crashed program never leaves a card locked.
// windows.h first: bcrypt.h takes its types from it.
#include <windows.h>

#include <bcrypt.h>

#include <winioctl.h>

#include <cstdint>
#include <cstdio>

#include "base/hex_text.h"
#include "platform/named_semaphore.h"

namespace nuvra {
namespace {

// The semaphore's handle lives in the object's descriptor field: handles are
// 32 bits wide in the 32-bit build, the only Windows build there is.
static_assert(sizeof(HANDLE) == sizeof(int), "a handle fits the descriptor field");

HANDLE ToHandle(int value) noexcept { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value)); }
int FromHandle(HANDLE handle) noexcept { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }

constexpr const char* kPrefix = "nuvra-card-";
// An object name has at most MAX_PATH characters: names of up to this many
// bytes are kept whole as hex, longer ones as the SHA-256 of the whole name.
constexpr std::size_t kMaxWholeNameBytes = 100;
constexpr std::size_t kDigestBytes = 32;

// The SHA-256 of text, through the system's hash provider; false when the
// system cannot give it.
bool Sha256(const std::string& text, unsigned char (&digest)[kDigestBytes]) noexcept {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    if (ok) {
        auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
        ok = BCRYPT_SUCCESS(::BCryptHashData(hash, data, static_cast<ULONG>(text.size()), 0)) &&
             BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, kDigestBytes, 0));
        ::BCryptDestroyHash(hash);
    }
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok;
}

}  // namespace

// Not a folder on Windows: the namespace the semaphores are made in first
// (Open falls back to "Local\\" where this one is refused).
std::string NamedSemaphore::LockFolder() { return "Global\\"; }

namespace {

// A device name ("\\.\E:", "\\.\PhysicalDrive1"), as the block library
// tells devices from image files.
bool IsDeviceName(const std::string& name) noexcept {
    return name.size() > 4 && name[0] == '\\' && name[1] == '\\' && name[2] == '.' && name[3] == '\\';
}

// What names a card whatever the spelling of its name: for a device, "disk-"
// and the number of the disk it is or lies on; for an image, "file-" and its
// volume's serial number and its file index.  An image is never keyed on a
// device number: the system may answer one for a file too (its volume's
// disk, the same for every file there).  Empty when the system tells
// neither (no such file: the open that follows fails anyway), or an index
// of 0, which some file systems give every file.
std::string CardIdentity(const std::string& name) {
    const HANDLE handle = ::CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return {};
    char text[64] = {};
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    BY_HANDLE_FILE_INFORMATION info{};
    if (IsDeviceName(name)) {
        if (::DeviceIoControl(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned,
                              nullptr) != FALSE &&
            returned >= sizeof number)
            std::snprintf(text, sizeof text, "disk-%lx-%lx", static_cast<unsigned long>(number.DeviceType),
                          static_cast<unsigned long>(number.DeviceNumber));
    } else if (::GetFileInformationByHandle(handle, &info) != FALSE &&
               (info.nFileIndexHigh != 0 || info.nFileIndexLow != 0)) {
        std::snprintf(text, sizeof text, "file-%08lx-%08lx%08lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                      static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
    }
    ::CloseHandle(handle);
    return text;
}

}  // namespace

// The object name of a card's semaphore, without its namespace.  A name the
// system tells no identity of is kept as itself: it is outside input, so as
// hex it never holds a backslash, a character the code page cannot carry, or
// a case the system could fold.  "h" marks the digest form of a long name,
// and identities hold a "-", so the forms never meet.  Empty when no digest
// can be had.
std::string NamedSemaphore::LockPathFor(const std::string& name) {
    std::string object = kPrefix;
    if (const std::string identity = CardIdentity(name); !identity.empty()) return object + identity;
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    if (name.size() <= kMaxWholeNameBytes) {
        base::AppendHex(object, bytes, name.size());
        return object;
    }
    unsigned char digest[kDigestBytes];
    if (!Sha256(name, digest)) return {};
    object += 'h';
    base::AppendHex(object, digest, kDigestBytes);
    return object;
}

std::unique_ptr<NamedSemaphore> NamedSemaphore::Open(const std::string& name) {
    const std::string object = LockPathFor(name);
    if (object.empty()) return nullptr;
    // Creates the semaphore free, or opens the one another holder made.  A
    // caller without the right to make global objects may still open one
    // that a caller with it made.
    const std::string global = LockFolder() + object;
    HANDLE handle = ::CreateSemaphoreA(nullptr, 1, 1, global.c_str());
    if (handle == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED)
        handle = ::OpenSemaphoreA(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, global.c_str());
    if (handle == nullptr) handle = ::CreateSemaphoreA(nullptr, 1, 1, ("Local\\" + object).c_str());
    if (handle == nullptr) return nullptr;
    try {
        return std::unique_ptr<NamedSemaphore>(new NamedSemaphore(FromHandle(handle)));  // the constructor is private
    } catch (...) {
        ::CloseHandle(handle);
        throw;
    }
}

NamedSemaphore::~NamedSemaphore() {
    Release();
    ::CloseHandle(ToHandle(fd_));
}

bool NamedSemaphore::TryAcquire() noexcept {
    // The count is one for every handle of the name, so a second try on this
    // object fails like anyone else's; the flag only says whether to release.
    if (held_.exchange(true, std::memory_order_acq_rel)) return false;
    const bool taken = ::WaitForSingleObject(ToHandle(fd_), 0) == WAIT_OBJECT_0;
    if (!taken) held_.store(false, std::memory_order_release);
    return taken;
}

void NamedSemaphore::Release() noexcept {
    if (!held_.load(std::memory_order_acquire)) return;
    ::ReleaseSemaphore(ToHandle(fd_), 1, nullptr);
    held_.store(false, std::memory_order_release);
}

}  // namespace nuvra

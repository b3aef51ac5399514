// Named semaphores on Windows: a kernel semaphore of count one per name, in
// the local namespace of the caller's session, tried with a zero wait.  The
// kernel closes a process's handles when it ends, so a crashed program never
// leaves a card locked.
// windows.h first: bcrypt.h takes its types from it.
#include <windows.h>

#include <bcrypt.h>

#include <cstdint>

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

// Not a folder on Windows: the namespace the semaphores are made in.
std::string NamedSemaphore::LockFolder() { return "Local\\"; }

// The object name of a card's semaphore.  The device name is outside input:
// as hex it never holds a backslash, a character the code page cannot carry,
// or a case the system could fold.  "h" marks the digest form of a long name,
// so the two forms never meet.  Empty when no digest can be had.
std::string NamedSemaphore::LockPathFor(const std::string& name) {
    std::string object = LockFolder() + kPrefix;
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
    // Creates the semaphore free, or opens the one another holder made.
    const HANDLE handle = ::CreateSemaphoreA(nullptr, 1, 1, object.c_str());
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

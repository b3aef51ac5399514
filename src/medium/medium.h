#pragma once
// The one choke point between the file-system library and the block library:
// every call of every layer into the block library goes through these, and
// nothing else includes corvane.h.  Tests observe and break it through the
// block library's test interface, never by replacing it.
#include <cstdint>

#include "platform/result.h"

namespace nuvra {

// The block library's answer while a physical format still runs, and its
// answer once when the format has ended.
inline constexpr std::uint32_t kFormatStillRunning = 0x4E55C008u;
inline constexpr std::uint32_t kFormatEnded = 0x4E5500E5u;
// The block library's answer to a write on a card that can only be read.
inline constexpr std::uint32_t kWriteProtected = 0x4E55C002u;

// Opens the named device; blockHandle is valid until CloseDevice.
Result OpenDevice(const char* name, std::uint32_t& blockHandle) noexcept;
Result CloseDevice(std::uint32_t blockHandle) noexcept;
// Hands the block library the address of the caller's window list, which
// stays valid until CloseDevice.
Result SetWindowList(std::uint32_t blockHandle, std::uint32_t* windowList) noexcept;
// Gives the block library its timeout; answers the previous value.
std::uint32_t SetTimeout(std::uint32_t blockHandle, std::uint32_t value) noexcept;
// The devices the block library knows, as its device-list call takes them.
Result ListDevices(void* list, std::uint32_t* count) noexcept;

// Reads count sectors (at most 0xFFFF) from first in one request.  done, when
// given, receives the sectors the block library reports read.
Result ReadSectors(std::uint32_t blockHandle, void* buffer, std::uint32_t first, std::uint32_t count,
                   std::uint16_t* done = nullptr) noexcept;
// Writes count sectors (at most 0xFFFF) to first in one request.
Result WriteSectors(std::uint32_t blockHandle, const void* buffer, std::uint32_t first, std::uint32_t count) noexcept;
Result TestMediaReady(std::uint32_t blockHandle) noexcept;
// True once the medium is gone for good (pulled, or another put in its
// place); a not-ready answer that may pass, or a failed query, is not.
bool MediumLost(std::uint32_t blockHandle) noexcept;
// The medium has lastSector + 1 sectors of sectorSize bytes.
Result ReadCapacity(std::uint32_t blockHandle, std::uint32_t& lastSector, std::uint32_t& sectorSize) noexcept;
// Begins and ends a run of writes that make one change: every write is still
// checked first, and the block library notes its own writes once, at the end
// (runs nest).
Result BeginWriteRun(std::uint32_t blockHandle) noexcept;
Result EndWriteRun(std::uint32_t blockHandle) noexcept;

// The writes of one operation as one run, for a scope.
class WriteRun {
public:
    explicit WriteRun(std::uint32_t blockHandle) noexcept : blockHandle_(blockHandle) {
        (void)BeginWriteRun(blockHandle_);
    }
    WriteRun(const WriteRun&) = delete;
    WriteRun& operator=(const WriteRun&) = delete;
    ~WriteRun() { (void)EndWriteRun(blockHandle_); }

private:
    std::uint32_t blockHandle_;
};

// Starts the block library's physical format of the whole medium.
Result StartPhysicalFormat(std::uint32_t blockHandle) noexcept;

}  // namespace nuvra

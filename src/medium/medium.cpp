/*
 * Forwards each request of the file-system code to one block library call and hands back its
 * answer, mostly unchanged. No state is kept here: the handle that OpenDevice fills in ties the
 * later calls together until CloseDevice.
 */
#include "medium/medium.h"

#include <cassert>

#include "corvane.h"

namespace nuvra {

// The header spells these codes out as numbers so that its users need not include corvane.h; a
// differing value stops the build here.
static_assert(kFormatStillRunning == CVN_E_FORMAT_RUNNING);
static_assert(kFormatEnded == CVN_E_FORMAT_ENDED);

Result OpenDevice(const char* name, std::uint32_t& blockHandle) noexcept { return CVN_OpenDev(name, &blockHandle); }

Result CloseDevice(std::uint32_t blockHandle) noexcept { return CVN_CloseDev(blockHandle); }

Result SetWindowList(std::uint32_t blockHandle, std::uint32_t* windowList) noexcept {
    return CVN_SetWindowList(blockHandle, windowList);
}

std::uint32_t SetTimeout(std::uint32_t blockHandle, std::uint32_t value) noexcept {
    return CVN_SetTimeout(blockHandle, value);
}

Result ListDevices(void* list, std::uint32_t* count) noexcept { return CVN_ListDevice(list, count); }

Result ReadSectors(std::uint32_t blockHandle, void* buffer, std::uint32_t first, std::uint32_t count,
                   std::uint16_t* done) noexcept {
    // The count is narrowed to 16 bits below, where 0x10000 would become 0, so a longer transfer
    // must be split by the caller.
    assert(count <= 0xFFFF);
    std::uint16_t got = 0;
    const Result r = CVN_Read(blockHandle, buffer, first, static_cast<std::uint16_t>(count), &got);
    // Set on failure too, so a caller can see how far a broken read came.
    if (done != nullptr) *done = got;
    return r;
}

Result WriteSectors(std::uint32_t blockHandle, const void* buffer, std::uint32_t first, std::uint32_t count) noexcept {
    assert(count <= 0xFFFF);
    // The call needs a place for its count, but callers get the result code alone.
    std::uint16_t put = 0;
    return CVN_Write(blockHandle, buffer, first, static_cast<std::uint16_t>(count), &put);
}

Result TestMediaReady(std::uint32_t blockHandle) noexcept { return CVN_TestMediaReady(blockHandle); }

bool MediumLost(std::uint32_t blockHandle) noexcept {
    std::uint32_t lost = 0;
    // A failed query counts as not lost, so PollMediaFormat goes on reporting a running format.
    return CVN_GetMediumLost(blockHandle, &lost) == CVN_OK && lost != 0;
}

Result ReadCapacity(std::uint32_t blockHandle, std::uint32_t& lastSector, std::uint32_t& sectorSize) noexcept {
    return CVN_ReadCapacity(blockHandle, &lastSector, &sectorSize);
}

Result BeginWriteRun(std::uint32_t blockHandle) noexcept { return CVN_BeginWriteRun(blockHandle); }

Result EndWriteRun(std::uint32_t blockHandle) noexcept { return CVN_EndWriteRun(blockHandle); }

Result StartPhysicalFormat(std::uint32_t blockHandle) noexcept { return CVN_Format(blockHandle); }

}  // namespace nuvra

// The C API: each function checks its arguments, finds the device of the
// handle and calls it.  Nothing is thrown across it: running out of memory or
// threads answers CVN_E_NO_MEMORY.
#include "corvane.h"

#include <cstring>
#include <utility>

#include "corvane_library.h"

namespace corvane {
namespace {

// Runs body with the device of handle, or answers CVN_E_BAD_HANDLE.
template <typename Body>
std::uint32_t WithDevice(std::uint32_t handle, Body&& body) noexcept {
    // The function is noexcept, so an exception that got past Guarded would end the program
    // instead of reaching the C caller.
    return Guarded([&]() -> std::uint32_t {
        // CVN_E_BAD_HANDLE is what With answers when it finds no device; otherwise the body's own
        // code comes back unchanged.
        return CorvaneLibrary::Instance().handles.With(handle, CVN_E_BAD_HANDLE, std::forward<Body>(body));
    });
}

}  // namespace
}  // namespace corvane

using corvane::CorvaneLibrary;
using corvane::Device;

extern "C" {

CVN_EXPORT uint32_t CVN_API CVN_OpenDev(const char* name, uint32_t* handle) {
    if (handle == nullptr) return CVN_E_INVALID_ARG;
    *handle = 0;
    // The handle is zeroed before this check, so a null or empty name leaves 0 there and not a
    // stale value.
    if (name == nullptr || *name == '\0') return CVN_E_INVALID_ARG;
    return corvane::Guarded([&] { return CorvaneLibrary::Instance().OpenDevice(name, *handle); });
}

CVN_EXPORT uint32_t CVN_API CVN_SetWindowList(uint32_t handle, uint32_t* windowList) {
    return corvane::WithDevice(handle, [&](Device& device) {
        // Tested inside the body, so a bad handle together with a null pointer answers
        // CVN_E_BAD_HANDLE.
        if (windowList == nullptr) return CVN_E_INVALID_ARG;
        device.SetWindowList(windowList);
        return CVN_OK;
    });
}

CVN_EXPORT uint32_t CVN_API CVN_CloseDev(uint32_t handle) {
    return corvane::Guarded([&] {
        // The handle leaves the table before the device is closed, so closing it twice answers
        // CVN_E_BAD_HANDLE the second time.
        const auto device = CorvaneLibrary::Instance().handles.Remove(handle);
        if (!device) return CVN_E_BAD_HANDLE;
        device->Close();
        return CVN_OK;
    });
}

CVN_EXPORT uint32_t CVN_API CVN_ReadCapacity(uint32_t handle, uint32_t* lastSector, uint32_t* sectorSize) {
    return corvane::WithDevice(handle, [&](Device& device) {
        if (lastSector == nullptr || sectorSize == nullptr) return CVN_E_INVALID_ARG;
        return device.ReadCapacity(*lastSector, *sectorSize);
    });
}

CVN_EXPORT uint32_t CVN_API CVN_TestMediaReady(uint32_t handle) {
    return corvane::WithDevice(handle, [](Device& device) { return device.TestMediaReady(); });
}

CVN_EXPORT uint32_t CVN_API CVN_GetMediumLost(uint32_t handle, uint32_t* lost) {
    return corvane::WithDevice(handle, [&](Device& device) {
        if (lost == nullptr) return CVN_E_INVALID_ARG;
        *lost = device.MediumLost() ? 1u : 0u;
        // CVN_OK only says that the question was answered; the loss itself is told in *lost, which
        // a bad handle leaves untouched.
        return CVN_OK;
    });
}

// The 16-bit count limits one call to 65535 sectors: 64 MiB in sectors of 512 bytes is 131072
// sectors and takes at least three calls.
CVN_EXPORT uint32_t CVN_API CVN_Read(uint32_t handle, void* buffer, uint32_t firstSector, uint16_t count,
                                     uint16_t* done) {
    // Cleared before the handle is looked up, because a bad handle never reaches the body that
    // sets it.
    if (done != nullptr) *done = 0;
    return corvane::WithDevice(handle, [&](Device& device) {
        uint16_t moved = 0;
        const uint32_t r = device.Read(buffer, firstSector, count, moved);
        // Copied whatever r is, so a caller can see how far a failed request got.
        if (done != nullptr) *done = moved;
        return r;
    });
}

CVN_EXPORT uint32_t CVN_API CVN_Write(uint32_t handle, const void* buffer, uint32_t firstSector, uint16_t count,
                                      uint16_t* done) {
    if (done != nullptr) *done = 0;
    return corvane::WithDevice(handle, [&](Device& device) {
        // The device needs a place for its count even when the caller passed a null done.
        uint16_t moved = 0;
        const uint32_t r = device.Write(buffer, firstSector, count, moved);
        if (done != nullptr) *done = moved;
        return r;
    });
}

CVN_EXPORT uint32_t CVN_API CVN_BeginWriteRun(uint32_t handle) {
    return corvane::WithDevice(handle, [](Device& device) {
        device.BeginWriteRun();
        return CVN_OK;
    });
}

CVN_EXPORT uint32_t CVN_API CVN_EndWriteRun(uint32_t handle) {
    return corvane::WithDevice(handle, [](Device& device) {
        device.EndWriteRun();
        return CVN_OK;
    });
}

CVN_EXPORT uint32_t CVN_API CVN_Format(uint32_t handle) {
    return corvane::WithDevice(handle, [](Device& device) { return device.Format(); });
}

CVN_EXPORT uint32_t CVN_API CVN_SetTimeout(uint32_t handle, uint32_t value) {
    // The answer is the previous value, not a code: a bad handle gives 0.
    try {
        // Guarded is not used here, since its error code would read as a previous timeout.
        return CorvaneLibrary::Instance().handles.With(handle, 0,
                                                       [&](Device& device) { return device.SetTimeout(value); });
    } catch (...) {
        // A caller cannot tell this 0 from a previous value of 0.
        return 0;
    }
}

CVN_EXPORT uint32_t CVN_API CVN_ListDevice(void* list, uint32_t* count) {
    if (count == nullptr) return CVN_E_INVALID_ARG;
    return corvane::Guarded([&] {
        const auto entries = CorvaneLibrary::Instance().ListDevices();
        const auto total = static_cast<uint32_t>(entries.size());
        // With a null list the incoming *count is ignored and the total comes back, for sizing the
        // array.
        if (list == nullptr) {
            *count = total;
            return CVN_OK;
        }
        const uint32_t room = *count;
        // With 5 devices and room for 3, the first 3 are copied, *count becomes 3 and the answer
        // is CVN_E_TOO_MANY; the total is not reported then.
        const uint32_t written = total < room ? total : room;
        // The list must hold *count whole entries; the test keeps memcpy from getting the null
        // data pointer an empty vector may have.
        if (written > 0) std::memcpy(list, entries.data(), written * sizeof(CvnDeviceEntry));
        *count = written;
        return total > room ? CVN_E_TOO_MANY : CVN_OK;
    });
}

}  // extern "C"

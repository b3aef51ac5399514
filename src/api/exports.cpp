// The exported functions.  Almost every one is the same thin wrapper, written
// out in each so that a reader (or a tool) follows its arguments straight into
// the handle: enter the device handle (a refusal is the answer), call one
// operation of it, keep its code as the last result, answer 1 for NUVRA_OK
// and 0 otherwise.  Nothing is thrown across this boundary: each export's
// handler turns what escaped into a code (AnswerCaught).
#include <cstdint>
#include <utility>

#include "api/device_handle.h"
#include "api/file_handle.h"
#include "api/guarded.h"
#include "api/registry.h"
#include "medium/medium.h"
#include "nuvra.h"
#include "volume/options.h"

namespace nuvra {
namespace {

// Success is stored too, so a call that worked replaces an older failure. A busy handle, for
// example, stores NUVRA_E_BUSY and answers 0.
int Answer(Result r) noexcept {
    SetLastResult(r.Code());
    return Ok(r) ? 1 : 0;
}

// An export's handler: the escaped exception's code is the answer.
int AnswerCaught() noexcept { return Answer(CaughtCode()); }

// A call's stay inside a device handle, so that no close destroys the handle
// (or its Device) under it.  Code() is NUVRA_E_BAD_HANDLE for an address not
// in the handle table and NUVRA_E_BUSY while the handle is being closed.
class HandleUse {
public:
    explicit HandleUse(NUVRA_DEVICE device) : code_(Registry::Instance().EnterHandle(device, handle_, slot_)) {}
    HandleUse(const HandleUse&) = delete;
    HandleUse& operator=(const HandleUse&) = delete;
    ~HandleUse() {
        // Handle_ still null means the entry was refused, so there is no stay to end.
        if (handle_ != nullptr) Registry::Instance().LeaveHandle(slot_);
    }
    Result Code() const noexcept { return code_; }
    // To be called only once Code() has been found to be OK; after a refusal there may be no
    // handle to refer to.
    [[nodiscard]] DeviceHandle& Handle() const noexcept { return *handle_; }

private:
    // handle_ and slot_ must stay declared before code_. Members are initialised in declaration
    // order, so these defaults are set first and EnterHandle, run for code_, then fills them. With
    // code_ first, the defaults would wipe out the entered handle and LeaveHandle would not run.
    DeviceHandle* handle_ = nullptr;
    int slot_ = -1;
    Result code_;
};

}  // namespace
}  // namespace nuvra

using nuvra::DeviceHandle;
using nuvra::FileHandle;
using nuvra::Registry;
using nuvra::Result;

extern "C" {

// Does not go through Answer, so asking for the code does not replace it.
NUVRA_EXPORT uint32_t NUVRA_API NUVRA_GetError(void) { return nuvra::LastResult(); }

NUVRA_EXPORT int NUVRA_API NUVRA_Create(NUVRA_DEVICE device, const char* shortName, const char* longName) try {
    const nuvra::HandleUse use(device);
    if (!nuvra::Ok(use.Code())) return nuvra::Answer(use.Code());
    DeviceHandle& h = use.Handle();
    // The operation and Answer both finish before use is destroyed, so the code is stored while
    // the handle is still entered.
    return nuvra::Answer(h.Create(shortName, longName));
} catch (...) {
    // The handler of a function try block starts after the body's locals are destroyed, so the
    // device handle has already been left here, even when the operation threw.
    return nuvra::AnswerCaught();
}

NUVRA_EXPORT NUVRA_FILE NUVRA_API NUVRA_Open(NUVRA_DEVICE device, const char* name, uint32_t mode) try {
    const nuvra::HandleUse use(device);
    if (!nuvra::Ok(use.Code())) {
        (void)nuvra::Answer(use.Code());
        return nullptr;
    }
    DeviceHandle& h = use.Handle();
    FileHandle* file = nullptr;
    // The slot keeps ownership of the file handle. The caller holds only its address, which later
    // calls compare with the table before using it.
    return nuvra::Answer(h.Open(name, mode, file)) ? reinterpret_cast<NUVRA_FILE>(file) : nullptr;
} catch (...) {
    (void)nuvra::AnswerCaught();
    return nullptr;
}

NUVRA_EXPORT int NUVRA_API NUVRA_Read(NUVRA_DEVICE device, NUVRA_FILE file, void* buffer, uint32_t count,
                                      uint32_t* done) try {
    const nuvra::HandleUse use(device);
    if (!nuvra::Ok(use.Code())) return nuvra::Answer(use.Code());
    DeviceHandle& h = use.Handle();
    return nuvra::Answer(h.Read(file, buffer, count, done));
} catch (...) {
    return nuvra::AnswerCaught();
}

NUVRA_EXPORT int NUVRA_API NUVRA_Write(NUVRA_DEVICE device, NUVRA_FILE file, const void* buffer, uint32_t count,
                                       uint32_t* done) try {
    const nuvra::HandleUse use(device);
    if (!nuvra::Ok(use.Code())) return nuvra::Answer(use.Code());
    DeviceHandle& h = use.Handle();
    return nuvra::Answer(h.Write(file, buffer, count, done));
} catch (...) {
    return nuvra::AnswerCaught();
}

NUVRA_EXPORT int NUVRA_API NUVRA_Delete(NUVRA_DEVICE device, const char* name) try {
    const nuvra::HandleUse use(device);
    if (!nuvra::Ok(use.Code())) return nuvra::Answer(use.Code());
    DeviceHandle& h = use.Handle();
    return nuvra::Answer(h.Delete(name));
} catch (...) {
    return nuvra::AnswerCaught();
}

NUVRA_EXPORT int NUVRA_API NUVRA_Seek(NUVRA_DEVICE device, NUVRA_FILE file, int32_t offset, uint32_t origin,
                                      uint32_t* newPosition) try {
    const nuvra::HandleUse use(device);
    if (!nuvra::Ok(use.Code())) return nuvra::Answer(use.Code());
    DeviceHandle& h = use.Handle();
    return nuvra::Answer(h.Seek(file, offset, origin, newPosition));
} catch (...) {
    return nuvra::AnswerCaught();
}

NUVRA_EXPORT int NUVRA_API NUVRA_Close(NUVRA_DEVICE device, NUVRA_FILE file) try {
    const nuvra::HandleUse use(device);
    if (!nuvra::Ok(use.Code())) return nuvra::Answer(use.Code());
    DeviceHandle& h = use.Handle();
    // After NUVRA_E_BUSY the file is still open and the close can be repeated. Once the close
    // itself has run, even a failure empties the slot, and the file handle is gone.
    return nuvra::Answer(h.Close(file));
} catch (...) {
    return nuvra::AnswerCaught();
}

NUVRA_EXPORT int NUVRA_API NUVRA_GetAttribute(NUVRA_DEVICE device, const char* name, EntryInfo* info) try {
    const nuvra::HandleUse use(device);
    if (!nuvra::Ok(use.Code())) return nuvra::Answer(use.Code());
    DeviceHandle& h = use.Handle();
    return nuvra::Answer(h.GetAttribute(name, info));
} catch (...) {
    return nuvra::AnswerCaught();
}

NUVRA_EXPORT int NUVRA_API NUVRA_SetAttribute(NUVRA_DEVICE device, const char* name, const EntryInfo* info) try {
    const nuvra::HandleUse use(device);
    if (!nuvra::Ok(use.Code())) return nuvra::Answer(use.Code());
    DeviceHandle& h = use.Handle();
    return nuvra::Answer(h.SetAttribute(name, info));
} catch (...) {
    return nuvra::AnswerCaught();
}

NUVRA_EXPORT int NUVRA_API NUVRA_Rename(NUVRA_DEVICE device, const char* oldName, const char* newName) try {
    const nuvra::HandleUse use(device);
    if (!nuvra::Ok(use.Code())) return nuvra::Answer(use.Code());
    DeviceHandle& h = use.Handle();
    return nuvra::Answer(h.Rename(oldName, newName));
} catch (...) {
    return nuvra::AnswerCaught();
}

NUVRA_EXPORT int NUVRA_API NUVRA_CreateDir(NUVRA_DEVICE device, const char* name) try {
    const nuvra::HandleUse use(device);
    if (!nuvra::Ok(use.Code())) return nuvra::Answer(use.Code());
    DeviceHandle& h = use.Handle();
    return nuvra::Answer(h.CreateDir(name));
} catch (...) {
    return nuvra::AnswerCaught();
}

NUVRA_EXPORT int NUVRA_API NUVRA_DeleteDir(NUVRA_DEVICE device, const char* name) try {
    const nuvra::HandleUse use(device);
    if (!nuvra::Ok(use.Code())) return nuvra::Answer(use.Code());
    DeviceHandle& h = use.Handle();
    return nuvra::Answer(h.DeleteDir(name));
} catch (...) {
    return nuvra::AnswerCaught();
}

NUVRA_EXPORT int NUVRA_API NUVRA_ChangeDir(NUVRA_DEVICE device, const char* name) try {
    const nuvra::HandleUse use(device);
    if (!nuvra::Ok(use.Code())) return nuvra::Answer(use.Code());
    DeviceHandle& h = use.Handle();
    // The current directory belongs to this handle, so other handles on the same card keep theirs.
    return nuvra::Answer(h.ChangeDir(name));
} catch (...) {
    return nuvra::AnswerCaught();
}

NUVRA_EXPORT int NUVRA_API NUVRA_ListDir(NUVRA_DEVICE device, DirListing* records, uint32_t* count) try {
    const nuvra::HandleUse use(device);
    if (!nuvra::Ok(use.Code())) return nuvra::Answer(use.Code());
    DeviceHandle& h = use.Handle();
    return nuvra::Answer(h.ListDir(records, count));
} catch (...) {
    return nuvra::AnswerCaught();
}

NUVRA_EXPORT int NUVRA_API NUVRA_ListDev(void* list, uint32_t* count) {
    // A null count is refused here, as every missing out-value is; otherwise
    // both arguments go through unchanged and the block library's code is the answer.
    if (count == nullptr) return nuvra::Answer(NUVRA_E_INVALID_ARG);
    return nuvra::Answer(nuvra::Guarded([&] { return nuvra::ListDevices(list, count); }));
}

NUVRA_EXPORT int NUVRA_API NUVRA_SetWindow(NUVRA_DEVICE device, uint32_t value) {
    const nuvra::HandleUse use(device);
    if (!nuvra::Ok(use.Code())) return nuvra::Answer(use.Code());
    // The answer here is AddWindow's own value, not the 1 or 0 of Answer; a refused handle gives
    // 0.
    return use.Handle().GetDevice()->AddWindow(value);
}

NUVRA_EXPORT NUVRA_DEVICE NUVRA_API NUVRA_OpenDev(const char* name) {
    DeviceHandle* handle = nullptr;
    // There is no handle to enter yet, so the registry is called directly, and Guarded does the
    // work of the handler.
    const int ok = nuvra::Answer(nuvra::Guarded([&] { return Registry::Instance().OpenDev(name, handle); }));
    return ok ? reinterpret_cast<NUVRA_DEVICE>(handle) : nullptr;
}

// No HandleUse here: its destructor would call LeaveHandle for a handle that CloseHandle had just
// closed.
NUVRA_EXPORT int NUVRA_API NUVRA_CloseDev(NUVRA_DEVICE device) {
    return nuvra::Answer(nuvra::Guarded([&] { return Registry::Instance().CloseHandle(device); }));
}

NUVRA_EXPORT int NUVRA_API NUVRA_GetMeidaAttribute(NUVRA_DEVICE device, MediaAttributes* attributes) try {
    const nuvra::HandleUse use(device);
    if (!nuvra::Ok(use.Code())) return nuvra::Answer(use.Code());
    DeviceHandle& h = use.Handle();
    // Goes straight to the Device, so the handle's own semaphore is not tried on this path.
    return nuvra::Answer(h.GetDevice()->QueryMediaAttributes(attributes));
} catch (...) {
    return nuvra::AnswerCaught();
}

NUVRA_EXPORT int NUVRA_API NUVRA_Format(const char* name, uint32_t templateSet) {
    // Takes a card's name, not a handle: the registry opens a Device of its own, refuses a card in
    // use in this process, and answers once the formatter has returned.
    return nuvra::Answer(nuvra::Guarded([&] { return Registry::Instance().Format(name, templateSet); }));
}

NUVRA_EXPORT int NUVRA_API NUVRA_MediaFormat(const char* name) {
    // An answer of 1 means only that the format has started. The registry's semaphore stays taken
    // until an NUVRA_isFormatDone poll sees the end, and another format asked for meanwhile is
    // refused.
    return nuvra::Answer(nuvra::Guarded([&] { return Registry::Instance().MediaFormat(name); }));
}

NUVRA_EXPORT uint32_t NUVRA_API NUVRA_isFormatDone(void) {
    // Gives the code itself, since 1 or 0 could not tell a format still running from one that
    // failed. The last result is not set here. Once a poll has seen the end, later polls give the
    // kept outcome: NUVRA_OK, or the code of the failure.
    return nuvra::Guarded([&] { return Registry::Instance().IsFormatDone(); }).Code();
}

NUVRA_EXPORT uint32_t NUVRA_API NUVRA_SetOption(uint32_t set, uint32_t clear) {
    // Needs no device handle, and the answer is the value of UpdateOptions, not 1 or 0.
    return nuvra::UpdateOptions(set, clear);
}

// timeout works both ways: its value goes to the Device, and what SetTimeout returns is written
// back over it. The setting is made on the Device, not on this one handle.
NUVRA_EXPORT int NUVRA_API NUVRA_SetTimeout(NUVRA_DEVICE device, uint32_t* timeout) {
    const nuvra::HandleUse use(device);
    if (!nuvra::Ok(use.Code())) return nuvra::Answer(use.Code());
    if (timeout == nullptr) return nuvra::Answer(NUVRA_E_INVALID_ARG);
    *timeout = use.Handle().GetDevice()->SetTimeout(*timeout);
    return nuvra::Answer(NUVRA_OK);
}

}  // extern "C"

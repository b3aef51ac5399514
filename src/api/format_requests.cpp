// The registry's side of the format exports: a Device of its own for the name,
// opened but not mounted, and the record of a physical format that runs.
#include <new>

#include "api/registry.h"
#include "base/scope_guard.h"
#include "format/fitted_layout.h"
#include "format/format.h"
#include "medium/medium.h"

namespace nuvra {

namespace {

// Steps shared by both formats: a free handle slot must exist (it is not
// taken), a temporary handle, the name not in use here, and an opened Device.
Result PrepareFormat(Registry& registry, const char* name, std::unique_ptr<DeviceHandle>& handle,
                     std::unique_ptr<Device>& device) {
    if (!registry.HasFreeHandleSlot()) return NUVRA_E_TOO_MANY;
    handle = base::TryMake<DeviceHandle>();
    if (!handle) return NUVRA_E_TOO_MANY;
    if (registry.DeviceInUse(name)) return NUVRA_E_DEVICE_IN_USE;
    if (registry.DeviceClosing(name)) return NUVRA_E_BUSY;
    device = base::TryMake<Device>();
    if (!device) return NUVRA_E_NO_MEMORY;
    return device->Open(name);
}

}  // namespace

Result Registry::LogicalFormatWith(const char* name, std::uint32_t templateSet, LogicalFormatter formatter) {
    if (const Result refusal = AdmitRequest(name); !Ok(refusal)) return refusal;
    SemaphoreTry lock(registrySemaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;

    std::unique_ptr<DeviceHandle> handle;
    std::unique_ptr<Device> device;
    Result r = PrepareFormat(*this, name, handle, device);
    if (Ok(r)) r = formatter(*device, templateSet);
    return r;
}

Result Registry::Format(const char* name, std::uint32_t templateSet) {
    return LogicalFormatWith(name, templateSet, LogicalFormat);
}

Result Registry::FormatFitted(const char* name, std::uint32_t templateSet) {
    return LogicalFormatWith(name, templateSet, FormatAnySize);
}

Result Registry::MediaFormat(const char* name) {
    if (const Result refusal = AdmitRequest(name); !Ok(refusal)) return refusal;
    // Given back on every way out, unless a started format takes the hold over.
    SemaphoreTry hold(registrySemaphore_);
    if (!hold.Owns()) return NUVRA_E_BUSY;

    std::unique_ptr<DeviceHandle> handle;
    std::unique_ptr<Device> device;
    Result r = PrepareFormat(*this, name, handle, device);
    if (Ok(r)) r = StartMediaFormat(*device);
    if (!Ok(r)) return r;
    // The registry semaphore stays taken until a poll sees the end.
    auto running = std::make_shared<RunningFormat>(std::move(device), std::move(handle), registrySemaphore_);
    hold.HandOver();
    base::MutexLock guard(guard_);
    format_ = std::move(running);
    formatOutcome_ = NUVRA_OK;
    return NUVRA_OK;
}

Registry::RunningFormat::~RunningFormat() {
    handle.reset();
    device.reset();  // closes the block device, which stops an erase still running
    registrySemaphore.GiveBackHold();
}

Result Registry::IsFormatDone() {
    std::shared_ptr<RunningFormat> running;
    {
        base::MutexLock guard(guard_);
        running = format_;
        // Nothing runs: done, unless the last format failed.
        if (running == nullptr) return formatOutcome_;
    }
    const Result r = PollMediaFormat(*running->device);
    // Only "still running" keeps the registry held.  Besides its end (ended,
    // or ready again), a format is over when it failed or its card went away:
    // such a card never answers "ended", and waiting for it would keep every
    // open and format refused for as long as the process lives.  Only the
    // format polled is ended: another poll may have ended it and a new one
    // started since.
    if (r != kFormatStillRunning) {
        base::MutexLock guard(guard_);
        if (format_ == running) {
            format_.reset();
            formatOutcome_ = (r == kFormatEnded || Ok(r)) ? Result(NUVRA_OK) : r;
        }
    }
    return r;  // the last share of an ended format goes here, outside the guard
}

void Registry::EndPhysicalFormat() {
    std::shared_ptr<RunningFormat> running;
    {
        base::MutexLock guard(guard_);
        running = std::move(format_);
    }
}

}  // namespace nuvra

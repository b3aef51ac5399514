// The check export: a Device of its own for the name, opened but not mounted
// (it holds the card's lock, as a format does), and the checker on its volume.
#include <new>

#include "api/registry.h"
#include "base/scope_guard.h"
#include "check/card_checker.h"
#include "check/check_report.h"
#include "nuvra_check.h"

namespace nuvra {
namespace {

constexpr std::uint32_t kKnownFlags = NUVRA_CHECK_REPAIR | NUVRA_CHECK_DRY_RUN;

// Opens a Device for name that no handle of this process uses; the card's
// lock then keeps every other open of it out, here and in other processes.
Result OpenForCheck(const char* name, std::unique_ptr<Device>& device) {
    Registry& registry = Registry::Instance();
    SemaphoreTry lock(*registry.RegistrySemaphore());
    if (!lock.Owns()) return NUVRA_E_BUSY;
    if (registry.DeviceInUse(name)) return NUVRA_E_DEVICE_IN_USE;
    if (registry.DeviceClosing(name)) return NUVRA_E_BUSY;
    device = base::TryMake<Device>();
    if (!device) return NUVRA_E_NO_MEMORY;
    return device->Open(name);
}

Result CheckCard(const char* name, std::uint32_t flags, CheckReport& report) {
    if (name == nullptr || (flags & ~kKnownFlags) != 0) return NUVRA_E_INVALID_ARG;
    std::unique_ptr<Device> device;
    if (const Result r = OpenForCheck(name, device); !Ok(r)) return r;
    // The checker works on the volume the operation semaphore guards; no
    // one else has this Device, so the semaphore is free.
    SemaphoreTry lock(device->OperationSemaphore());
    if (!lock.Owns()) return NUVRA_E_BUSY;
    CardChecker checker(device->GetVolume(), report);
    return checker.Run();
}

}  // namespace
}  // namespace nuvra

extern "C" NUVRA_EXPORT uint32_t NUVRA_API NUVRA_Check(const char* name, uint32_t flags, NuvraCheckReport report,
                                                       void* context, NuvraCheckSummary* summary) {
    const bool mends = (flags & NUVRA_CHECK_REPAIR) != 0 && (flags & NUVRA_CHECK_DRY_RUN) == 0;
    nuvra::CheckReport sink(report, context, mends);
    nuvra::Result r = NUVRA_OK;
    try {
        r = nuvra::CheckCard(name, flags, sink);
    } catch (const std::bad_alloc&) {
        r = NUVRA_E_NO_MEMORY;
    } catch (...) {
        r = NUVRA_E_INTERNAL;
    }
    if (summary != nullptr) *summary = sink.Summary();
    nuvra::SetLastResult(r.Code());
    return r.Code();
}

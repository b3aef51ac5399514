#pragma once
// The block library's process-wide state: the open devices, and where new
// ones come from.  It is made on first use and never destroyed, so that a
// caller closing its devices from its own exit-time destructors still finds
// it; the Windows DLL's FreeLibrary closes its devices (CloseEveryDevice).
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "corvane.h"
#include "device_source.h"
#include "handle_table.h"

namespace corvane {

class CorvaneLibrary {
public:
    [[nodiscard]] static CorvaneLibrary& Instance();

    // The work of CVN_OpenDev and CVN_ListDevice beyond argument checks.
    [[nodiscard]] std::uint32_t OpenDevice(const std::string& name, std::uint32_t& handle);
    [[nodiscard]] std::vector<CvnDeviceEntry> ListDevices() const;
    // Opens and lists the devices of source from now on, in place of the
    // host system's (HostDevices()); source must live as long as the process.
    // A test build's own, set before its first open.
    void SetDeviceSource(DeviceSource& source) noexcept;
    // Closes every device still open, as CVN_CloseDev does (the unload of
    // the Windows DLL).
    void CloseEveryDevice();

    HandleTable handles;

private:
    std::atomic<DeviceSource*> source_{&HostDevices()};
};

// What the C API answers for what a call let escape (base::Guarded): running
// out of memory, threads or locks is CVN_E_NO_MEMORY, anything else CVN_E_IO.
struct ApiCodes {
    using Result = std::uint32_t;
    static constexpr Result kNoMemory = CVN_E_NO_MEMORY;
    static constexpr Result kSystemError = CVN_E_NO_MEMORY;
    static constexpr Result kUnexpected = CVN_E_IO;
};

// Runs the body of a CVN_* or CVNT_* function; nothing is thrown across it.
template <typename Body>
std::uint32_t Guarded(Body&& body) noexcept {
    return base::Guarded<ApiCodes>(std::forward<Body>(body));
}

}  // namespace corvane

#pragma once
// The block library's process-wide state: the open devices, and where new
// ones come from.  It is made on first use and never destroyed, so that a
// caller closing its devices from its own exit-time destructors still finds
// it.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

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

    HandleTable handles;

private:
    std::atomic<DeviceSource*> source_{&HostDevices()};
};

}  // namespace corvane

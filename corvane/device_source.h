#pragma once
// Where CVN_OpenDev and CVN_ListDevice find their devices.  The library
// built for use has one source, the host system's: image files and block
// devices, each under the rules of the C API (OpenedDevice).  A test build
// sets a source of its own in its place (CorvaneLibrary::SetDeviceSource)
// that also knows simulated cards and puts its faults and counters in front
// of every device it opens (corvane/testing/).  Nothing here is exported.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvane.h"
#include "device.h"

namespace corvane {

// The names of simulated cards.  No host device answers to one, so a name
// that starts with it never opens a file ("./sim:x" is the file).
inline constexpr char kSimPrefix[] = "sim:";

class DeviceSource {
public:
    virtual ~DeviceSource() = default;

    // Opens the device of name (not empty): CVN_OK with the device, or the
    // code CVN_OpenDev answers.
    [[nodiscard]] virtual std::uint32_t Open(const std::string& name, std::unique_ptr<Device>& device) = 0;
    // Appends the devices there are, in the order of CVN_ListDevice.
    virtual void List(std::vector<CvnDeviceEntry>& entries) = 0;
};

// The host system's devices; a "sim:" name is none of them (CVN_E_NO_DEVICE).
[[nodiscard]] DeviceSource& HostDevices();

}  // namespace corvane

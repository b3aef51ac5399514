/*
 * Turns a device name into a host backend wrapped in the C API's rules, and lists the host's
 * devices.
 */
#include "device_source.h"

#include <utility>

#include "base/no_destructor.h"
#include "block_device.h"
#include "opened_device.h"

namespace corvane {
namespace {

class HostDeviceSource final : public DeviceSource {
public:
    std::uint32_t Open(const std::string& name, std::unique_ptr<Device>& device) override {
        // With position 0, rfind can match only at the start: "sim:a" is refused, "x/sim:a" goes
        // on to the host.
        if (name.rfind(kSimPrefix, 0) == 0) return CVN_E_NO_DEVICE;
        std::unique_ptr<BlockDevice> medium;
        const std::uint32_t r = OpenHostDevice(name, medium);
        // On failure the caller's device stays as it was.
        if (r == CVN_OK) device = std::make_unique<OpenedDevice>(std::move(medium));
        return r;
    }

    void List(std::vector<CvnDeviceEntry>& entries) override { ListHostDevices(entries); }
};

}  // namespace

DeviceSource& HostDevices() {
    // Never destroyed: a device may be opened from an exit-time destructor.
    static base::NoDestructor<HostDeviceSource> source;
    return *source.get();
}

}  // namespace corvane

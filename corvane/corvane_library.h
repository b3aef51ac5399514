#pragma once
// The block library's process-wide state: open devices, simulated cards and
// the test interface's faults.  It is made on first use and never destroyed,
// so that a caller closing its devices from its own exit-time destructors
// still finds it.
#include <cstdint>
#include <string>
#include <vector>

#include "fault_injector.h"
#include "handle_table.h"
#include "sim_card_store.h"

namespace corvane {

class CorvaneLibrary {
public:
    [[nodiscard]] static CorvaneLibrary& Instance();

    // The work of CVN_OpenDev and CVN_ListDevice beyond argument checks.
    [[nodiscard]] std::uint32_t OpenDevice(const std::string& name, std::uint32_t& handle);
    [[nodiscard]] std::vector<CvnDeviceEntry> ListDevices() const;

    HandleTable handles;
    SimCardStore cards;
    FaultInjector faults;
};

}  // namespace corvane

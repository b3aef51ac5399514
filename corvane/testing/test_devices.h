#pragma once
// The devices of a test build: a simulated card by its "sim:" name, the host
// system's device by any other, each with the test interface in front of it
// (InstrumentedDevice).  The one instance sets itself as the block library's
// device source when it is made, before main in every program that calls
// the test interface (corvane_test.cpp), so that the counters of a name
// count from its first open.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device_source.h"
#include "fault_injector.h"
#include "sim_card_store.h"

namespace corvane {

class TestDevices final : public DeviceSource {
public:
    [[nodiscard]] static TestDevices& Instance();

    TestDevices();
    TestDevices(const TestDevices&) = delete;
    TestDevices& operator=(const TestDevices&) = delete;

    [[nodiscard]] std::uint32_t Open(const std::string& name, std::unique_ptr<Device>& device) override;
    // The host system's devices, then the simulated cards in name order.
    void List(std::vector<CvnDeviceEntry>& entries) override;

    SimCardStore cards;
    FaultInjector faults;
};

}  // namespace corvane

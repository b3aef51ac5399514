/*
 * Answers the block library's opens and listings for a test build, with one instance that makes
 * itself the device source as it is constructed. A simulated name goes to the card store, any
 * other to the host system's source, and what either gives is wrapped with the fault book kept for
 * that name. When an open fails, the caller's pointer is left as it was.
 */
#include "test_devices.h"

#include <cstring>
#include <utility>

#include "base/no_destructor.h"
#include "corvane_library.h"
#include "instrumented_device.h"
#include "opened_device.h"
#include "sim_card_device.h"

namespace corvane {

TestDevices& TestDevices::Instance() {
    // Never destroyed, as the library it serves.
    static base::NoDestructor<TestDevices> devices;
    return *devices.get();
}

TestDevices::TestDevices() { CorvaneLibrary::Instance().SetDeviceSource(*this); }

std::uint32_t TestDevices::Open(const std::string& name, std::unique_ptr<Device>& device) {
    std::unique_ptr<Device> opened;
    if (name.rfind(kSimPrefix, 0) == 0) {
        // The sizeof counts the prefix's closing NUL, hence the one less: "sim:a" looks up "a".
        auto card = cards.Find(name.substr(sizeof kSimPrefix - 1));
        if (!card) return CVN_E_NO_DEVICE;
        opened = std::make_unique<OpenedDevice>(std::make_unique<SimCardDevice>(std::move(card)));
    } else {
        const std::uint32_t r = HostDevices().Open(name, opened);
        if (r != CVN_OK) return r;
    }
    device = std::make_unique<InstrumentedDevice>(std::move(opened), faults.BookOf(name));
    return CVN_OK;
}

void TestDevices::List(std::vector<CvnDeviceEntry>& entries) {
    HostDevices().List(entries);
    for (const auto& [cardName, card] : cards.List()) {
        const std::string name = kSimPrefix + cardName;
        CvnDeviceEntry entry{};
        std::memcpy(entry.name, name.c_str(), name.size() + 1);  // the store keeps names that fit
        // A card that is out or retired is still listed, with 0 sectors.
        entry.sectorCount = card->Available() ? card->SectorCount() : 0;
        entry.flags = CVN_DEVICE_SIMULATED | (card->ReadOnly() ? CVN_DEVICE_READ_ONLY : 0u);
        entries.push_back(entry);
    }
}

}  // namespace corvane

#include "corvane_library.h"

#include <cstring>
#include <new>

#include "sim_card_device.h"

namespace corvane {
namespace {

// Storage for the one CorvaneLibrary, constructed in place on first use and
// deliberately never destroyed.
template <typename T>
class NeverDestroyed {
public:
    NeverDestroyed() { ::new (static_cast<void*>(storage_)) T(); }
    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace

CorvaneLibrary& CorvaneLibrary::Instance() {
    static NeverDestroyed<CorvaneLibrary> library;
    return library.get();
}

std::uint32_t CorvaneLibrary::OpenDevice(const std::string& name, std::uint32_t& handle) {
    std::unique_ptr<BlockDevice> medium;
    // "sim:" names a simulated card, never a file ("./sim:x" is the file).
    if (name.rfind(kSimPrefix, 0) == 0) {
        auto card = cards.Find(name.substr(sizeof kSimPrefix - 1));
        if (!card) return CVN_E_NO_DEVICE;
        medium = std::make_unique<SimCardDevice>(std::move(card));
    } else {
        const std::uint32_t r = OpenHostDevice(name, medium);
        if (r != CVN_OK) return r;
    }
    return handles.Add(std::make_unique<OpenedDevice>(name, std::move(medium), faults), handle);
}

std::vector<CvnDeviceEntry> CorvaneLibrary::ListDevices() const {
    std::vector<CvnDeviceEntry> entries;
    ListHostDevices(entries);
    for (const auto& [cardName, card] : cards.List()) {
        const std::string name = kSimPrefix + cardName;
        CvnDeviceEntry entry{};
        std::memcpy(entry.name, name.c_str(), name.size() + 1);  // the store keeps names that fit
        entry.sectorCount = card->Available() ? card->SectorCount() : 0;
        entry.flags = CVN_DEVICE_SIMULATED | (card->ReadOnly() ? CVN_DEVICE_READ_ONLY : 0u);
        entries.push_back(entry);
    }
    return entries;
}

}  // namespace corvane

// The test interface: simulated cards, faults and counters.
#include "corvane_test.h"

#include <string>

#include "corvane_library.h"
#include "test_devices.h"

namespace corvane {
namespace {

// The test build's devices are in place before main, so that every device
// of the program is opened through them, also one opened before the first
// call of this interface.
[[maybe_unused]] const bool kTestDevicesInPlace = (static_cast<void>(TestDevices::Instance()), true);

// Runs body with the card of name, or answers CVN_E_NO_DEVICE.
template <typename Body>
std::uint32_t WithCard(const char* name, Body&& body) noexcept {
    // Null is refused before the lookup. An empty name passes this test and goes to Find, whereas
    // WithFaults refuses it.
    if (name == nullptr) return CVN_E_INVALID_ARG;
    return Guarded([&]() -> std::uint32_t {
        const auto card = TestDevices::Instance().cards.Find(name);
        // The body's own code becomes the answer, so a body whose work cannot fail has to end with
        // CVN_OK itself.
        return card ? body(*card) : CVN_E_NO_DEVICE;
    });
}

// Runs body with the fault book of a device name.
template <typename Body>
std::uint32_t WithFaults(const char* name, Body&& body) noexcept {
    // This must come before the std::string is built below, since building one from a null pointer
    // is undefined.
    if (name == nullptr || *name == '\0') return CVN_E_INVALID_ARG;
    // No card is looked up here, so a name without a simulated card still reaches the body. The
    // string is a temporary that lives until the body returns; a body must not keep a reference to
    // it.
    return Guarded([&]() -> std::uint32_t { return body(TestDevices::Instance().faults, std::string(name)); });
}

}  // namespace
}  // namespace corvane

using corvane::CorvaneLibrary;
using corvane::FaultInjector;
using corvane::SimulatedCard;
using corvane::TestDevices;

extern "C" {

CVN_EXPORT uint32_t CVNT_CreateSimCard(const char* name, uint32_t sectorCount) {
    // Checked here because a card about to be created cannot be looked up through WithCard, which
    // makes this test for the calls that use it.
    if (name == nullptr) return CVN_E_INVALID_ARG;
    return corvane::Guarded([&] { return TestDevices::Instance().cards.Create(name, sectorCount); });
}

CVN_EXPORT uint32_t CVNT_DestroySimCard(const char* name) {
    if (name == nullptr) return CVN_E_INVALID_ARG;
    return corvane::Guarded([&] { return TestDevices::Instance().cards.Destroy(name); });
}

CVN_EXPORT void CVNT_Reset(void) {
    // Takes no name: it acts on the cards and the fault book as a whole, unlike the calls that
    // clear one device's cut or faults.
    TestDevices& devices = TestDevices::Instance();
    devices.cards.Clear();
    devices.faults.Reset();
}

CVN_EXPORT uint32_t CVNT_ReadSimCard(const char* name, uint64_t offset, void* buffer, uint64_t length) {
    // A null buffer is accepted when length is 0. The test runs before the card is looked up, so a
    // bad buffer with an unknown name gives CVN_E_INVALID_ARG, not CVN_E_NO_DEVICE.
    if (buffer == nullptr && length > 0) return CVN_E_INVALID_ARG;
    return corvane::WithCard(name, [&](SimulatedCard& card) { return card.ReadBytes(offset, buffer, length); });
}

CVN_EXPORT uint32_t CVNT_WriteSimCard(const char* name, uint64_t offset, const void* buffer, uint64_t length) {
    if (buffer == nullptr && length > 0) return CVN_E_INVALID_ARG;
    return corvane::WithCard(name, [&](SimulatedCard& card) { return card.WriteBytes(offset, buffer, length); });
}

CVN_EXPORT uint32_t CVNT_SaveSimCard(const char* name, const char* imagePath) {
    if (imagePath == nullptr || *imagePath == '\0') return CVN_E_INVALID_ARG;
    return corvane::WithCard(name, [&](SimulatedCard& card) { return card.SaveImage(imagePath); });
}

CVN_EXPORT uint32_t CVNT_LoadSimCard(const char* name, const char* imagePath) {
    // Load is given the name rather than a card found beforehand, so this call does not itself
    // answer CVN_E_NO_DEVICE for an unknown name, as CVNT_SaveSimCard does.
    if (name == nullptr || imagePath == nullptr || *imagePath == '\0') return CVN_E_INVALID_ARG;
    return corvane::Guarded([&] { return TestDevices::Instance().cards.Load(name, imagePath); });
}

CVN_EXPORT uint32_t CVNT_PullCard(const char* name) {
    return corvane::WithCard(name, [](SimulatedCard& card) {
        // The card stays among the cards under its name, which is how CVNT_InsertCard can find it
        // again.
        card.SetPresent(false);
        return CVN_OK;
    });
}

CVN_EXPORT uint32_t CVNT_InsertCard(const char* name) {
    return corvane::WithCard(name, [](SimulatedCard& card) {
        card.SetPresent(true);
        return CVN_OK;
    });
}

CVN_EXPORT uint32_t CVNT_SetReadOnly(const char* name, int readOnly) {
    return corvane::WithCard(name, [&](SimulatedCard& card) {
        // Any nonzero value sets the protection, 0 lifts it.
        card.SetReadOnly(readOnly != 0);
        return CVN_OK;
    });
}

CVN_EXPORT uint32_t CVNT_HoldFormat(const char* name, int hold) {
    return corvane::WithCard(name, [&](SimulatedCard& card) {
        card.SetFormatHold(hold != 0);
        return CVN_OK;
    });
}

CVN_EXPORT uint32_t CVNT_ArmCut(const char* name, uint32_t writes, uint32_t tornSectors) {
    return corvane::WithCard(name, [&](SimulatedCard& card) {
        card.ArmCut(writes, tornSectors);
        return CVN_OK;
    });
}

CVN_EXPORT uint32_t CVNT_ClearCut(const char* name) {
    return corvane::WithCard(name, [](SimulatedCard& card) {
        card.ClearCut();
        return CVN_OK;
    });
}

CVN_EXPORT int CVNT_CutReached(const char* name) {
    // Stays 0 when the name is null or unknown or the lookup fails, so a caller cannot tell these
    // from a cut not yet reached.
    int reached = 0;
    (void)corvane::WithCard(name, [&](SimulatedCard& card) {
        reached = card.CutReached() ? 1 : 0;
        return CVN_OK;
    });
    return reached;
}

CVN_EXPORT uint32_t CVNT_ArmFault(const char* name, uint32_t kind, uint32_t nth, uint32_t code, int sticky) {
    return corvane::WithFaults(name, [&](FaultInjector& faults, const std::string& device) {
        // The answer of Arm is passed on, so a refused fault shows in the return value.
        return faults.Arm(device, kind, nth, code, sticky != 0);
    });
}

CVN_EXPORT uint32_t CVNT_ClearFaults(const char* name) {
    return corvane::WithFaults(name, [](FaultInjector& faults, const std::string& device) {
        faults.Clear(device);
        return CVN_OK;
    });
}

CVN_EXPORT uint32_t CVNT_FaultsHit(const char* name) {
    // The result is a count, not a code: going through WithFaults would return an error code that
    // reads as a number of hits. Null therefore gives 0, and an empty name goes on to Hits.
    if (name == nullptr) return 0;
    try {
        return TestDevices::Instance().faults.Hits(name);
    } catch (...) {
        // An exception must not leave a function called from C, and Guarded is not used here to
        // stop it.
        return 0;
    }
}

CVN_EXPORT uint32_t CVNT_GetCounters(const char* name, CvntCounters* counters) {
    // When this or the name is refused, nothing is written through counters.
    if (counters == nullptr) return CVN_E_INVALID_ARG;
    return corvane::WithFaults(name, [&](FaultInjector& faults, const std::string& device) {
        *counters = faults.Counters(device);
        return CVN_OK;
    });
}

CVN_EXPORT uint32_t CVNT_GetRequests(const char* name, CvntRequest* requests, uint32_t capacity, uint32_t* total) {
    // Null requests with capacity 0 is allowed, for a caller that wants only the total.
    if (requests == nullptr && capacity > 0) return CVN_E_INVALID_ARG;
    return corvane::WithFaults(name, [&](FaultInjector& faults, const std::string& device) {
        const uint32_t logged = faults.Requests(device, requests, capacity);
        // total may be null; it is left unwritten when the call is refused.
        if (total != nullptr) *total = logged;
        return CVN_OK;
    });
}

CVN_EXPORT uint32_t CVNT_ResetCounters(const char* name) {
    return corvane::WithFaults(name, [](FaultInjector& faults, const std::string& device) {
        faults.ResetCounters(device);
        return CVN_OK;
    });
}

CVN_EXPORT uint32_t CVNT_GetWindowList(uint32_t handle, uint32_t** windowList) {
    if (windowList == nullptr) return CVN_E_INVALID_ARG;
    return corvane::Guarded([&] {
        // The device is reached by its handle, not by name, and CVN_E_BAD_HANDLE is the answer
        // handed in for a handle that leads to none. The caller gets the list's address, not a
        // copy of its contents.
        return CorvaneLibrary::Instance().handles.With(handle, CVN_E_BAD_HANDLE, [&](corvane::Device& device) {
            *windowList = device.WindowList();
            return CVN_OK;
        });
    });
}

}  // extern "C"

#pragma once
// One device opened through CVN_OpenDev: the rules of the C API over its
// backend.  A device that was ready once and then lost its medium stays not
// ready until it is closed, so that a card put in its place is never written
// with the tables read from the old one.  Every call is serialised by the
// device's own mutex, held across the medium request, but the media test
// that rides on the last request's verdict (see TestMediaReady).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "block_device.h"
#include "fault_injector.h"
#include "format_thread.h"

namespace corvane {

class OpenedDevice {
public:
    // name is the device name as given to CVN_OpenDev; faults must outlive the device.
    OpenedDevice(std::string name, std::unique_ptr<BlockDevice> medium, FaultInjector& faults);
    OpenedDevice(const OpenedDevice&) = delete;
    OpenedDevice& operator=(const OpenedDevice&) = delete;
    ~OpenedDevice();

    // The CVN_* function of the same name, for this device.
    //
    // A read or write probes the medium before it moves a sector.  When the
    // backend allows it (BlockDevice::TestsPerRequest), that many media tests
    // after a request that went through answer ready on its verdict without
    // the mutex and without probing again; any failed request, a lost medium,
    // a physical format and the close end the ride.  So a medium that goes is
    // seen by the next request, before anything is written, and by the media
    // test at the latest once the ride is used up.
    [[nodiscard]] std::uint32_t TestMediaReady();
    // The device has lost its medium for good (a passing not-ready does not count).
    [[nodiscard]] bool MediumLost();
    [[nodiscard]] std::uint32_t ReadCapacity(std::uint32_t& lastSector, std::uint32_t& sectorSize);
    [[nodiscard]] std::uint32_t Read(void* buffer, std::uint32_t firstSector, std::uint16_t count, std::uint16_t& done);
    [[nodiscard]] std::uint32_t Write(const void* buffer, std::uint32_t firstSector, std::uint16_t count,
                                      std::uint16_t& done);
    // CVN_BeginWriteRun and CVN_EndWriteRun: the backend sees the outermost pair.
    void BeginWriteRun();
    void EndWriteRun();
    [[nodiscard]] std::uint32_t Format();
    // Keeps value and gives the one kept before.
    std::uint32_t SetTimeout(std::uint32_t value);
    void SetWindowList(std::uint32_t* windowList);
    [[nodiscard]] std::uint32_t* WindowList();
    // Stops a running physical format; later calls answer CVN_E_BAD_HANDLE.
    void Close();

private:
    // Probes the medium and keeps the lost-medium state; the mutex is held.
    [[nodiscard]] std::uint32_t CheckMedium(std::uint64_t& sectorCount, bool thorough);
    void MediumGone();
    // Counts a media test; true while it is within the ride of the last request.
    [[nodiscard]] bool RideOnLastRequest() noexcept;
    // Lets the next TestsPerRequest() media tests ride.  The mutex is held.
    void StartRide() noexcept;
    // Ends the ride: the next media test probes.  The mutex is held.
    void EndRide() noexcept { rideEnd_.store(0, std::memory_order_relaxed); }
    [[nodiscard]] bool FormatRunning() const { return format_ && !format_->Finished(); }
    // The answer of the media test once a format thread has been started.
    [[nodiscard]] std::uint32_t FormatState();
    // One read or write request: faults, counters and log, the checks, then
    // move(moved), which moves the sectors of the admitted request and gives
    // the sectors moved.
    template <typename Move>
    [[nodiscard]] std::uint32_t Transfer(std::uint32_t kind, bool haveBuffer, std::uint32_t firstSector,
                                         std::uint16_t count, std::uint16_t& done, Move&& move);
    // CVN_OK when the device may move count sectors at firstSector now.
    [[nodiscard]] std::uint32_t Admit(std::uint32_t kind, std::uint32_t firstSector, std::uint16_t count);

    const std::string name_;
    FaultInjector& faults_;
    FaultInjector::Book& book_;  // the faults and counters of name_
    // The media tests made, and the count up to which they may answer ready
    // on the last request's verdict (0: none may).  rideEnd_ is stored under
    // the mutex; tests_ is counted without it by a load and a store, so two
    // threads testing at once may count once and ride a little longer.
    std::atomic<std::uint64_t> tests_{0};
    std::atomic<std::uint64_t> rideEnd_{0};
    std::mutex mutex_;
    std::unique_ptr<BlockDevice> medium_;
    bool everReady_ = false;  // a request has found the medium in
    bool lost_ = false;       // it was in and has gone since: not ready for good
    bool closed_ = false;
    std::uint32_t writeRunDepth_ = 0;  // runs begun and not yet ended
    std::uint32_t timeout_ = 0;
    std::uint32_t* windowList_ = nullptr;
    std::unique_ptr<FormatThread> format_;  // after medium_: stopped before the medium goes
};

}  // namespace corvane

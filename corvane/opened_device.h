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

#include "base/mutex.h"
#include "block_device.h"
#include "device.h"
#include "format_thread.h"

namespace corvane {

class OpenedDevice final : public Device {
public:
    explicit OpenedDevice(std::unique_ptr<BlockDevice> medium);
    OpenedDevice(const OpenedDevice&) = delete;
    OpenedDevice& operator=(const OpenedDevice&) = delete;
    ~OpenedDevice() override;

    // A write probes the medium before it moves a sector, and so does a read
    // unless it rides.  When the backend allows it (BlockDevice::
    // TestsPerRequest), that many media tests after a request that went
    // through answer ready on its verdict without the mutex and without
    // probing again.  Where its reads may ride too (ReadsRideOnProbe), that
    // many reads after a media test or read that probed move their sectors
    // on its verdict; but the first read after a media test that rode
    // probes, a ridden read that fails probes after all, and a write ends
    // the reads' ride.  Any failed request, a lost medium, a physical format
    // and the close end both rides.  So a medium that goes is seen by the
    // next write before anything is written, and by the media test and reads
    // at the latest once their ride is used up.
    [[nodiscard]] std::uint32_t TestMediaReady() override EXCLUDES(mutex_);
    [[nodiscard]] bool MediumLost() override EXCLUDES(mutex_);
    [[nodiscard]] std::uint32_t ReadCapacity(std::uint32_t& lastSector, std::uint32_t& sectorSize) override
        EXCLUDES(mutex_);
    [[nodiscard]] std::uint32_t Read(void* buffer, std::uint32_t firstSector, std::uint16_t count,
                                     std::uint16_t& done) override EXCLUDES(mutex_);
    [[nodiscard]] std::uint32_t Write(const void* buffer, std::uint32_t firstSector, std::uint16_t count,
                                      std::uint16_t& done) override EXCLUDES(mutex_);
    // CVN_BeginWriteRun and CVN_EndWriteRun: the backend sees the outermost pair.
    void BeginWriteRun() override EXCLUDES(mutex_);
    void EndWriteRun() override EXCLUDES(mutex_);
    [[nodiscard]] std::uint32_t Format() override EXCLUDES(mutex_);
    std::uint32_t SetTimeout(std::uint32_t value) override EXCLUDES(mutex_);
    void SetWindowList(std::uint32_t* windowList) override EXCLUDES(mutex_);
    [[nodiscard]] std::uint32_t* WindowList() override EXCLUDES(mutex_);
    void Close() override EXCLUDES(mutex_);

private:
    enum class Direction { kRead, kWrite };

    // Probes the medium and keeps the lost-medium state.
    [[nodiscard]] std::uint32_t CheckMedium(std::uint64_t& sectorCount, bool thorough) REQUIRES(mutex_);
    void MediumGone() REQUIRES(mutex_);
    // Counts a media test; true while it is within the ride of the last request.
    [[nodiscard]] bool RideOnLastRequest() noexcept;
    // Lets the next TestsPerRequest() media tests ride.
    void StartRide() noexcept REQUIRES(mutex_);
    // Ends the ride: the next media test probes.
    void EndRide() noexcept REQUIRES(mutex_) {
        rideEnd_.store(0, std::memory_order_relaxed);
        readRides_ = 0;
    }
    // Lets the next TestsPerRequest() reads ride, where the backend allows it.
    void StartReadRide() noexcept REQUIRES(mutex_) {
        readRides_ = medium_->ReadsRideOnProbe() ? medium_->TestsPerRequest() : 0;
    }
    [[nodiscard]] bool FormatRunning() const REQUIRES(mutex_) { return format_ && !format_->Finished(); }
    // The answer of the media test once a format thread has been started.
    [[nodiscard]] std::uint32_t FormatState() REQUIRES(mutex_);
    // One read or write request: the checks, then move(medium, moved), which
    // moves the sectors of the admitted request and gives the sectors moved.
    template <typename Move>
    [[nodiscard]] std::uint32_t Transfer(Direction direction, bool haveBuffer, std::uint32_t firstSector,
                                         std::uint16_t count, std::uint16_t& done, Move&& move) EXCLUDES(mutex_);
    // CVN_OK when the device may move count sectors at firstSector now; rode
    // tells whether a read took the word of an earlier probe for it.
    [[nodiscard]] std::uint32_t Admit(Direction direction, std::uint32_t firstSector, std::uint16_t count, bool& rode)
        REQUIRES(mutex_);

    // The media tests made, and the count up to which they may answer ready
    // on the last request's verdict (0: none may).  rideEnd_ is stored under
    // the mutex; tests_ is counted without it by a load and a store, so two
    // threads testing at once may count once and ride a little longer.
    std::atomic<std::uint64_t> tests_{0};
    std::atomic<std::uint64_t> rideEnd_{0};
    // Set by a media test that rode: the next request probes, so that each
    // call that tests the medium and then reads asks it once.
    std::atomic<bool> readsMustProbe_{false};

    base::Mutex mutex_;
    // Under mutex_: every call of the backend but those of a running format's
    // thread (block_device.h), and the device's state below.
    const std::unique_ptr<BlockDevice> medium_ PT_GUARDED_BY(mutex_);
    bool everReady_ GUARDED_BY(mutex_) = false;  // a request has found the medium in
    bool lost_ GUARDED_BY(mutex_) = false;       // it was in and has gone since: not ready for good
    bool closed_ GUARDED_BY(mutex_) = false;
    std::uint64_t sectors_ GUARDED_BY(mutex_) = 0;        // the capacity the last probe found
    std::uint32_t readRides_ GUARDED_BY(mutex_) = 0;      // reads that may still ride on it
    std::uint32_t writeRunDepth_ GUARDED_BY(mutex_) = 0;  // runs begun and not yet ended
    std::uint32_t timeout_ GUARDED_BY(mutex_) = 0;
    std::uint32_t* windowList_ GUARDED_BY(mutex_) = nullptr;
    // After medium_: stopped before the medium goes.
    std::unique_ptr<FormatThread> format_ GUARDED_BY(mutex_);
};

}  // namespace corvane

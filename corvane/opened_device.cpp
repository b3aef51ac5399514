#include "opened_device.h"

#include <utility>

namespace corvane {

OpenedDevice::OpenedDevice(std::unique_ptr<BlockDevice> medium) : medium_(std::move(medium)) {}

OpenedDevice::~OpenedDevice() { Close(); }

void OpenedDevice::Close() {
    std::unique_ptr<FormatThread> format;
    {
        const base::MutexLock lock(mutex_);
        closed_ = true;
        EndRide();
        writeRunDepth_ = 0;
        format = std::move(format_);
    }
    format.reset();  // joins the thread outside the mutex
}

void OpenedDevice::MediumGone() {
    EndRide();
    // Before the medium was ever in, not ready is transient: a card settling.
    if (everReady_) lost_ = true;
}

bool OpenedDevice::RideOnLastRequest() noexcept {
    const std::uint64_t test = tests_.load(std::memory_order_relaxed) + 1;
    tests_.store(test, std::memory_order_relaxed);
    return test <= rideEnd_.load(std::memory_order_relaxed);
}

void OpenedDevice::StartRide() noexcept {
    const std::uint32_t rides = medium_->TestsPerRequest();
    rideEnd_.store(rides == 0 ? 0 : tests_.load(std::memory_order_relaxed) + rides, std::memory_order_relaxed);
}

std::uint32_t OpenedDevice::CheckMedium(std::uint64_t& sectorCount, bool thorough) {
    const std::uint32_t r = medium_->Probe(sectorCount, thorough);
    if (r == CVN_OK) {
        everReady_ = true;
        sectors_ = sectorCount;
    }
    if (r == CVN_E_NOT_READY) MediumGone();
    return r;
}

std::uint32_t OpenedDevice::FormatState() {
    if (FormatRunning()) {
        std::uint64_t sectors = 0;
        return CheckMedium(sectors, false) == CVN_E_NOT_READY ? CVN_E_NOT_READY : CVN_E_FORMAT_RUNNING;
    }
    // The end is told once; a failed erase answers its own code once instead.
    const std::uint32_t r = format_->Result();
    format_.reset();
    if (r == CVN_OK) return CVN_E_FORMAT_ENDED;
    if (r == CVN_E_NOT_READY) MediumGone();
    return r;
}

std::uint32_t OpenedDevice::TestMediaReady() {
    if (RideOnLastRequest()) {
        // A call's media test that took an earlier word: the call's first
        // read asks the medium itself.
        readsMustProbe_.store(true, std::memory_order_relaxed);
        return CVN_OK;
    }
    const base::MutexLock lock(mutex_);
    if (closed_) return CVN_E_BAD_HANDLE;
    if (lost_) return CVN_E_NOT_READY;
    if (format_) return FormatState();
    std::uint64_t sectors = 0;
    const std::uint32_t r = CheckMedium(sectors, true);
    // The reads of the call that made this test may take its word.
    if (r == CVN_OK) {
        StartReadRide();
        readsMustProbe_.store(false, std::memory_order_relaxed);
    }
    return r;
}

bool OpenedDevice::MediumLost() {
    const base::MutexLock lock(mutex_);
    return lost_;
}

std::uint32_t OpenedDevice::ReadCapacity(std::uint32_t& lastSector, std::uint32_t& sectorSize) {
    const base::MutexLock lock(mutex_);
    if (closed_) return CVN_E_BAD_HANDLE;
    if (lost_) return CVN_E_NOT_READY;
    std::uint64_t sectors = 0;
    const std::uint32_t r = CheckMedium(sectors, false);
    if (r != CVN_OK) return r;
    // Sector numbers are 32-bit: a larger medium shows its first 2^32 sectors.
    lastSector = sectors > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sectors - 1);
    sectorSize = CVN_SECTOR_SIZE;
    return CVN_OK;
}

template <typename Move>
std::uint32_t OpenedDevice::Transfer(Direction direction, bool haveBuffer, std::uint32_t firstSector,
                                     std::uint16_t count, std::uint16_t& done, Move&& move) {
    const base::MutexLock lock(mutex_);
    std::uint32_t moved = 0;
    std::uint32_t r = CVN_E_INVALID_ARG;
    if (haveBuffer) {
        bool rode = false;
        r = Admit(direction, firstSector, count, rode);
        if (r == CVN_OK && count > 0) {
            r = move(*medium_, moved);
            // A read that rode and failed asks the medium after all: a shrunk
            // or vanished image is not ready, not an I/O error.
            std::uint64_t sectors = 0;
            if (r != CVN_OK && r != CVN_E_NOT_READY && rode && CheckMedium(sectors, false) == CVN_E_NOT_READY)
                r = CVN_E_NOT_READY;
            if (r == CVN_E_NOT_READY) MediumGone();
        }
    }
    // Admit probed the medium: the media tests that follow may take its word.
    if (r == CVN_OK) StartRide();
    else EndRide();
    done = static_cast<std::uint16_t>(moved);
    return r;
}

std::uint32_t OpenedDevice::Read(void* buffer, std::uint32_t firstSector, std::uint16_t count, std::uint16_t& done) {
    const auto move = [&](BlockDevice& medium, std::uint32_t& moved) {
        return medium.ReadSectors(buffer, firstSector, count, moved);
    };
    return Transfer(Direction::kRead, buffer != nullptr, firstSector, count, done, move);
}

std::uint32_t OpenedDevice::Write(const void* buffer, std::uint32_t firstSector, std::uint16_t count,
                                  std::uint16_t& done) {
    const auto move = [&](BlockDevice& medium, std::uint32_t& moved) {
        return medium.WriteSectors(buffer, firstSector, count, moved);
    };
    return Transfer(Direction::kWrite, buffer != nullptr, firstSector, count, done, move);
}

std::uint32_t OpenedDevice::Admit(Direction direction, std::uint32_t firstSector, std::uint16_t count, bool& rode) {
    rode = false;
    if (closed_) return CVN_E_BAD_HANDLE;
    if (lost_) return CVN_E_NOT_READY;
    if (FormatRunning()) return CVN_E_FORMAT_RUNNING;
    std::uint64_t sectors = sectors_;
    const bool mustProbe = readsMustProbe_.exchange(false, std::memory_order_relaxed);
    if (direction == Direction::kRead && readRides_ != 0 && !mustProbe) {
        --readRides_;
        rode = true;
    } else {
        const std::uint32_t r = CheckMedium(sectors, false);
        if (r != CVN_OK) return r;
        // A write's probe is no word for reads: they probe again after it.
        if (direction == Direction::kRead) StartReadRide();
        else readRides_ = 0;
    }
    if (firstSector > sectors || count > sectors - firstSector) return CVN_E_OUT_OF_RANGE;
    if (direction == Direction::kWrite && medium_->ReadOnly()) return medium_->ReadOnlyCode();
    return CVN_OK;
}

void OpenedDevice::BeginWriteRun() {
    const base::MutexLock lock(mutex_);
    if (closed_ || writeRunDepth_ == 0xFFFFFFFFu) return;
    if (writeRunDepth_++ == 0) medium_->BeginWriteRun();
}

void OpenedDevice::EndWriteRun() {
    const base::MutexLock lock(mutex_);
    if (closed_ || writeRunDepth_ == 0) return;
    if (--writeRunDepth_ == 0) medium_->EndWriteRun();
}

std::uint32_t OpenedDevice::Format() {
    const base::MutexLock lock(mutex_);
    if (closed_) return CVN_E_BAD_HANDLE;
    if (lost_) return CVN_E_NOT_READY;
    if (FormatRunning()) return CVN_E_FORMAT_RUNNING;
    format_.reset();  // an end not yet told is not told any more
    std::uint64_t sectors = 0;
    const std::uint32_t r = CheckMedium(sectors, false);
    if (r != CVN_OK) return r;
    if (medium_->ReadOnly()) return medium_->ReadOnlyCode();
    EndRide();
    format_ = std::make_unique<FormatThread>(*medium_, sectors);
    return CVN_OK;
}

std::uint32_t OpenedDevice::SetTimeout(std::uint32_t value) {
    const base::MutexLock lock(mutex_);
    return std::exchange(timeout_, value);
}

void OpenedDevice::SetWindowList(std::uint32_t* windowList) {
    const base::MutexLock lock(mutex_);
    windowList_ = windowList;
}

std::uint32_t* OpenedDevice::WindowList() {
    const base::MutexLock lock(mutex_);
    return windowList_;
}

}  // namespace corvane

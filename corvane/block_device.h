#pragma once
// The medium behind one open device: an image file or block device of the
// host system, or a test build's simulated card.  A backend only moves
// sectors and says whether its medium is still the one it opened;
// OpenedDevice puts the rules of the C API on top (a lost medium stays lost,
// the physical format).
//
// Every call but EraseSectors comes under the OpenedDevice's mutex.  While a
// physical format runs, its thread calls EraseSectors and the hold functions,
// and the device calls nothing but Probe.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvane.h"

namespace corvane {

inline constexpr std::uint64_t kSectorSize = CVN_SECTOR_SIZE;

class BlockDevice {
public:
    virtual ~BlockDevice() = default;

    // Checks that the medium opened is in and is still the same one, and gives
    // its capacity in whole sectors (never 0 on CVN_OK).  CVN_E_NOT_READY when
    // no medium is in, or the one opened was removed, replaced or resized.  A
    // thorough probe (the media test) also reads from the medium.
    [[nodiscard]] virtual std::uint32_t Probe(std::uint64_t& sectorCount, bool thorough) = 0;

    // How many media tests may answer ready on the word of the last read or
    // write that went through, without a probe of their own.  Every request
    // probes first, so no sector moves on a medium that has gone; a ride only
    // lets a test report the loss a little later.  0, the default, probes on
    // every test: right for a backend whose probe costs no system call.
    [[nodiscard]] virtual std::uint32_t TestsPerRequest() const { return 0; }

    // Whether reads may ride too: up to TestsPerRequest() reads after a probe
    // of a media test or a read move their sectors without a probe of their
    // own.  Only for a backend whose reads can give nothing but the bytes of
    // the medium it opened, and whose read of a medium that shrank fails: a
    // ride then at worst reads the old card's bytes a little longer, and the
    // next write, which always probes, is refused.  False, the default: every
    // read probes.
    [[nodiscard]] virtual bool ReadsRideOnProbe() const { return false; }

    // A run of writes that the caller makes as one change begins or ends
    // (OpenedDevice counts the nesting).  Within a run a backend may leave
    // the bookkeeping of its own writes to the run's end; every request still
    // probes first.
    virtual void BeginWriteRun() {}
    virtual void EndWriteRun() {}

    // Whether writes are refused; asked before every write.
    [[nodiscard]] virtual bool ReadOnly() const = 0;
    // What a refused write answers: a write-protected medium, unless the
    // system refused the access itself.
    [[nodiscard]] virtual std::uint32_t ReadOnlyCode() const { return CVN_E_WRITE_PROTECTED; }

    // Move count sectors at first, which the caller has checked against the
    // capacity of the last Probe.  done gets the whole sectors moved, also on
    // failure.  CVN_E_NOT_READY means the medium has gone.
    [[nodiscard]] virtual std::uint32_t ReadSectors(void* buffer, std::uint64_t first, std::uint32_t count,
                                                    std::uint32_t& done) = 0;
    [[nodiscard]] virtual std::uint32_t WriteSectors(const void* buffer, std::uint64_t first, std::uint32_t count,
                                                     std::uint32_t& done) = 0;

    // Sets count sectors (at most EraseStep()) at first to 0xFF, as a flash
    // card's erase does.  Called from the physical format's thread.
    [[nodiscard]] virtual std::uint32_t EraseSectors(std::uint64_t first, std::uint32_t count) = 0;
    // Sectors per erase step; the format looks for a stop between steps.
    [[nodiscard]] virtual std::uint32_t EraseStep() const = 0;

    // Keeps the physical format at its start while the medium is told to hold
    // it, until released or stop is set.  Media that cannot hold return at once.
    virtual void WaitWhileFormatHeld(const std::atomic<bool>& stop) { static_cast<void>(stop); }
    // Wakes WaitWhileFormatHeld after stop was set.
    virtual void WakeFormatWaiters() {}
};

// The host system's backend (posix_device.cpp; a Windows build brings its own).
//
// Opens the image file or block device at path, for reading and writing, or
// read-only when it cannot be written.  CVN_E_NO_DEVICE when nothing is there
// or it is neither an image file nor a block device; CVN_E_IO for other
// failures.  A block device without a medium opens and probes not ready.
[[nodiscard]] std::uint32_t OpenHostDevice(const std::string& path, std::unique_ptr<BlockDevice>& device);
// Appends the removable block devices that the system reports, in its order.
void ListHostDevices(std::vector<CvnDeviceEntry>& entries);

}  // namespace corvane

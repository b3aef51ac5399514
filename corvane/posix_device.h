#pragma once
// Image files and block devices (card readers) through POSIX calls.
//
// Whether the medium is still the one opened is asked of the open descriptor
// (one fstat for an image), before every write and, as OpenedDevice lets
// them ride, for media tests and reads:
// an image file must still be linked and of the size first seen, a block
// device must report the size and medium sequence number first seen.  The
// image's path is looked up again only when its change time moved without a
// write of data (a rename, link or unlink sets the change time alone, a write
// sets both times together), when its link count moved, and after every
// kPathCheckInterval probes, for a file system whose coarse times hide a
// change made in the same tick as the last one.  A relative path is made
// absolute at the open, against the directory the process stood in then, so
// that the lookup finds the file opened wherever the process goes later.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "block_device.h"

namespace corvane {

class PosixDevice final : public BlockDevice {
public:
    // Whether an open for writing that failed with err is tried again read-only.
    [[nodiscard]] static bool FallsBackToReadOnly(int err) noexcept;

    // A device of path, not opened yet.
    explicit PosixDevice(std::string path);
    // Opens it as OpenHostDevice says; a relative path is kept absolute.
    [[nodiscard]] std::uint32_t Open();
    PosixDevice(const PosixDevice&) = delete;
    PosixDevice& operator=(const PosixDevice&) = delete;
    ~PosixDevice() override;

    [[nodiscard]] std::uint32_t Probe(std::uint64_t& sectorCount, bool thorough) override;
    // A probe is a system call or two: media tests ride on a request's probe.
    [[nodiscard]] std::uint32_t TestsPerRequest() const override { return kTestsPerRequest; }
    // An image's descriptor reads the file opened whatever happens at its
    // path, and a read past a shrunk end comes up short: its reads may ride.
    // A card reader's may not: a card put in its place reads as itself.
    [[nodiscard]] bool ReadsRideOnProbe() const override { return !blockDevice_; }
    [[nodiscard]] bool ReadOnly() const override { return readOnly_; }
    [[nodiscard]] std::uint32_t ReadSectors(void* buffer, std::uint64_t first, std::uint32_t count,
                                            std::uint32_t& done) override;
    [[nodiscard]] std::uint32_t WriteSectors(const void* buffer, std::uint64_t first, std::uint32_t count,
                                             std::uint32_t& done) override;
    [[nodiscard]] std::uint32_t EraseSectors(std::uint64_t first, std::uint32_t count) override;
    [[nodiscard]] std::uint32_t EraseStep() const override { return kEraseStep; }
    // Within a run, the note of our own writes (NoteOwnWrite) comes once, at its end.
    void BeginWriteRun() override { inWriteRun_ = true; }
    void EndWriteRun() override;

private:
    static constexpr std::uint32_t kEraseStep = 2048;  // 1 MiB
    // A 128 KiB file window read or written in 512-byte calls makes one
    // request per 256 calls.
    static constexpr std::uint32_t kTestsPerRequest = 256;
    static constexpr std::uint32_t kPathCheckInterval = 64;

    // Takes fd as the device's descriptor: records what it is and clears
    // O_NONBLOCK.  On failure fd is closed again.
    [[nodiscard]] std::uint32_t Adopt(int fd, bool readOnly);
    [[nodiscard]] std::uint32_t ProbeImage(std::uint64_t& sectorCount);
    // Whether the image's path must be looked up again, given a fresh fstat.
    [[nodiscard]] bool PathMayHaveChanged(const struct stat& st);
    // The path still leads to the file opened.
    [[nodiscard]] bool PathLeadsHere() const;
    // Keeps what the image's path check compares against.
    void RememberImage(const struct stat& st);
    // After a write of ours to an image: its change time is our write's.
    void NoteOwnWrite();
    [[nodiscard]] std::uint32_t ProbeBlockDevice(std::uint64_t& sectorCount, bool thorough);
    // The medium reports sectorCount: it must be the size first seen.
    [[nodiscard]] std::uint32_t SameSize(std::uint64_t sectorCount);
    // The kernel numbers each medium a block device gets: it must be the one first seen.
    [[nodiscard]] std::uint32_t SameDiskSeq();
    [[nodiscard]] std::uint32_t PwriteAll(const unsigned char* data, std::uint64_t length, std::uint64_t offset,
                                          std::uint64_t& moved);

    std::string path_;  // absolute from the open on
    int fd_ = -1;       // -1 only for a block device that had no medium at open
    bool readOnly_ = false;
    bool blockDevice_ = false;
    dev_t fileDevice_ = 0;  // st_dev and st_ino of the open image file
    ino_t fileInode_ = 0;
    struct timespec seenChange_ {};  // the image's change time and link count when last checked
    nlink_t seenLinks_ = 0;
    std::uint32_t probesSincePathCheck_ = 0;
    std::uint64_t seenSectors_ = 0;  // the capacity first seen; 0 until then
    std::uint64_t seenDiskSeq_ = 0;  // the block device's medium sequence number first seen
    bool diskSeqSeen_ = false;
    bool inWriteRun_ = false;
    bool unnotedWrite_ = false;  // a write of the run still to be noted
};

}  // namespace corvane

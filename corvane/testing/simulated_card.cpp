/*
 * Holds a card's contents in memory as chunks, where a chunk without memory of its own stands for
 * one repeated byte kept in fill_. CopyOut, CopyIn and Fill do the chunk work with no locking or
 * range check, so they need mutex_ held and a range inside the card. Tests reach the bytes through
 * ReadBytes, WriteBytes and the image functions whatever the card's state, while devices use the
 * Medium functions, which check the pull count first. Held formats sleep on formatHeld_ and are
 * woken by changes that may release them.
 */
#include "simulated_card.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "block_device.h"

namespace corvane {

SimulatedCard::SimulatedCard(std::uint32_t sectorCount) : sectorCount_(sectorCount) {
    // The chunks start out null with a fill of 0, so a new card reads as zeros without taking
    // memory for its contents.
    chunks_.resize(ChunkCount());
    fill_.assign(ChunkCount(), 0);
}

std::uint64_t SimulatedCard::Size() const noexcept { return std::uint64_t{sectorCount_} * kSectorSize; }

std::size_t SimulatedCard::ChunkCount() const noexcept {
    // Rounds up, so a card one sector larger than a chunk has two chunks, the last one short.
    return static_cast<std::size_t>((Size() + kChunkBytes - 1) / kChunkBytes);
}

bool SimulatedCard::InRange(std::uint64_t offset, std::uint64_t length) const noexcept {
    // Subtracts instead of adding offset and length, as a sum could wrap around and pass. A zero
    // length exactly at the end is in range.
    return offset <= Size() && length <= Size() - offset;
}

unsigned char* SimulatedCard::Materialize(std::size_t index) {
    auto& chunk = chunks_[index];
    if (!chunk) {
        chunk = std::make_unique_for_overwrite<unsigned char[]>(kChunkBytes);
        // Lays down the old fill before the caller overwrites part of the chunk, so the rest still
        // reads the same.
        std::memset(chunk.get(), fill_[index], kChunkBytes);
    }
    return chunk.get();
}

void SimulatedCard::CopyOut(std::uint64_t offset, unsigned char* out, std::uint64_t length) const {
    while (length > 0) {
        const auto index = static_cast<std::size_t>(offset / kChunkBytes);
        const auto within = static_cast<std::size_t>(offset % kChunkBytes);
        // Stops at the chunk's end: a read of 300 bytes starting 100 before the end of a chunk
        // takes 100 there, and the remainder starts at offset 0 of the next.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunkBytes - within));
        if (chunks_[index]) {
            std::memcpy(out, chunks_[index].get() + within, n);
        } else {
            std::memset(out, fill_[index], n);
        }
        offset += n;
        out += n;
        length -= n;
    }
}

void SimulatedCard::CopyIn(std::uint64_t offset, const unsigned char* in, std::uint64_t length) {
    while (length > 0) {
        const auto index = static_cast<std::size_t>(offset / kChunkBytes);
        const auto within = static_cast<std::size_t>(offset % kChunkBytes);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunkBytes - within));
        // Takes memory even for a whole chunk of one value, which is why LoadImage sends such
        // chunks to Fill.
        std::memcpy(Materialize(index) + within, in, n);
        offset += n;
        in += n;
        length -= n;
    }
}

void SimulatedCard::Fill(std::uint64_t offset, std::uint64_t length, unsigned char value) {
    while (length > 0) {
        const auto index = static_cast<std::size_t>(offset / kChunkBytes);
        const auto within = static_cast<std::size_t>(offset % kChunkBytes);
        // The last chunk may be short, and using its real length lets a fill up to the card's end
        // count as a whole chunk.
        const auto chunkLength = static_cast<std::size_t>(std::min(kChunkBytes, Size() - index * kChunkBytes));
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, chunkLength - within));
        if (within == 0 && n == chunkLength) {
            // A whole chunk gives its memory back and is remembered by its value alone, so erasing
            // a large card is cheap.
            chunks_[index].reset();
            fill_[index] = value;
        } else {
            std::memset(Materialize(index) + within, value, n);
        }
        offset += n;
        length -= n;
    }
}

std::uint32_t SimulatedCard::ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) const {
    const base::MutexLock lock(mutex_);
    if (!InRange(offset, length)) return CVN_E_OUT_OF_RANGE;
    CopyOut(offset, static_cast<unsigned char*>(buffer), length);
    return CVN_OK;
}

std::uint32_t SimulatedCard::WriteBytes(std::uint64_t offset, const void* buffer, std::uint64_t length) {
    const base::MutexLock lock(mutex_);
    if (!InRange(offset, length)) return CVN_E_OUT_OF_RANGE;
    CopyIn(offset, static_cast<const unsigned char*>(buffer), length);
    return CVN_OK;
}

std::uint32_t SimulatedCard::ReadMedium(std::uint64_t pulls, std::uint64_t first, std::uint32_t count,
                                        void* buffer) const {
    const base::MutexLock lock(mutex_);
    // Checked under the same lock as the copy, so the card cannot be pulled between the two.
    if (!SameCardLocked(pulls)) return CVN_E_NOT_READY;
    CopyOut(first * kSectorSize, static_cast<unsigned char*>(buffer), count * kSectorSize);
    return CVN_OK;
}

std::uint32_t SimulatedCard::WriteMedium(std::uint64_t pulls, std::uint64_t first, std::uint32_t count,
                                         const void* buffer) {
    const base::MutexLock lock(mutex_);
    if (!SameCardLocked(pulls)) return CVN_E_NOT_READY;
    // Comes before the cut's bookkeeping, so a refused write does not use up one of the writes
    // allowed before the cut.
    if (readOnly_) return CVN_E_WRITE_PROTECTED;
    std::uint32_t landing = count;
    if (cutArmed_) {
        // After the cut the card answers as if it wrote, but nothing reaches it.
        if (cutReached_) {
            landing = 0;
        } else if (writesBeforeCut_ > 0) {
            --writesBeforeCut_;
        } else {
            // With 2 writes and 3 torn sectors armed, and requests of 8 sectors, the first two
            // land whole, the third lands 3 sectors and the fourth none. With 0 writes armed the
            // very first is torn.
            landing = std::min(count, tornSectors_);
            cutReached_ = true;
        }
    }
    CopyIn(first * kSectorSize, static_cast<const unsigned char*>(buffer), std::uint64_t{landing} * kSectorSize);
    return CVN_OK;
}

void SimulatedCard::ArmCut(std::uint32_t writes, std::uint32_t tornSectors) {
    const base::MutexLock lock(mutex_);
    cutArmed_ = true;
    // Arming again after a cut powers the card up and starts a new count.
    cutReached_ = false;
    writesBeforeCut_ = writes;
    tornSectors_ = tornSectors;
}

void SimulatedCard::ClearCut() {
    const base::MutexLock lock(mutex_);
    cutArmed_ = false;
    cutReached_ = false;
}

bool SimulatedCard::CutReached() const {
    const base::MutexLock lock(mutex_);
    return cutReached_;
}

std::uint32_t SimulatedCard::EraseMedium(std::uint64_t pulls, std::uint64_t first, std::uint32_t count) {
    const base::MutexLock lock(mutex_);
    if (!SameCardLocked(pulls)) return CVN_E_NOT_READY;
    if (readOnly_) return CVN_E_WRITE_PROTECTED;
    // Erases do not count towards the cut: they land whole before it and are dropped after it.
    if (cutArmed_ && cutReached_) return CVN_OK;
    Fill(first * kSectorSize, count * kSectorSize, 0xFF);
    return CVN_OK;
}

std::uint32_t SimulatedCard::SaveImage(const std::string& imagePath) const {
    std::ofstream out(imagePath, std::ios::binary | std::ios::trunc);
    if (!out) return CVN_E_IO;
    // Held until the last chunk is written, so the image shows the card at one moment, and other
    // calls on the card wait meanwhile.
    const base::MutexLock lock(mutex_);
    std::vector<char> filled;
    for (std::size_t index = 0; index < ChunkCount() && out; ++index) {
        const auto length = static_cast<std::streamsize>(std::min(kChunkBytes, Size() - index * kChunkBytes));
        if (chunks_[index]) {
            out.write(reinterpret_cast<const char*>(chunks_[index].get()), length);
        } else {
            filled.assign(static_cast<std::size_t>(length), static_cast<char>(fill_[index]));
            out.write(filled.data(), length);
        }
    }
    // Closing flushes what is still buffered, so a late write failure shows in the stream state
    // tested next.
    out.close();
    return out ? CVN_OK : CVN_E_IO;
}

std::uint32_t SimulatedCard::ImageSectors(const std::string& imagePath, std::uint32_t& sectorCount) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(imagePath, error)) return CVN_E_NO_DEVICE;
    const std::uintmax_t size = std::filesystem::file_size(imagePath, error);
    if (error) return CVN_E_NO_DEVICE;
    // Drops a partial sector at the end: with 512-byte sectors, a file of 1300 bytes gives 2.
    const std::uintmax_t sectors = size / kSectorSize;
    // A file shorter than one sector gives 0 and is refused, and the upper bound keeps the cast
    // below exact.
    if (sectors == 0 || sectors > 0xFFFFFFFFu) return CVN_E_INVALID_ARG;
    sectorCount = static_cast<std::uint32_t>(sectors);
    return CVN_OK;
}

// Reads the file a chunk at a time and replaces the contents as it goes, so a failure partway
// leaves the chunks loaded so far in the card.
std::uint32_t SimulatedCard::LoadImage(const std::string& imagePath) {
    std::uint32_t sectors = 0;
    const std::uint32_t r = ImageSectors(imagePath, sectors);
    if (r != CVN_OK) return r;
    if (sectors != sectorCount_) return CVN_E_INVALID_ARG;
    std::ifstream in(imagePath, std::ios::binary);
    if (!in) return CVN_E_NO_DEVICE;
    std::vector<char> chunk(kChunkBytes);
    for (std::uint64_t index = 0; index < ChunkCount(); ++index) {
        const std::uint64_t length = std::min(kChunkBytes, Size() - index * kChunkBytes);
        in.read(chunk.data(), static_cast<std::streamsize>(length));
        if (static_cast<std::uint64_t>(in.gcount()) != length) return CVN_E_IO;  // the file shrank meanwhile
        const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.data());
        // Taken for each chunk after its file read, so the card is not locked during file access;
        // other calls may see it partly loaded.
        const base::MutexLock lock(mutex_);
        if (std::all_of(bytes, bytes + length, [&](unsigned char b) { return b == bytes[0]; })) {
            Fill(index * kChunkBytes, length, bytes[0]);  // keeps the card sparse
        } else {
            CopyIn(index * kChunkBytes, bytes, length);
        }
    }
    return CVN_OK;
}

bool SimulatedCard::Available() const {
    const base::MutexLock lock(mutex_);
    return AvailableLocked();
}

std::uint64_t SimulatedCard::Pulls() const {
    const base::MutexLock lock(mutex_);
    return pulls_;
}

bool SimulatedCard::ReadOnly() const {
    const base::MutexLock lock(mutex_);
    return readOnly_;
}

void SimulatedCard::SetPresent(bool present) {
    const base::MutexLock lock(mutex_);
    // Only going from present to absent counts, so pulling an absent card changes nothing and
    // putting it back keeps the new count, which no longer matches devices that found the card in
    // earlier.
    if (present_ && !present) ++pulls_;
    present_ = present;
    // Absence ends a format hold, so waiters have to wake and test their condition again.
    formatHeld_.NotifyAll();
}

void SimulatedCard::SetReadOnly(bool readOnly) {
    const base::MutexLock lock(mutex_);
    readOnly_ = readOnly;
}

void SimulatedCard::SetFormatHold(bool hold) {
    const base::MutexLock lock(mutex_);
    formatHold_ = hold;
    formatHeld_.NotifyAll();
}

void SimulatedCard::Retire() {
    const base::MutexLock lock(mutex_);
    retired_ = true;
    // A device may still be holding a format on this card, and it would sleep on without this.
    formatHeld_.NotifyAll();
}

// Loops because a wakeup may come from a change that does not end the hold. Wait gives up mutex_
// while it sleeps, which lets the setters in. The stop flag belongs to the caller, who has to call
// WakeFormatWaiters after setting it for a sleeping waiter to notice.
void SimulatedCard::WaitWhileFormatHeld(const std::atomic<bool>& stop) const {
    const base::MutexLock lock(mutex_);
    while (formatHold_ && AvailableLocked() && !stop.load()) formatHeld_.Wait(mutex_);
}

void SimulatedCard::WakeFormatWaiters() const {
    // With the mutex taken, the notification cannot fall between a waiter's test of stop and its
    // going to sleep, where it would be lost.
    const base::MutexLock lock(mutex_);
    formatHeld_.NotifyAll();
}

}  // namespace corvane

/*
 * Presents a shared simulated card as a block device. Probe remembers the card's pull count when
 * it first finds the card in, and reads, writes and erases hand that count back so the card can
 * refuse a device that has missed a removal.
 */
#include "sim_card_device.h"

#include <utility>

namespace corvane {

SimCardDevice::SimCardDevice(std::shared_ptr<SimulatedCard> card) : card_(std::move(card)) {}

std::uint32_t SimCardDevice::Probe(std::uint64_t& sectorCount, bool thorough) {
    static_cast<void>(thorough);  // memory is always readable
    // Read before Available: if the card is pulled and put back between the two calls, the older
    // count is remembered and later requests are refused.
    const std::uint64_t pulls = card_->Pulls();
    if (!card_->Available()) return CVN_E_NOT_READY;
    if (!seen_) {
        seen_ = true;
        pulls_ = pulls;
    }
    if (pulls != pulls_) return CVN_E_NOT_READY;  // out and back in since
    sectorCount = card_->SectorCount();
    return CVN_OK;
}

bool SimCardDevice::ReadOnly() const { return card_->ReadOnly(); }

std::uint32_t SimCardDevice::ReadSectors(void* buffer, std::uint64_t first, std::uint32_t count, std::uint32_t& done) {
    const std::uint32_t r = card_->ReadMedium(pulls_, first, count, buffer);
    done = r == CVN_OK ? count : 0;
    return r;
}

std::uint32_t SimCardDevice::WriteSectors(const void* buffer, std::uint64_t first, std::uint32_t count,
                                          std::uint32_t& done) {
    const std::uint32_t r = card_->WriteMedium(pulls_, first, count, buffer);
    // A write torn or dropped by a power cut also answers CVN_OK, so it reports the full count.
    done = r == CVN_OK ? count : 0;
    return r;
}

std::uint32_t SimCardDevice::EraseSectors(std::uint64_t first, std::uint32_t count) {
    return card_->EraseMedium(pulls_, first, count);
}

void SimCardDevice::WaitWhileFormatHeld(const std::atomic<bool>& stop) { card_->WaitWhileFormatHeld(stop); }

void SimCardDevice::WakeFormatWaiters() { card_->WakeFormatWaiters(); }

}  // namespace corvane

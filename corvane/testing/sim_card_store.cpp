/*
 * Maps names to simulated cards held by shared pointers, so a device still open on a card keeps
 * its memory alive after the store has let go of it. A card that is replaced, destroyed or cleared
 * is retired before it leaves the map, which is how such a device learns that it is gone.
 */
#include "sim_card_store.h"

#include "corvane.h"
#include "device_source.h"

namespace corvane {

bool SimCardStore::ValidName(const std::string& name) {
    constexpr std::size_t kNameRoom = sizeof(CvnDeviceEntry{}.name) - 1;  // less the NUL
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    return !name.empty() && name.rfind(kSimPrefix, 0) != 0 && name.size() + sizeof kSimPrefix - 1 <= kNameRoom;
}

void SimCardStore::Install(const std::string& name, std::shared_ptr<SimulatedCard> card) {
    const base::MutexLock lock(mutex_);
    auto& slot = cards_[name];
    // The slot is null when the name is new.
    if (slot) slot->Retire();
    slot = std::move(card);
}

std::uint32_t SimCardStore::Create(const std::string& name, std::uint32_t sectorCount) {
    if (!ValidName(name) || sectorCount == 0) return CVN_E_INVALID_ARG;
    Install(name, std::make_shared<SimulatedCard>(sectorCount));
    return CVN_OK;
}

std::uint32_t SimCardStore::Destroy(const std::string& name) {
    const base::MutexLock lock(mutex_);
    const auto it = cards_.find(name);
    if (it == cards_.end()) return CVN_E_NO_DEVICE;
    it->second->Retire();
    cards_.erase(it);
    return CVN_OK;
}

std::uint32_t SimCardStore::Load(const std::string& name, const std::string& imagePath) {
    if (!ValidName(name)) return CVN_E_INVALID_ARG;
    std::uint32_t sectors = 0;
    const std::uint32_t r = SimulatedCard::ImageSectors(imagePath, sectors);
    if (r != CVN_OK) return r;
    const std::shared_ptr<SimulatedCard> existing = Find(name);
    // Filling the same card object does not retire it, so devices open on it stay usable.
    if (existing && existing->SectorCount() == sectors) return existing->LoadImage(imagePath);
    auto card = std::make_shared<SimulatedCard>(sectors);
    const std::uint32_t loaded = card->LoadImage(imagePath);
    // Installed only once the whole image is in, so a failed load here leaves any card already
    // under the name untouched.
    if (loaded == CVN_OK) Install(name, std::move(card));
    return loaded;
}

std::shared_ptr<SimulatedCard> SimCardStore::Find(const std::string& name) const {
    const base::MutexLock lock(mutex_);
    const auto it = cards_.find(name);
    return it == cards_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, std::shared_ptr<SimulatedCard>>> SimCardStore::List() const {
    const base::MutexLock lock(mutex_);
    // The copied pointers share ownership, so the caller can use the cards after the lock is
    // released.
    return {cards_.begin(), cards_.end()};
}

void SimCardStore::Clear() {
    const base::MutexLock lock(mutex_);
    for (auto& [name, card] : cards_) card->Retire();
    cards_.clear();
}

}  // namespace corvane

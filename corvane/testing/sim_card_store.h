#pragma once
// The simulated cards of the process, by name (the part after "sim:").
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "simulated_card.h"

namespace corvane {

class SimCardStore {
public:
    // A name fit for a card: not empty, not itself starting with "sim:", and
    // short enough for "sim:NAME" to fit a device list record.
    [[nodiscard]] static bool ValidName(const std::string& name);

    // Makes the card, or remakes it zero-filled (the old one is retired).
    [[nodiscard]] std::uint32_t Create(const std::string& name, std::uint32_t sectorCount);
    [[nodiscard]] std::uint32_t Destroy(const std::string& name);
    // Loads an image file into the card: in place when the card exists with
    // the image's size, else into a card made (or remade) with that size.
    [[nodiscard]] std::uint32_t Load(const std::string& name, const std::string& imagePath);
    // The card of that name, or null.
    [[nodiscard]] std::shared_ptr<SimulatedCard> Find(const std::string& name) const;
    // Every card with its name, in name order.
    [[nodiscard]] std::vector<std::pair<std::string, std::shared_ptr<SimulatedCard>>> List() const;
    // Retires and forgets every card.
    void Clear();

private:
    void Install(const std::string& name, std::shared_ptr<SimulatedCard> card) EXCLUDES(mutex_);

    mutable base::Mutex mutex_;
    std::map<std::string, std::shared_ptr<SimulatedCard>> cards_ GUARDED_BY(mutex_);
};

}  // namespace corvane

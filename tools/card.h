#pragma once
// One card opened through the library for one command, and the entries of
// its directories as the tool shows them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nuvra.h"

namespace nuvractl {

// One entry of a listed directory.
struct Entry {
    std::string longName;                // UTF-8; empty when the entry has none
    std::string shortName;               // the 8.3 name as text ("README.TXT"), UTF-8
    std::array<std::uint8_t, 11> raw{};  // the 8.3 name as stored
    EntryInfo info{};
    bool haveInfo = false;

    [[nodiscard]] const std::string& Name() const { return longName.empty() ? shortName : longName; }
    [[nodiscard]] bool IsDir() const { return (info.attributes & NUVRA_ATTR_DIRECTORY) != 0; }
    [[nodiscard]] bool IsLabel() const { return (info.attributes & NUVRA_ATTR_VOLUME) != 0 && !IsDir(); }
};

// A card path split into its names ("DCIM/100NUVRA/A.JPG" -> three names);
// "." is dropped and ".." takes the name before it away.
std::vector<std::string> SplitCardPath(const std::string& path);
std::string JoinCardPath(const std::vector<std::string>& names);

// "RHSA" letters, '-' for each attribute not set.
std::string AttributeLetters(std::uint32_t attributes);
// "YYYY-MM-DD HH:MM" of a DOS date and time.
std::string DosDateText(std::uint16_t date, std::uint16_t time);

// A card opened (and mounted) by name for the length of one command, closed
// by the destructor.  Every path operation walks from the root.
class Card {
public:
    explicit Card(std::string name);
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // Opens the card; false, with the failure told, when it cannot be.
    [[nodiscard]] bool Open(const std::string& operation);
    [[nodiscard]] NUVRA_DEVICE Handle() const { return handle_; }
    [[nodiscard]] const std::string& Name() const { return name_; }

    // Enters the directory of names from the root: NUVRA_OK or the failure's code.
    [[nodiscard]] std::uint32_t Enter(const std::vector<std::string>& names);
    // The entries of the current directory, "." and ".." left out.
    [[nodiscard]] std::uint32_t List(std::vector<Entry>& entries);
    // The entry of name in the current directory (long or 8.3 name, any case).
    [[nodiscard]] std::optional<Entry> Find(const std::string& name);
    // Free bytes of the card, or nothing when the query fails.
    [[nodiscard]] std::optional<MediaAttributes> Media();

private:
    std::string name_;
    NUVRA_DEVICE handle_ = nullptr;
};

}  // namespace nuvractl

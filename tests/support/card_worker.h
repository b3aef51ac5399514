#pragma once
// Works a card through the exports as a user would, every call's answer
// checked (1 exactly for NUVRA_OK, a code in the library's space), within
// budgets: the whole tree walked and every file read, then changes of every
// kind, an unmount and a second mount.  For the tests of damaged cards.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nuvra.h"
#include "support/rng.h"
#include "support/sim_card.h"

namespace nuvra::test {

inline constexpr int kMaxDepth = 20;
inline constexpr std::uint32_t kListCapacity = 512;
inline constexpr std::uint64_t kReadBudget = 4u << 20;  // bytes read in one pass over a card
inline constexpr int kDirBudget = 80;                   // directories entered in one pass
inline constexpr int kReadCallsPerFile = 64;
inline constexpr std::uint32_t kRecordsPerDirectory = 128;  // listed entries looked at, in one directory

// What the work on the cards saw.
struct Stats {
    int mounts = 0;
    int dirsEntered = 0;
    int filesRead = 0;
    std::uint64_t bytesRead = 0;
    std::map<std::uint32_t, int> codes;
};

// Checks one export's answer: 1 exactly for NUVRA_OK, and a code in the
// library's space.  Gives the code.
std::uint32_t Checked(int answer, const char* call, Stats& stats);

class CardWorker {
public:
    CardWorker(NUVRA_DEVICE device, Stats& stats) : h_(device), stats_(stats) {}

    // The whole tree below the current directory, every entry asked for its
    // values, every file read to its end, within the pass's budgets.
    void Walk(int depth, std::vector<std::string>* files = nullptr, std::vector<std::string>* dirs = nullptr);
    void ReadToEnd(const std::string& name);
    // Writes bytes to a file from position (SEEK_END when atEnd), then closes it.
    void WriteTo(const std::string& name, const std::string& bytes, bool atEnd);
    // Changes of every kind in the current directory, on names it holds
    // (files, dirs) and on new ones.
    void Change(Rng& rng, const std::vector<std::string>& files, const std::vector<std::string>& dirs);
    void Media();

private:
    NUVRA_DEVICE h_;
    Stats& stats_;
    std::uint64_t readBytes_ = 0;
};

// Mounts the card; gives the handle, or null with the refusal's code checked.
NUVRA_DEVICE Mount(const SimCard& card, Stats& stats, std::uint32_t* refusal = nullptr);

// The whole work on one card: mount, walk and read, change, unmount, mount
// again (a card that mounted once still mounts: the library writes nothing
// that the mount reads but the FAT), walk again.
void WorkCard(const SimCard& card, Rng& rng, Stats& stats);

}  // namespace nuvra::test

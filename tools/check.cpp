// The check command: the library's checker on a card, its findings printed
// as fsck.fat prints its own, and its exit status as fsck.fat's.
#include <iostream>
#include <sstream>
#include <string>

#include "nuvra_check.h"
#include "tool.h"

namespace nuvractl {
namespace {

// A finding of a path: the path, then its lines indented; one of the whole
// volume: its first line as it is, the rest indented.
void NUVRA_API PrintFinding(const NuvraCheckFinding* finding, void* /*context*/) {
    std::istringstream lines(finding->text);
    std::string line;
    bool first = true;
    if (*finding->path != '\0') {
        std::cout << finding->path << "\n";
        first = false;
    }
    while (std::getline(lines, line)) {
        std::cout << (first ? "" : "  ") << line << "\n";
        first = false;
    }
}

}  // namespace

int CmdCheck(const Args& args) {
    const std::string& card = args.rest[0];
    const bool repair = args.Has('a');
    const bool dryRun = args.Has('n');
    std::uint32_t flags = 0;
    if (repair) flags |= NUVRA_CHECK_REPAIR;
    if (dryRun) flags |= NUVRA_CHECK_DRY_RUN;
    NuvraCheckSummary summary{};
    const std::uint32_t r = NUVRA_Check(card.c_str(), flags, PrintFinding, nullptr, &summary);
    std::cout.flush();
    if (r != NUVRA_OK) {
        (void)Fail("check", card, r);
        if (summary.sectorsWritten != 0)
            Note("check", card + ": the repair stopped after " + std::to_string(summary.sectorsWritten) +
                              " sectors written; they leave the card no worse than it was");
        return kExitCheckFailed;
    }
    if (summary.findings[0] != 0) {
        if (repair && !dryRun) {
            std::cout << "Mended " << summary.mended << " of " << summary.findings[0] << " findings, "
                      << summary.sectorsWritten << " sectors written.\n";
        } else {
            std::cout << "Leaving the card unchanged.\n";
        }
    }
    std::cout << card << ": " << summary.files << " files, " << summary.clustersUsed << "/" << summary.clustersTotal
              << " clusters\n";
    return summary.findings[0] != 0 ? kExitFindings : kExitOk;
}

}  // namespace nuvractl

#pragma once
// Where the checker's findings go: each is counted by kind in the summary
// and handed to the caller's report function as it is found.
#include <cstdint>
#include <string>

#include "nuvra_check.h"

namespace nuvra {

class CheckReport {
public:
    // mends: this run writes its mends (a repair that is no dry run).
    CheckReport(NuvraCheckReport report, void* context, bool mends) noexcept
        : report_(report), context_(context), mends_(mends) {}
    CheckReport(const CheckReport&) = delete;
    CheckReport& operator=(const CheckReport&) = delete;
    virtual ~CheckReport() = default;

    // One finding; mendable: the repair does something about it.  path is
    // empty for the volume as a whole; text is lines without a last '\n'.
    void Add(std::uint32_t kind, const std::string& path, const std::string& text, bool mendable = true);

    [[nodiscard]] bool Mends() const noexcept { return mends_; }
    [[nodiscard]] NuvraCheckSummary& Summary() noexcept { return summary_; }
    [[nodiscard]] const NuvraCheckSummary& Summary() const noexcept { return summary_; }

private:
    NuvraCheckReport report_;
    void* context_;
    bool mends_;
    NuvraCheckSummary summary_{};
};

}  // namespace nuvra

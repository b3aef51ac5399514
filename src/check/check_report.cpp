/*
 * Counts each finding in the summary, then passes it to the caller's report function if one was
 * given.
 */
#include "check/check_report.h"

namespace nuvra {

void CheckReport::Add(std::uint32_t kind, const std::string& path, const std::string& text, bool mendable) {
    const bool mended = mends_ && mendable;
    // A kind past the table still counts in the total at index 0.
    if (kind < NUVRA_FINDING_KINDS) ++summary_.findings[kind];
    ++summary_.findings[0];
    if (mended) ++summary_.mended;
    if (report_ == nullptr) return;
    NuvraCheckFinding finding{};
    finding.kind = kind;
    finding.path = path.c_str();
    finding.text = text.c_str();
    finding.mended = mended ? 1u : 0u;
    report_(&finding, context_);
}

}  // namespace nuvra

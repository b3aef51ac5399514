/*
 * Erases a medium in steps on its own thread until done, failed or stopped.
 */
#include "format_thread.h"

#include <algorithm>

namespace corvane {

FormatThread::FormatThread(BlockDevice& medium, std::uint64_t sectorCount)
    : medium_(medium), sectorCount_(sectorCount), thread_([this] { Run(); }) {}

FormatThread::~FormatThread() {
    stop_.store(true);
    medium_.WakeFormatWaiters();
}  // thread_, the last member, goes first: it waits for Run to return

void FormatThread::Run() {
    medium_.WaitWhileFormatHeld(stop_);
    std::uint32_t r = CVN_OK;
    const std::uint64_t step = std::max<std::uint32_t>(medium_.EraseStep(), 1);
    for (std::uint64_t first = 0; first < sectorCount_ && r == CVN_OK && !stop_.load(); first += step) {
        // The last step may be short: 5000 sectors in steps of 2048 end with 904.
        r = medium_.EraseSectors(first, static_cast<std::uint32_t>(std::min(step, sectorCount_ - first)));
    }
    // Stored before finished_, so whoever sees Finished true also reads the final code.
    result_.store(r);
    finished_.store(true);
}

}  // namespace corvane

#pragma once
// A physical format: a thread of its own erases every sector of a medium to
// 0xFF, a step at a time, and can be stopped between steps.
#include <atomic>
#include <cstdint>

#include "block_device.h"
#include "worker_thread.h"

namespace corvane {

class FormatThread {
public:
    // Starts erasing sectorCount sectors of medium, which must outlive this
    // object.  Throws std::system_error when no thread can be had.
    FormatThread(BlockDevice& medium, std::uint64_t sectorCount);
    FormatThread(const FormatThread&) = delete;
    FormatThread& operator=(const FormatThread&) = delete;
    // Stops the erase and waits until the thread has left the medium.
    ~FormatThread();

    [[nodiscard]] bool Finished() const noexcept { return finished_.load(); }
    // CVN_OK when every sector was erased, else the code of the failed step;
    // meaningful once Finished.
    [[nodiscard]] std::uint32_t Result() const noexcept { return result_.load(); }

private:
    void Run();

    BlockDevice& medium_;
    const std::uint64_t sectorCount_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<std::uint32_t> result_{CVN_OK};
    WorkerThread thread_;  // last: it starts once the rest is set up
};

}  // namespace corvane

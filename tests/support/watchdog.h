#pragma once
// Ends the program, naming the case, when one iteration of a long test runs
// past its budget: a call that hangs must fail the test, not stall it for
// the whole ctest timeout.  While one is alive, an abort (an assert) or a
// bad access names the case too, before the report of the crash.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace nuvra::test {

class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds budget);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // A new iteration starts: its description, and its budget from now.
    void Begin(const std::string& text);

private:
    void Watch();

    std::chrono::seconds budget_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::thread thread_;
};

}  // namespace nuvra::test

#pragma once
// The progress line of a long copy on a terminal: bytes so far, rate and time
// left, redrawn in place on standard error.  It appears only when standard
// error is a terminal and the copy has run for more than a second, so a pipe
// or a log file never sees it.
#include <chrono>
#include <cstdint>
#include <string>

namespace nuvractl {

class Progress {
public:
    // total 0: unknown (standard input), shown without a time left.
    Progress(std::string label, std::uint64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Advance(std::uint64_t bytes);

    // "12.3 MB": bytes in decimal units, as the rate is given.
    [[nodiscard]] static std::string Size(std::uint64_t bytes);
    // A duration as "1:05"; and whether standard error is a terminal.
    [[nodiscard]] static std::string Duration(std::chrono::steady_clock::duration elapsed);
    [[nodiscard]] static bool OnTerminal();

private:
    void Draw(std::chrono::steady_clock::time_point now);

    std::string label_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace nuvractl

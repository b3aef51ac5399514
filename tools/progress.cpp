/*
 * Counts copied bytes and repaints one status line on standard error. Advance adds to the count
 * and decides whether a repaint is due; Draw then works out the average rate since construction
 * and records the time that spaces the next repaint. The destructor wipes the line if one was
 * painted.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace nuvractl {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRedraw = std::chrono::milliseconds(200);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// lastDraw_ copies start_, so start_ must stay declared before it in the class.
Progress::Progress(std::string label, std::uint64_t total)
    : label_(std::move(label)), total_(total), enabled_(OnTerminal()), start_(Clock::now()), lastDraw_(start_) {}

Progress::~Progress() {
    if (drawn_) std::fputs("\r\033[K", stderr);
}

bool Progress::OnTerminal() {
    // Asked once: a tree of a thousand files makes a thousand copies.
    static const bool terminal = isatty(STDERR_FILENO) == 1;
    return terminal;
}

void Progress::Advance(std::uint64_t bytes) {
    done_ += bytes;
    if (!enabled_) return;
    const auto now = Clock::now();
    // The first line waits only for kQuietStart; bytes arriving between repaints are still counted
    // and show up in the next one.
    if (now - start_ < kQuietStart || (drawn_ && now - lastDraw_ < kRedraw)) return;
    Draw(now);
}

std::string Progress::Size(std::uint64_t bytes) {
    char text[32];
    if (bytes < 1000000) {
        std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    }
    return text;
}

std::string Progress::Duration(std::chrono::steady_clock::duration elapsed) {
    // Fractions of a second are dropped and minutes never roll into hours: 3700 s gives "61:40".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

void Progress::Draw(Clock::time_point now) {
    lastDraw_ = now;
    drawn_ = true;
    const double elapsed = Seconds(now - start_);
    const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
    std::string line = "\r" + label_ + "  " + Size(done_);
    if (total_ > 0) line += " of " + Size(total_);
    line += "  " + Size(static_cast<std::uint64_t>(rate)) + "/s";
    // This also keeps the unsigned subtraction from wrapping once done_ passes total_. With 30 of
    // 90 MB done in 10 s, the rate is 3 MB/s and 20 s are left.
    if (total_ > done_ && rate > 0) {
        const auto left = std::chrono::duration<double>(static_cast<double>(total_ - done_) / rate);
        line += "  " + Duration(std::chrono::duration_cast<Clock::duration>(left)) + " left";
    }
    // Erases the tail of a longer previous line.
    line += "\033[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace nuvractl

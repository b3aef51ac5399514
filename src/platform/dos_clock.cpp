#include "platform/dos_clock.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

namespace nuvra {
namespace {

constexpr int kFirstYear = 1980;
constexpr int kLastYear = 2107;  // 7 bits of years after 1980

constexpr DosDateTime kEarliest{static_cast<std::uint16_t>((1 << 5) | 1), 0};
constexpr DosDateTime kLatest{static_cast<std::uint16_t>(((kLastYear - kFirstYear) << 9) | (12 << 5) | 31),
                              static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29)};

// The time tests fixed, or kSystemClock.  One word, so that a reader never
// sees half of a change.
constexpr std::int64_t kSystemClock = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> testClock{kSystemClock};

// A field of a broken-down time kept inside its range, so that it can never
// spill into the bits of its neighbour.
[[nodiscard]] std::uint16_t Field(int value, int low, int high) noexcept {
    return static_cast<std::uint16_t>(std::clamp(value, low, high));
}

[[nodiscard]] bool LocalTime(std::time_t when, std::tm& out) noexcept {
#if defined(_WIN32)
    return ::localtime_s(&out, &when) == 0;
#else
    return ::localtime_r(&when, &out) != nullptr;
#endif
}

}  // namespace

DosDateTime ToDosDateTime(const std::tm& local) noexcept {
    // tm_year counts from 1900; compared before adding, so no year overflows.
    if (local.tm_year < kFirstYear - 1900) return kEarliest;
    if (local.tm_year > kLastYear - 1900) return kLatest;
    const int years = local.tm_year - (kFirstYear - 1900);
    DosDateTime out{};
    out.date =
        static_cast<std::uint16_t>((years << 9) | (Field(local.tm_mon + 1, 1, 12) << 5) | Field(local.tm_mday, 1, 31));
    // A leap second (tm_sec 60) stays in the last two-second step.
    out.time = static_cast<std::uint16_t>((Field(local.tm_hour, 0, 23) << 11) | (Field(local.tm_min, 0, 59) << 5) |
                                          (Field(local.tm_sec, 0, 59) / 2));
    return out;
}

DosDateTime DosNow() noexcept {
    const std::int64_t fixed = testClock.load(std::memory_order_acquire);
    const std::time_t now = fixed != kSystemClock ? static_cast<std::time_t>(fixed) : std::time(nullptr);
    std::tm local{};
    // Only a time far outside the calendar has no local form.
    if (!LocalTime(now, local)) return now < 0 ? kEarliest : kLatest;
    return ToDosDateTime(local);
}

void SetClockForTesting(std::time_t when) noexcept {
    // The one value that means "the system clock" is no time anyone tests.
    const auto value = static_cast<std::int64_t>(when);
    testClock.store(value == kSystemClock ? kSystemClock + 1 : value, std::memory_order_release);
}

void ClearClockForTesting() noexcept { testClock.store(kSystemClock, std::memory_order_release); }

}  // namespace nuvra

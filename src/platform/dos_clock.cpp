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

// The calendar fields of a DOS date and time, as a broken-down local time.
[[nodiscard]] std::optional<std::tm> DosFields(std::uint16_t date, std::uint16_t time) noexcept {
    const int month = (date >> 5) & 0x0F;
    const int day = date & 0x1F;
    const int hours = time >> 11;
    const int minutes = (time >> 5) & 0x3F;
    const int halfSeconds = time & 0x1F;
    if (month < 1 || month > 12 || day < 1 || hours > 23 || minutes > 59 || halfSeconds > 29) return std::nullopt;
    std::tm local{};
    local.tm_year = (date >> 9) + kFirstYear - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hours;
    local.tm_min = minutes;
    local.tm_sec = halfSeconds * 2;
    local.tm_isdst = -1;  // as the time zone had it on that day
    return local;
}

// The seconds from 1970-01-01 00:00 to a broken-down time, read as UTC
// (days from the civil calendar, after Howard Hinnant's days_from_civil).
[[nodiscard]] std::int64_t WallSeconds(const std::tm& t) noexcept {
    const std::int64_t month = t.tm_mon + 1;
    const std::int64_t year = std::int64_t{t.tm_year} + 1900 - (month <= 2 ? 1 : 0);
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + t.tm_mday - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const std::int64_t days = era * 146097 + dayOfEra - 719468;
    return days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

// How far the local clock runs ahead of UTC at when.
[[nodiscard]] std::optional<std::int64_t> ZoneOffset(std::time_t when) noexcept {
    std::tm local{};
    if (!LocalTime(when, local)) return std::nullopt;
    return WallSeconds(local) - static_cast<std::int64_t>(when);
}

}  // namespace

std::optional<std::int64_t> DosToUnix(std::uint16_t date, std::uint16_t time) noexcept {
    if (date == 0) return std::nullopt;
    std::optional<std::tm> local = DosFields(date, time);
    if (!local) return std::nullopt;
    const std::time_t seconds = std::mktime(&*local);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(seconds);
}

std::optional<std::int64_t> LocalHours::Convert(std::uint16_t date, std::uint16_t time, std::uint32_t key,
                                                int intoHour) noexcept {
    const std::optional<std::tm> local = DosFields(date, time);
    if (!local) return std::nullopt;
    std::tm first = *local;
    first.tm_min = 0;
    first.tm_sec = 0;
    const std::tm wall = first;
    const std::time_t start = std::mktime(&first);
    if (start == static_cast<std::time_t>(-1)) return std::nullopt;
    // The hour is remembered only when its start is the wall time asked for
    // (not one the zone skipped) and the zone keeps one offset from two
    // hours before it to two after, so no time of it is skipped or repeated.
    const std::optional<std::int64_t> offset = ZoneOffset(start);
    bool steady = offset && *offset == WallSeconds(wall) - static_cast<std::int64_t>(start);
    for (const std::int64_t around : {-7200, 3599, 10799}) {
        steady = steady && ZoneOffset(static_cast<std::time_t>(start + around)) == offset;
    }
    if (!steady) return DosToUnix(date, time);
    hours_[next_] = Hour{key, static_cast<std::int64_t>(start)};
    next_ = (next_ + 1) % hours_.size();
    return static_cast<std::int64_t>(start) + intoHour;
}

std::optional<DosDateTime> UnixToDos(std::int64_t seconds) noexcept {
    if constexpr (sizeof(std::time_t) < sizeof(std::int64_t)) {
        // A 32-bit clock holds no time past 2038 nor before 1901.
        if (seconds < std::numeric_limits<std::time_t>::min() || seconds > std::numeric_limits<std::time_t>::max())
            return std::nullopt;
    }
    std::tm local{};
    if (!LocalTime(static_cast<std::time_t>(seconds), local)) return std::nullopt;
    if (local.tm_year < kFirstYear - 1900 || local.tm_year > kLastYear - 1900) return std::nullopt;
    return ToDosDateTime(local);
}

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

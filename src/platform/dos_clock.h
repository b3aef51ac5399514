#pragma once
// The local time as DOS date and time, from one clock that tests can set.
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>

namespace nuvra {

struct DosDateTime {
    std::uint16_t date;  // bits 15-9 years since 1980, 8-5 month, 4-0 day
    std::uint16_t time;  // bits 15-11 hours, 10-5 minutes, 4-0 seconds / 2
};

// The current local time in DOS form.  Years before 1980 give 1980-01-01
// 00:00:00; years after 2107 give 2107-12-31 23:59:58.
[[nodiscard]] DosDateTime DosNow() noexcept;

// Converts a broken-down local time (struct tm) to DOS form, clamped as above.
[[nodiscard]] DosDateTime ToDosDateTime(const std::tm& local) noexcept;

// The seconds since 1970-01-01 00:00 UTC of a DOS date and time read as
// local time, as other FAT systems read them; nothing for a date of 0 (no
// time kept) or a field out of its range (a damaged entry).
[[nodiscard]] std::optional<std::int64_t> DosToUnix(std::uint16_t date, std::uint16_t time) noexcept;
// A time in seconds since 1970 as local DOS date and time, the seconds
// rounded down to two; nothing when it falls before 1980 or after 2107 there.
[[nodiscard]] std::optional<DosDateTime> UnixToDos(std::int64_t seconds) noexcept;

// DosToUnix for the entries of one listing, which mostly share their days and
// hours.  Each conversion through the time zone looks at the zone's file; this
// remembers where the last hours it converted began, and adds the minutes and
// seconds.  An hour near a change of the zone's clock is converted whole each
// time, as DosToUnix does.  It holds the zone as it was when an hour was
// first asked for: one lives for one listing, not longer.
class LocalHours {
public:
    [[nodiscard]] std::optional<std::int64_t> ToUnix(std::uint16_t date, std::uint16_t time) noexcept {
        if (date == 0) return std::nullopt;
        const int minutes = (time >> 5) & 0x3F;
        const int halfSeconds = time & 0x1F;
        if (minutes > 59 || halfSeconds > 29) return std::nullopt;
        const int intoHour = minutes * 60 + halfSeconds * 2;
        // Only an hour of a valid date is remembered, so a remembered key
        // needs no further check of the date.
        const std::uint32_t key = ((std::uint32_t{date} << 5) | (time >> 11)) + 1;
        for (const Hour& hour : hours_) {
            if (hour.key == key) return hour.start + intoHour;
        }
        return Convert(date, time, key, intoHour);
    }

private:
    // ToUnix for an hour not remembered: converted through the zone, and
    // remembered when no change of the zone's clock lies near it.
    [[nodiscard]] std::optional<std::int64_t> Convert(std::uint16_t date, std::uint16_t time, std::uint32_t key,
                                                      int intoHour) noexcept;

    struct Hour {
        std::uint32_t key = 0;  // the date and the hour, plus one; 0 for none
        std::int64_t start = 0;
    };
    std::array<Hour, 8> hours_{};
    std::size_t next_ = 0;
};

// Tests fix the clock at a local time given as a time_t; ClearClock goes back
// to the system clock.
void SetClockForTesting(std::time_t when) noexcept;
void ClearClockForTesting() noexcept;

}  // namespace nuvra

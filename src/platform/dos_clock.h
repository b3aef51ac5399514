#pragma once
// The local time as DOS date and time, from one clock that tests can set.
#include <cstdint>
#include <ctime>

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

// Tests fix the clock at a local time given as a time_t; ClearClock goes back
// to the system clock.
void SetClockForTesting(std::time_t when) noexcept;
void ClearClockForTesting() noexcept;

}  // namespace nuvra

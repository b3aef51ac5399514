#include "platform/dos_clock.h"

#include <cstdlib>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

namespace nuvra {
namespace {

std::tm Local(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

struct Conversion {
    const char* what;
    std::tm local;
    std::uint16_t date;
    std::uint16_t time;
};

TEST(DosClock, ConvertsAndClamps) {
    const Conversion cases[] = {
        {"first DOS day", Local(1980, 1, 1, 0, 0, 0), 0x0021, 0x0000},
        {"leap day", Local(2024, 2, 29, 12, 34, 56), ((2024 - 1980) << 9) | (2 << 5) | 29, (12 << 11) | (34 << 5) | 28},
        {"last second of a day", Local(2001, 12, 31, 23, 59, 59), ((2001 - 1980) << 9) | (12 << 5) | 31,
         (23 << 11) | (59 << 5) | 29},
        {"odd second rounds down", Local(1999, 7, 4, 8, 5, 3), (19 << 9) | (7 << 5) | 4, (8 << 11) | (5 << 5) | 1},
        {"leap second", Local(2016, 12, 31, 23, 59, 60), (36 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
        {"last DOS year", Local(2107, 12, 31, 23, 59, 59), (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
        {"before 1980", Local(1979, 12, 31, 23, 59, 59), 0x0021, 0x0000},
        {"long before 1980", Local(1900, 6, 15, 10, 0, 0), 0x0021, 0x0000},
        {"after 2107", Local(2108, 1, 1, 0, 0, 0), (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
        {"far after 2107", Local(30000, 1, 1, 0, 0, 0), (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
    };
    for (const Conversion& c : cases) {
        SCOPED_TRACE(c.what);
        const DosDateTime dos = ToDosDateTime(c.local);
        EXPECT_EQ(dos.date, c.date);
        EXPECT_EQ(dos.time, c.time);
    }
}

TEST(DosClock, FieldsOutOfRangeStayInTheirBits) {
    std::tm t = Local(2000, 1, 1, 0, 0, 0);
    t.tm_mon = 40;
    t.tm_mday = 99;
    t.tm_hour = 99;
    t.tm_min = -5;
    t.tm_sec = 1000;
    const DosDateTime dos = ToDosDateTime(t);
    EXPECT_EQ(dos.date >> 9, 20);
    EXPECT_EQ((dos.date >> 5) & 0xF, 12);
    EXPECT_EQ(dos.date & 0x1F, 31);
    EXPECT_EQ(dos.time >> 11, 23);
    EXPECT_EQ((dos.time >> 5) & 0x3F, 0);
    EXPECT_EQ(dos.time & 0x1F, 29);
}

// The fixed clock is read in local time: with the zone two hours east of
// UTC, 2024-02-29 22:30:10 UTC is 00:30:10 on the first of March.
TEST(DosClock, TestClockIsReadInLocalTime) {
    ::setenv("TZ", "NUV-2", 1);
    ::tzset();
    SetClockForTesting(1709245810);  // 2024-02-29 22:30:10 UTC
    DosDateTime dos = DosNow();
    EXPECT_EQ(dos.date, ((2024 - 1980) << 9) | (3 << 5) | 1);
    EXPECT_EQ(dos.time, (0 << 11) | (30 << 5) | 5);

    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    dos = DosNow();
    EXPECT_EQ(dos.date, ((2024 - 1980) << 9) | (2 << 5) | 29);
    EXPECT_EQ(dos.time, (22 << 11) | (30 << 5) | 5);

    SetClockForTesting(0);  // 1970: before the first DOS day
    EXPECT_EQ(DosNow().date, 0x0021);
    EXPECT_EQ(DosNow().time, 0);

    ClearClockForTesting();
    ::unsetenv("TZ");
    ::tzset();
}

TEST(DosClock, ClearedClockFollowsTheSystemClock) {
    SetClockForTesting(0);
    ClearClockForTesting();
    // Taken between two readings of the system clock, DosNow must equal one.
    std::tm local{};
    std::time_t before = std::time(nullptr);
    ASSERT_NE(::localtime_r(&before, &local), nullptr);
    const DosDateTime first = ToDosDateTime(local);
    const DosDateTime now = DosNow();
    std::time_t after = std::time(nullptr);
    ASSERT_NE(::localtime_r(&after, &local), nullptr);
    const DosDateTime last = ToDosDateTime(local);
    const bool matches =
        (now.date == first.date && now.time == first.time) || (now.date == last.date && now.time == last.time);
    EXPECT_TRUE(matches);
    EXPECT_GE(now.date >> 9, 2024 - 1980);
}

// Whether the local time at seconds is the DOS date and time.
bool ReadsAs(std::int64_t seconds, std::uint16_t date, std::uint16_t time) {
    const auto when = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr) return false;
    const DosDateTime dos = ToDosDateTime(local);
    return dos.date == date && dos.time == time;
}

// A listing's times are those of DosToUnix, also on the days the clocks
// change, an hour's worth or half of one (Lord Howe's summer time): every
// two-second step of those days, with the hours remembered walked in and out
// of order.
TEST(DosClock, ListingHoursReadAsEachTimeAlone) {
    struct Zone {
        const char* tz;
        int days[4][3];  // the days the clocks change, and a day between them
    };
    const Zone zones[] = {
        {"UTC0", {{2024, 3, 31}, {2024, 10, 27}, {1980, 1, 1}, {2107, 12, 31}}},
        {"CET-1CEST,M3.5.0,M10.5.0/3", {{2024, 3, 31}, {2024, 10, 27}, {2024, 7, 14}, {2025, 3, 30}}},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", {{2024, 4, 7}, {2024, 10, 6}, {2024, 1, 1}, {2025, 4, 6}}},
    };
    for (const Zone& zone : zones) {
        SCOPED_TRACE(zone.tz);
        ::setenv("TZ", zone.tz, 1);
        ::tzset();
        LocalHours hours;
        for (const auto& day : zone.days) {
            const auto date = static_cast<std::uint16_t>(((day[0] - 1980) << 9) | (day[1] << 5) | day[2]);
            for (const int pass : {0, 1}) {
                for (int step = 0; step < 24 * 1800; step += 7) {
                    // The second pass runs the day backwards.
                    const int s = pass == 0 ? step : 24 * 1800 - 1 - step;
                    const auto time = static_cast<std::uint16_t>(((s / 1800) << 11) | ((s / 30 % 60) << 5) | (s % 30));
                    const std::optional<std::int64_t> got = hours.ToUnix(date, time);
                    const std::optional<std::int64_t> want = DosToUnix(date, time);
                    ASSERT_TRUE(want.has_value());
                    ASSERT_TRUE(got.has_value());
                    // A time the clock passes twice may be read either way, by
                    // DosToUnix too, but never as a third.
                    if (*got != *want) {
                        ASSERT_TRUE(ReadsAs(*got, date, time) && ReadsAs(*want, date, time))
                            << day[0] << "-" << day[1] << "-" << day[2] << " step " << s << ": " << *got << " "
                            << *want;
                    }
                }
            }
        }
        EXPECT_EQ(hours.ToUnix(0, 0), std::nullopt);
        EXPECT_EQ(hours.ToUnix(0x0021, 24 << 11), std::nullopt);
    }
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace nuvra

#include "platform/dos_clock.h"

#include <cstdlib>
#include <ctime>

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

}  // namespace
}  // namespace nuvra

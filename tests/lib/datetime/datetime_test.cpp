// The calendar: timestamps and dates both ways, in 64 bits, across leap days, the 32-bit
// signed limit and the RTC's last second; and which dates the RTC may hold.

#include <datetime/datetime.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Pairs a timestamp in seconds since 1970 with the date it names.
struct Case {
    int64_t timestamp;
    DateTime date;  // hour, minute, second, day, month, year, weekday
};

// Formats every field so that one comparison checks the whole date and a failure prints it
// readably.
std::string text(const DateTime& d) {
    char buf[48];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u wd%u", d.year, d.month, d.day, d.hour,
             d.minute, d.second, d.weekday);
    return buf;
}

// Weekday 1 is Monday: 1970-01-01 was a Thursday (4) and 2000-01-01 a Saturday (6). The cases
// cover the second before the epoch, the largest signed 32-bit value and the one after it, 2000's
// leap day, the RTC's last second, 2100 and the last second of 9999.
const Case kCases[] = {
    {0, {0, 0, 0, 1, 1, 1970, 4}},
    {-1, {23, 59, 59, 31, 12, 1969, 3}},
    {946684800, {0, 0, 0, 1, 1, 2000, 6}},
    {951782400, {0, 0, 0, 29, 2, 2000, 2}},
    {951868800, {0, 0, 0, 1, 3, 2000, 3}},
    {1709164800, {0, 0, 0, 29, 2, 2024, 4}},
    {2147483647, {3, 14, 7, 19, 1, 2038, 2}},
    {2147483648, {3, 14, 8, 19, 1, 2038, 2}},
    {4102444799, {23, 59, 59, 31, 12, 2099, 4}},
    {4102444800, {0, 0, 0, 1, 1, 2100, 5}},
    {4107542400, {0, 0, 0, 1, 3, 2100, 1}},  // 2100 is no leap year
    {253402300799, {23, 59, 59, 31, 12, 9999, 5}},
};

}  // namespace

TEST(Calendar, TimestampsAndDatesBothWays) {
    for (const Case& c : kCases) {
        DateTime d{};
        // ASSERT stops at the first timestamp that fails to convert, printing that timestamp.
        ASSERT_TRUE(datetime_timestamp_to_datetime(c.timestamp, &d)) << c.timestamp;
        EXPECT_EQ(text(d), text(c.date)) << c.timestamp;
        EXPECT_EQ(datetime_datetime_to_timestamp(&c.date), c.timestamp) << text(c.date);
    }
}

TEST(Calendar, EveryDayOfTheRtcRangeRoundTrips) {
    // Day by day from 2000 to 2099: dates follow each other without gaps and the weekday turns.
    int64_t t = DATETIME_RTC_MIN_TIMESTAMP + 12 * 3600 + 34 * 60 + 56;
    DateTime previous{};
    // Seeds previous with the day before the start so the first pass has something to compare
    // against.
    ASSERT_TRUE(datetime_timestamp_to_datetime(t - 86400, &previous));
    for (; t <= DATETIME_RTC_MAX_TIMESTAMP; t += 86400) {
        DateTime d{};
        ASSERT_TRUE(datetime_timestamp_to_datetime(t, &d));
        ASSERT_TRUE(datetime_validate_datetime(&d)) << text(d);
        ASSERT_EQ(datetime_datetime_to_timestamp(&d), t) << text(d);
        // Weekdays wrap 7 -> 1: a previous 7 gives 7 % 7 + 1 = 1, and a previous 3 gives 4.
        ASSERT_EQ(d.weekday, previous.weekday % 7 + 1) << text(d);
        bool next_day = d.day == previous.day + 1 && d.month == previous.month;
        // A month change needs day 1 of the following month, with December wrapping to January.
        // The previous day must also be the last of its month: 2024-02-29 -> 2024-03-01 passes
        // because February 2024 has 29 days.
        bool next_month = d.day == 1 && d.month == previous.month % 12 + 1 &&
                          previous.day == datetime_get_days_per_month(
                                              datetime_is_leap_year(previous.year), previous.month);
        ASSERT_TRUE(next_day || next_month) << text(previous) << " -> " << text(d);
        previous = d;
    }
}

TEST(Calendar, YearsBeyondWhatADateHoldsAreRefused) {
    DateTime d{1, 2, 3, 4, 5, 2006, 7};
    DateTime before = d;
    EXPECT_FALSE(datetime_timestamp_to_datetime(INT64_MAX, &d));
    EXPECT_FALSE(datetime_timestamp_to_datetime(INT64_MIN, &d));
    EXPECT_FALSE(datetime_timestamp_to_datetime(-62167219201, &d));  // the year -1
    // A refused conversion writes no field of d.
    EXPECT_EQ(text(d), text(before));
}

TEST(Calendar, LeapYearsAndMonthLengths) {
    EXPECT_TRUE(datetime_is_leap_year(2000));
    EXPECT_TRUE(datetime_is_leap_year(2024));
    EXPECT_FALSE(datetime_is_leap_year(2100));
    EXPECT_FALSE(datetime_is_leap_year(2023));
    EXPECT_EQ(datetime_get_days_per_year(2024), 366);
    // Century years are leap only when divisible by 400, so 2000 is leap while 1900 and 2100 are
    // not.
    EXPECT_EQ(datetime_get_days_per_year(1900), 365);
    EXPECT_EQ(datetime_get_days_per_month(true, 2), 29);
    EXPECT_EQ(datetime_get_days_per_month(false, 2), 28);
    EXPECT_EQ(datetime_get_days_per_month(false, 4), 30);
    EXPECT_EQ(datetime_get_days_per_month(false, 12), 31);
    // Months outside 1..12 give 0 days.
    EXPECT_EQ(datetime_get_days_per_month(false, 13), 0);
    EXPECT_EQ(datetime_get_days_per_month(false, 0), 0);
}

TEST(Calendar, WhatTheRtcMayHold) {
    struct Check {
        DateTime d;
        bool valid;
    };
    // Valid dates need a day that exists in its month, a year in 2000..2099, hour 0..23, minute
    // and second 0..59, and weekday 1..7.
    const Check checks[] = {
        {{12, 0, 0, 29, 2, 2024, 4}, true},    {{12, 0, 0, 29, 2, 2023, 3}, false},
        {{12, 0, 0, 31, 4, 2024, 2}, false},   {{0, 0, 0, 1, 1, 2000, 6}, true},
        {{23, 59, 59, 31, 12, 2099, 4}, true}, {{0, 0, 0, 1, 1, 2100, 5}, false},
        {{0, 0, 0, 31, 12, 1999, 5}, false},   {{24, 0, 0, 1, 1, 2030, 2}, false},
        {{0, 60, 0, 1, 1, 2030, 2}, false},    {{0, 0, 60, 1, 1, 2030, 2}, false},
        {{0, 0, 0, 0, 1, 2030, 2}, false},     {{0, 0, 0, 1, 13, 2030, 2}, false},
        {{0, 0, 0, 1, 1, 2030, 0}, false},     {{0, 0, 0, 1, 1, 2030, 8}, false},
    };
    for (const Check& c : checks) EXPECT_EQ(datetime_validate_datetime(&c.d), c.valid) << text(c.d);
    // A null date is refused.
    EXPECT_FALSE(datetime_validate_datetime(nullptr));
}

/*
 * Converts between timestamps and calendar dates with times of day and weekdays. Both directions
 * go through a count of days since 1970-01-01: days_from_civil and civil_from_days map dates to
 * and from that count in 400-year eras. floor_div keeps negative timestamps on the right day, and
 * the exported functions add or split off the seconds of the day.
 */
#include "datetime.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// 1970-01-01 was a Thursday.
constexpr int64_t kEpochWeekday = 4;

constexpr uint8_t kDaysPerMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Rounds toward negative infinity, which C++ `/` does not do for negative operands. For -1 /
// 86400, q is 0, the remainder is non-zero and the signs differ, so the result is -1, the day
// before 1970-01-01.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days from 1970-01-01 to the date. The year is counted from March, so that the leap day is
// the last day of its year and every month before it has a fixed place; 400 years are a whole
// number of days (146097), so this holds for any year.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    int64_t era = floor_div(year, 400);
    unsigned year_of_era = unsigned(year - era * 400);
    unsigned month_from_march = month > 2 ? month - 3 : month + 9;
    unsigned day_of_year = (153 * month_from_march + 2) / 5 + day - 1;
    unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // The offset makes 1970-01-01 day 0: year 1969 after the shift, era 4, year_of_era 369,
    // month_from_march 10, day_of_year 306, day_of_era 135080, and 4 * 146097 + 135080 = 719468.
    return era * 146097 + int64_t(day_of_era) - 719468;
}

void civil_from_days(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
    days += 719468;
    int64_t era = floor_div(days, 146097);
    unsigned day_of_era = unsigned(days - era * 146097);
    unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Counts 0 for March up to 11 for February; 10 and 11 are January and February of the next
    // civil year, hence the + 1 on the year below.
    unsigned month_from_march = (5 * day_of_year + 2) / 153;
    *day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    *month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    *year = int64_t(year_of_era) + era * 400 + (*month <= 2);
}

}  // namespace

extern "C" {

bool datetime_is_leap_year(uint16_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint16_t datetime_get_days_per_year(uint16_t year) {
    return datetime_is_leap_year(year) ? 366 : 365;
}

uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month) {
    if (month < 1 || month > 12) return 0;
    return kDaysPerMonth[month - 1] + (leap_year && month == 2 ? 1 : 0);
}

// Only ranges are checked: the weekday is not compared with the date.
bool datetime_validate_datetime(const DateTime* d) {
    if (!d) return false;
    return d->hour < 24 && d->minute < 60 && d->second < 60 && d->year >= 2000 && d->year <= 2099 &&
           d->month >= 1 && d->month <= 12 && d->day >= 1 &&
           d->day <= datetime_get_days_per_month(datetime_is_leap_year(d->year), d->month) &&
           d->weekday >= 1 && d->weekday <= 7;
}

bool datetime_timestamp_to_datetime(int64_t timestamp, DateTime* d) {
    int64_t days = floor_div(timestamp, kSecondsPerDay);
    int64_t seconds = timestamp % kSecondsPerDay;
    // The remainder takes the dividend's sign, so -1 gives -1, lifted to 86399, 23:59:59 of the
    // day floor_div chose.
    if (seconds < 0) seconds += kSecondsPerDay;
    int64_t year;
    unsigned month, day;
    // Beyond this the day count itself would overflow below.
    if (days > INT64_MAX / 2 || days < INT64_MIN / 2) return false;
    civil_from_days(days, &year, &month, &day);
    if (year < 0 || year > 65535) return false;
    d->year = uint16_t(year);
    d->month = uint8_t(month);
    d->day = uint8_t(day);
    d->hour = uint8_t(seconds / 3600);
    d->minute = uint8_t(seconds / 60 % 60);
    d->second = uint8_t(seconds % 60);
    // Day 0 gives (0 + 4 - 1) % 7 = 3, stored as 4, Thursday; day -1 gives 2, stored as 3,
    // Wednesday.
    int64_t weekday = (days + kEpochWeekday - 1) % 7;
    if (weekday < 0) weekday += 7;
    d->weekday = uint8_t(weekday + 1);
    return true;
}

// Nothing is range-checked and d is dereferenced unchecked.
int64_t datetime_datetime_to_timestamp(const DateTime* d) {
    return days_from_civil(d->year, d->month, d->day) * kSecondsPerDay + int64_t(d->hour) * 3600 +
           int64_t(d->minute) * 60 + d->second;
}

}  // extern "C"

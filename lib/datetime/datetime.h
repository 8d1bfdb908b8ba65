/*
 * The calendar: dates and times of day of the Gregorian calendar and their timestamps, seconds
 * since 1970-01-01 00:00:00 of whatever zone the date is in (the RTC keeps local time, so its
 * timestamps are local too). Timestamps are 64-bit and signed throughout; a DateTime holds
 * years 0 .. 65535, and the RTC years 2000 .. 2099. Needs nothing of the core runtime, so the
 * board's RTC model uses it as well.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t hour;    /* 0 .. 23 */
    uint8_t minute;  /* 0 .. 59 */
    uint8_t second;  /* 0 .. 59 */
    uint8_t day;     /* 1 .. 31 */
    uint8_t month;   /* 1 .. 12 */
    uint16_t year;   /* 2000 .. 2099 for the RTC */
    uint8_t weekday; /* 1 = Monday ... 7 = Sunday */
} DateTime;

/* The RTC's range, as local timestamps: 2000-01-01 00:00:00 and 2099-12-31 23:59:59. */
#define DATETIME_RTC_MIN_TIMESTAMP 946684800LL
#define DATETIME_RTC_MAX_TIMESTAMP 4102444799LL

/* Whether the date and time are one the RTC can hold: a real time of day, a year of
 * 2000 .. 2099, a month, a day that the month has (29 February in leap years only) and a
 * weekday 1 .. 7. */
bool datetime_validate_datetime(const DateTime* datetime);

/* The date, time and weekday of timestamp. False, with datetime untouched, when its year is
 * outside 0 .. 65535. */
bool datetime_timestamp_to_datetime(int64_t timestamp, DateTime* datetime);
/* The timestamp of the date and time (the weekday is not read). */
int64_t datetime_datetime_to_timestamp(const DateTime* datetime);

bool datetime_is_leap_year(uint16_t year);
uint16_t datetime_get_days_per_year(uint16_t year);
/* month 1 .. 12; 0 for anything else. */
uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month);

#ifdef __cplusplus
}
#endif

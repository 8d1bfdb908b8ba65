/* The real-time clock: a coin-cell RTC that keeps the local date and time (2000 .. 2099, with
 * the weekday) across resets and power-off. It counts whole seconds; writing it starts the
 * current second afresh. */
#pragma once

#include <datetime/datetime.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void vemi_hal_rtc_get_datetime(DateTime* datetime);
/* datetime must be valid (datetime_validate_datetime); anything else stops the device. */
void vemi_hal_rtc_set_datetime(const DateTime* datetime);
/* The RTC's date and time as a (local) timestamp. */
int64_t vemi_hal_rtc_get_timestamp(void);

#ifdef __cplusplus
}
#endif

// The RTC operations on the RTC chip model.

#include <kernel/kernel.h>
#include <vemi_hal/vemi_hal_rtc.h>

#include "sim/rtc_model.h"

namespace {

// Rounds milliseconds down toward minus infinity, not toward zero: 1999 gives 1, -1 gives -1,
// -1000 gives -1 and -1001 gives -2.
int64_t floor_seconds(int64_t ms) {
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

}  // namespace

extern "C" {

void vemi_hal_rtc_get_datetime(DateTime* datetime) {
    if (!datetime_timestamp_to_datetime(floor_seconds(sim::rtc_now_ms()), datetime))
        kernel_fatal("RTC: no date for its time");
}

void vemi_hal_rtc_set_datetime(const DateTime* datetime) {
    // An invalid date stops the kernel instead of reaching the RTC model.
    if (!datetime_validate_datetime(datetime)) kernel_fatal("RTC: invalid date and time");
    sim::rtc_set_seconds(datetime_datetime_to_timestamp(datetime));
}

int64_t vemi_hal_rtc_get_timestamp(void) {
    return floor_seconds(sim::rtc_now_ms());
}

}  // extern "C"

// The RTC chip model: a coin-cell clock that holds the local date and time. While the board
// runs it advances with the board clock (so --time-scale and the virtual clock move it); while
// the device is off it goes on with the host's clock, as the coin cell keeps it running. Its
// state is "rtc/state" of the device-data folder: the local time in milliseconds and the
// host's clock (UTC milliseconds) at that moment. A new RTC, with no state yet, is set as at
// the factory: the host's clock plus the default time-zone offset.
//
// Callable from any host thread.
#pragma once

#include <cstdint>

namespace sim {

// The offset of the time zone the device ships with, in minutes east of UTC.
constexpr int kRtcFactoryOffsetMinutes = 240;

// Power comes to the board: the model reads its state again, adds the time the device was off
// and follows the board clock from now on. Done by the HAL at bring-up and on first use.
void rtc_power_on();
// The local time, in milliseconds since 1970-01-01 of the local zone.
int64_t rtc_now_ms();
// Sets the local time to seconds (whole; the current second starts afresh) and keeps it.
void rtc_set_seconds(int64_t seconds);

// For tests: the host's clock the model reads (UTC milliseconds); nullptr: the real one.
void rtc_set_host_clock(int64_t (*now_ms)());

}  // namespace sim

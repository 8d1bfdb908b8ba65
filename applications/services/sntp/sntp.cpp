// The SNTP service thread: its settings, the schedule of attempts, and the requests of the API.

#include <network/network.h>
#include <stdlib.h>
#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>
#include <vemi_hal/vemi_hal_rtc.h>
#include <wifi/wifi.h>

#include "sntp_i.h"

namespace {

// Asks the Wi-Fi service for its info on each call. A failure to get that info counts as not
// connected, so an attempt is skipped rather than started without a network.
bool wifi_connected(Sntp* sntp) {
    WifiInfo info;
    WifiStatus status = wifi_get_info(sntp->wifi, &info);
    if (status != WifiStatusOk) {
        VEMI_LOG_D(SNTP_TAG, "Failed to get Wifi info: %d", int(status));
        return false;
    }
    if (info.state != WifiStateConnected) {
        VEMI_LOG_D(SNTP_TAG, "Wifi is not connected");
        return false;
    }
    VEMI_LOG_D(SNTP_TAG, "Wifi is connected");
    return true;
}

// One attempt, unless one is running or there is no network to ask.
void attempt(Sntp* sntp) {
    // update_running is set only here and cleared only in on_result, both on the service thread,
    // so at most one update thread runs at a time. An attempt skipped for lack of Wi-Fi is tried
    // again at the next tick of the periodic timer.
    if (sntp->update_running || !wifi_connected(sntp)) return;
    sntp->update_running = true;
    sntp_update_start(sntp);
}

// Runs on the service loop at each tick of the periodic timer. The context is the Sntp given when
// the timer was allocated.
void on_timer(void* context) {
    attempt(static_cast<Sntp*>(context));
}

// Settings hold seconds and the timer takes milliseconds. The largest allowed interval, 172800 s,
// becomes 172800000 ms, which still fits in uint32_t. Restarting sets a new period.
void restart_timer(Sntp* sntp, uint32_t seconds) {
    vemi_event_loop_timer_start(sntp->timer, seconds * 1000u);
}

// The timer is restarted only when the state changes. Repeated successes therefore keep the
// running background period instead of pushing each next tick further out. With the default
// settings, a failure while InSync switches to ticks every 600 s, and the next success switches
// back to 10800 s.
void on_result(Sntp* sntp, bool success) {
    sntp->update_running = false;
    if (success) {
        VEMI_LOG_I(SNTP_TAG, "SNTP time update successful");
        if (sntp->settings.is_enabled && sntp->state != SntpStateInSync) {
            restart_timer(sntp, sntp->settings.background_sync_interval);
            sntp->state = SntpStateInSync;
        }
    } else {
        VEMI_LOG_E(SNTP_TAG, "SNTP time update failed");
        if (sntp->settings.is_enabled && sntp->state != SntpStateRetry) {
            restart_timer(sntp, sntp->settings.retry_sync_interval);
            sntp->state = SntpStateRetry;
        }
    }
}

bool set_settings(Sntp* sntp, const SntpSettings* settings) {
    // The settings are saved and then read back rather than copied. sntp->settings therefore holds
    // only what load accepts: a value that save skipped as out of range comes back as the file's
    // value or the default. When save fails, the settings and the schedule are left untouched.
    if (!sntp_settings_save(settings)) return false;
    // A failed load has already put defaults into sntp->settings, but the schedule is not changed
    // in that case.
    if (!sntp_settings_load(&sntp->settings)) return false;
    // Either way the state is Retry: a later success moves the schedule to the background
    // interval again, instead of leaving it at the retry interval for good.
    sntp->state = SntpStateRetry;
    if (sntp->settings.is_enabled) {
        restart_timer(sntp, sntp->settings.retry_sync_interval);
        // The timer restarted just above makes the next attempt follow after the retry interval,
        // whether or not this one could start.
        attempt(sntp);
    } else {
        vemi_event_loop_timer_stop(sntp->timer);
    }
    return true;
}

// Each queue event takes one message without waiting. Every case ends in vemi_api_done on the
// message's lock, which releases whoever sent the message.
void on_request(VemiEventLoopObject* queue, void* context) {
    Sntp* sntp = static_cast<Sntp*>(context);
    SntpMessage m;
    if (vemi_message_queue_get(static_cast<VemiMessageQueue*>(queue), &m, 0) != VemiStatusOk)
        return;
    switch (m.type) {
        case SntpMessageGetSettings:
            *m.get_settings = sntp->settings;
            break;
        case SntpMessageSetSettings:
            *m.result = set_settings(sntp, m.set_settings);
            break;
        case SntpMessageGetUtcTimestamp:
            *m.utc_timestamp =
                vemi_hal_rtc_get_timestamp() - int64_t(sntp->settings.timezone_offset) * 60;
            break;
        case SntpMessageGetState:
            *m.state = sntp->state;
            break;
        case SntpMessageStatusUpdate:
            on_result(sntp, m.success);
            break;
    }
    vemi_api_done(m.lock);
}

// The caller reads its answer once this returns. The service thread must therefore write through
// the message's pointers, which point into the caller's frame, before it releases the lock.
void call(Sntp* sntp, SntpMessage& m) {
    vemi_check(sntp, "no SNTP service");
    vemi_api_call(sntp->requests, &m, &m.lock);
}

}  // namespace

extern "C" {

void sntp_get_settings(Sntp* sntp, SntpSettings* settings) {
    vemi_check(settings);
    SntpMessage m{};
    m.type = SntpMessageGetSettings;
    m.get_settings = settings;
    call(sntp, m);
}

bool sntp_set_settings(Sntp* sntp, const SntpSettings* settings) {
    vemi_check(settings);
    bool result = false;
    SntpMessage m{};
    m.type = SntpMessageSetSettings;
    m.set_settings = settings;
    m.result = &result;
    call(sntp, m);
    return result;
}

int64_t sntp_get_utc_timestamp(Sntp* sntp) {
    int64_t timestamp = 0;
    SntpMessage m{};
    m.type = SntpMessageGetUtcTimestamp;
    m.utc_timestamp = &timestamp;
    call(sntp, m);
    return timestamp;
}

SntpState sntp_get_state(Sntp* sntp) {
    // Boot is only what the caller gets if the service thread never writes the state.
    SntpState state = SntpStateBoot;
    SntpMessage m{};
    m.type = SntpMessageGetState;
    m.state = &state;
    call(sntp, m);
    return state;
}

// Called from the update thread when its attempt ends. The message is posted rather than sent as a
// call, and the service handles the result as an ordinary request on its own loop.
void sntp_status_update(Sntp* sntp, bool success) {
    vemi_check(sntp, "no SNTP service");
    SntpMessage m{};
    m.type = SntpMessageStatusUpdate;
    m.success = success;
    vemi_api_post(sntp->requests, &m, &m.lock);
}

int32_t sntp_srv(void* context) {
    (void)context;
    // The queue is subscribed and the settings are loaded before the record is published. A
    // request that arrives before the loop runs therefore waits in the queue.
    Sntp* sntp = static_cast<Sntp*>(calloc(1, sizeof(Sntp)));
    sntp->loop = vemi_event_loop_alloc();
    sntp->requests = vemi_message_queue_alloc(SNTP_REQUEST_QUEUE, sizeof(SntpMessage));
    sntp->timer =
        vemi_event_loop_timer_alloc(sntp->loop, on_timer, VemiEventLoopTimerTypePeriodic, sntp);
    vemi_event_loop_subscribe_message_queue(sntp->loop, sntp->requests, VemiEventLoopEventIn,
                                            on_request, sntp);
    sntp->state = SntpStateBoot;
    sntp_settings_load(&sntp->settings);
    sntp->network = static_cast<Network*>(vemi_record_open(RECORD_NETWORK));
    sntp->wifi = static_cast<Wifi*>(vemi_record_open(RECORD_WIFI));
    // When disabled, the timer stays stopped until set_settings enables it. With the default boot
    // delay, the first tick comes after 300000 ms, and each later tick repeats that period until
    // on_result or set_settings restarts the timer.
    if (sntp->settings.is_enabled) restart_timer(sntp, sntp->settings.boot_delay);
    vemi_record_create(RECORD_SNTP, sntp);
    vemi_event_loop_run(sntp->loop);
    vemi_crash("SNTP service loop ended");
}

}  // extern "C"

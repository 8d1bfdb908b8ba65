// One time update on a short-lived thread of its own ("SntpTimeUpdate"): an SNTP request to the
// server of the settings, watched for at most 30 s, and the RTC set from the answer.

#include <datetime/datetime.h>
#include <inttypes.h>
#include <netkit/net_mgr.h>
#include <netkit/net_sntp.h>
#include <network/network.h>
#include <stdio.h>
#include <vemi/core/log.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>
#include <vemi_hal/vemi_hal_rtc.h>

#include "sntp_i.h"

namespace {

constexpr const char* kThreadName = "SntpTimeUpdate";
constexpr uint32_t kThreadStack = 2048;

// Lives on update_body's stack and is reached from on_event through the connection's fn_data. It
// outlives the connection because net_mgr_free runs before update_body returns.
struct Update {
    Sntp* sntp;
    int32_t timezone_offset;
    SntpTimeUpdateStatus status;
    bool closed;
};

// A time answer gives Ok only if the RTC accepted it. A close without an answer leaves the status
// at None, which is reported as a failure.
void on_event(NetConn* conn, NetEvent event, void* data) {
    Update* u = static_cast<Update*>(conn->fn_data);
    switch (event) {
        case NetEventSntpTime:
            u->status = sntp_rtc_adjust_time(*static_cast<int64_t*>(data), u->timezone_offset)
                            ? SntpTimeUpdateStatusOk
                            : SntpTimeUpdateStatusError;
            break;
        case NetEventError:
            VEMI_LOG_E(SNTP_TAG, "SNTP error: %s", static_cast<const char*>(data));
            u->status = SntpTimeUpdateStatusError;
            break;
        case NetEventClose:
            u->closed = true;
            break;
        default:
            break;
    }
}

int32_t update_body(void* context) {
    Update u{static_cast<Sntp*>(context), 0, SntpTimeUpdateStatusNone, false};
    SntpSettings settings;
    // The settings are fetched once, through the service's API, so a settings change made during
    // this attempt does not affect it.
    sntp_get_settings(u.sntp, &settings);
    u.timezone_offset = settings.timezone_offset;
    network_init_current_thread(u.sntp->network);
    NetMgr* mgr = net_mgr_alloc();
    // The kit's own time-out lies beyond this thread's, which ends the wait first.
    net_sntp_connect(mgr, settings.server_address, SNTP_UPDATE_TIMEOUT_MS + SNTP_UPDATE_POLL_MS,
                     on_event, &u);
    // The unsigned subtraction gives the right elapsed time even when the tick counter wraps. Each
    // poll waits at most the time left: after 29500 ms, the last poll waits 500 ms.
    uint32_t start = vemi_get_tick();
    while (!u.closed) {
        uint32_t elapsed = vemi_get_tick() - start;
        if (elapsed >= SNTP_UPDATE_TIMEOUT_MS) {
            VEMI_LOG_E(SNTP_TAG, "SNTP update timeout");
            u.status = SntpTimeUpdateStatusTimeout;
            break;
        }
        uint32_t left = SNTP_UPDATE_TIMEOUT_MS - elapsed;
        net_mgr_poll(mgr, left < SNTP_UPDATE_POLL_MS ? left : SNTP_UPDATE_POLL_MS);
    }
    net_mgr_free(mgr);  // closes the request if it is still open
    network_deinit_current_thread(u.sntp->network);
    // Only Ok counts as success. None, Error and Timeout are all reported as failure and lead to
    // the retry interval.
    sntp_status_update(u.sntp, u.status == SntpTimeUpdateStatusOk);
    VEMI_LOG_I(SNTP_TAG, "Stopping thread");
    return 0;
}

// The thread frees itself once it has stopped, so sntp_update_start keeps no handle to it.
void free_when_stopped(VemiThread* thread, VemiThreadState state, void* context) {
    (void)context;
    if (state == VemiThreadStateStopped) vemi_thread_free(thread);
}

void format_utc(int64_t seconds, char* out, size_t size) {
    DateTime d;
    if (!datetime_timestamp_to_datetime(seconds, &d)) {
        snprintf(out, size, "%" PRId64 " s", seconds);
        return;
    }
    snprintf(out, size, "%04u-%02u-%02u %02u:%02u:%02u", d.year, d.month, d.day, d.hour, d.minute,
             d.second);
}

// Rounds toward negative infinity. For -1500 and 1000, q is -1, the remainder is non-zero and the
// signs differ, so the result is -2. The milliseconds computed from it are then 500, always within
// 0 .. 999.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

extern "C" {

bool sntp_rtc_adjust_time(int64_t mseconds_epoch, int32_t timezone_offset) {
    int64_t seconds = floor_div(mseconds_epoch, 1000);
    int milliseconds = int(mseconds_epoch - seconds * 1000);
    char utc[32];
    format_utc(seconds, utc, sizeof utc);
    VEMI_LOG_I(SNTP_TAG, "Exact UTC time: %s.%03d", utc, milliseconds);
    // A zero, wrong-era or hostile answer must not put a date into the RTC that it cannot hold.
    int64_t local = seconds + int64_t(timezone_offset) * 60;
    if (local < DATETIME_RTC_MIN_TIMESTAMP || local > DATETIME_RTC_MAX_TIMESTAMP) {
        VEMI_LOG_E(SNTP_TAG, "Time outside the RTC's range (2000..2099), RTC left as it is");
        return false;
    }
    int64_t before = vemi_hal_rtc_get_timestamp();
    DateTime d;
    datetime_timestamp_to_datetime(local, &d);
    vemi_hal_rtc_set_datetime(&d);
    // The logged adjustment is the new local time less the RTC's time just before it was set.
    VEMI_LOG_I(SNTP_TAG, "Time adjustment from RTC: %+" PRId64 " seconds", local - before);
    return true;
}

void sntp_update_start(Sntp* sntp) {
    VemiThread* thread = vemi_thread_alloc_ex(kThreadName, kThreadStack, update_body, sntp);
    vemi_thread_set_appid(thread, SNTP_APPID);
    vemi_thread_set_state_callback(thread, free_when_stopped);
    vemi_thread_start(thread);
}

}  // extern "C"

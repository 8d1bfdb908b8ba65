/*
 * The SNTP service ("SntpSrv", record "sntp"): keeps the RTC on local time. While Wi-Fi is
 * connected it asks the time server of its settings for the time, first after a boot delay,
 * then at a long background interval, or at the shorter retry interval after a failed attempt,
 * and writes UTC plus the zone's offset into the RTC. Requests are answered on the service
 * thread.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_SNTP "sntp"

#define SNTP_SERVER_ADDRESS_SIZE 64

typedef struct {
    int32_t timezone_offset;                       /* minutes east of UTC, -720 .. 840 */
    uint32_t background_sync_interval;             /* s, 7200 .. 172800 */
    uint32_t retry_sync_interval;                  /* s, 300 .. 3600 */
    uint32_t boot_delay;                           /* s, 60 .. 600 */
    char server_address[SNTP_SERVER_ADDRESS_SIZE]; /* "udp://host:port", 1 .. 63 characters */
    bool is_enabled;
} SntpSettings;

typedef enum {
    SntpStateBoot = 0,
    SntpStateInSync = 1,
    SntpStateRetry = 2,
} SntpState;

typedef enum {
    SntpTimeUpdateStatusNone = 0,
    SntpTimeUpdateStatusOk = 1,
    SntpTimeUpdateStatusError = 2,
    SntpTimeUpdateStatusTimeout = 3,
} SntpTimeUpdateStatus;

typedef struct Sntp Sntp;

/* The service thread; never returns. */
int32_t sntp_srv(void* context);

void sntp_get_settings(Sntp* sntp, SntpSettings* settings);
/* Saves and reloads the settings. Enabled: an attempt starts at once (while Wi-Fi is
 * connected) and the next one follows at the retry interval; disabled: no more attempts. False
 * when the settings file could not be opened or saved. */
bool sntp_set_settings(Sntp* sntp, const SntpSettings* settings);
/* The RTC's time as UTC: its local timestamp less the zone's offset. */
int64_t sntp_get_utc_timestamp(Sntp* sntp);
SntpState sntp_get_state(Sntp* sntp);
/* Posted by the update thread when its attempt ended. */
void sntp_status_update(Sntp* sntp, bool success);

#ifdef __cplusplus
}
#endif

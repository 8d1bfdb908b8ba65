// The SNTP service's insides: the service object, its messages, the settings file and the RTC
// adjustment. Not for other services.
#pragma once

#include <vemi/core/api_lock.h>
#include <vemi/core/event_loop.h>
#include <vemi/core/message_queue.h>

#include "sntp.h"

#define SNTP_TAG "SntpSvc"
#define SNTP_SETTINGS_TAG "SntpSettings"
#define SNTP_SETTINGS_PATH "/data/settings.json"
#define SNTP_APPID "sntp"

#define SNTP_REQUEST_QUEUE 4
// How long one attempt may take, and how often the update thread looks at it meanwhile.
#define SNTP_UPDATE_TIMEOUT_MS 30000u
#define SNTP_UPDATE_POLL_MS 1000u

// Where the device asks for the time until its settings name another server.
#define SNTP_DEFAULT_SERVER "udp://pool.ntp.org:123"

typedef enum {
    SntpMessageGetSettings,
    SntpMessageSetSettings,
    SntpMessageGetUtcTimestamp,
    SntpMessageGetState,
    SntpMessageStatusUpdate,
} SntpMessageType;

typedef struct {
    SntpMessageType type;
    union {
        SntpSettings* get_settings;
        const SntpSettings* set_settings;
        int64_t* utc_timestamp;
        SntpState* state;
        bool success;
    };
    bool* result;
    VemiApiLock lock;
} SntpMessage;

struct Wifi;
struct Network;

struct Sntp {
    VemiEventLoop* loop;
    VemiMessageQueue* requests;
    VemiEventLoopTimer* timer;
    SntpSettings settings;
    SntpState state;
    bool update_running;
    struct Wifi* wifi;
    struct Network* network;
};

#ifdef __cplusplus
extern "C" {
#endif

void sntp_settings_default(SntpSettings* settings);
/* Reads the file key by key; a missing or out-of-range value takes its default (and is
 * logged). False when the file could not be read (a missing file is read: all defaults). */
bool sntp_settings_load(SntpSettings* settings);
/* Writes the values in range (the others are logged and left as the file has them). */
bool sntp_settings_save(const SntpSettings* settings);

/* Writes the local time of mseconds_epoch (UTC) into the RTC, for a zone timezone_offset
 * minutes east of UTC. False, with the RTC left as it was, when that time is outside what the
 * RTC holds (2000 .. 2099). */
bool sntp_rtc_adjust_time(int64_t mseconds_epoch, int32_t timezone_offset);

/* The update thread: one attempt against the server of the current settings. */
void sntp_update_start(Sntp* sntp);

#ifdef __cplusplus
}
#endif

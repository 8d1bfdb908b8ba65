// The Wi-Fi service's insides: the service object, the API message, the frames of channel 1,
// and the steps the service thread runs. Not for other services.
#pragma once

#include <intercom/intercom.h>
#include <vemi/core/api_lock.h>
#include <vemi/core/event_loop.h>
#include <vemi/core/message_queue.h>
#include <vemi/core/semaphore.h>
#include <vemi/core/thread.h>

#include "wifi.h"

#define WIFI_TAG "WifiSrv"

#define WIFI_REQUEST_SIZE 100
#define WIFI_RESPONSE_SIZE 1016
#define WIFI_RESPONSE_QUEUE 3

// How long the co-processor may take to answer before the caller gets WifiStatusTimeout; a
// connect also waits for the access point before any DHCP wait starts.
#define WIFI_REQUEST_TIMEOUT_MS 10000u
#define WIFI_CONNECT_TIMEOUT_MS 30000u
// How long a dynamic configuration may take.
#define WIFI_DHCP_TIMEOUT_MS 30000u
// The co-processor needs this long after the link comes up before it takes Init.
#define WIFI_INIT_DELAY_MS 250u

// ---- channel 1 ----

typedef struct __attribute__((packed)) {
    uint8_t type; /* WifiRequestType */
    char ssid[WIFI_SSID_SIZE];
    char passphrase[WIFI_PASSPHRASE_SIZE];
    uint8_t security_mode;
} WifiRequest;

typedef struct __attribute__((packed)) {
    WifiScanResult results[WIFI_SCAN_RESULTS_MAX];
    uint8_t count;
} WifiScanResults;

typedef enum {
    WifiBackendStateGone = 0, /* the link is gone for good */
    WifiBackendStateUp = 1,
    WifiBackendStateLost = 2, /* lost; the co-processor is trying to get it back */
} WifiBackendState;

typedef struct __attribute__((packed)) {
    uint8_t state; /* WifiBackendState */
    uint8_t bssid[6];
    uint8_t reserved;
    int32_t rssi;
    uint16_t channel;
    uint8_t reserved2[2];
} WifiBackendInfo;

typedef struct __attribute__((packed)) {
    uint8_t type;   /* WifiRequestType answered; 4: unsolicited backend information */
    uint8_t status; /* WifiStatus */
    uint8_t reserved[2];
    union {
        uint8_t hw_address[6];
        WifiScanResults scan;
        WifiBackendInfo backend;
        uint8_t body[WIFI_RESPONSE_SIZE - 4];
    };
} WifiResponse;

#ifdef __cplusplus
static_assert(sizeof(WifiCredentials) == 99, "credentials are 99 bytes on the wire");
static_assert(sizeof(WifiScanResult) == 36, "a scan result is 36 bytes on the wire");
static_assert(sizeof(WifiRequest) == WIFI_REQUEST_SIZE, "requests are 100 bytes");
static_assert(sizeof(WifiResponse) == WIFI_RESPONSE_SIZE, "responses are 1016 bytes");
static_assert(sizeof(WifiScanResults) == 1009, "28 results and their count");
static_assert(sizeof(WifiBackendInfo) == 16, "backend information is 16 bytes");
#endif

// ---- the API ----

typedef struct {
    WifiCredentials credentials;
    WifiIpConfig ip_config;
} WifiConnectMessage;

typedef struct {
    WifiScanResult* data;
    size_t* count;
    size_t max_count;
} WifiScanMessage;

typedef struct {
    WifiInfo* info;
} WifiGetInfoMessage;

typedef struct {
    WifiRequestType request_type;
    WifiStatus* status; /* where the result goes; NULL for fire-and-forget */
    union {
        WifiConnectMessage connect;
        WifiScanMessage scan;
        WifiGetInfoMessage get_info;
    };
    VemiApiLock lock; /* NULL for fire-and-forget */
} WifiMessage;

struct Wifi {
    VemiThreadId thread;
    VemiEventLoop* loop;
    VemiMessageQueue* requests;    /* WifiMessage entries: at most one, sent by its slot holder */
    VemiMessageQueue* responses;   /* WifiResponse entries from the intercom callback */
    VemiSemaphore* api_semaphore;  /* the single API slot, held until the request is answered */
    VemiSemaphore* dhcp_semaphore; /* given once DHCP supplied an address */
    VemiState* state;              /* WifiInfo */
    Intercom* intercom;
    bool net_created;
    WifiMessage message; /* the request being handled */
    bool awaiting_response;
    VemiEventLoopTimer* request_timer;
    WifiRequest request; /* the outgoing frame */
    uint32_t backend_dropped;
};

#ifdef __cplusplus
extern "C" {
#endif

// ---- service thread steps ----

void wifi_api_unlock(Wifi* instance, WifiStatus status);
bool wifi_api_is_locked(Wifi* instance);
WifiStatus wifi_state_check_request_type(Wifi* instance, WifiRequestType type);
// The state machine; anything not allowed stops the device. For Connected, credentials (from
// Connecting only) and ip_config are copied into the state.
void wifi_state_transition(Wifi* instance, WifiState new_state, const WifiCredentials* credentials,
                           const WifiIpConfig* ip_config);
WifiState wifi_state_get(Wifi* instance);
void wifi_process_request(Wifi* instance);
void wifi_process_response(Wifi* instance, const WifiResponse* response);

// ---- the network interface (service thread only) ----

void wifi_net_init(Wifi* instance, const uint8_t hw_address[6]);
bool wifi_net_up(Wifi* instance, const WifiIpConfig* ip_config);
void wifi_net_down(Wifi* instance);
void wifi_net_get_ip_config(Wifi* instance, WifiIpConfig* ip_config);

#ifdef __cplusplus
}
#endif

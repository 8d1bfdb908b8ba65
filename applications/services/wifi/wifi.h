/*
 * The Wi-Fi service: the device's Wi-Fi, whose radio sits on the network co-processor. It asks
 * the co-processor over the intercom (channel 1) to scan, connect and disconnect, keeps the
 * connection state that other services observe, stores the chosen network (the passphrase
 * sealed to this device) and runs the Wi-Fi interface of the networking kit: up with a static
 * configuration or a DHCP lease while connected, down otherwise.
 *
 * Thread "WifiSrv", record "wifi". Blocking calls take the single API slot and wait for the
 * answer (never longer than the service's own time-outs); scheduled calls are dropped when the
 * slot is taken. Not from interrupts, and the blocking calls not from the service's own thread.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <vemi/core/state.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_WIFI "wifi"

/* Field sizes. An SSID keeps at most WIFI_SSID_MAX_LENGTH bytes and is always NUL-terminated;
 * a passphrase fills up to all 64 bytes (a 64-digit hex PSK has no terminator). */
#define WIFI_SSID_SIZE 34
#define WIFI_SSID_MAX_LENGTH (WIFI_SSID_SIZE - 1)
#define WIFI_PASSPHRASE_SIZE 64
#define WIFI_SCAN_RESULTS_MAX 28

/* Enumerations travel on the wire and through the API as one byte; values are fixed. */
typedef enum {
    WifiStatusOk = 0,
    WifiStatusError = 1,
    WifiStatusTimeout = 2,
    WifiStatusAlreadyConnected = 3,
    WifiStatusAlreadyDisconnected = 4,
    WifiStatusScanNotPossible = 5,
    WifiStatusAccessPointNotFound = 6,
    WifiStatusAuthenticationFailed = 7,
} WifiStatus;

typedef enum {
    WifiStateUnknown = 0,
    WifiStateDisconnected = 1,
    WifiStateConnected = 2,
    WifiStateConnecting = 3,
    WifiStateDisconnecting = 4,
    WifiStateReconnecting = 5,
} WifiState;

typedef enum {
    WifiSecurityModeOpen = 0,
    WifiSecurityModeWpa = 1,
    WifiSecurityModeWpa2 = 2,
    WifiSecurityModeWep = 3,
    WifiSecurityModeWpaWpa2Mixed = 4,
    WifiSecurityModeWpa3 = 5,
    WifiSecurityModeWpa3Transition = 6,
    WifiSecurityModeUnsupported = 7,
} WifiSecurityMode;

typedef enum {
    WifiIpManagementStatic = 0,
    WifiIpManagementDynamic = 1,
} WifiIpManagement;

typedef enum {
    WifiIpTypeV4 = 0,
    WifiIpTypeV6 = 1,
} WifiIpType;

typedef enum {
    WifiRequestTypeInit = 0,
    WifiRequestTypeScan = 1,
    WifiRequestTypeConnect = 2,
    WifiRequestTypeDisconnect = 3,
    WifiRequestTypeBackendInfo = 4,
} WifiRequestType;

/* 99 bytes, as on the wire. */
typedef struct __attribute__((packed)) {
    char ssid[WIFI_SSID_SIZE];             /* NUL-terminated, NUL-padded */
    char passphrase[WIFI_PASSPHRASE_SIZE]; /* NUL-padded, not always terminated */
    uint8_t security_mode;                 /* WifiSecurityMode */
} WifiCredentials;

/* 36 bytes, as on the wire. */
typedef struct __attribute__((packed)) {
    char ssid[WIFI_SSID_SIZE];
    uint8_t security_mode; /* WifiSecurityMode */
    uint8_t rssi;          /* as the co-processor reports it */
} WifiScanResult;

/* An IPv4 address in network order, first octet first. */
typedef struct {
    uint8_t addr[4];
} WifiIpv4;

typedef struct {
    WifiIpv4 address;
    WifiIpv4 gateway;
    WifiIpv4 mask;
} WifiIpv4Settings;

typedef struct {
    uint8_t local[16];
    uint8_t global[16];
    uint8_t gateway[16];
} WifiIpv6Settings;

typedef struct {
    uint8_t mgmt; /* WifiIpManagement */
    uint8_t type; /* WifiIpType */
    WifiIpv4Settings ip4;
    WifiIpv6Settings ip6;
} WifiIpConfig;

/* The observable state. Reset value: all zero with rssi -99. */
typedef struct {
    char ssid[WIFI_SSID_SIZE];
    uint8_t bssid[6];
    int32_t rssi; /* dBm */
    uint16_t channel;
    uint8_t security_mode; /* WifiSecurityMode */
    WifiIpConfig ip_config;
    uint8_t state; /* WifiState */
} WifiInfo;

typedef struct {
    WifiCredentials credentials;
    WifiIpConfig ip_config;
} WifiSettings;

typedef struct Wifi Wifi;

/* The service thread ("WifiSrv"); never returns. */
int32_t wifi_srv(void* context);

/* Blocking calls. wifi_scan fills up to max_count results (1..28) and writes their number. */
WifiStatus wifi_scan(Wifi* instance, WifiScanResult* results, size_t* count, size_t max_count);
WifiStatus wifi_connect(Wifi* instance, const WifiCredentials* credentials,
                        const WifiIpConfig* ip_config);
WifiStatus wifi_disconnect(Wifi* instance);

/* Immediate calls: a copy of the current WifiInfo (always WifiStatusOk), and the observable
 * state itself (subscribers get a WifiInfo on every change). */
WifiStatus wifi_get_info(Wifi* instance, WifiInfo* info);
VemiState* wifi_get_state(Wifi* instance);

/* Fire-and-forget calls, dropped silently when the API slot is taken. */
void wifi_schedule_init_request(Wifi* instance);
void wifi_schedule_connect_request(Wifi* instance, const WifiSettings* settings);
void wifi_schedule_disconnect_request(Wifi* instance);

#ifdef __cplusplus
}
#endif

/*
 * The intercom service: the link to the network co-processor over one serial line. It
 * synchronises both ends, moves fixed 1024-byte frames with a CRC-16 in both directions and
 * multiplexes sixteen channels over them. Clients install a receive callback on their channel
 * and send with intercom_tx; the link's state and errors are published on its event channel.
 *
 * Receive callbacks run on the link's receive thread with a pointer into the receive buffer,
 * valid only during the call: they copy what they keep and return at once (reception stands
 * still meanwhile), and never wait for an answer over the link.
 */
#pragma once

#include <vemi/core/base.h>
#include <vemi/core/pubsub.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_INTERCOM "intercom"

/* One byte on the wire. */
typedef enum {
    IntercomChannelInput = 0,        /* co-processor to host: buttons, switch, encoder */
    IntercomChannelWifi = 1,         /* Wi-Fi control requests and replies */
    IntercomChannelWifiData = 2,     /* Ethernet frames of the Wi-Fi interface */
    IntercomChannelStatusLights = 3, /* host to co-processor: 12-byte light commands */
    IntercomChannelCli = 4,          /* the co-processor's command line */
    IntercomChannelBle = 5,          /* BLE control and GATT traffic */
    IntercomChannelCryptoBackup = 6, /* backup of the co-processor's secure user data */
    IntercomChannelTlsCrypto = 7,    /* signing with the co-processor's keys, certificates */
    IntercomChannelMatter = 8,       /* Matter control */
    IntercomChannelDebug = 15,       /* reserved */
    IntercomChannelMax = 16,         /* number of channel slots */
} IntercomChannel;

typedef enum {
    IntercomEventTypeError = 0,
    IntercomEventTypeSyncStateChanged = 1,
} IntercomEventType;

typedef struct {
    IntercomEventType type;
    union {
        const char* message; /* IntercomEventTypeError: what broke the link */
        bool is_in_sync;     /* IntercomEventTypeSyncStateChanged */
    };
} IntercomEvent;

typedef enum {
    IntercomErrorSync = 0,
    IntercomErrorFraming = 1,
    IntercomErrorTransmit = 2,
} IntercomError;

typedef struct Intercom Intercom;

typedef void (*IntercomRxCallback)(const uint8_t* data, size_t data_size, void* context);

/* The service thread ("IntercomSrv"); never returns. */
int32_t intercom_srv(void* context);

/* Installs a channel's receive callback, or removes it with NULL. Returns only when no call of
 * the previous callback is running any more, so its context may be freed afterwards. */
void intercom_set_rx_callback(Intercom* instance, IntercomChannel channel,
                              IntercomRxCallback callback, void* context);

/* Sends data on a channel, cut into frames of at most 1019 bytes (separate frames, no
 * reassembly at the other end). Waits for the single transmit slot at most the time left of
 * timeout (ms from the start of the call; VemiWaitForever: no limit). Returns the bytes handed
 * to the link: data_size is success, anything less means the rest was not sent. */
size_t intercom_tx(Intercom* instance, IntercomChannel channel, const uint8_t* data,
                   size_t data_size, uint32_t timeout);

/* The event channel carrying IntercomEvent. */
VemiPubSub* intercom_get_pubsub(Intercom* instance);
bool intercom_is_in_sync(Intercom* instance);

/* Around work that is expected to break the link (the co-processor held in its boot loader):
 * errors are only logged and the link carries on. */
void intercom_error_handling_disable(Intercom* instance);
void intercom_error_handling_enable(Intercom* instance);

#ifdef __cplusplus
}
#endif

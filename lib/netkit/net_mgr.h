/*
 * The connection manager: the heart of the networking kit. A manager belongs to the thread
 * that made it and is driven by that thread's poll loop (net_mgr_poll with a time-out); every
 * event handler and timer callback of the manager runs there, one at a time. A process has
 * several independent managers (web server, cloud client, downloads...).
 *
 * Connections are listeners, accepted connections, outgoing connections and socket-less
 * helpers. Each has an id that its manager never reuses, a zeroed user-data area, its device
 * interface and addresses as the device sees them (net_iface.h), its receive and send
 * buffers, and flags. Protocols (HTTP, WebSocket: net_http.h, net_ws.h) ride on connections
 * and raise their own events through the same handler.
 *
 * Other threads reach a manager only through wake-ups: net_mgr_wakeup copies the data into a
 * bounded channel and the owner's poll delivers it to the connection with that id (or drops it
 * when the connection is gone). A foreign poster waits while the channel is full; the owner's
 * own posts never wait.
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifndef __cplusplus
#include <stdalign.h>
#endif

#include "net_iface.h"
#include "net_str.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NetMgr NetMgr;
typedef struct NetConn NetConn;
typedef struct NetTimer NetTimer;

typedef struct {
    uint8_t ip[4];
    uint16_t port;
} NetAddr;

typedef struct {
    uint8_t* data;
    size_t len;
    size_t size;
} NetBuf;

/* Drops len bytes at offset (clamped to the buffer). */
void net_buf_remove(NetBuf* buf, size_t offset, size_t len);

typedef enum {
    NetEventAccept,       /* NULL: a listener handed this connection over */
    NetEventConnect,      /* const char*: NULL when connected, else why the connect failed */
    NetEventTlsHandshake, /* NULL: the TLS handshake is done (net_tls.h) */
    NetEventRead,         /* size_t*: bytes just added to conn->recv */
    NetEventHttpHeaders,  /* NetHttpMessage*: a request's (or response's) head, before the body */
    NetEventHttpMessage,  /* NetHttpMessage*: a whole request or response */
    NetEventWsOpen,       /* NetHttpMessage*: the upgrade request; frames follow */
    NetEventWsMessage,    /* NetWsMessage*: a message or control frame */
    NetEventMqttOpen,     /* NetMqttPacket*: the CONNACK (reason: its return code) */
    NetEventMqttCmd,      /* NetMqttPacket*: every MQTT packet received, before its own event */
    NetEventMqttMsg,      /* NetMqttPacket*: a PUBLISH delivered (net_mqtt.h) */
    NetEventSntpTime,     /* int64_t*: an SNTP server's time in ms since the Unix epoch */
    NetEventPoll,         /* NULL: once per poll round, on every connection */
    NetEventWakeup,       /* NetWakeup*: data posted to this connection's id */
    NetEventError,        /* const char*: what went wrong; a close follows */
    NetEventClose,        /* NULL: the last event of every connection */
} NetEvent;

typedef struct {
    const void* data; /* the poster's bytes, copied; valid during the event */
    size_t len;
} NetWakeup;

typedef void (*NetEventHandler)(NetConn* conn, NetEvent event, void* event_data);

/* User-data area of a connection: room for five pointers on this target. */
#define NET_CONN_USER_DATA_SIZE (5 * sizeof(void*))
/* Connections (accepted and made) one manager keeps; more are refused. */
#define NET_MGR_MAX_CONNS 100
/* What the device's TCP/IP stack has room for, across every manager: TCP connections (each end
 * of a connection to the device's own loopback counts), listeners and UDP endpoints. More are
 * refused: a connect fails with "out of connections", an accept is closed at once. */
#define NET_STACK_MAX_TCP 64
#define NET_STACK_MAX_LISTENERS 16
#define NET_STACK_MAX_UDP 32
/* Of the TCP connections, what clients of each side may hold at most: the Wi-Fi network's
 * cannot take the USB side's, and neither can take the last ones, which stay for the device's
 * own connections (outgoing, and both ends of those to its own loopback). When a side is full,
 * its connection idle the longest (for a second at least) makes room for a new one; when none
 * is, the side's listeners stop accepting and new clients wait in the host's queue until a slot
 * frees. */
#define NET_STACK_WIFI_CLIENTS 32
#define NET_STACK_USB_CLIENTS 16
/* Buffers of connections accepted from outside are counted against their side's share of the
 * heap: receive buffers do not grow past it (reading pauses), a request body that would not fit
 * is refused (503), and requests wait while replies queue beyond it. */
#define NET_BUFFERS_WIFI (384 * 1024)
#define NET_BUFFERS_USB (256 * 1024)
/* An accepted connection whose unsent reply bytes reach this has its further requests left
 * unparsed and its socket unread until they drain: the client's TCP stream pushes back. */
#define NET_CONN_SEND_WINDOW (32 * 1024)
/* A receive buffer never grows beyond this: reading pauses until its owner takes bytes. */
#define NET_CONN_RECV_LIMIT (96 * 1024)
/* Wake-ups: entries in the channel, and most bytes one wake-up carries. */
#define NET_MGR_WAKEUP_QUEUE 64
#define NET_MGR_WAKEUP_MAX_DATA 2048

struct NetConn {
    uint64_t id;
    NetMgr* mgr;
    NetIface iface;
    NetAddr local;  /* the device's side */
    NetAddr remote; /* the peer as the device sees it */
    /* Accepted on a listener's host side: the host address the peer connected to (what it
     * names the device by); zero otherwise. */
    NetAddr host_local;
    NetBuf recv;   /* received bytes not yet taken (net_buf_remove takes them) */
    NetBuf send;   /* bytes waiting to go out */
    void* fn_data; /* given at listen/connect; accepted connections get the listener's */
    alignas(void*) uint8_t user_data[NET_CONN_USER_DATA_SIZE];
    bool is_listener;
    bool is_client; /* made by net_mgr_connect or net_http_connect */
    bool is_helper; /* socket-less: wake-ups, poll and close events only */
    bool is_websocket;
    bool close_now;        /* set by the owner: closes at the end of this poll round */
    bool close_after_send; /* set by the owner: closes once send is empty; input is discarded */
    /* Set by the owner once the client passed its access check: the deadline for requests from
     * the open network (net_http.h) no longer applies to it. */
    bool trusted;
};

/* A manager owned by the calling thread. */
NetMgr* net_mgr_alloc(void);
/* Closes every connection (each gets its close event) and drops undelivered wake-ups. */
void net_mgr_free(NetMgr* mgr);

/* One poll round: waits up to timeout_ms for sockets or wake-ups, never past the next timer
 * expiry, then delivers events, runs due timers, sends and closes. Owner thread only, and not
 * from inside a handler. */
void net_mgr_poll(NetMgr* mgr, uint32_t timeout_ms);

/* A raw TCP listener ("tcp://0.0.0.0:23": every interface; a device address: that interface
 * only). NULL, with an error in the log, when no interface could take it. */
NetConn* net_mgr_listen(NetMgr* mgr, const char* url, NetEventHandler fn, void* fn_data);
/* A raw TCP connection ("tcp://host:port"; 127.0.0.1 is the device itself), or UDP with
 * "udp://host:port" (each read event brings one datagram; what is queued within one poll round
 * leaves as one). A host name is looked up first (net_dns.h). Never NULL: a failure arrives as
 * the connect event with an error, then an error and a close. */
NetConn* net_mgr_connect(NetMgr* mgr, const char* url, NetEventHandler fn, void* fn_data);
/* A socket-less connection that receives wake-ups. */
NetConn* net_mgr_add_helper(NetMgr* mgr, NetEventHandler fn, void* fn_data);
/* The live connection with this id, or NULL. Owner thread only. */
NetConn* net_mgr_find(NetMgr* mgr, uint64_t id);

/* Posts a copy of data (len <= NET_MGR_WAKEUP_MAX_DATA) to connection conn_id, from any
 * thread. A foreign thread waits while the channel is full; the owner never waits. */
void net_mgr_wakeup(NetMgr* mgr, uint64_t conn_id, const void* data, size_t len);

/* Queues bytes for sending (owner thread). False when the connection is closing. */
bool net_conn_send(NetConn* conn, const void* data, size_t len);
size_t net_conn_printf(NetConn* conn, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
size_t net_conn_vprintf(NetConn* conn, const char* format, va_list args);
/* The host-side port a listener got on iface, or 0 when it is not on the host there. */
uint16_t net_conn_host_port(const NetConn* listener, NetIface iface);

/* ---- Timers: callbacks run in the owner's poll ---- */

typedef void (*NetTimerCallback)(void* arg);

typedef enum {
    NetTimerOnce = 0,
    NetTimerRepeat = 1, /* fires every period */
    NetTimerRunNow = 2, /* with Repeat: also fires in the next poll round */
} NetTimerFlags;

/* A timer that first expires period_ms from now (see NetTimerRunNow). A one-shot timer stays
 * allocated after it fired, until freed. */
NetTimer* net_mgr_timer_add(NetMgr* mgr, uint32_t period_ms, unsigned flags, NetTimerCallback fn,
                            void* arg);
/* Cancels and frees; also from inside its own callback. */
void net_mgr_timer_free(NetMgr* mgr, NetTimer* timer);
/* The next expiry moves to now + period (a fired one-shot timer is armed again). */
void net_mgr_timer_reset(NetTimer* timer);

#ifdef __cplusplus
}
#endif

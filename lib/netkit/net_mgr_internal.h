// What the kit's protocol modules (HTTP, WebSocket) share with the manager. Not for firmware
// outside the kit.
#pragma once

#include "net_mgr.h"

struct NetConnImpl;

// How the bytes of a connection are read. A connection without one is raw: the owner sees
// NetEventRead and takes bytes from recv itself.
struct NetProtocol {
    void (*attach)(NetConnImpl* c);    // the connection takes this protocol on
    void (*recv)(NetConnImpl* c);      // recv has bytes to look at
    void (*eof)(NetConnImpl* c);       // the peer ended its stream; a close follows
    void (*writable)(NetConnImpl* c);  // the send buffer ran low (streamed replies)
    void (*detach)(NetConnImpl* c);    // the protocol's state goes (take-over or close)
    void (*poll)(NetConnImpl* c);      // once per poll round (time-outs)
};

struct NetConnImpl : NetConn {
    int fd;
    NetEventHandler fn;
    const NetProtocol* proto;
    void* proto_state;
    const NetProtocol* child_proto;  // listener: the protocol of accepted connections
    int listen_fds[NET_IFACE_COUNT];
    uint16_t host_ports[NET_IFACE_COUNT];
    uint16_t device_port;  // listener
    bool loopback_listener;
    bool connecting;
    bool connect_failed;
    bool eof;
    bool proto_busy;  // the protocol still has bytes to send (a file being served)
    bool closed;      // close event delivered, waiting to be freed
    bool lingering;   // our side ended: reading the rest away until linger_until
    uint32_t linger_until;
    const char* fail_text;  // error of a connect that failed before it started
};

void net_conn_emit(NetConnImpl* c, NetEvent event, void* data);
void net_conn_set_protocol(NetConnImpl* c, const NetProtocol* proto);
// Makes the connection's buffer able to take len more bytes.
void net_buf_reserve(NetBuf* buf, size_t len);
void net_buf_append(NetBuf* buf, const void* data, size_t len);

NetConn* net_mgr_listen_with(NetMgr* mgr, const char* url, NetEventHandler fn, void* fn_data,
                             const NetProtocol* proto);
NetConn* net_mgr_connect_with(NetMgr* mgr, const char* url, NetEventHandler fn, void* fn_data,
                              const NetProtocol* proto);
// Asks the next poll round not to wait (a protocol has bytes left to look at).
void net_mgr_request_pass(NetMgr* mgr);

#include "net_http.h"
// An upgrade asked for during the message event of a request: after the event the HTTP server
// hands the connection to the WebSocket protocol (net_ws_start). False when the connection is
// not an HTTP server connection in its message event.
bool net_http_mark_upgrade(NetConnImpl* c);
// Raises NetEventWsOpen, drops the request's request_len bytes and reads what follows as frames.
void net_ws_start(NetConnImpl* c, NetHttpMessage* hm, size_t request_len);

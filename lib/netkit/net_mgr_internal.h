// What the kit's protocol modules (HTTP, WebSocket) share with the manager. Not for firmware
// outside the kit.
#pragma once

#include <kernel/kernel.h>

#include "net_mgr.h"

struct NetConnImpl;

// Holds the CPU for the scope: the kit's tables shared by managers on several threads are
// short critical sections, as on the device.
struct SchedulerLock {
    SchedulerLock() { kernel_scheduler_suspend(); }
    ~SchedulerLock() { kernel_scheduler_resume(); }
};
struct NetTlsSession;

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
    // TLS (net_tls.cpp): the session once started; whether the URL demands it, and its host.
    NetTlsSession* tls;
    bool tls_url;
    char* url_host;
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
    const char* fail_text;        // error of a connect that failed before it started
    bool is_udp;                  // udp://: each read is one datagram, each flush sends one
    struct NetDnsLookup* lookup;  // the host name being looked up before the connect
    uint8_t stack_slot;           // which of the stack's limited endpoints it holds (net_mgr.cpp)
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
// A connection of proto that fails at once with why (as the connect event, then error and close).
NetConn* net_mgr_connect_refused(NetMgr* mgr, NetEventHandler fn, void* fn_data,
                                 const NetProtocol* proto, const char* why);
// Asks the next poll round not to wait (a protocol has bytes left to look at).
void net_mgr_request_pass(NetMgr* mgr);

// ---- Host-name lookups (net_dns.cpp): the resolver's sockets and time-outs join the poll ----

#include <vemi/core/cpp_alloc.h>

#include "sock_port.h"

struct NetDnsState;
// The manager's lookup state (NULL until its first lookup). Owner thread only.
NetDnsState** net_mgr_dns_state(NetMgr* mgr);
// Adds the resolver's sockets to the poll set; shortens *wait to the resolver's next time-out,
// and to 0 while answers wait to be delivered.
void net_dns_poll_prepare(NetDnsState* dns, vemi::vector<SockPortPoll>* set, uint32_t* wait);
// After the wait: lets the resolver read, write and time out (its entries, as added), then
// runs the callbacks of finished lookups.
void net_dns_poll_done(NetDnsState* dns, const SockPortPoll* entries, size_t count);
void net_dns_state_free(NetDnsState* dns);

// TLS under a connection, for the manager (net_tls.cpp). Read and write move plain text and
// return what sock_port_read / _write return, with the failure's text in *error.
long net_tls_read(NetConnImpl* c, void* buf, size_t size, const char** error);
long net_tls_write(NetConnImpl* c, const void* data, size_t size, const char** error);
// Sends the ciphertext the socket takes; false (with *error) when the socket failed.
bool net_tls_flush(NetConnImpl* c, const char** error);
bool net_tls_wants_write(const NetConnImpl* c);  // ciphertext waits for the socket
bool net_tls_has_input(const NetConnImpl* c);    // received bytes wait in the session
bool net_tls_can_send(const NetConnImpl* c);     // no TLS, or its handshake is done
void net_tls_free(NetConnImpl* c);

#include "net_http.h"
// An upgrade asked for during the message event of a request: after the event the HTTP server
// hands the connection to the WebSocket protocol (net_ws_start). False when the connection is
// not an HTTP server connection in its message event.
bool net_http_mark_upgrade(NetConnImpl* c);
// Raises NetEventWsOpen, drops the request's request_len bytes and reads what follows as frames.
void net_ws_start(NetConnImpl* c, NetHttpMessage* hm, size_t request_len);

// What the kit's own modules (the protocols, the resolver, the device's loopback, the stack's
// endpoints) share with the manager. Not for firmware outside the kit.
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
    // Whether the connection waits for its client with nothing in progress (a keep-alive
    // connection between requests), and since when; NULL: never idle.
    bool (*idle)(const NetConnImpl* c, uint32_t* since);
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
    uint8_t stack_slot;           // the NetStackSlot of the stack's endpoint it holds
    bool client_slot;             // it holds one of its interface's client slots as well
    size_t buffers_counted;       // the capacity of its buffers counted in its side's share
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

// ---- Poll sources: a module's own sockets in a manager's poll rounds (the resolver's) ----

#include <vemi/core/cpp_alloc.h>

#include "sock_port.h"

// What a module polls in every round of a manager it is registered with; ctx is the module's
// state on that manager.
struct NetPollSource {
    // Before the wait: adds the sockets the module wants looked at (each with its events) to
    // set, and lowers *wait_ms to what the module can wait (its next time-out; 0 when it has
    // something to deliver at once).
    void (*collect)(void* ctx, vemi::vector<SockPortPoll>* set, uint32_t* wait_ms);
    // After the wait, every round: what its own entries got, in the order it added them.
    void (*polled)(void* ctx, const SockPortPoll* entries, size_t count);
    // The manager is being freed, its connections already closed: ctx goes.
    void (*release)(void* ctx);
};

// Registers source on mgr with ctx, once per source. Owner thread only.
void net_mgr_add_poll_source(NetMgr* mgr, const NetPollSource* source, void* ctx);
// The ctx that source is registered with on mgr, or NULL. Owner thread only.
void* net_mgr_poll_source(NetMgr* mgr, const NetPollSource* source);

// ---- Between the manager's own files (net_mgr.cpp, net_mgr_connect.cpp) ----

// Stops the device unless the calling thread owns mgr.
void net_mgr_check_owner(const NetMgr* mgr);
// A new connection of mgr, last in its list, with no socket yet.
NetConnImpl* net_mgr_conn_new(NetMgr* mgr, NetEventHandler fn, void* fn_data);
// Accepted and outgoing connections that are not closed yet.
size_t net_mgr_client_count(const NetMgr* mgr);
// The connection goes: what its connect still has running (a lookup) stops.
void net_mgr_connect_end(NetConnImpl* c);

// ---- The stack's endpoints (net_stack.cpp) ----

enum NetStackSlot : uint8_t { NetStackNone = 0, NetStackTcp, NetStackListener, NetStackUdp };
constexpr int kNetStackKinds = 4;

// Takes one of the stack's endpoints of this kind for c; false (nothing taken) when the stack
// has none left.
bool net_stack_take(NetConnImpl* c, NetStackSlot kind);
// Takes a TCP endpoint for c, accepted from the clients of c->iface, within that side's share
// (NET_STACK_*_CLIENTS; the device's own loopback has none of its own). False, nothing taken,
// when the side or the stack is full.
bool net_stack_take_client(NetConnImpl* c);
// Whether c->iface's clients hold every slot their side may have.
bool net_stack_clients_full(NetIface iface);
// Whether a client of iface would get a TCP endpoint now (its side and the stack have one).
bool net_stack_client_room(NetIface iface);
// A client slot freed on a side that was full: managers whose listeners paused look again.
void net_mgr_client_slot_freed(void);
// Gives what c holds back, if it holds anything.
void net_stack_release(NetConnImpl* c);

// ---- Buffers of accepted connections (net_budget.cpp) ----

// Whether c's buffers are counted against its side's share (connections accepted on Wi-Fi and
// USB; the device's own connections are not).
bool net_budget_applies(const NetConnImpl* c);
// Counts c's buffers' capacity as it is now.
void net_budget_count(NetConnImpl* c);
// Bytes c's side may still take on; SIZE_MAX for a connection not counted.
size_t net_budget_room(const NetConnImpl* c);
// c's side holds all it may: queued replies wait until they drain.
bool net_budget_tight(const NetConnImpl* c);
// Gives back what c's empty buffers hold beyond their first size (between requests).
void net_budget_trim(NetConnImpl* c);

// ---- Log lines of repeated refusals ----

// One reason's refusals: the first is logged, the rest at most once a second with their count.
struct NetLogLimit {
    uint32_t last_ms;
    uint32_t unlogged;
    bool logged_once;
};
// Whether a refusal may be logged now; *more is how many went unlogged since the last line.
bool net_log_limit_allow(NetLogLimit* limit, uint32_t* more);

// ---- The device's own loopback (net_loopback.cpp) ----

constexpr uint8_t kNetLoopbackIp[4] = {127, 0, 0, 1};

// Makes listener the device's listener on port of its loopback; false when another one has
// the port or the stack's table of them is full.
bool net_loopback_listen(NetConnImpl* listener, uint16_t port);
// Takes listener off the loopback, if it is on it.
void net_loopback_unlisten(NetConnImpl* listener);
// Starts c's in-process connection to port: c gets one end of a socket pair, the listener's
// manager the other. NULL, or why it was refused.
const char* net_loopback_connect(NetConnImpl* c, uint16_t port);
// Hands fd, the server end of an in-process connection from client port peer_port, to the
// listener listener_id of mgr, which accepts it in its next poll round. False, nothing handed
// over, when mgr's wake-up channel is full. From any thread, with the scheduler held.
bool net_mgr_hand_over(NetMgr* mgr, uint64_t listener_id, int fd, uint16_t peer_port);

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
// Sends an open file of size bytes as the body of the reply whose head is queued, and closes it
// (file NULL: no body, as for HEAD). An HTTP server connection streams it as the client reads;
// a connection taken off the parser gets it in one go.
void net_http_send_file_body(NetConnImpl* c, const NetFs* fs, void* file, size_t size);
// Whether another file reply may start streaming (fewer than NET_HTTP_FILE_STREAMS do).
bool net_http_file_stream_free(void);
// Raises NetEventWsOpen, drops the request's request_len bytes and reads what follows as frames.
void net_ws_start(NetConnImpl* c, NetHttpMessage* hm, size_t request_len);

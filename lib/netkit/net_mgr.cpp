#include "net_mgr.h"

#include <kernel/kernel.h>
#include <stdio.h>
#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/cpp_alloc.h>
#include <vemi/core/log.h>
#include <vemi/core/message_queue.h>
#include <vemi/core/thread.h>
#include <vemi/core/timer.h>
#include <vemi/core/vemi_kernel.h>

#include <algorithm>
#include <atomic>

#include "net_core.h"
#include "net_core_internal.h"
#include "net_kit_internal.h"
#include "net_mgr_internal.h"
#include "net_url.h"
#include "sock_port.h"

#define TAG "NetMgr"

namespace {

constexpr size_t kRecvInitial = 2048;
constexpr size_t kReadChunk = 16384;
constexpr int kRefillsPerRound = 8;
constexpr int kAcceptsPerRound = 32;
constexpr uint32_t kLingerMs = 1000;
constexpr uint8_t kAnyIp[4] = {0, 0, 0, 0};

enum class WakeKind : uint8_t { Data, Adopt };

// One entry of the wake-up channel: data for a connection, or (Adopt) the server end of an
// in-process loopback connection for a listener.
struct WakeItem {
    uint64_t conn_id;
    void* data;
    uint32_t len;
    int32_t fd;
    uint16_t peer_port;
    WakeKind kind;
};

// A module polled with the manager's sockets, and where its entries of this round's poll set
// are.
struct PollSourceEntry {
    const NetPollSource* source;
    void* ctx;
    size_t first;
    size_t count;
};

}  // namespace

struct NetTimer {
    NetMgr* mgr;
    uint32_t period;
    uint32_t expiry;
    unsigned flags;
    bool armed;
    bool dead;
    NetTimerCallback fn;
    void* arg;
};

struct NetMgr {
    VemiThreadId owner;
    uint64_t next_id;
    vemi::vector<NetConnImpl*> conns;
    vemi::vector<NetTimer*> timers;
    vemi::vector<WakeItem> own_posts;
    vemi::vector<PollSourceEntry> sources;
    // This round's poll set: the wake-up line, then the connections' sockets (poll_conns holds
    // the connection of each), then the poll sources' sockets.
    vemi::vector<SockPortPoll> pollset;
    vemi::vector<NetConnImpl*> poll_conns;
    VemiMessageQueue* wake_queue;
    int signal_fd;
    std::atomic<bool> signalled;
    VemiTimer* guard;
    std::atomic<bool> guard_armed;
    uint32_t guard_deadline;
    bool polling;
    bool pass_requested;
    uint32_t interfaces_seen;  // the table's generation this manager last followed
    // A listener's host side was left out of the last round's poll set (its interface has no
    // client slot for it): a slot freed elsewhere wakes the manager (net_mgr_client_slot_freed).
    std::atomic<bool> listeners_paused;
};

// ---- buffers ----

void net_buf_reserve(NetBuf* buf, size_t len) {
    if (buf->size - buf->len >= len) return;
    size_t size = buf->size ? buf->size : 256;
    while (size - buf->len < len) size *= 2;
    buf->data = static_cast<uint8_t*>(realloc(buf->data, size));
    buf->size = size;
}

void net_buf_append(NetBuf* buf, const void* data, size_t len) {
    if (len == 0) return;
    net_buf_reserve(buf, len);
    memcpy(buf->data + buf->len, data, len);
    buf->len += len;
}

void net_buf_remove(NetBuf* buf, size_t offset, size_t len) {
    if (offset >= buf->len) return;
    if (len > buf->len - offset) len = buf->len - offset;
    memmove(buf->data + offset, buf->data + offset + len, buf->len - offset - len);
    buf->len -= len;
}

static void buf_release(NetBuf* buf) {
    if (buf->data) free(buf->data);
    *buf = NetBuf{};
}

// ---- helpers ----

void net_mgr_check_owner(const NetMgr* mgr) {
    vemi_check(mgr, "no network manager");
    vemi_check(vemi_thread_get_current_id() == mgr->owner,
               "network manager used from a thread that does not own it");
}

static void raise_signal(NetMgr* mgr) {
    if (!mgr->signalled.exchange(true)) sock_port_signal_raise(mgr->signal_fd);
}

static void guard_fired(void* context) {
    NetMgr* mgr = static_cast<NetMgr*>(context);
    mgr->guard_armed = false;
    raise_signal(mgr);
}

NetConnImpl* net_mgr_conn_new(NetMgr* mgr, NetEventHandler fn, void* fn_data) {
    NetConnImpl* c = static_cast<NetConnImpl*>(calloc(1, sizeof(NetConnImpl)));
    c->id = mgr->next_id++;
    c->mgr = mgr;
    c->fn = fn;
    c->fn_data = fn_data;
    c->fd = -1;
    for (int& fd : c->listen_fds) fd = -1;
    mgr->conns.push_back(c);
    return c;
}

void net_conn_emit(NetConnImpl* c, NetEvent event, void* data) {
    if (c->fn) c->fn(c, event, data);
}

void net_conn_set_protocol(NetConnImpl* c, const NetProtocol* proto) {
    if (c->proto && c->proto->detach) c->proto->detach(c);
    c->proto = proto;
    c->proto_state = nullptr;
    if (proto && proto->attach) proto->attach(c);
}

void net_mgr_request_pass(NetMgr* mgr) {
    mgr->pass_requested = true;
}

size_t net_mgr_client_count(const NetMgr* mgr) {
    size_t n = 0;
    for (const NetConnImpl* c : mgr->conns)
        if (!c->is_listener && !c->is_helper && !c->closed) n++;
    return n;
}

static void wake_item_drop(const WakeItem& item) {
    if (item.data) free(item.data);
    if (item.kind == WakeKind::Adopt) sock_port_close(item.fd);
}

// ---- manager ----

NetMgr* net_mgr_alloc(void) {
    net_thread_check();
    NetMgr* mgr = vemi_new<NetMgr>();
    mgr->owner = vemi_thread_get_current_id();
    mgr->next_id = 1;
    mgr->wake_queue = vemi_message_queue_alloc(NET_MGR_WAKEUP_QUEUE, sizeof(WakeItem));
    mgr->signal_fd = sock_port_signal_open();
    vemi_check(mgr->signal_fd >= 0, "network port: no wake-up line");
    mgr->guard = vemi_timer_alloc(guard_fired, VemiTimerTypeOnce, mgr);
    mgr->interfaces_seen = net_kit.interfaces_generation;
    SchedulerLock lock;
    NetMgr** slot = std::find(std::begin(net_kit.managers), std::end(net_kit.managers), nullptr);
    vemi_check(slot != std::end(net_kit.managers), "too many network managers");
    *slot = mgr;
    return mgr;
}

static void conn_finish(NetConnImpl* c) {
    if (!c->closed) {
        c->closed = true;
        net_conn_emit(c, NetEventClose, nullptr);
    }
    if (c->proto && c->proto->detach) c->proto->detach(c);
    c->proto = nullptr;
    net_loopback_unlisten(c);
    net_stack_release(c);
    net_mgr_connect_end(c);
    net_tls_free(c);
    if (c->url_host) free(c->url_host);
    sock_port_close(c->fd);
    for (int fd : c->listen_fds) sock_port_close(fd);
    buf_release(&c->recv);
    buf_release(&c->send);
    net_budget_count(c);
    free(c);
}

// Drops the connection just made (the last of the manager's) before its owner heard of it:
// no events, its socket closed.
static void conn_discard(NetMgr* mgr, NetConnImpl* c) {
    mgr->conns.pop_back();
    c->closed = true;
    conn_finish(c);
}

void net_mgr_free(NetMgr* mgr) {
    if (!mgr) return;
    net_mgr_check_owner(mgr);
    vemi_check(!mgr->polling, "network manager freed from inside its own poll");
    mgr->polling = true;  // handlers of the close events must not poll or free it again
    {
        SchedulerLock lock;
        std::replace(std::begin(net_kit.managers), std::end(net_kit.managers), mgr,
                     static_cast<NetMgr*>(nullptr));
    }
    for (size_t i = 0; i < mgr->conns.size(); i++) {
        NetConnImpl* c = mgr->conns[i];
        if (!c->closed) {
            c->closed = true;
            net_conn_emit(c, NetEventClose, nullptr);
        }
    }
    for (NetConnImpl* c : mgr->conns) conn_finish(c);
    mgr->conns.clear();
    for (NetTimer* t : mgr->timers) free(t);
    for (const PollSourceEntry& s : mgr->sources) s.source->release(s.ctx);
    for (const WakeItem& item : mgr->own_posts) wake_item_drop(item);
    WakeItem item;
    while (vemi_message_queue_get(mgr->wake_queue, &item, 0) == VemiStatusOk) wake_item_drop(item);
    vemi_timer_free(mgr->guard);
    vemi_message_queue_free(mgr->wake_queue);
    sock_port_close(mgr->signal_fd);
    vemi_delete(mgr);
}

NetConn* net_mgr_find(NetMgr* mgr, uint64_t id) {
    net_mgr_check_owner(mgr);
    for (NetConnImpl* c : mgr->conns)
        if (c->id == id && !c->closed) return c;
    return nullptr;
}

NetConn* net_mgr_add_helper(NetMgr* mgr, NetEventHandler fn, void* fn_data) {
    net_mgr_check_owner(mgr);
    NetConnImpl* c = net_mgr_conn_new(mgr, fn, fn_data);
    c->is_helper = true;
    c->iface = NetIfaceLoopback;
    return c;
}

// ---- poll sources ----

void net_mgr_add_poll_source(NetMgr* mgr, const NetPollSource* source, void* ctx) {
    vemi_check(source && !net_mgr_poll_source(mgr, source), "poll source added twice");
    mgr->sources.push_back({source, ctx, 0, 0});
}

void* net_mgr_poll_source(NetMgr* mgr, const NetPollSource* source) {
    net_mgr_check_owner(mgr);
    for (const PollSourceEntry& s : mgr->sources)
        if (s.source == source) return s.ctx;
    return nullptr;
}

// ---- listening ----

// Which interfaces a listening address covers: 0.0.0.0 all of them, else the one whose device
// address it is.
static bool covers(const uint8_t ip[4], NetIface iface) {
    if (memcmp(ip, kAnyIp, 4) == 0) return true;
    NetIfaceInfo info = net_iface_get(iface);
    return memcmp(ip, info.address, 4) == 0;
}

// Opens a listener's host side on an interface that is up and mapped to the host.
static bool open_host_side(NetConnImpl* c, NetIface iface) {
    NetIfacePort hp;
    if (!net_iface_get(iface).up || !net_iface_host_port(iface, c->device_port, &hp)) return false;
    uint16_t bound = 0;
    int fd = sock_port_listen(hp.host_ip, hp.host_port, &bound);
    if (fd < 0) {
        VEMI_LOG_E(TAG, "Port %u on %s: host %u.%u.%u.%u:%u unavailable (%s)", c->device_port,
                   net_iface_name(iface), hp.host_ip[0], hp.host_ip[1], hp.host_ip[2],
                   hp.host_ip[3], hp.host_port, sock_port_error_text());
        return false;
    }
    c->listen_fds[iface] = fd;
    c->host_ports[iface] = bound;
    VEMI_LOG_D(TAG, "Port %u on %s is host %u.%u.%u.%u:%u", c->device_port, net_iface_name(iface),
               hp.host_ip[0], hp.host_ip[1], hp.host_ip[2], hp.host_ip[3], bound);
    return true;
}

NetConn* net_mgr_listen_with(NetMgr* mgr, const char* url, NetEventHandler fn, void* fn_data,
                             const NetProtocol* proto) {
    net_mgr_check_owner(mgr);
    NetUrl u;
    uint8_t ip[4];
    if (!net_url_parse(url, &u) || u.port == 0 || !net_url_parse_ipv4(u.host, ip)) {
        VEMI_LOG_E(TAG, "Cannot listen on %s: not an address with a port", url ? url : "(null)");
        return nullptr;
    }
    NetConnImpl* c = net_mgr_conn_new(mgr, fn, fn_data);
    c->is_listener = true;
    c->child_proto = proto;
    if (!net_stack_take(c, NetStackListener)) {
        VEMI_LOG_E(TAG, "Cannot listen on %s: the stack has no listener left", url);
        conn_discard(mgr, c);
        return nullptr;
    }
    c->device_port = u.port;
    memcpy(c->local.ip, ip, 4);
    c->local.port = u.port;
    c->iface = NetIfaceLoopback;
    bool any = false;
    for (int i = 0; i < NET_IFACE_COUNT; i++) {
        NetIface iface = NetIface(i);
        if (!covers(ip, iface)) continue;
        if (iface == NetIfaceLoopback ? net_loopback_listen(c, u.port) : open_host_side(c, iface))
            any = true;
    }
    if (!any) {
        VEMI_LOG_E(TAG, "Cannot listen on %s", url);
        conn_discard(mgr, c);
        return nullptr;
    }
    return c;
}

NetConn* net_mgr_listen(NetMgr* mgr, const char* url, NetEventHandler fn, void* fn_data) {
    return net_mgr_listen_with(mgr, url, fn, fn_data, nullptr);
}

uint16_t net_conn_host_port(const NetConn* listener, NetIface iface) {
    const NetConnImpl* c = static_cast<const NetConnImpl*>(listener);
    vemi_check(c && c->is_listener && unsigned(iface) < NET_IFACE_COUNT);
    return c->host_ports[iface];
}

// A connection makes room for a new client of its side only once it has waited this long for
// its own client with nothing in progress: one just accepted and not read yet, or between two
// requests of a busy client, is no idle hog.
constexpr uint32_t kIdleBeforeEvictionMs = 1000;

// The connection of iface's clients on mgr that has waited for its client with nothing in
// progress the longest, or NULL.
static NetConnImpl* longest_idle(NetMgr* mgr, NetIface iface) {
    NetConnImpl* oldest = nullptr;
    uint32_t oldest_since = 0;
    uint32_t now = vemi_get_tick();
    for (NetConnImpl* c : mgr->conns) {
        uint32_t since;
        if (!c->client_slot || c->iface != iface || c->closed || c->close_now || !c->proto ||
            !c->proto->idle || !c->proto->idle(c, &since))
            continue;
        if (!oldest || now - since > now - oldest_since) {
            oldest = c;
            oldest_since = since;
        }
    }
    return oldest;
}

// The connection that makes room for a new client of iface, or NULL; with none yet, *wait_ms
// (if given) is lowered to when the longest idle one will.
static NetConnImpl* evictable(NetMgr* mgr, NetIface iface, uint32_t* wait_ms) {
    NetConnImpl* idle = longest_idle(mgr, iface);
    uint32_t since = 0;
    if (!idle || !idle->proto->idle(idle, &since)) return nullptr;
    uint32_t idle_ms = vemi_get_tick() - since;
    if (idle_ms >= kIdleBeforeEvictionMs) return idle;
    if (wait_ms && kIdleBeforeEvictionMs - idle_ms < *wait_ms)
        *wait_ms = kIdleBeforeEvictionMs - idle_ms;
    return nullptr;
}

static void log_refusal(NetLogLimit* limit, const char* why, uint16_t port) {
    uint32_t more;
    if (!net_log_limit_allow(limit, &more)) return;
    if (more) {
        VEMI_LOG_W(TAG, "%s, refusing one on port %u (%lu more refused since the last line)", why,
                   port, (unsigned long)more);
    } else {
        VEMI_LOG_W(TAG, "%s, refusing one on port %u", why, port);
    }
}

// Takes a slot of iface's clients for c; when the side is full, its connection idle the
// longest ends to make room. False when there is none to be had.
static bool take_client_slot(NetMgr* mgr, NetConnImpl* c) {
    if (net_stack_take_client(c)) return true;
    if (!net_stack_clients_full(c->iface)) return false;  // the stack itself is full
    NetConnImpl* idle = evictable(mgr, c->iface, nullptr);
    if (!idle) return false;
    VEMI_LOG_D(TAG, "Connection %llu idle on %s makes room for a new one",
               (unsigned long long)idle->id, net_iface_name(c->iface));
    idle->close_now = true;
    net_stack_release(idle);  // now, not when the round ends: the new client takes it
    return net_stack_take_client(c);
}

// Whether a client accepted now from iface would get a slot: one is free, or the side's
// connection idle the longest would make room. A listener that cannot is not accepted from: the
// host's backlog keeps its clients waiting until a slot frees. *wait_ms (if given) is lowered to
// when an idle connection will make room.
static bool can_accept(NetMgr* mgr, NetIface iface, uint32_t* wait_ms) {
    if (net_mgr_client_count(mgr) >= NET_MGR_MAX_CONNS) return false;
    if (net_stack_client_room(iface)) return true;
    return net_stack_clients_full(iface) && evictable(mgr, iface, wait_ms) != nullptr;
}

void net_mgr_client_slot_freed(void) {
    SchedulerLock lock;
    VemiThreadId self = vemi_thread_get_current_id();
    for (NetMgr* mgr : net_kit.managers)
        if (mgr && mgr->owner != self && mgr->listeners_paused.load()) raise_signal(mgr);
}

// A connection a listener takes on (fd: its socket), with the addresses as the device sees
// them; refused (closed at once) when its side or the stack has no TCP connection left.
static void take_accepted(NetMgr* mgr, NetConnImpl* listener, int fd, NetIface iface,
                          const uint8_t local_ip[4], const uint8_t peer_ip[4], uint16_t peer_port) {
    NetConnImpl* c = net_mgr_conn_new(mgr, listener->fn, listener->fn_data);
    c->fd = fd;
    c->iface = iface;
    if (!take_client_slot(mgr, c)) {
        log_refusal(&net_kit.refused_out_of_connections, "Out of connections",
                    listener->device_port);
        conn_discard(mgr, c);
        return;
    }
    memcpy(c->local.ip, local_ip, 4);
    c->local.port = listener->device_port;
    memcpy(c->remote.ip, peer_ip, 4);
    c->remote.port = peer_port;
    if (iface != NetIfaceLoopback) sock_port_local_addr(fd, c->host_local.ip, &c->host_local.port);
    net_conn_set_protocol(c, listener->child_proto);
    net_conn_emit(c, NetEventAccept, nullptr);
}

// Accepts what waits on a listener's host side on one interface.
static void accept_from(NetMgr* mgr, NetConnImpl* listener, int iface_index) {
    for (int n = 0; n < kAcceptsPerRound && can_accept(mgr, NetIface(iface_index), nullptr); n++) {
        uint8_t peer[4];
        uint16_t peer_port;
        int fd = sock_port_accept(listener->listen_fds[iface_index], peer, &peer_port);
        if (fd == SOCK_PORT_AGAIN) return;
        if (fd < 0) {
            VEMI_LOG_W(TAG, "Accept failed: %s", sock_port_error_text());
            return;
        }
        if (net_mgr_client_count(mgr) >= NET_MGR_MAX_CONNS) {
            log_refusal(&net_kit.refused_too_many, "Too many connections", listener->device_port);
            sock_port_close(fd);
            continue;
        }
        NetIface iface = NetIface(iface_index);
        NetIfaceInfo info = net_iface_get(iface);
        uint8_t peer_seen[4];
        net_iface_map_peer(iface, peer, peer_seen);
        take_accepted(mgr, listener, fd, iface, info.address, peer_seen, peer_port);
    }
}

// ---- sending ----

bool net_conn_send(NetConn* conn, const void* data, size_t len) {
    NetConnImpl* c = static_cast<NetConnImpl*>(conn);
    net_mgr_check_owner(c->mgr);
    if (c->closed || c->close_now || c->is_listener || c->is_helper) return false;
    net_buf_append(&c->send, data, len);
    net_budget_count(c);
    return true;
}

size_t net_conn_vprintf(NetConn* conn, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[256];
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n <= 0) return 0;
    if (size_t(n) < sizeof small) return net_conn_send(conn, small, size_t(n)) ? size_t(n) : 0;
    char* big = static_cast<char*>(malloc(size_t(n) + 1));
    vsnprintf(big, size_t(n) + 1, format, args);
    bool ok = net_conn_send(conn, big, size_t(n));
    free(big);
    return ok ? size_t(n) : 0;
}

size_t net_conn_printf(NetConn* conn, const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t n = net_conn_vprintf(conn, format, args);
    va_end(args);
    return n;
}

// ---- wake-ups ----

// Posts item to mgr: the owner's own posts go to its own list, others wait up to wait_ms for
// room in the channel. False, nothing posted, when the channel stayed full.
static bool post(NetMgr* mgr, const WakeItem& item, VemiWait wait_ms) {
    if (vemi_thread_get_current_id() == mgr->owner) {
        mgr->own_posts.push_back(item);
        return true;
    }
    if (vemi_message_queue_put(mgr->wake_queue, &item, wait_ms) != VemiStatusOk) return false;
    raise_signal(mgr);
    return true;
}

void net_mgr_wakeup(NetMgr* mgr, uint64_t conn_id, const void* data, size_t len) {
    vemi_check(mgr, "no network manager");
    vemi_check(len <= NET_MGR_WAKEUP_MAX_DATA, "wake-up data too large");
    vemi_check(!vemi_kernel_is_irq_or_masked(), "wake-up posted from an interrupt");
    WakeItem item{conn_id, nullptr, uint32_t(len), -1, 0, WakeKind::Data};
    if (len) {
        item.data = malloc(len);
        memcpy(item.data, data, len);
    }
    vemi_check(post(mgr, item, VemiWaitForever));
}

bool net_mgr_hand_over(NetMgr* mgr, uint64_t listener_id, int fd, uint16_t peer_port) {
    return post(mgr, WakeItem{listener_id, nullptr, 0, fd, peer_port, WakeKind::Adopt}, 0);
}

// The listener takes the server end of an in-process connection handed over to it.
static void adopt(NetMgr* mgr, const WakeItem& item) {
    NetConnImpl* listener = nullptr;
    for (NetConnImpl* c : mgr->conns)
        if (c->id == item.conn_id && c->is_listener && !c->closed) listener = c;
    if (!listener || net_mgr_client_count(mgr) >= NET_MGR_MAX_CONNS) {
        sock_port_close(item.fd);
        return;
    }
    take_accepted(mgr, listener, item.fd, NetIfaceLoopback, kNetLoopbackIp, kNetLoopbackIp,
                  item.peer_port);
}

static void deliver(NetMgr* mgr, const WakeItem& item) {
    if (item.kind == WakeKind::Adopt) return adopt(mgr, item);
    for (size_t i = 0; i < mgr->conns.size(); i++) {
        NetConnImpl* c = mgr->conns[i];
        if (c->id == item.conn_id && !c->closed) {
            NetWakeup w{item.data, item.len};
            net_conn_emit(c, NetEventWakeup, &w);
            break;
        }
    }
    if (item.data) free(item.data);
}

// ---- timers ----

NetTimer* net_mgr_timer_add(NetMgr* mgr, uint32_t period_ms, unsigned flags, NetTimerCallback fn,
                            void* arg) {
    net_mgr_check_owner(mgr);
    vemi_check(fn, "timer without a callback");
    vemi_check(period_ms > 0 || !(flags & NetTimerRepeat), "repeating timer with no period");
    NetTimer* t = static_cast<NetTimer*>(calloc(1, sizeof(NetTimer)));
    *t = NetTimer{mgr, period_ms, vemi_get_tick() + period_ms, flags, true, false, fn, arg};
    if ((flags & NetTimerRepeat) && (flags & NetTimerRunNow)) t->expiry = vemi_get_tick();
    mgr->timers.push_back(t);
    return t;
}

void net_mgr_timer_free(NetMgr* mgr, NetTimer* timer) {
    net_mgr_check_owner(mgr);
    vemi_check(timer && timer->mgr == mgr && !timer->dead, "timer not of this manager");
    timer->dead = true;
    timer->armed = false;
    if (!mgr->polling) {
        for (size_t i = 0; i < mgr->timers.size(); i++) {
            if (mgr->timers[i] == timer) {
                mgr->timers.erase(mgr->timers.begin() + long(i));
                break;
            }
        }
        free(timer);
    }
}

void net_mgr_timer_reset(NetTimer* timer) {
    vemi_check(timer && !timer->dead, "no timer");
    net_mgr_check_owner(timer->mgr);
    timer->expiry = vemi_get_tick() + timer->period;
    timer->armed = true;
}

// Milliseconds until the next timer expiry, capped by limit.
static uint32_t time_to_next_timer(const NetMgr* mgr, uint32_t limit, bool* bounded) {
    uint32_t now = vemi_get_tick();
    uint32_t wait = limit;
    *bounded = false;
    for (const NetTimer* t : mgr->timers) {
        if (t->dead || !t->armed) continue;
        int32_t d = int32_t(t->expiry - now);
        uint32_t w = d <= 0 ? 0 : uint32_t(d);
        if (w <= wait) {
            wait = w;
            *bounded = true;
        }
    }
    return wait;
}

// ---- the transport: the socket itself, or TLS over it (net_tls.cpp) ----

static void close_with_error(NetConnImpl* c, const char* text) {
    net_conn_emit(c, NetEventError, const_cast<char*>(text));
    c->close_now = true;
}

static long conn_read(NetConnImpl* c, void* buf, size_t size, const char** error) {
    if (c->tls) return net_tls_read(c, buf, size, error);
    long n = sock_port_read(c->fd, buf, size);
    if (n == SOCK_PORT_ERROR) *error = sock_port_error_text();
    return n;
}

static long conn_write(NetConnImpl* c, const void* data, size_t size, const char** error) {
    if (c->tls) return net_tls_write(c, data, size, error);
    long n = sock_port_write(c->fd, data, size);
    if (n == SOCK_PORT_ERROR) *error = sock_port_error_text();
    return n;
}

// The size c's receive buffer may grow to now: double, up to the limit, and for a connection
// from outside within its side's share (its first read's size it always gets).
static size_t recv_growth(const NetConnImpl* c) {
    if (c->recv.size >= NET_CONN_RECV_LIMIT) return c->recv.size;
    size_t next = c->recv.size ? c->recv.size * 2 : kRecvInitial;
    if (next > NET_CONN_RECV_LIMIT) next = NET_CONN_RECV_LIMIT;
    if (c->recv.size >= kRecvInitial && next - c->recv.size > net_budget_room(c))
        return c->recv.size;
    return next;
}

// Whether reading c's socket now has somewhere to put the bytes.
static bool recv_has_room(const NetConnImpl* c) {
    return c->recv.len < c->recv.size || recv_growth(c) > c->recv.size;
}

// An accepted connection whose replies have not drained is not read further: its client's
// stream waits in TCP, not in the device's heap.
static bool held_back(const NetConnImpl* c) {
    if (c->is_client || c->is_helper) return false;
    return c->send.len >= NET_CONN_SEND_WINDOW || (c->send.len > 0 && net_budget_tight(c));
}

static void read_from(NetConnImpl* c) {
    if (c->recv.size - c->recv.len < 1024) {
        size_t grow_to = recv_growth(c);
        if (grow_to > c->recv.size) {
            c->recv.data = static_cast<uint8_t*>(realloc(c->recv.data, grow_to));
            c->recv.size = grow_to;
            net_budget_count(c);
        }
    }
    size_t room = c->recv.size - c->recv.len;
    if (room > kReadChunk) room = kReadChunk;
    if (room == 0) return;
    const char* error = nullptr;
    long n = conn_read(c, c->recv.data + c->recv.len, room, &error);
    if (n == SOCK_PORT_AGAIN) return;
    if (n < 0) return close_with_error(c, error);
    if (n == 0 && c->is_udp) return;  // an empty datagram, not an end
    if (n == 0) {
        c->eof = true;
        if (c->proto && c->proto->eof) c->proto->eof(c);
        return;
    }
    if (c->close_after_send) return;  // draining: input is dropped unread
    c->recv.len += size_t(n);
    size_t added = size_t(n);
    net_conn_emit(c, NetEventRead, &added);
    if (!c->closed && c->proto && c->proto->recv) c->proto->recv(c);
}

static void write_to(NetConnImpl* c) {
    // A file reply refilled by the protocol goes on while the socket takes it whole, up to
    // kRefillsPerRound refills a round (then the other connections have their turn).
    for (int refills = 0; refills <= kRefillsPerRound; refills++) {
        if (c->fd < 0 || c->connecting || (c->tls_url && !c->tls) || c->close_now) return;
        if (c->send.len == 0 && !net_tls_wants_write(c)) return;
        const char* error = nullptr;
        size_t had = c->send.len;
        long n = had ? conn_write(c, c->send.data, had, &error) : SOCK_PORT_AGAIN;
        if (n >= 0) net_buf_remove(&c->send, 0, size_t(n));
        if (n == SOCK_PORT_ERROR || (c->tls && !net_tls_flush(c, &error))) {
            c->send.len = 0;
            return close_with_error(c, error);
        }
        if (n < 0 || c->send.len >= kReadChunk || !c->proto || !c->proto->writable) return;
        c->proto->writable(c);
        // Only a file still streaming goes on (the socket took all it was given).
        if (!c->proto_busy || size_t(n) < had || c->send.len == 0) return;
    }
}

// A started connect's socket became ready: it either went through or failed.
static void finish_connect(NetConnImpl* c) {
    c->connecting = false;
    if (sock_port_connect_result(c->fd) != 0) {
        const char* text = sock_port_error_text();
        net_conn_emit(c, NetEventConnect, const_cast<char*>(text));
        close_with_error(c, text);
        return;
    }
    if (c->iface == NetIfaceWifi) {
        uint8_t ip[4];
        sock_port_local_addr(c->fd, ip, &c->local.port);
    }
    net_conn_emit(c, NetEventConnect, nullptr);
    // Nothing goes in the clear to a TLS URL.
    if (c->tls_url && !c->tls && !c->closed && !c->close_now)
        close_with_error(c, "TLS was not started on a TLS URL");
}

static bool wants_close(const NetConnImpl* c) {
    if (c->close_now) return true;
    if (c->is_listener || c->is_helper) return false;
    bool drained = (c->send.len == 0 && !c->proto_busy && !net_tls_wants_write(c)) || c->fd < 0;
    return (c->close_after_send || c->eof) && drained;
}

// A connection closed by the device while its peer may still be sending (an error reply to a
// request whose body is on the way) first ends its own side and reads the rest away for a
// moment: closing with unread input would reset the connection and could destroy the reply
// before the peer reads it.
static bool close_now_or_linger(NetConnImpl* c) {
    if (!wants_close(c)) return false;
    if (c->close_now || c->eof || c->fd < 0 || c->is_udp) return true;
    uint32_t now = vemi_get_tick();
    if (!c->lingering) {
        c->lingering = true;
        c->linger_until = now + kLingerMs;
        sock_port_shutdown_write(c->fd);
        return false;
    }
    return int32_t(now - c->linger_until) >= 0;
}

// ---- following the interface table ----

// The interface table changed: listeners open or close their host sides as their interfaces
// came up or went down, and connections that came in on an interface that went down, or whose
// device address changed, end.
static void follow_interfaces(NetMgr* mgr) {
    mgr->interfaces_seen = net_kit.interfaces_generation;
    for (int i = 0; i < NET_IFACE_COUNT; i++) {
        NetIface iface = NetIface(i);
        if (iface == NetIfaceLoopback) continue;
        NetIfaceInfo info = net_iface_get(iface);
        for (size_t k = 0; k < mgr->conns.size(); k++) {
            NetConnImpl* c = mgr->conns[k];
            if (c->closed || c->close_now) continue;
            if (c->is_listener) {
                bool wanted = info.up && covers(c->local.ip, iface);
                if (!wanted && c->listen_fds[i] >= 0) {
                    sock_port_close(c->listen_fds[i]);
                    c->listen_fds[i] = -1;
                    c->host_ports[i] = 0;
                    VEMI_LOG_D(TAG, "Port %u on %s is off the host", c->device_port, info.name);
                } else if (wanted && c->listen_fds[i] < 0) {
                    open_host_side(c, iface);
                }
            } else if (!c->is_client && !c->is_helper && c->iface == iface &&
                       (!info.up || memcmp(c->local.ip, info.address, 4) != 0)) {
                close_with_error(c, "network interface down");
            }
        }
    }
}

void net_mgr_interfaces_changed(void) {
    net_kit.interfaces_generation++;
    SchedulerLock lock;
    for (NetMgr* mgr : net_kit.managers)
        if (mgr) raise_signal(mgr);
}

// ---- the poll round, step by step ----

// The host wait counts host time; the guard ends it at the board-clock expiry as well, so the
// sleep never runs past a timer whatever the clock's pace.
static void arm_guard(NetMgr* mgr, uint32_t wait) {
    uint32_t deadline = vemi_get_tick() + wait;
    if (!mgr->guard_armed || int32_t(mgr->guard_deadline - deadline) > 0) {
        mgr->guard_deadline = deadline;
        mgr->guard_armed = true;
        vemi_timer_start(mgr->guard, wait);
    }
}

// How long the round may wait for its sockets: up to timeout_ms, never past the next timer
// expiry or the end of a linger, and not at all while something can go on without them.
static uint32_t round_wait(NetMgr* mgr, uint32_t timeout_ms) {
    bool bounded_by_timer;
    uint32_t wait = time_to_next_timer(mgr, timeout_ms, &bounded_by_timer);
    if (mgr->pass_requested || !mgr->own_posts.empty()) wait = 0;
    mgr->pass_requested = false;
    for (const NetConnImpl* c : mgr->conns) {
        if (c->lingering) {
            int32_t left = int32_t(c->linger_until - vemi_get_tick());
            if (left < int32_t(wait)) wait = left > 0 ? uint32_t(left) : 0;
        } else if (wants_close(c) || c->connect_failed) {
            wait = 0;
        } else if (net_tls_has_input(c) && c->recv.len < NET_CONN_RECV_LIMIT && !c->closed) {
            wait = 0;  // decrypted bytes wait that the socket will not announce
        }
    }
    if (wait > 0 && bounded_by_timer) arm_guard(mgr, wait);
    return wait;
}

// The poll set: the wake-up line, every listener's host sides, the sockets of connections with
// something to read or send, then the poll sources' sockets (which may shorten *wait).
static void collect_poll_set(NetMgr* mgr, uint32_t* wait) {
    mgr->pollset.clear();
    mgr->poll_conns.clear();
    mgr->pollset.push_back({mgr->signal_fd, SOCK_PORT_IN, 0});
    mgr->poll_conns.push_back(nullptr);
    bool paused = false;
    for (NetConnImpl* c : mgr->conns) {
        if (c->closed) continue;
        if (c->is_listener) {
            for (int k = 0; k < NET_IFACE_COUNT; k++) {
                int fd = c->listen_fds[k];
                if (fd < 0) continue;
                if (!can_accept(mgr, NetIface(k), wait)) {
                    paused = true;
                    continue;
                }
                mgr->pollset.push_back({fd, SOCK_PORT_IN, 0});
                mgr->poll_conns.push_back(c);
            }
            continue;
        }
        if (c->fd < 0) continue;
        uint8_t want = 0;
        if (c->connecting) {
            want = SOCK_PORT_OUT;
        } else {
            if (!c->eof && recv_has_room(c) && !held_back(c)) want |= SOCK_PORT_IN;
            // Plain text for TLS waits for the handshake; its ciphertext goes when it can.
            if (c->send.len && net_tls_can_send(c)) want |= SOCK_PORT_OUT;
            if (net_tls_wants_write(c)) want |= SOCK_PORT_OUT;
        }
        if (!want) continue;
        mgr->pollset.push_back({c->fd, want, 0});
        mgr->poll_conns.push_back(c);
    }
    mgr->listeners_paused = paused;
    for (PollSourceEntry& s : mgr->sources) {
        s.first = mgr->pollset.size();
        s.source->collect(s.ctx, &mgr->pollset, wait);
        s.count = mgr->pollset.size() - s.first;
    }
}

// Wake-ups posted to the manager: its own first, in order (a handler may post more, which wait
// for the next round), then at most one channel's worth, so that a steady stream of posts
// cannot starve the sockets.
static void drain_wakeups(NetMgr* mgr) {
    mgr->signalled = false;
    // Only a raised line is read: a read that finds nothing costs a host call every round.
    if (mgr->pollset[0].got & SOCK_PORT_IN) sock_port_signal_clear(mgr->signal_fd);
    vemi::vector<WakeItem> own;
    own.swap(mgr->own_posts);
    for (const WakeItem& item : own) deliver(mgr, item);
    WakeItem item;
    for (uint32_t n = 0; n < NET_MGR_WAKEUP_QUEUE &&
                         vemi_message_queue_get(mgr->wake_queue, &item, 0) == VemiStatusOk;
         n++)
        deliver(mgr, item);
    if (vemi_message_queue_get_count(mgr->wake_queue) > 0) net_mgr_request_pass(mgr);
}

// What the connections' sockets got: listeners accept, started connects finish, the others read
// (also bytes TLS holds decrypted) and write.
static void dispatch_sockets(NetMgr* mgr) {
    for (size_t i = 1; i < mgr->poll_conns.size(); i++) {
        NetConnImpl* c = mgr->poll_conns[i];
        uint8_t got = mgr->pollset[i].got;
        bool buffered = net_tls_has_input(c);
        if ((!got && !buffered) || c->closed || c->close_now) continue;
        if (c->is_listener) {
            for (int k = 0; k < NET_IFACE_COUNT; k++)
                if (c->listen_fds[k] == mgr->pollset[i].fd) accept_from(mgr, c, k);
            continue;
        }
        if (c->connecting) {
            finish_connect(c);
            continue;
        }
        if ((got & (SOCK_PORT_IN | SOCK_PORT_HUP)) || buffered) read_from(c);
        if ((got & SOCK_PORT_OUT) && !c->close_now) write_to(c);
    }
}

// Every poll source sees its own entries, every round (its time-outs run also when none of its
// sockets has anything).
static void dispatch_poll_sources(NetMgr* mgr) {
    for (const PollSourceEntry& s : mgr->sources)
        s.source->polled(s.ctx, mgr->pollset.data() + s.first, s.count);
}

// Connects that failed before a socket was opened (a bad URL, a name that did not resolve, no
// endpoint left) fail now, as if the socket had told.
static void report_failed_connects(NetMgr* mgr) {
    for (size_t i = 0; i < mgr->conns.size(); i++) {
        NetConnImpl* c = mgr->conns[i];
        if (c->connect_failed && !c->closed && !c->close_now) {
            c->connect_failed = false;
            net_conn_emit(c, NetEventConnect, const_cast<char*>(c->fail_text));
            close_with_error(c, c->fail_text);
        }
    }
}

static void run_timers(NetMgr* mgr) {
    size_t count = mgr->timers.size();
    for (size_t i = 0; i < count; i++) {
        NetTimer* t = mgr->timers[i];
        if (t->dead || !t->armed) continue;
        uint32_t now = vemi_get_tick();
        if (int32_t(now - t->expiry) < 0) continue;
        if (t->flags & NetTimerRepeat) {
            t->expiry += t->period;
            // A late poll fires once, not once per missed period.
            if (int32_t(now - t->expiry) >= 0) t->expiry = now + t->period;
        } else {
            t->armed = false;
        }
        t->fn(t->arg);
    }
    size_t kept = 0;
    for (NetTimer* t : mgr->timers) {
        if (t->dead) {
            free(t);
        } else {
            mgr->timers[kept++] = t;
        }
    }
    mgr->timers.resize(kept);
}

// Once per round on every connection: its protocol's time-outs, then the poll event.
static void poll_connections(NetMgr* mgr) {
    for (size_t i = 0; i < mgr->conns.size(); i++) {
        NetConnImpl* c = mgr->conns[i];
        if (!c->closed && c->proto && c->proto->poll) c->proto->poll(c);
        if (!c->closed) net_conn_emit(c, NetEventPoll, nullptr);
    }
}

// What the round queued goes out now rather than after the next wait.
static void flush_sends(NetMgr* mgr) {
    for (size_t i = 0; i < mgr->conns.size(); i++) write_to(mgr->conns[i]);
}

// Connections that are done end; the others give back what their empty buffers hold.
static void close_finished(NetMgr* mgr) {
    size_t kept = 0;
    for (size_t i = 0; i < mgr->conns.size(); i++) {
        NetConnImpl* c = mgr->conns[i];
        if (close_now_or_linger(c)) {
            conn_finish(c);
        } else {
            net_budget_trim(c);
            mgr->conns[kept++] = c;
        }
    }
    mgr->conns.resize(kept);
}

void net_mgr_poll(NetMgr* mgr, uint32_t timeout_ms) {
    net_mgr_check_owner(mgr);
    vemi_check(!mgr->polling, "network manager polled from inside its own poll");
    mgr->polling = true;
    if (mgr->interfaces_seen != net_kit.interfaces_generation) follow_interfaces(mgr);
    uint32_t wait = round_wait(mgr, timeout_ms);
    collect_poll_set(mgr, &wait);
    sock_port_wait(mgr->pollset.data(), mgr->pollset.size(), wait);
    drain_wakeups(mgr);
    dispatch_sockets(mgr);
    dispatch_poll_sources(mgr);
    report_failed_connects(mgr);
    run_timers(mgr);
    poll_connections(mgr);
    flush_sends(mgr);
    close_finished(mgr);
    mgr->polling = false;
}

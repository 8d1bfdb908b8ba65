// The device's own loopback: listeners by device port, and connections from firmware code to
// 127.0.0.1 served in-process by them. Both ends are a socket pair within the process; the
// listener's manager (on whatever thread) takes the server end through its wake-up channel.
#include <string.h>

#include "net_kit_internal.h"
#include "net_mgr_internal.h"
#include "sock_port.h"

bool net_loopback_listen(NetConnImpl* listener, uint16_t port) {
    SchedulerLock lock;
    NetLoopbackListener* free_entry = nullptr;
    for (NetLoopbackListener& e : net_kit.loopback) {
        if (e.mgr && e.port == port) return false;
        if (!e.mgr && !free_entry) free_entry = &e;
    }
    if (!free_entry) return false;
    *free_entry = NetLoopbackListener{port, listener->mgr, listener->id};
    listener->loopback_listener = true;
    return true;
}

void net_loopback_unlisten(NetConnImpl* listener) {
    if (!listener->loopback_listener) return;
    SchedulerLock lock;
    for (NetLoopbackListener& e : net_kit.loopback)
        if (e.mgr == listener->mgr && e.listener_id == listener->id) e = NetLoopbackListener{};
    listener->loopback_listener = false;
}

const char* net_loopback_connect(NetConnImpl* c, uint16_t port) {
    // The scheduler stays held from the look-up to the hand-over: the listener's manager cannot
    // go in between.
    SchedulerLock lock;
    const NetLoopbackListener* listener = nullptr;
    for (const NetLoopbackListener& e : net_kit.loopback)
        if (e.mgr && e.port == port) listener = &e;
    if (!listener) return "connection refused";
    int fds[2];
    if (sock_port_pair(fds) != 0) return "no socket for the loopback";
    uint16_t client_port = net_kit.next_loopback_port++;
    if (net_kit.next_loopback_port == 0) net_kit.next_loopback_port = kNetLoopbackFirstPort;
    if (!net_mgr_hand_over(listener->mgr, listener->listener_id, fds[1], client_port)) {
        sock_port_close(fds[0]);
        sock_port_close(fds[1]);
        return "connection refused (listener busy)";
    }
    c->fd = fds[0];
    c->connecting = true;
    memcpy(c->local.ip, kNetLoopbackIp, 4);
    c->local.port = client_port;
    return nullptr;
}

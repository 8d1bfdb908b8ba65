// The kit's process-wide state, all in one place: what the device's stack keeps whoever asks
// (its core thread, the interface table, its endpoints, the listeners on its own loopback), the
// managers that follow the interface table, and the resolver's settings. net_kit_reset
// (net_kit.h) brings all of it back to power-on. Not for firmware outside the kit.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <vemi/core/event_loop.h>

#include <atomic>

#include "net_dns.h"
#include "net_iface.h"
#include "net_mgr.h"
#include "net_mgr_internal.h"

struct NetCore;

// A listener on the device's own loopback: where an in-process connect to its port goes.
struct NetLoopbackListener {
    uint16_t port;
    NetMgr* mgr;  // NULL: a free entry
    uint64_t listener_id;
};
constexpr size_t kNetLoopbackListeners = 16;
// Client ports of in-process connections run through the dynamic range.
constexpr uint16_t kNetLoopbackFirstPort = 49152;

constexpr size_t kNetMaxManagers = 64;

// What the interface table does not show: the DHCP client and the callbacks of an interface.
struct NetIfaceLink {
    NetIfaceStatusCallback status_callback;
    void* status_context;
    NetIfaceDhcpServer dhcp_server;
    void* dhcp_context;
    bool dhcp_running;
    uint32_t dhcp_retry_ms;
    VemiEventLoopTimer* dhcp_timer;  // on the core thread's loop, made on first use
};

struct NetDnsHost {
    char name[NET_DNS_MAX_NAME + 1];
    uint8_t ip[4];
};

// The board's resolver settings.
struct NetDnsSettings {
    char server[24];      // "a.b.c.d:port", empty without a resolver
    uint32_t generation;  // grows with every change, never goes back (resets included)
    size_t host_count;
    NetDnsHost hosts[NET_DNS_MAX_HOSTS];
};

struct NetKitState {
    // The core thread (net_core.cpp); NULL until the stack starts.
    NetCore* core;

    // The interface table (net_iface.cpp). Changed at board start-up, or under the core lock
    // once the stack runs; with one CPU and no kernel call inside those changes, a reader always
    // sees a whole entry.
    NetIfaceInfo ifaces[NET_IFACE_COUNT];
    NetIfaceLink links[NET_IFACE_COUNT];

    // Every live manager, so that a change of the interface table reaches them all: each looks
    // at the table again in its next poll round (net_mgr.cpp). Under the scheduler lock.
    NetMgr* managers[kNetMaxManagers];
    std::atomic<uint32_t> interfaces_generation;

    // The stack's endpoints in use, by kind (net_stack.cpp). Counted device-wide, as the device's
    // stack allocates them from one pool whoever asks.
    std::atomic<int> stack_in_use[kNetStackKinds];
    // Of the TCP connections, those accepted from each interface's clients, and the capacity
    // of their buffers (net_stack.cpp, net_budget.cpp).
    std::atomic<int> clients_in_use[NET_IFACE_COUNT];
    std::atomic<size_t> buffers_held[NET_IFACE_COUNT];
    // Refusals logged at most once a second each, with a count (net_mgr.cpp, net_http.cpp).
    NetLogLimit refused_out_of_connections;
    NetLogLimit refused_too_many;
    NetLogLimit refused_body;

    // Listeners on the device's own loopback, by device port, and the client port the next
    // in-process connection gets (net_loopback.cpp). Under the scheduler lock.
    NetLoopbackListener loopback[kNetLoopbackListeners];
    uint16_t next_loopback_port;

    // Set from any thread, read by every manager's thread (net_dns.cpp); each access is a short
    // copy under the scheduler lock.
    NetDnsSettings dns;
};

extern NetKitState net_kit;

// The device stack's endpoints: TCP connections (each end of a connection to the device's own
// loopback counts), listeners and UDP endpoints come from one pool of fixed size whoever asks,
// as on the device; a connection holds at most one. Of the TCP connections, the clients of each
// outside interface have a share of their own, so that one side's clients cannot take the
// other's slots or those the device keeps for its own connections.
#include <atomic>

#include "net_kit_internal.h"
#include "net_mgr_internal.h"

namespace {

constexpr int kStackLimit[kNetStackKinds] = {0, NET_STACK_MAX_TCP, NET_STACK_MAX_LISTENERS,
                                             NET_STACK_MAX_UDP};
// The device's own loopback has no share: its clients are the device's own connections.
static_assert(NetIfaceLoopback == 0 && NetIfaceUsb == 1 && NetIfaceWifi == 2);
constexpr int kClientLimit[NET_IFACE_COUNT] = {NET_STACK_MAX_TCP, NET_STACK_USB_CLIENTS,
                                               NET_STACK_WIFI_CLIENTS};
static_assert(NET_STACK_WIFI_CLIENTS + NET_STACK_USB_CLIENTS < NET_STACK_MAX_TCP,
              "the device keeps slots for its own connections");

bool take_one(std::atomic<int>& used, int limit) {
    for (int n = used.load(); n < limit;)
        if (used.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

}  // namespace

bool net_stack_take(NetConnImpl* c, NetStackSlot kind) {
    if (!take_one(net_kit.stack_in_use[kind], kStackLimit[kind])) return false;
    c->stack_slot = kind;
    return true;
}

bool net_stack_take_client(NetConnImpl* c) {
    std::atomic<int>& clients = net_kit.clients_in_use[c->iface];
    if (!take_one(clients, kClientLimit[c->iface])) return false;
    if (!net_stack_take(c, NetStackTcp)) {
        clients--;
        return false;
    }
    c->client_slot = true;
    return true;
}

bool net_stack_clients_full(NetIface iface) {
    return net_kit.clients_in_use[iface].load() >= kClientLimit[iface];
}

bool net_stack_client_room(NetIface iface) {
    return !net_stack_clients_full(iface) &&
           net_kit.stack_in_use[NetStackTcp].load() < kStackLimit[NetStackTcp];
}

void net_stack_release(NetConnImpl* c) {
    bool was_full = c->client_slot && !net_stack_client_room(c->iface);
    if (c->stack_slot != NetStackNone) net_kit.stack_in_use[c->stack_slot]--;
    if (c->client_slot) net_kit.clients_in_use[c->iface]--;
    c->stack_slot = NetStackNone;
    c->client_slot = false;
    if (was_full) net_mgr_client_slot_freed();  // listeners that paused accept again
}

// The device stack's endpoints: TCP connections (each end of a connection to the device's own
// loopback counts), listeners and UDP endpoints come from one pool of fixed size whoever asks,
// as on the device; a connection holds at most one.
#include <atomic>

#include "net_kit_internal.h"
#include "net_mgr_internal.h"

namespace {

constexpr int kStackLimit[kNetStackKinds] = {0, NET_STACK_MAX_TCP, NET_STACK_MAX_LISTENERS,
                                             NET_STACK_MAX_UDP};

}  // namespace

bool net_stack_take(NetConnImpl* c, NetStackSlot kind) {
    std::atomic<int>& used = net_kit.stack_in_use[kind];
    for (int n = used.load(); n < kStackLimit[kind];)
        if (used.compare_exchange_weak(n, n + 1)) {
            c->stack_slot = kind;
            return true;
        }
    return false;
}

void net_stack_release(NetConnImpl* c) {
    if (c->stack_slot != NetStackNone) net_kit.stack_in_use[c->stack_slot]--;
    c->stack_slot = NetStackNone;
}

// Buffers of the connections accepted from outside. The heap is small and clients are many:
// whatever they send or leave unread, their buffers together stay within their side's share
// (NET_BUFFERS_*), so the device's own allocations never fail because of them. The share is
// counted in buffer capacity, which is what the heap gives; empty buffers shrink back between
// requests so that an idle connection holds little.
#include <stdint.h>
#include <vemi/core/vemi_kernel.h>

#include "net_kit_internal.h"
#include "net_mgr_internal.h"

namespace {

// What an empty receive buffer keeps (the first read's size) and what an empty send buffer may
// keep, so that small request-reply exchanges do not reallocate each time.
constexpr size_t kRecvKept = 2048;
constexpr size_t kSendKept = 4096;

constexpr size_t kShare[NET_IFACE_COUNT] = {SIZE_MAX, NET_BUFFERS_USB, NET_BUFFERS_WIFI};

void shrink(NetBuf* buf, size_t keep) {
    if (buf->len != 0 || buf->size <= keep) return;
    free(buf->data);
    *buf = NetBuf{};
}

}  // namespace

bool net_budget_applies(const NetConnImpl* c) {
    return c->client_slot && c->iface != NetIfaceLoopback;
}

void net_budget_count(NetConnImpl* c) {
    size_t now = net_budget_applies(c) ? c->recv.size + c->send.size : 0;
    if (now == c->buffers_counted) return;
    std::atomic<size_t>& held = net_kit.buffers_held[c->iface];
    if (now > c->buffers_counted) {
        held += now - c->buffers_counted;
    } else {
        held -= c->buffers_counted - now;
    }
    c->buffers_counted = now;
}

size_t net_budget_room(const NetConnImpl* c) {
    if (!net_budget_applies(c)) return SIZE_MAX;
    size_t held = net_kit.buffers_held[c->iface].load();
    return held >= kShare[c->iface] ? 0 : kShare[c->iface] - held;
}

bool net_budget_tight(const NetConnImpl* c) {
    // Room for one more reply of an ordinary size is what "not tight" means.
    return net_budget_room(c) < NET_CONN_SEND_WINDOW;
}

void net_budget_trim(NetConnImpl* c) {
    if (!net_budget_applies(c)) return;
    shrink(&c->recv, kRecvKept);
    // A file reply going out keeps its send buffer until the file is sent.
    if (!c->proto_busy) shrink(&c->send, kSendKept);
    net_budget_count(c);
}

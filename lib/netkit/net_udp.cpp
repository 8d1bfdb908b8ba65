// UDP server endpoints on the network port.

#include "net_udp.h"

#include <stdlib.h>
#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>

#include "net_mgr_internal.h"
#include "sock_port.h"

#define TAG "NetUdp"

// The endpoints attached to one manager.
struct NetUdpAttached {
    // Kept in attach order: collect adds one poll entry per endpoint in this same order, and
    // polled matches entries[i] to endpoints[i] by index alone.
    vemi::vector<NetUdp*> endpoints;
};

struct NetUdp {
    NetIface iface;
    int fd;
    uint16_t host_port;
    NetUdpCallback on_readable;
    void* context;
    NetUdpAttached* attached;
};

namespace {

void collect(void* ctx, vemi::vector<SockPortPoll>* set, uint32_t*) {
    for (NetUdp* u : static_cast<NetUdpAttached*>(ctx)->endpoints)
        set->push_back(SockPortPoll{u->fd, SOCK_PORT_IN, 0});
}

// A callback may call net_udp_close, which frees an endpoint and erases it from the list.
void polled(void* ctx, const SockPortPoll* entries, size_t count) {
    auto* attached = static_cast<NetUdpAttached*>(ctx);
    // A callback may close its endpoint: the ready ones are taken first.
    vemi::vector<NetUdp*> ready;
    // Stops at whichever is shorter, the entries given or the endpoint list.
    for (size_t i = 0; i < count && i < attached->endpoints.size(); i++)
        if (entries[i].got & SOCK_PORT_IN) ready.push_back(attached->endpoints[i]);
    for (NetUdp* u : ready) {
        // An earlier callback in this round may have closed u, so u is only called back while the
        // list still holds its pointer.
        bool still_there = false;
        for (NetUdp* e : attached->endpoints) still_there = still_there || e == u;
        if (still_there) u->on_readable(u, u->context);
    }
}

// Runs when the manager drops the source: every endpoint still attached has its socket closed and
// is freed, then the list goes too.
void release(void* ctx) {
    auto* attached = static_cast<NetUdpAttached*>(ctx);
    for (NetUdp* u : attached->endpoints) {
        sock_port_close(u->fd);
        free(u);
    }
    vemi_delete(attached);
}

const NetPollSource kUdpSource = {collect, polled, release};

}  // namespace

extern "C" {

NetUdp* net_udp_open(NetIface iface, uint16_t device_port) {
    NetIfacePort host;
    // The interface table gives the host address and port for device_port; with no entry, no
    // socket is bound.
    if (!net_iface_host_port(iface, device_port, &host)) {
        VEMI_LOG_E(TAG, "%s: UDP port %u has no host side", net_iface_name(iface), device_port);
        return nullptr;
    }
    uint16_t bound = 0;
    // bound receives the port the socket actually got, which net_udp_host_port reports.
    int fd = sock_port_udp_bind(host.host_ip, host.host_port, &bound);
    if (fd < 0) {
        VEMI_LOG_E(TAG, "%s: UDP port %u: %s", net_iface_name(iface), device_port,
                   sock_port_error_text());
        return nullptr;
    }
    NetUdp* udp = static_cast<NetUdp*>(calloc(1, sizeof(NetUdp)));
    *udp = NetUdp{iface, fd, bound, nullptr, nullptr, nullptr};
    return udp;
}

void net_udp_attach(NetUdp* udp, NetMgr* mgr, NetUdpCallback on_readable, void* context) {
    vemi_check(udp && mgr && on_readable && !udp->attached);
    net_mgr_check_owner(mgr);
    // One NetUdpAttached per manager: the first endpoint attached registers the source, and later
    // ones join its list.
    auto* attached = static_cast<NetUdpAttached*>(net_mgr_poll_source(mgr, &kUdpSource));
    if (!attached) {
        attached = vemi_new<NetUdpAttached>();
        net_mgr_add_poll_source(mgr, &kUdpSource, attached);
    }
    udp->on_readable = on_readable;
    udp->context = context;
    udp->attached = attached;
    attached->endpoints.push_back(udp);
}

void net_udp_close(NetUdp* udp) {
    if (!udp) return;
    // Unlinked before the socket closes, so that no later poll round lists the freed endpoint.
    if (NetUdpAttached* attached = udp->attached) {
        vemi::vector<NetUdp*>& e = attached->endpoints;
        for (size_t i = 0; i < e.size(); i++)
            if (e[i] == udp) e.erase(e.begin() + long(i));
    }
    sock_port_close(udp->fd);
    free(udp);
}

uint16_t net_udp_host_port(const NetUdp* udp) {
    vemi_check(udp);
    return udp->host_port;
}

size_t net_udp_recv(NetUdp* udp, void* buffer, size_t size, NetUdpPeer* from) {
    vemi_check(udp && from);
    uint8_t ip[4];
    uint16_t port = 0;
    long n = sock_port_recv_from(udp->fd, buffer, size, ip, &port);
    // Nothing waiting, an empty datagram and a receive failure all give 0.
    if (n <= 0) return 0;
    memcpy(from->reply_ip, ip, 4);
    from->reply_port = port;
    // device_ip is the sender as the device sees it; reply_ip and reply_port stay host-side for
    // net_udp_send.
    net_iface_map_peer(udp->iface, ip, from->device_ip);
    return size_t(n);
}

bool net_udp_send(NetUdp* udp, const NetUdpPeer* to, const void* data, size_t size) {
    vemi_check(udp && to);
    // A partial send counts as failure: only a return equal to size gives true.
    return sock_port_send_to(udp->fd, to->reply_ip, to->reply_port, data, size) == long(size);
}

}  // extern "C"

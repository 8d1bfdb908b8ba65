// UDP server endpoints on the network port.

#include "net_udp.h"

#include <stdlib.h>
#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>

#include "sock_port.h"

#define TAG "NetUdp"

struct NetUdp {
    NetIface iface;
    int fd;
    uint16_t host_port;
};

extern "C" {

NetUdp* net_udp_open(NetIface iface, uint16_t device_port) {
    NetIfacePort host;
    if (!net_iface_host_port(iface, device_port, &host)) {
        VEMI_LOG_E(TAG, "%s: UDP port %u has no host side", net_iface_name(iface), device_port);
        return nullptr;
    }
    uint16_t bound = 0;
    int fd = sock_port_udp_bind(host.host_ip, host.host_port, &bound);
    if (fd < 0) {
        VEMI_LOG_E(TAG, "%s: UDP port %u: %s", net_iface_name(iface), device_port,
                   sock_port_error_text());
        return nullptr;
    }
    NetUdp* udp = static_cast<NetUdp*>(calloc(1, sizeof(NetUdp)));
    *udp = NetUdp{iface, fd, bound};
    return udp;
}

void net_udp_close(NetUdp* udp) {
    if (!udp) return;
    sock_port_close(udp->fd);
    free(udp);
}

uint16_t net_udp_host_port(const NetUdp* udp) {
    vemi_check(udp);
    return udp->host_port;
}

size_t net_udp_wait(NetUdp* const* endpoints, size_t count, uint32_t timeout_ms) {
    SockPortPoll polls[8];
    size_t n = 0;
    for (size_t i = 0; i < count && n < 8; i++)
        if (endpoints[i]) polls[n++] = SockPortPoll{endpoints[i]->fd, SOCK_PORT_IN, 0};
    if (n == 0) return 0;
    return size_t(sock_port_wait(polls, n, timeout_ms));
}

size_t net_udp_recv(NetUdp* udp, void* buffer, size_t size, NetUdpPeer* from) {
    vemi_check(udp && from);
    uint8_t ip[4];
    uint16_t port = 0;
    long n = sock_port_recv_from(udp->fd, buffer, size, ip, &port);
    if (n <= 0) return 0;
    memcpy(from->reply_ip, ip, 4);
    from->reply_port = port;
    net_iface_map_peer(udp->iface, ip, from->device_ip);
    return size_t(n);
}

bool net_udp_send(NetUdp* udp, const NetUdpPeer* to, const void* data, size_t size) {
    vemi_check(udp && to);
    return sock_port_send_to(udp->fd, to->reply_ip, to->reply_port, data, size) == long(size);
}

}  // extern "C"

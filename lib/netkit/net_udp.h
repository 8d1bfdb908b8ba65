/*
 * The device's UDP servers on an interface: an endpoint on a device port takes datagrams from
 * anyone on the link and answers each sender (the USB link's DHCP server and mDNS responder).
 * On the host board the endpoint meets the host at the address the interface table maps its
 * device port to (net_iface.h); a port with no host side has no endpoint.
 *
 * An endpoint belongs to the connection manager it is attached to, whose poll rounds call it
 * back when datagrams wait.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "net_iface.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NetUdp NetUdp;

/* Where a datagram came from: the sender as the device sees it (device_ip) and the address to
 * answer it at. */
typedef struct {
    uint8_t device_ip[4];
    uint8_t reply_ip[4];
    uint16_t reply_port;
} NetUdpPeer;

/* An endpoint on device_port of iface; NULL (with an error in the log) when the port has no
 * host side or it cannot be bound. */
NetUdp* net_udp_open(NetIface iface, uint16_t device_port);
void net_udp_close(NetUdp* udp);
/* The host port the endpoint is bound to. */
uint16_t net_udp_host_port(const NetUdp* udp);

/* One datagram, truncated to size: its length, 0 when none is waiting. */
size_t net_udp_recv(NetUdp* udp, void* buffer, size_t size, NetUdpPeer* from);
/* Makes udp part of mgr's poll rounds (owner thread only): on_readable(udp, context) runs in
 * the round that finds datagrams waiting, and should take them all with net_udp_recv. The
 * endpoint is closed with the manager, or by net_udp_close before that. */
typedef struct NetMgr NetMgr;
typedef void (*NetUdpCallback)(NetUdp* udp, void* context);
void net_udp_attach(NetUdp* udp, NetMgr* mgr, NetUdpCallback on_readable, void* context);

/* Answers a peer; false when the datagram could not be sent. */
bool net_udp_send(NetUdp* udp, const NetUdpPeer* to, const void* data, size_t size);

#ifdef __cplusplus
}
#endif

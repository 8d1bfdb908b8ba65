/*
 * The device's network interfaces as the firmware sees them, and where each one meets the
 * host. The device has three: its own loopback (in-process only: a connection from firmware
 * code to 127.0.0.1 is served by the device's own listener), the USB network (a person's
 * computer "on the cable"), and Wi-Fi. A listener on a device port is reachable from the host
 * only through the host address the table maps that port to on an interface; peers are shown
 * with device-side addresses (the USB computer as its DHCP lease, host-loopback peers on Wi-Fi
 * as a LAN address), so access decisions by peer address work as on the device.
 *
 * The board sets the table before the firmware listens (defaults: USB port 80 on
 * 127.0.0.1:8080, USB port 23 on 127.0.0.1:2323, Wi-Fi with no host address); services may
 * change addresses later. Listeners take the mapping in force when they are made.
 *
 * Each interface is up or down and has an IPv4 configuration, static or leased by DHCP from the
 * link (on the host board the link's DHCP server is whatever the board installs: for Wi-Fi the
 * co-processor model's simulated access point). Once the stack runs (net_core.h) Wi-Fi starts
 * down with no address until its service brings it up, and changes to state and addresses need
 * the core lock. A listener made on 0.0.0.0 serves an interface while it is up: its host side
 * opens when the interface comes up and closes when it goes down, and connections that came in
 * on an interface end when it goes down or its address changes.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    NetIfaceLoopback = 0,
    NetIfaceUsb = 1,
    NetIfaceWifi = 2,
} NetIface;

#define NET_IFACE_COUNT 3
#define NET_IFACE_MAX_PORTS 6

typedef struct {
    uint16_t device_port;
    uint8_t host_ip[4];
    uint16_t host_port; /* 0: any free port (tests) */
} NetIfacePort;

typedef struct {
    NetIface iface;
    const char* name;     /* "lo", "EX" (the USB link), "wifi" */
    uint8_t address[4];   /* the device's own address on the interface */
    uint8_t host_peer[4]; /* how a peer from the host's loopback appears */
    size_t port_count;
    NetIfacePort ports[NET_IFACE_MAX_PORTS];
    bool up;   /* link and interface up */
    bool dhcp; /* the address came from a DHCP lease */
    uint8_t netmask[4];
    uint8_t gateway[4];
    uint8_t hw_address[6];
} NetIfaceInfo;

typedef struct {
    uint8_t address[4];
    uint8_t netmask[4];
    uint8_t gateway[4];
} NetIfaceIpv4;

/* A copy of one interface's entry. */
NetIfaceInfo net_iface_get(NetIface iface);
const char* net_iface_name(NetIface iface);

void net_iface_set_address(NetIface iface, const uint8_t address[4]);
void net_iface_set_host_peer(NetIface iface, const uint8_t peer[4]);
/* Maps device_port on iface to a host address (replacing an earlier mapping of the port).
 * False for the loopback, which has no host side, or when the interface's table is full. */
bool net_iface_set_port(NetIface iface, uint16_t device_port, const uint8_t host_ip[4],
                        uint16_t host_port);
/* Takes device_port off the host (0: every port of the interface). */
void net_iface_clear_port(NetIface iface, uint16_t device_port);

/* ---- State and addresses (core lock, see above) ---- */

void net_iface_set_hw_address(NetIface iface, const uint8_t hw_address[6]);
/* A static configuration (also what a stopped DHCP client leaves behind). */
void net_iface_set_ipv4(NetIface iface, const NetIfaceIpv4* config);
void net_iface_set_up(NetIface iface, bool up);
/* Starts the DHCP client: the address is zero until the link's DHCP server leases one; requests
 * are repeated (1, 2, 4, then every 8 s) until it does. False when the interface is down. */
bool net_iface_dhcp_start(NetIface iface);
/* Releases the lease and stops the client; the address is zero again. */
void net_iface_dhcp_stop(NetIface iface);

/* Called under the core lock, by whoever changed it, whenever the interface's address changes
 * (a lease on the core thread, a release, a static configuration); NULL removes it. May remove
 * itself. */
typedef void (*NetIfaceStatusCallback)(NetIface iface, void* context);
void net_iface_set_status_callback(NetIface iface, NetIfaceStatusCallback callback, void* context);

/* ---- The board's side of the links ---- */

/* The link's DHCP server: true with a lease for the interface's hardware address, false when
 * nothing answers. Called on the core thread. */
typedef bool (*NetIfaceDhcpServer)(NetIface iface, const uint8_t hw_address[6], NetIfaceIpv4* lease,
                                   void* context);
void net_iface_set_dhcp_server(NetIface iface, NetIfaceDhcpServer server, void* context);

/* The host address that device_port on iface is mapped to; false when it has none. */
bool net_iface_host_port(NetIface iface, uint16_t device_port, NetIfacePort* out);
/* The peer address the device shows for a host-side peer that came in on iface. */
void net_iface_map_peer(NetIface iface, const uint8_t host_ip[4], uint8_t device_ip[4]);

#ifdef __cplusplus
}
#endif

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
#define NET_IFACE_MAX_PORTS 4

typedef struct {
    uint16_t device_port;
    uint8_t host_ip[4];
    uint16_t host_port; /* 0: any free port (tests) */
} NetIfacePort;

typedef struct {
    NetIface iface;
    const char* name;     /* "lo", "usb", "wifi" */
    uint8_t address[4];   /* the device's own address on the interface */
    uint8_t host_peer[4]; /* how a peer from the host's loopback appears */
    size_t port_count;
    NetIfacePort ports[NET_IFACE_MAX_PORTS];
} NetIfaceInfo;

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
/* Back to the defaults. */
void net_iface_reset(void);

/* The host address that device_port on iface is mapped to; false when it has none. */
bool net_iface_host_port(NetIface iface, uint16_t device_port, NetIfacePort* out);
/* The peer address the device shows for a host-side peer that came in on iface. */
void net_iface_map_peer(NetIface iface, const uint8_t host_ip[4], uint8_t device_ip[4]);

#ifdef __cplusplus
}
#endif

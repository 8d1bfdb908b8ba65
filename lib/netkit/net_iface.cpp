#include "net_iface.h"

#include <string.h>
#include <vemi/core/check.h>

#include "net_core.h"

namespace {

// Changed at board start-up or by a service thread; with one CPU and no kernel call inside
// these functions, a reader always sees a whole entry.
NetIfaceInfo table[NET_IFACE_COUNT];

NetIfaceInfo& entry(NetIface iface) {
    vemi_check(unsigned(iface) < NET_IFACE_COUNT, "unknown network interface");
    return table[iface];
}

void set_defaults() {
    table[NetIfaceLoopback] = {NetIfaceLoopback, "lo", {127, 0, 0, 1}, {127, 0, 0, 1}, 0, {}};
    // The USB DHCP server's first lease is the computer on the cable.
    table[NetIfaceUsb] = {
        NetIfaceUsb,    "usb", {10, 0, 4, 20},
        {10, 0, 4, 21}, 2,     {{80, {127, 0, 0, 1}, 8080}, {23, {127, 0, 0, 1}, 2323}}};
    table[NetIfaceWifi] = {NetIfaceWifi, "wifi", {192, 168, 1, 20}, {192, 168, 1, 10}, 0, {}};
}

struct Defaults {
    Defaults() { set_defaults(); }
} defaults;

}  // namespace

NetIfaceInfo net_iface_get(NetIface iface) {
    return entry(iface);
}

const char* net_iface_name(NetIface iface) {
    return entry(iface).name;
}

void net_iface_set_address(NetIface iface, const uint8_t address[4]) {
    net_core_check_locked();
    memcpy(entry(iface).address, address, 4);
}

void net_iface_set_host_peer(NetIface iface, const uint8_t peer[4]) {
    memcpy(entry(iface).host_peer, peer, 4);
}

bool net_iface_set_port(NetIface iface, uint16_t device_port, const uint8_t host_ip[4],
                        uint16_t host_port) {
    NetIfaceInfo& e = entry(iface);
    if (iface == NetIfaceLoopback) return false;
    NetIfacePort p{device_port, {host_ip[0], host_ip[1], host_ip[2], host_ip[3]}, host_port};
    for (size_t i = 0; i < e.port_count; i++) {
        if (e.ports[i].device_port == device_port) {
            e.ports[i] = p;
            return true;
        }
    }
    if (e.port_count == NET_IFACE_MAX_PORTS) return false;
    e.ports[e.port_count++] = p;
    return true;
}

void net_iface_clear_port(NetIface iface, uint16_t device_port) {
    NetIfaceInfo& e = entry(iface);
    size_t kept = 0;
    for (size_t i = 0; i < e.port_count; i++)
        if (device_port != 0 && e.ports[i].device_port != device_port) e.ports[kept++] = e.ports[i];
    e.port_count = kept;
}

void net_iface_reset(void) {
    net_core_reset();
    set_defaults();
}

bool net_iface_host_port(NetIface iface, uint16_t device_port, NetIfacePort* out) {
    const NetIfaceInfo& e = entry(iface);
    for (size_t i = 0; i < e.port_count; i++) {
        if (e.ports[i].device_port == device_port) {
            *out = e.ports[i];
            return true;
        }
    }
    return false;
}

void net_iface_map_peer(NetIface iface, const uint8_t host_ip[4], uint8_t device_ip[4]) {
    const NetIfaceInfo& e = entry(iface);
    bool host_loopback = host_ip[0] == 127;
    // Everything that reaches the USB port is the computer on the cable.
    if (iface == NetIfaceUsb || (iface == NetIfaceWifi && host_loopback)) {
        memcpy(device_ip, e.host_peer, 4);
    } else {
        memcpy(device_ip, host_ip, 4);
    }
}

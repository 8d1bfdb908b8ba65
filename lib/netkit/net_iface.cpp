#include "net_iface.h"

#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/event_loop.h>
#include <vemi/core/log.h>

#include "net_core.h"
#include "net_core_internal.h"
#include "net_kit_internal.h"

#define TAG "NetIface"

namespace {

// DHCP requests that find no server are repeated after 1 s, 2 s, 4 s and then every 8 s.
constexpr uint32_t kDhcpFirstRetryMs = 1000;
constexpr uint32_t kDhcpMaxRetryMs = 8000;

// The unsigned cast makes a negative value fail the check too, so an unknown interface stops here
// before indexing.
NetIfaceInfo& entry(NetIface iface) {
    vemi_check(unsigned(iface) < NET_IFACE_COUNT, "unknown network interface");
    return net_kit.ifaces[iface];
}

NetIfaceLink& link_of(NetIface iface) {
    vemi_check(unsigned(iface) < NET_IFACE_COUNT, "unknown network interface");
    return net_kit.links[iface];
}

// Everyone who follows the interfaces: the connection managers, and the interface's own
// status callback when its address changed.
void changed(NetIface iface, bool address_changed) {
    // Managers hear of every change; the status callback only of address changes.
    net_mgr_interfaces_changed();
    NetIfaceLink& link = net_kit.links[iface];
    if (address_changed && link.status_callback) link.status_callback(iface, link.status_context);
}

void set_address(NetIface iface, const NetIfaceIpv4& config, bool leased) {
    NetIfaceInfo& e = entry(iface);
    // Counts as changed when the address bytes or the leased flag differ: the same address turning
    // from leased to static fires the callback, while a new netmask or gateway alone does not.
    bool address_changed = memcmp(e.address, config.address, 4) != 0 || e.dhcp != leased;
    memcpy(e.address, config.address, 4);
    memcpy(e.netmask, config.netmask, 4);
    memcpy(e.gateway, config.gateway, 4);
    e.dhcp = leased;
    changed(iface, address_changed);
}

// Declared ahead because dhcp_retry, which the timer needs, calls it.
void dhcp_attempt(NetIface iface);

// Entry point for the timer and for net_core_call: it takes the core lock itself, and the
// interface travels as an integer in the context pointer.
void dhcp_retry(void* context) {
    net_core_lock();
    dhcp_attempt(NetIface(reinterpret_cast<uintptr_t>(context)));
    net_core_unlock();
}

// On the core thread, under the core lock: one exchange with the link's DHCP server.
void dhcp_attempt(NetIface iface) {
    NetIfaceInfo& e = entry(iface);
    NetIfaceLink& link = net_kit.links[iface];
    // A stopped client, an existing lease or a down interface ends the attempt without rearming,
    // so a timer left armed after stop does nothing.
    if (!link.dhcp_running || e.dhcp || !e.up) return;
    NetIfaceIpv4 lease{};
    // A link with no DHCP server callback counts as a failed exchange and keeps retrying.
    if (link.dhcp_server && link.dhcp_server(iface, e.hw_address, &lease, link.dhcp_context)) {
        VEMI_LOG_D(TAG, "%s: lease %u.%u.%u.%u", e.name, lease.address[0], lease.address[1],
                   lease.address[2], lease.address[3]);
        set_address(iface, lease, true);
        return;
    }
    // Allocated on the first failure and reused for later retries of this link.
    if (!link.dhcp_timer) {
        link.dhcp_timer = vemi_event_loop_timer_alloc(net_core_event_loop(), dhcp_retry,
                                                      VemiEventLoopTimerTypeOnce,
                                                      reinterpret_cast<void*>(uintptr_t(iface)));
    }
    // Starts with the current delay, then doubles it up to the cap: 1000, 2000, 4000, 8000, 8000
    // ms.
    vemi_event_loop_timer_start(link.dhcp_timer, link.dhcp_retry_ms);
    link.dhcp_retry_ms =
        link.dhcp_retry_ms * 2 > kDhcpMaxRetryMs ? kDhcpMaxRetryMs : link.dhcp_retry_ms * 2;
}

}  // namespace

NetIfaceInfo net_iface_get(NetIface iface) {
    return entry(iface);
}

const char* net_iface_name(NetIface iface) {
    return entry(iface).name;
}

void net_iface_set_address(NetIface iface, const uint8_t address[4]) {
    net_core_check_locked();
    NetIfaceIpv4 config{};
    NetIfaceInfo& e = entry(iface);
    memcpy(config.address, address, 4);
    memcpy(config.netmask, e.netmask, 4);
    memcpy(config.gateway, e.gateway, 4);
    set_address(iface, config, false);
}

void net_iface_set_host_peer(NetIface iface, const uint8_t peer[4]) {
    memcpy(entry(iface).host_peer, peer, 4);
}

// Loopback never forwards. An existing entry for device_port is overwritten in place; otherwise
// one is appended, and a full table returns false.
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
    // Compacts the entries that stay; device_port 0 keeps none, so it clears the whole table.
    size_t kept = 0;
    for (size_t i = 0; i < e.port_count; i++)
        if (device_port != 0 && e.ports[i].device_port != device_port) e.ports[kept++] = e.ports[i];
    e.port_count = kept;
}

void net_iface_set_hw_address(NetIface iface, const uint8_t hw_address[6]) {
    net_core_check_locked();
    memcpy(entry(iface).hw_address, hw_address, 6);
}

void net_iface_set_ipv4(NetIface iface, const NetIfaceIpv4* config) {
    net_core_check_locked();
    vemi_check(config, "no configuration");
    set_address(iface, *config, false);
}

void net_iface_set_up(NetIface iface, bool up) {
    net_core_check_locked();
    NetIfaceInfo& e = entry(iface);
    vemi_check(iface != NetIfaceLoopback || up, "the loopback cannot go down");
    if (e.up == up) return;
    e.up = up;
    changed(iface, false);
}

// A down interface refuses. Otherwise the delay resets, the address is cleared (notifying
// managers), and the first attempt is queued through net_core_call rather than run under the
// caller's lock.
bool net_iface_dhcp_start(NetIface iface) {
    net_core_check_locked();
    vemi_check(net_core_is_running(), "DHCP without the stack");
    NetIfaceInfo& e = entry(iface);
    if (!e.up) return false;
    NetIfaceLink& link = net_kit.links[iface];
    link.dhcp_running = true;
    link.dhcp_retry_ms = kDhcpFirstRetryMs;
    set_address(iface, NetIfaceIpv4{}, false);
    net_core_call(dhcp_retry, reinterpret_cast<void*>(uintptr_t(iface)));
    return true;
}

void net_iface_dhcp_stop(NetIface iface) {
    net_core_check_locked();
    NetIfaceLink& link = link_of(iface);
    // A retry still armed finds the client stopped and does nothing.
    link.dhcp_running = false;
    // Only a leased address is cleared; a static one stays.
    if (net_kit.ifaces[iface].dhcp) set_address(iface, NetIfaceIpv4{}, false);
}

void net_iface_set_status_callback(NetIface iface, NetIfaceStatusCallback callback, void* context) {
    net_core_check_locked();
    NetIfaceLink& link = link_of(iface);
    link.status_callback = callback;
    link.status_context = context;
}

void net_iface_set_dhcp_server(NetIface iface, NetIfaceDhcpServer server, void* context) {
    NetIfaceLink& link = link_of(iface);
    link.dhcp_server = server;
    link.dhcp_context = context;
}

// out is written only when a forward for device_port exists.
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

// Wi-Fi traffic from a 127.x host address also maps to host_peer; any other address passes through
// unchanged.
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

void net_iface_stack_started(void) {
    // The Wi-Fi interface exists once its service has met the co-processor and brought it up.
    NetIfaceInfo& wifi = net_kit.ifaces[NetIfaceWifi];
    // Wi-Fi starts down with no address; managers are told, but no status callback runs.
    wifi.up = false;
    wifi.dhcp = false;
    memset(wifi.address, 0, 4);
    memset(wifi.netmask, 0, 4);
    memset(wifi.gateway, 0, 4);
    net_mgr_interfaces_changed();
}

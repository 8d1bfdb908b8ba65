// The Wi-Fi interface in the networking kit's interface table. The host's stack is the port, so
// the interface carries no frames of its own (channel 2 stays unused): it is up or down with the
// link, with a static configuration or a lease from the access point's DHCP server.

#include <netkit/net_core.h>
#include <netkit/net_iface.h>
#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi/core/thread.h>

#include "wifi_i.h"

namespace {

// Under the core lock, when the interface's address changed: once DHCP has supplied one, tell
// the waiting service thread and step aside.
void on_address(NetIface iface, void* context) {
    if (!net_iface_get(iface).dhcp) return;
    net_iface_set_status_callback(iface, nullptr, nullptr);
    vemi_semaphore_release(static_cast<Wifi*>(context)->dhcp_semaphore);
}

void check_thread(Wifi* instance) {
    vemi_check(vemi_thread_get_current_id() == instance->thread,
               "Wi-Fi interface used outside the Wi-Fi service");
}

}  // namespace

extern "C" {

void wifi_net_init(Wifi* instance, const uint8_t hw_address[6]) {
    check_thread(instance);
    net_core_lock();
    net_iface_set_up(NetIfaceWifi, false);
    net_iface_set_hw_address(NetIfaceWifi, hw_address);
    NetIfaceIpv4 none{};
    net_iface_set_ipv4(NetIfaceWifi, &none);
    net_core_unlock();
    instance->net_created = true;
}

bool wifi_net_up(Wifi* instance, const WifiIpConfig* ip_config) {
    check_thread(instance);
    vemi_check(instance->net_created, "Wi-Fi interface not created");
    bool dynamic = ip_config->mgmt == WifiIpManagementDynamic;
    net_core_lock();
    if (!dynamic) {
        NetIfaceIpv4 config;
        memcpy(config.address, ip_config->ip4.address.addr, 4);
        memcpy(config.netmask, ip_config->ip4.mask.addr, 4);
        memcpy(config.gateway, ip_config->ip4.gateway.addr, 4);
        net_iface_set_ipv4(NetIfaceWifi, &config);
    }
    net_iface_set_up(NetIfaceWifi, true);
    if (dynamic) {
        // A lease that came after an earlier wait gave up must not end this one early.
        (void)vemi_semaphore_acquire(instance->dhcp_semaphore, 0);
        net_iface_set_status_callback(NetIfaceWifi, on_address, instance);
        vemi_check(net_iface_dhcp_start(NetIfaceWifi), "DHCP could not start");
    }
    net_core_unlock();
    if (!dynamic) return true;

    VEMI_LOG_I(WIFI_TAG, "Waiting for IP configuration");
    if (vemi_semaphore_acquire(instance->dhcp_semaphore, WIFI_DHCP_TIMEOUT_MS) == VemiStatusOk)
        return true;
    VEMI_LOG_E(WIFI_TAG, "Failed to receive IP configuration");
    net_core_lock();
    net_iface_set_status_callback(NetIfaceWifi, nullptr, nullptr);
    net_core_unlock();
    wifi_net_down(instance);
    return false;
}

void wifi_net_down(Wifi* instance) {
    check_thread(instance);
    net_core_lock();
    net_iface_dhcp_stop(NetIfaceWifi);
    net_iface_set_up(NetIfaceWifi, false);
    net_core_unlock();
}

void wifi_net_get_ip_config(Wifi* instance, WifiIpConfig* ip_config) {
    check_thread(instance);
    NetIfaceInfo info = net_iface_get(NetIfaceWifi);
    memset(ip_config, 0, sizeof(*ip_config));
    ip_config->type = WifiIpTypeV4;
    ip_config->mgmt = info.dhcp ? WifiIpManagementDynamic : WifiIpManagementStatic;
    memcpy(ip_config->ip4.address.addr, info.address, 4);
    memcpy(ip_config->ip4.mask.addr, info.netmask, 4);
    memcpy(ip_config->ip4.gateway.addr, info.gateway, 4);
}

}  // extern "C"

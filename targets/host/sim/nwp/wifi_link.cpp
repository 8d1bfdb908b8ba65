/*
 * Routes DHCP requests on the Wi-Fi interface to the attached model's network, and unhooks that
 * handler again on detach.
 */
#include "wifi_link.h"

#include <netkit/net_iface.h>

#include "nwp_wifi.h"

namespace sim {

namespace {

// The model fills the lease and decides, by its result, whether the request is answered.
bool answer_dhcp(NetIface, const uint8_t hw_address[6], NetIfaceIpv4* lease, void* context) {
    return static_cast<NwpModel*>(context)->wifi().dhcp_lease(hw_address, lease->address,
                                                              lease->netmask, lease->gateway);
}

}  // namespace

void wifi_link_attach(NwpModel& model) {
    net_iface_set_dhcp_server(NetIfaceWifi, answer_dhcp, &model);
}

void wifi_link_detach() {
    net_iface_set_dhcp_server(NetIfaceWifi, nullptr, nullptr);
}

}  // namespace sim

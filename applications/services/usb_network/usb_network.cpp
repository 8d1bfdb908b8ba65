// The USB service: the settings from the card, the link's interface and the servers on it.
//
// On the device the service thread runs the USB device stack and the interface's frames go
// through the NCM class; on the host board the link's host side is the interface table's
// addresses on this computer (the web server's listener, the mDNS and DHCP ports), so the
// thread serves the link's UDP services instead.

#include "usb_network.h"

#include <netkit/net_core.h>
#include <netkit/net_iface.h>
#include <netkit/net_udp.h>
#include <network/network.h>
#include <stdlib.h>
#include <storage/storage.h>
#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi/core/record.h>
#include <vemi/core/vemi_kernel.h>

namespace {

constexpr const char* kTag = "UsbNet";
constexpr const char* kSettingsTag = "UsbNetCfg";
// A server whose port cannot be bound yet is tried again this often.
constexpr uint32_t kRetryMs = 1000;
constexpr size_t kDatagramSize = 1536;

// Brings the interface up with the settings' address; the computer on the cable is the first
// address of the pool.
void set_up_interface(void* context) {
    auto* usb = static_cast<UsbNetwork*>(context);
    net_core_lock();
    NetIfaceIpv4 config{};
    memcpy(config.address, usb->settings.ip, 4);
    memcpy(config.netmask, usb->settings.netmask, 4);
    net_iface_set_ipv4(NetIfaceUsb, &config);
    if (usb->dhcp_count > 0) net_iface_set_host_peer(NetIfaceUsb, usb->dhcp[0]);
    net_iface_set_up(NetIfaceUsb, true);
    net_core_unlock();
}

// One of the link's UDP services: opened once its port has a host side, again every second
// while it cannot be bound.
struct Server {
    const char* name;
    uint16_t port;
    NetUdp* udp;
    bool wanted;
    uint32_t last_try;
    bool tried;
};

void open_server(Server& s) {
    if (s.udp || !s.wanted) return;
    uint32_t now = vemi_get_tick();
    if (s.tried && now - s.last_try < kRetryMs) return;
    s.tried = true;
    s.last_try = now;
    s.udp = net_udp_open(NetIfaceUsb, s.port);
    if (s.udp)
        VEMI_LOG_I(kTag, "%s on port %u", s.name, net_udp_host_port(s.udp));
    else
        VEMI_LOG_W(kTag, "%s could not start, retrying", s.name);
}

// Seconds since the service started, in 64 bits (the tick wraps after 49 days).
struct Clock {
    uint32_t last = vemi_get_tick();
    uint64_t ms = 0;
    uint64_t seconds() {
        uint32_t now = vemi_get_tick();
        ms += now - last;
        last = now;
        return ms / 1000;
    }
};

[[noreturn]] void serve(UsbNetwork* usb) {
    NetIfacePort unused;
    Server dhcp{"DHCP server",
                USB_NETWORK_DHCP_PORT,
                nullptr,
                net_iface_host_port(NetIfaceUsb, USB_NETWORK_DHCP_PORT, &unused),
                0,
                false};
    Server mdns{"mDNS responder",
                USB_NETWORK_MDNS_PORT,
                nullptr,
                net_iface_host_port(NetIfaceUsb, USB_NETWORK_MDNS_PORT, &unused),
                0,
                false};
    Clock clock;
    uint8_t* in = static_cast<uint8_t*>(malloc(kDatagramSize));
    uint8_t* out = static_cast<uint8_t*>(malloc(kDatagramSize));
    vemi_check(in && out);
    for (;;) {
        open_server(dhcp);
        open_server(mdns);
        NetUdp* const endpoints[] = {dhcp.udp, mdns.udp};
        bool waiting = (dhcp.wanted && !dhcp.udp) || (mdns.wanted && !mdns.udp);
        if (!dhcp.udp && !mdns.udp) {
            vemi_delay_ms(waiting ? kRetryMs : 0xFFFFFFFFu);  // a kernel wait: nothing to serve
            continue;
        }
        // A host wait, bounded so that the thread comes back to the kernel now and then.
        net_udp_wait(endpoints, 2, kRetryMs);
        NetUdpPeer peer;
        if (dhcp.udp) {
            while (size_t n = net_udp_recv(dhcp.udp, in, kDatagramSize, &peer)) {
                size_t m = usb_network_dhcp_answer(usb, clock.seconds(), in, n, out, kDatagramSize);
                if (m) net_udp_send(dhcp.udp, &peer, out, m);
            }
        }
        if (mdns.udp) {
            while (size_t n = net_udp_recv(mdns.udp, in, kDatagramSize, &peer)) {
                bool legacy = peer.reply_port != USB_NETWORK_MDNS_PORT;
                size_t m =
                    usb_network_mdns_answer(&usb->settings, in, n, legacy, out, kDatagramSize);
                if (m) net_udp_send(mdns.udp, &peer, out, m);
            }
        }
    }
}

}  // namespace

extern "C" {

void usb_network_settings_load(UsbNetworkSettings* settings) {
    usb_network_settings_default(settings);
    vemi::RecordGuard<Storage> storage{RECORD_STORAGE};
    File* file = storage_file_alloc(storage);
    if (storage_file_open(file, USB_NETWORK_SETTINGS_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        uint64_t size = storage_file_size(file);
        if (size > USB_NETWORK_SETTINGS_MAX_SIZE) {
            usb_network_settings_parse(nullptr, size_t(size), settings);
        } else {
            char text[USB_NETWORK_SETTINGS_MAX_SIZE];
            size_t n = size ? storage_file_read(file, text, size_t(size)) : 0;
            if (n != size)
                VEMI_LOG_W(kSettingsTag, "Failed to read settings file");
            else
                usb_network_settings_parse(text, n, settings);
        }
    }
    storage_file_free(file);
    const uint8_t* ip = settings->ip;
    const uint8_t* mask = settings->netmask;
    VEMI_LOG_D(kSettingsTag, "Hostname: %s", settings->hostname);
    VEMI_LOG_D(kSettingsTag, "IP: %d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    VEMI_LOG_D(kSettingsTag, "Netmask: %d.%d.%d.%d", mask[0], mask[1], mask[2], mask[3]);
}

void usb_network_init(UsbNetwork* usb_network, const UsbNetworkSettings* settings) {
    memset(usb_network, 0, sizeof(*usb_network));
    usb_network->settings = *settings;
    usb_network->dhcp_count =
        usb_network_dhcp_pool(settings->ip, settings->netmask, usb_network->dhcp);
}

int32_t usb_srv(void* context) {
    (void)context;
    UsbNetworkSettings settings;
    usb_network_settings_load(&settings);
    auto* network = static_cast<Network*>(vemi_record_open(RECORD_NETWORK));
    network_init_current_thread(network);
    auto* usb = static_cast<UsbNetwork*>(malloc(sizeof(UsbNetwork)));
    vemi_check(usb);
    usb_network_init(usb, &settings);
    net_core_call_wait(set_up_interface, usb);
    vemi_record_create(RECORD_USB_NETWORK, usb);
    serve(usb);
}

}  // extern "C"

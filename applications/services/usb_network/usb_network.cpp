// The USB service: the settings from the card, the link's interface and the servers on it.
//
// On the device the service thread runs the USB device stack and the interface's frames go
// through the NCM class; on the host board the link's host side is the interface table's
// addresses on this computer (the web server's listener, the mDNS, DHCP and iperf ports), so
// the thread serves the link's DHCP server, mDNS responder and iperf server instead.

#include "usb_network.h"

#include <netkit/net_core.h>
#include <netkit/net_iface.h>
#include <netkit/net_mgr.h>
#include <netkit/net_udp.h>
#include <network/network.h>
#include <stdio.h>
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

// The link's servers on the service thread's manager.
struct Link {
    UsbNetwork* usb;
    NetMgr* mgr;
    uint64_t ms = 0;  // the server's clock, in 64 bits (the tick wraps after 49 days)
    uint32_t last_tick = 0;
    NetUdp* dhcp = nullptr;
    NetUdp* mdns = nullptr;
    NetConn* iperf = nullptr;
    uint8_t* out = nullptr;
    uint8_t* in = nullptr;

    uint64_t seconds() {
        uint32_t now = vemi_get_tick();
        ms += now - last_tick;
        last_tick = now;
        return ms / 1000;
    }
};

bool has_host_side(uint16_t port) {
    NetIfacePort unused;
    return net_iface_host_port(NetIfaceUsb, port, &unused);
}

void on_dhcp(NetUdp* udp, void* context) {
    auto* link = static_cast<Link*>(context);
    NetUdpPeer peer;
    while (size_t n = net_udp_recv(udp, link->in, kDatagramSize, &peer)) {
        size_t m = usb_network_dhcp_answer(link->usb, link->seconds(), link->in, n, link->out,
                                           kDatagramSize);
        if (m) net_udp_send(udp, &peer, link->out, m);
    }
}

void on_mdns(NetUdp* udp, void* context) {
    auto* link = static_cast<Link*>(context);
    NetUdpPeer peer;
    while (size_t n = net_udp_recv(udp, link->in, kDatagramSize, &peer)) {
        bool legacy = peer.reply_port != USB_NETWORK_MDNS_PORT;
        size_t m = usb_network_mdns_answer(&link->usb->settings, link->in, n, legacy, link->out,
                                           kDatagramSize);
        if (m) net_udp_send(udp, &peer, link->out, m);
    }
}

// The iperf server takes what a client sends and counts it; the client measures.
void on_iperf(NetConn* conn, NetEvent event, void* data) {
    auto* link = static_cast<Link*>(conn->fn_data);
    if (event == NetEventRead) {
        link->usb->iperf_bytes += *static_cast<size_t*>(data);
        net_buf_remove(&conn->recv, 0, conn->recv.len);
    }
}

void open_udp(Link* link, NetUdp** udp, uint16_t port, const char* name, NetUdpCallback fn) {
    if (*udp || !has_host_side(port)) return;
    *udp = net_udp_open(NetIfaceUsb, port);
    if (!*udp) {
        VEMI_LOG_W(kTag, "%s could not start, retrying", name);
        return;
    }
    net_udp_attach(*udp, link->mgr, fn, link);
    VEMI_LOG_I(kTag, "%s on port %u", name, net_udp_host_port(*udp));
}

// Starts what has not started yet; again every second while something cannot.
void open_servers(void* context) {
    auto* link = static_cast<Link*>(context);
    open_udp(link, &link->dhcp, USB_NETWORK_DHCP_PORT, "DHCP server", on_dhcp);
    open_udp(link, &link->mdns, USB_NETWORK_MDNS_PORT, "mDNS responder", on_mdns);
    if (!link->iperf && has_host_side(USB_NETWORK_IPERF_PORT)) {
        const uint8_t* ip = link->usb->settings.ip;
        char url[40];
        snprintf(url, sizeof url, "tcp://%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3],
                 USB_NETWORK_IPERF_PORT);
        link->iperf = net_mgr_listen(link->mgr, url, on_iperf, link);
        if (!link->iperf) VEMI_LOG_W(kTag, "iperf server could not start, retrying");
    }
}

[[noreturn]] void serve(UsbNetwork* usb) {
    bool wanted = has_host_side(USB_NETWORK_DHCP_PORT) || has_host_side(USB_NETWORK_MDNS_PORT) ||
                  has_host_side(USB_NETWORK_IPERF_PORT);
    // A link with no host side at all has nothing to serve.
    while (!wanted) vemi_delay_ms(0xFFFFFFFFu);
    Link link{usb, net_mgr_alloc()};
    link.last_tick = vemi_get_tick();
    link.in = static_cast<uint8_t*>(malloc(kDatagramSize));
    link.out = static_cast<uint8_t*>(malloc(kDatagramSize));
    vemi_check(link.in && link.out);
    open_servers(&link);
    net_mgr_timer_add(link.mgr, kRetryMs, NetTimerRepeat, open_servers, &link);
    for (;;) net_mgr_poll(link.mgr, kRetryMs);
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

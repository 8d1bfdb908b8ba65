// The USB service as the device starts it: the settings file from the card, the link's
// interface in the kit's table, and the link's mDNS responder (asked by dig) and DHCP server
// (asked by a small client here) on host ports, with the lease table's rules on their own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netkit/net_iface.h>
#include <netkit/net_kit.h>
#include <network/network.h>
#include <sys/socket.h>
#include <unistd.h>
#include <usb_network/usb_network.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netkit_support.h"
#include "storage_fixture.h"

namespace {

std::string quad(const uint8_t a[4]) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

// A UDP port nobody uses now on the host's loopback.
uint16_t free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A host command run while the firmware goes on (the test thread waits on the board clock).
std::string host_run(const std::string& command) {
    HostCommand c(command);
    while (!c.done()) vemi_delay_ms(10);
    return c.output();
}

// ---- A DHCP client's messages ----

std::vector<uint8_t> dhcp_message(uint8_t type, uint8_t mac_last, uint32_t xid,
                                  const std::vector<uint8_t>& extra_options = {}) {
    std::vector<uint8_t> m(240, 0);
    m[0] = 1;  // request
    m[1] = 1;  // Ethernet
    m[2] = 6;
    m[4] = uint8_t(xid >> 24), m[5] = uint8_t(xid >> 16), m[6] = uint8_t(xid >> 8),
    m[7] = uint8_t(xid);
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, mac_last};
    memcpy(&m[28], mac, 6);
    const uint8_t magic[4] = {99, 130, 83, 99};
    memcpy(&m[236], magic, 4);
    // Byte by byte: an optimised build's bounds check misreads a range insert at the end.
    for (uint8_t byte : {uint8_t(53), uint8_t(1), type}) m.push_back(byte);
    for (uint8_t byte : extra_options) m.push_back(byte);
    m.push_back(255);
    return m;
}

std::vector<uint8_t> requested(const std::string& ip, const uint8_t server[4] = nullptr) {
    in_addr a{};
    inet_pton(AF_INET, ip.c_str(), &a);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
    std::vector<uint8_t> o = {50, 4, b[0], b[1], b[2], b[3]};
    if (server)
        for (uint8_t byte : {uint8_t(54), uint8_t(4), server[0], server[1], server[2], server[3]})
            o.push_back(byte);
    return o;
}

struct DhcpReply {
    int type = 0;  // 0: no answer
    std::string yiaddr, server, netmask, domain;
    uint32_t lease = 0;
    uint32_t xid = 0;
};

DhcpReply read_reply(const uint8_t* r, size_t n) {
    DhcpReply d;
    if (n < 240 || r[0] != 2) return d;
    d.xid = uint32_t(r[4]) << 24 | uint32_t(r[5]) << 16 | uint32_t(r[6]) << 8 | r[7];
    d.yiaddr = quad(r + 16);
    for (size_t p = 240; p + 1 < n && r[p] != 255; p += 2 + r[p + 1]) {
        const uint8_t* v = r + p + 2;
        switch (r[p]) {
            case 53:
                d.type = v[0];
                break;
            case 54:
                d.server = quad(v);
                break;
            case 1:
                d.netmask = quad(v);
                break;
            case 15:
                d.domain.assign(reinterpret_cast<const char*>(v), r[p + 1]);
                break;
            case 51:
                d.lease = uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
                break;
            case 3:
            case 6:
                d.type = -1;
                break;  // a router or DNS server: the link has none
        }
    }
    return d;
}

DhcpReply answer(UsbNetwork* usb, uint64_t now, const std::vector<uint8_t>& m) {
    uint8_t out[1024];
    size_t n = usb_network_dhcp_answer(usb, now, m.data(), m.size(), out, sizeof out);
    return read_reply(out, n);
}

constexpr int kOffer = 2, kAck = 5, kNak = 6;

// ---- The service ----

class UsbServiceTest : public StorageTest {
   protected:
    std::filesystem::path settings_file() const {
        return ext_dir() / "data/settings/usb_network_settings.json";
    }
    uint16_t mdns_port = 0, dhcp_port = 0, iperf_port = 0;

    // Boots the link's service with the kit's table as the board sets it, and runs body with
    // the record it publishes.
    void boot(const std::function<void(UsbNetwork*)>& body) {
        mdns_port = free_udp_port();
        dhcp_port = free_udp_port();
        iperf_port = free_udp_port();  // as free for TCP, as good as always on loopback
        run(
            [&](Storage*) {
                net_kit_reset();
                const uint8_t lo[4] = {127, 0, 0, 1};
                net_iface_set_port(NetIfaceUsb, USB_NETWORK_MDNS_PORT, lo, mdns_port);
                net_iface_set_port(NetIfaceUsb, USB_NETWORK_DHCP_PORT, lo, dhcp_port);
                net_iface_set_port(NetIfaceUsb, USB_NETWORK_IPERF_PORT, lo, iperf_port);
                network_on_system_start();
                VemiThread* usb = vemi_thread_alloc_service("USBSrv", 4096, usb_srv, nullptr);
                vemi_thread_set_appid(usb, "usb_srv");
                vemi_thread_start(usb);
                body(static_cast<UsbNetwork*>(vemi_record_open(RECORD_USB_NETWORK)));
                vemi_record_close(RECORD_USB_NETWORK);
            },
            real_clock());
    }

    std::string dig(const std::string& args) {
        return host_run("dig +short +time=1 +tries=2 -p " + std::to_string(mdns_port) +
                        " @127.0.0.1 " + args + " 2>&1");
    }
};

}  // namespace

TEST_F(UsbServiceTest, TheSettingsFileGivesTheLinkItsAddressAndName) {
    struct Case {
        const char* name;
        std::string file;  // "" for none
        const char *hostname, *ip, *netmask, *peer, *log;
    };
    const Case cases[] = {
        {"no file", "", "zedoduz", "10.0.4.20", "255.255.255.0", "10.0.4.21", "Hostname: zedoduz"},
        {"renamed", R"({"hostname": "deskbar", "ip": "192.168.7.1", "netmask": "255.255.0.0"})",
         "deskbar", "192.168.7.1", "255.255.0.0", "192.168.7.2", "IP: 192.168.7.1"},
        {"a part above 255", R"({"ip": "300.1.1.1"})", "zedoduz", "10.0.4.20", "255.255.255.0",
         "10.0.4.21", "Invalid ip"},
        {"too large to read", R"({"hostname": "big", "x": ")" + std::string(2000, 'x') + "\"}",
         "zedoduz", "10.0.4.20", "255.255.255.0", "10.0.4.21", "larger than 1024 bytes"},
        {"empty", " ", "zedoduz", "10.0.4.20", "255.255.255.0", "10.0.4.21",
         "Failed to parse settings file"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(settings_file());
        if (!c.file.empty()) write_host_file(settings_file(), c.file);
        boot([&](UsbNetwork* usb) {
            EXPECT_STREQ(usb->settings.hostname, c.hostname) << c.name;
            NetIfaceInfo link = net_iface_get(NetIfaceUsb);
            EXPECT_STREQ(link.name, "EX");
            EXPECT_TRUE(link.up) << c.name;
            EXPECT_EQ(quad(link.address), c.ip) << c.name;
            EXPECT_EQ(quad(link.netmask), c.netmask) << c.name;
            EXPECT_EQ(quad(link.gateway), "0.0.0.0") << c.name;
            // The computer on the cable shows as the first address the link leases.
            EXPECT_EQ(quad(link.host_peer), c.peer) << c.name;
            EXPECT_TRUE(usb_network_is_dhcp_addr(usb, link.host_peer)) << c.name;
            EXPECT_NE(firmware_log().find(c.log), std::string::npos) << c.name;
        });
    }
}

TEST_F(UsbServiceTest, DigFindsTheHostAndTheWebServiceAndARenamedHostAnswersUnderItsNewName) {
    boot([&](UsbNetwork*) {
        EXPECT_EQ(dig("zedoduz.local A"), "10.0.4.20\n");
        EXPECT_EQ(dig("ZEDODUZ.LOCAL A"), "10.0.4.20\n") << "names are compared without case";
        EXPECT_EQ(dig("_http._tcp.local PTR"), "httpd._http._tcp.local.\n");
        EXPECT_EQ(dig("httpd._http._tcp.local SRV"), "0 0 80 zedoduz.local.\n");
        EXPECT_EQ(dig("httpd._http._tcp.local TXT"), "\"path=/\"\n");
        EXPECT_EQ(dig("_services._dns-sd._udp.local PTR"), "_http._tcp.local.\n");
        // A full answer: the question repeated for a unicast client, the host's address along
        // with the service.
        std::string full = host_run("dig +time=1 +tries=2 -p " + std::to_string(mdns_port) +
                                    " @127.0.0.1 _http._tcp.local PTR");
        EXPECT_NE(full.find("status: NOERROR"), std::string::npos) << full;
        EXPECT_NE(full.find("flags: qr aa"), std::string::npos) << full;
        EXPECT_NE(full.find("zedoduz.local.\t\t10\tIN\tA\t10.0.4.20"), std::string::npos) << full;
        // Nothing is said of names the device does not hold.
        EXPECT_NE(dig("other.local A").find("timed out"), std::string::npos);
        EXPECT_NE(dig("zedoduz.local AAAA").find("timed out"), std::string::npos);
    });
    write_host_file(settings_file(), R"({"hostname": "Desk-7"})");
    boot([&](UsbNetwork*) {
        EXPECT_EQ(dig("desk-7.local A"), "10.0.4.20\n");
        EXPECT_EQ(dig("httpd._http._tcp.local SRV"), "0 0 80 Desk-7.local.\n");
        EXPECT_NE(dig("zedoduz.local A").find("timed out"), std::string::npos);
    });
}

TEST_F(UsbServiceTest, ADhcpClientOnTheLinkGetsALeaseAndTheFourthComputerNone) {
    boot([&](UsbNetwork* usb) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        timeval timeout{0, 300000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(dhcp_port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // One exchange on a host thread: send, then the answer or none.
        auto exchange = [&](const std::vector<uint8_t>& m) {
            DhcpReply reply;
            std::atomic<bool> done{false};
            std::thread t([&] {
                sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&server),
                       sizeof server);
                uint8_t buf[1500];
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n > 0) reply = read_reply(buf, size_t(n));
                done = true;
            });
            while (!done) vemi_delay_ms(5);
            t.join();
            return reply;
        };
        const char* expected[] = {"10.0.4.21", "10.0.4.22", "10.0.4.23"};
        for (uint8_t mac = 1; mac <= 3; mac++) {
            DhcpReply offer = exchange(dhcp_message(1, mac, 0x1000 + mac));
            ASSERT_EQ(offer.type, kOffer) << int(mac);
            EXPECT_EQ(offer.xid, 0x1000u + mac);
            EXPECT_EQ(offer.yiaddr, expected[mac - 1]);
            EXPECT_EQ(offer.server, "10.0.4.20");
            EXPECT_EQ(offer.netmask, "255.255.255.0");
            EXPECT_EQ(offer.domain, "usb");
            EXPECT_EQ(offer.lease, 86400u);
            const uint8_t me[4] = {10, 0, 4, 20};
            DhcpReply ack =
                exchange(dhcp_message(3, mac, 0x2000 + mac, requested(offer.yiaddr, me)));
            EXPECT_EQ(ack.type, kAck) << int(mac);
            EXPECT_EQ(ack.yiaddr, expected[mac - 1]);
            const uint8_t leased[4] = {10, 0, 4, uint8_t(20 + mac)};
            EXPECT_TRUE(usb_network_is_dhcp_addr(usb, leased));
        }
        EXPECT_EQ(exchange(dhcp_message(1, 4, 0x1004)).type, 0) << "the pool has three addresses";
        close(fd);
    });
}

TEST(UsbNetworkDhcpLeases, OneAddressPerComputerForADayThenItGoesToWhoeverAsks) {
    run_firmware([] {
        UsbNetworkSettings s;
        usb_network_settings_default(&s);
        UsbNetwork usb;
        usb_network_init(&usb, &s);
        auto lease = [&](uint8_t mac, uint64_t now) {
            DhcpReply offer = answer(&usb, now, dhcp_message(1, mac, mac));
            if (offer.type != kOffer) return std::string("none");
            DhcpReply ack = answer(&usb, now, dhcp_message(3, mac, mac, requested(offer.yiaddr)));
            return ack.type == kAck ? ack.yiaddr : std::string("refused");
        };
        EXPECT_EQ(lease(1, 0), "10.0.4.21");
        EXPECT_EQ(lease(2, 10), "10.0.4.22");
        EXPECT_EQ(lease(3, 20), "10.0.4.23");
        EXPECT_EQ(lease(4, 30), "none");
        // Asking again (a renewal, a reboot of the computer) keeps its address.
        EXPECT_EQ(lease(2, 40), "10.0.4.22");
        // Another computer's address is refused.
        EXPECT_EQ(answer(&usb, 50, dhcp_message(3, 4, 9, requested("10.0.4.21"))).type, kNak);
        // An address outside the pool is refused too.
        EXPECT_EQ(answer(&usb, 50, dhcp_message(3, 4, 9, requested("10.0.4.30"))).type, kNak);
        // Each lease runs out a day after it was given or renewed, and its address goes to the
        // next computer that asks.
        EXPECT_EQ(lease(4, 86399), "none");
        EXPECT_EQ(lease(4, 86400), "10.0.4.21");
        EXPECT_EQ(lease(5, 86420), "10.0.4.23");
        EXPECT_EQ(lease(6, 86420), "none");
        // A released address is free at once.
        answer(&usb, 86421, dhcp_message(7, 4, 11));
        EXPECT_EQ(lease(6, 86422), "10.0.4.21");
        // A computer that took another server's offer leaves ours free.
        UsbNetwork fresh;
        usb_network_init(&fresh, &s);
        EXPECT_EQ(answer(&fresh, 0, dhcp_message(1, 1, 1)).type, kOffer);
        const uint8_t other[4] = {10, 0, 4, 1};
        EXPECT_EQ(answer(&fresh, 1, dhcp_message(3, 1, 1, requested("10.0.4.30", other))).type, 0);
        EXPECT_EQ(answer(&fresh, 2, dhcp_message(1, 2, 2)).yiaddr, "10.0.4.21");
        // Messages that are not a client's are not answered.
        std::vector<uint8_t> reply = dhcp_message(1, 3, 3);
        reply[0] = 2;
        EXPECT_EQ(answer(&fresh, 3, reply).type, 0);
        std::vector<uint8_t> cut = dhcp_message(1, 3, 3);
        cut.resize(200);
        EXPECT_EQ(answer(&fresh, 3, cut).type, 0);
    });
}

TEST_F(UsbServiceTest, TheIperfClientMeasuresTheLinkAndTheDeviceGetsEveryByteItSent) {
    boot([&](UsbNetwork* usb) {
        // One CSV line: date, source, its port, destination, its port, id, interval, bytes,
        // bits per second.
        std::string csv =
            host_run("iperf -c 127.0.0.1 -p " + std::to_string(iperf_port) + " -t 1 -y C 2>&1");
        std::vector<std::string> fields;
        std::stringstream line(csv);
        for (std::string f; std::getline(line, f, ',');) fields.push_back(f);
        ASSERT_EQ(fields.size(), 9u) << csv;
        uint64_t sent = std::stoull(fields[7]);
        EXPECT_GT(sent, 0u) << csv;
        EXPECT_GT(std::stoull(fields[8]), 0u) << csv;
        uint32_t start = vemi_get_tick();
        while (usb->iperf_bytes < sent && vemi_get_tick() - start < 5000) vemi_delay_ms(10);
        EXPECT_EQ(usb->iperf_bytes, sent);
    });
}

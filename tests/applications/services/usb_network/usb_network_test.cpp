// The USB network's settings file (every member with its checks, the size cap) and the DHCP
// server's pool with the lease check the web server's access gate asks.

#include <gtest/gtest.h>
#include <usb_network/usb_network.h>

#include <cstring>
#include <string>

#include "firmware_run.h"

namespace {

std::string quad(const uint8_t a[4]) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

struct Parsed {
    std::string hostname, ip, netmask;
};

Parsed parse(const std::string& text) {
    UsbNetworkSettings s;
    usb_network_settings_parse(text.data(), text.size(), &s);
    return {s.hostname, quad(s.ip), quad(s.netmask)};
}

}  // namespace

TEST(UsbNetworkSettings, EachMemberIsCheckedAndABadOneKeepsItsDefault) {
    struct Case {
        std::string file;
        Parsed expected;
        const char* warning;  // "" for none
    };
    // Sixty-four characters is rejected while its sixty-three character substring is accepted,
    // which pins the hostname limit between those two lengths.
    const std::string long_name(64, 'a');
    const Case cases[] = {
        {R"({"hostname": "deskbar", "ip": "192.168.7.1", "netmask": "255.255.0.0"})",
         {"deskbar", "192.168.7.1", "255.255.0.0"},
         ""},
        {R"({"ip": "300.1.1.1"})", {"zedoduz", "10.0.4.20", "255.255.255.0"}, "Invalid ip"},
        {R"({"ip": "1.2.3"})", {"zedoduz", "10.0.4.20", "255.255.255.0"}, "Invalid ip"},
        {R"({"ip": "1.2.3.4 "})", {"zedoduz", "10.0.4.20", "255.255.255.0"}, "Invalid ip"},
        {R"({"netmask": 24})", {"zedoduz", "10.0.4.20", "255.255.255.0"}, "Invalid netmask"},
        {R"({"hostname": "my desk"})",
         {"zedoduz", "10.0.4.20", "255.255.255.0"},
         "Invalid hostname"},
        {R"({"hostname": "desk.local"})",
         {"zedoduz", "10.0.4.20", "255.255.255.0"},
         "Invalid hostname"},
        {R"({"hostname": "-desk"})", {"zedoduz", "10.0.4.20", "255.255.255.0"}, "Invalid hostname"},
        {R"({"hostname": "desk-"})", {"zedoduz", "10.0.4.20", "255.255.255.0"}, "Invalid hostname"},
        {R"({"hostname": ""})", {"zedoduz", "10.0.4.20", "255.255.255.0"}, "Invalid hostname"},
        {"{\"hostname\": \"" + long_name + "\"}",
         {"zedoduz", "10.0.4.20", "255.255.255.0"},
         "Invalid hostname"},
        {"{\"hostname\": \"" + long_name.substr(1) + "\"}",
         {long_name.substr(1), "10.0.4.20", "255.255.255.0"},
         ""},
        {"", {"zedoduz", "10.0.4.20", "255.255.255.0"}, "Settings file size is 0"},
        {"{\"ip\": ", {"zedoduz", "10.0.4.20", "255.255.255.0"}, "Failed to parse settings file"},
        {"[1, 2]", {"zedoduz", "10.0.4.20", "255.255.255.0"}, "Failed to parse settings file"},
        // A huge file is never parsed, whatever it holds.
        {R"({"hostname": "big", "pad": ")" + std::string(1100, 'x') + "\"}",
         {"zedoduz", "10.0.4.20", "255.255.255.0"},
         "larger than 1024 bytes"},
    };
    // Parsing runs inside the firmware so its warnings land in the firmware log that each case
    // searches.
    run_firmware([&] {
        for (const Case& c : cases) {
            // Cleared per case, so a warning left by an earlier case cannot satisfy this case's
            // search.
            firmware_log_clear();
            Parsed p = parse(c.file);
            EXPECT_EQ(p.hostname, c.expected.hostname) << c.file;
            EXPECT_EQ(p.ip, c.expected.ip) << c.file;
            EXPECT_EQ(p.netmask, c.expected.netmask) << c.file;
            // An empty warning means the case must log no "[W]" line at all, so a valid file that
            // still warns fails.
            if (c.warning[0])
                EXPECT_NE(firmware_log().find(c.warning), std::string::npos) << c.file;
            else
                EXPECT_EQ(firmware_log().find("[W]"), std::string::npos) << c.file;
        }
    });
}

TEST(UsbNetworkDhcp, ThePoolSkipsTheDeviceTheNetworkAndTheBroadcastAddress) {
    struct Case {
        const char* ip;
        const char* netmask;
        std::vector<std::string> pool;
    };
    const Case cases[] = {
        {"10.0.4.20", "255.255.255.0", {"10.0.4.21", "10.0.4.22", "10.0.4.23"}},
        {"192.168.7.1", "255.255.255.0", {"192.168.7.2", "192.168.7.3", "192.168.7.4"}},
        // Counting up wraps past .255 and .0, which are the subnet's own.
        {"10.0.4.254", "255.255.255.0", {"10.0.4.1", "10.0.4.2", "10.0.4.3"}},
        {"10.0.4.253", "255.255.255.0", {"10.0.4.254", "10.0.4.1", "10.0.4.2"}},
        // A /30 has two hosts: the device and one computer.
        {"10.0.4.1", "255.255.255.252", {"10.0.4.2"}},
        {"10.0.4.5", "255.255.255.248", {"10.0.4.6", "10.0.4.1", "10.0.4.2"}},
    };
    run_firmware([&] {
        for (const Case& c : cases) {
            UsbNetworkSettings s;
            std::string file =
                std::string("{\"ip\": \"") + c.ip + "\", \"netmask\": \"" + c.netmask + "\"}";
            usb_network_settings_parse(file.data(), file.size(), &s);
            // The buffer holds the pool's largest size; the returned count says how many rows were
            // filled, one for the /30 case.
            uint8_t pool[USB_NETWORK_DHCP_ENTRIES][4];
            size_t n = usb_network_dhcp_pool(s.ip, s.netmask, pool);
            std::vector<std::string> got;
            for (size_t i = 0; i < n; i++) got.push_back(quad(pool[i]));
            EXPECT_EQ(got, c.pool) << c.ip << "/" << c.netmask;
        }
    });
}

TEST(UsbNetworkDhcp, OnlyALeasedAddressIsOnTheCable) {
    run_firmware([] {
        // Zeroed and built by hand rather than through usb_network_init, so only the settings and
        // the pool are set and no lease exists.
        UsbNetwork usb{};
        usb_network_settings_default(&usb.settings);
        usb.dhcp_count = usb_network_dhcp_pool(usb.settings.ip, usb.settings.netmask, usb.dhcp);
        // No lease was handed out, so .22 passes on pool membership alone; .20 is the device, .24
        // lies just past the three-address pool, and loopback is outside the subnet.
        const uint8_t leased[4] = {10, 0, 4, 22}, device[4] = {10, 0, 4, 20},
                      neighbour[4] = {10, 0, 4, 24}, loopback[4] = {127, 0, 0, 1};
        EXPECT_TRUE(usb_network_is_dhcp_addr(&usb, leased));
        EXPECT_FALSE(usb_network_is_dhcp_addr(&usb, device));
        EXPECT_FALSE(usb_network_is_dhcp_addr(&usb, neighbour));
        EXPECT_FALSE(usb_network_is_dhcp_addr(&usb, loopback));
    });
}

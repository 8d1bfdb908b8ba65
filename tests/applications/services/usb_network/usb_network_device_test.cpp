// A running plim-bar as a computer on the USB cable meets it: the host name through the link's
// mDNS port, the web server under that name, and the options that place the link's ports.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host_process.h"

TEST(UsbNetworkDevice, TheRenamedHostAnswersOnTheLinksPortsAndTheWebServerKnowsItsName) {
    std::string help = run_command(std::string(PLIM_BAR_PATH) + " --help");
    for (const char* option : {"--usb-mdns", "--usb-dhcp", "--usb-iperf"})
        EXPECT_NE(help.find(option), std::string::npos) << option;

    auto data = std::filesystem::temp_directory_path() / ("usb-device-" + std::to_string(getpid()));
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data / "sd/ext/data/settings");
    std::ofstream(data / "sd/ext/data/settings/usb_network_settings.json")
        << R"({"hostname": "deskbar", "ip": "192.168.7.1"})";
    uint16_t web = free_loopback_port(), mdns = free_loopback_port(), dhcp = free_loopback_port(),
             iperf = free_loopback_port();
    auto at = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
    {
        ServerProcess device(
            {PLIM_BAR_PATH, "--data", data.string(), "--usb-listen", at(web), "--usb-mdns",
             at(mdns), "--usb-dhcp", at(dhcp), "--usb-iperf", at(iperf)},
            web, (data / "console.log").string());
        ASSERT_TRUE(device.up());
        std::string dig = "dig +short +time=1 +tries=3 -p " + std::to_string(mdns) + " @127.0.0.1 ";
        EXPECT_EQ(run_command(dig + "deskbar.local A"), "192.168.7.1\n");
        EXPECT_EQ(run_command(dig + "httpd._http._tcp.local SRV"), "0 0 80 deskbar.local.\n");
        // The name a browser on the cable uses for the device, and one it does not answer to.
        std::string curl =
            "curl -s -o /dev/null -w '%{http_code}' http://" + at(web) + "/api/version -H 'Host: ";
        EXPECT_EQ(run_command(curl + "deskbar.local'"), "200");
        EXPECT_EQ(run_command(curl + "zedoduz.local'"), "403");
        EXPECT_TRUE(loopback_port_answers(iperf));
    }
    std::filesystem::remove_all(data);
}

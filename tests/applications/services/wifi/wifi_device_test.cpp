// A running plim-bar on a simulated Wi-Fi network: with the network listed in the
// co-processor's folder and stored in the device's settings, it joins at boot, logs the
// connection, and its web server answers on the host address given for Wi-Fi.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "host_process.h"

namespace {

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The device-data folder of the test, removed however the test ends.
struct DataDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("wifi-device-" + std::to_string(getpid()));
    DataDir() {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~DataDir() { std::filesystem::remove_all(path); }
};

// Waits (up to 30 s) until the file holds text: a running device has got that far.
bool wait_for_text(const std::filesystem::path& path, const std::string& text) {
    for (int i = 0; i < 600; i++) {
        if (file_text(path).find(text) != std::string::npos) return true;
        usleep(50000);
    }
    return false;
}

}  // namespace

TEST(WifiDevice, JoinsTheConfiguredNetworkAtBootAndServesOnIt) {
    DataDir data;
    uint16_t usb_port = free_loopback_port();
    std::vector<std::string> argv{PLIM_BAR_PATH, "--data", data.path.string(), "--usb-listen",
                                  "127.0.0.1:" + std::to_string(usb_port)};
    for (std::string& arg : usb_link_side_ports()) argv.push_back(arg);
    // The first boot makes the card; the device has no network yet.
    {
        ServerProcess first(argv, usb_port, (data.path / "first.log").string());
        ASSERT_TRUE(first.up());
        ASSERT_TRUE(wait_for_text(data.path / "first.log", "No SSID specified"));
    }

    std::ofstream(data.path / "nwp" / "wifi_networks.json")
        << R"({"networks": [{"ssid": "PlimLab", "security": "wpa2",
               "passphrase": "correct horse battery", "dhcp": true, "address": "192.168.1.37"}]})";
    std::filesystem::path settings =
        data.path / "sd" / "ext" / "apps_data" / "wifi" / "settings.json";
    std::ofstream(settings) << R"({"version": 0, "credentials": {"ssid": "PlimLab",
        "security": "wpa2", "psk": "correct horse battery"}, "ip": {"type": "ipv4", "mgmt": "dhcp"}})";

    uint16_t wifi_port = free_loopback_port();
    argv.insert(argv.end(), {"--wifi-listen", "127.0.0.1:" + std::to_string(wifi_port)});
    ServerProcess device(argv, wifi_port, (data.path / "second.log").string());
    // Up means the Wi-Fi listener opened its host side: the network was joined.
    ASSERT_TRUE(device.up());
    std::string code = run_command(
        "curl -s -o /dev/null -w '%{http_code}' --max-time 20 "
        "http://127.0.0.1:" +
        std::to_string(wifi_port) + "/");
    EXPECT_EQ(code.size(), 3u);
    EXPECT_NE(code, "000") << "no HTTP answer over Wi-Fi";
    std::string log = file_text(data.path / "second.log");
    EXPECT_NE(log.find("Connection success\r\n\tSSID:\t\tPlimLab\r\n\tIPv4 address:\t192.168.1.37"),
              std::string::npos)
        << log;
    std::string saved = file_text(settings);
    EXPECT_EQ(saved.find("correct horse battery"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"psk\":\t\"seal1:"), std::string::npos) << saved;
}

// The Wi-Fi service booted as on the device, against the co-processor model over the simulated
// wire: the card with the storage service, the intercom link, the network stack, the model's
// simulated networks answering DHCP, and "WifiSrv" started as the service table starts it.
#pragma once

#include <gtest/gtest.h>
#include <wifi/wifi_i.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kernel_run.h"
#include "sim/nwp/nwp_model.h"
#include "sim/nwp/nwp_wifi.h"

struct WifiBoot {
    sim::NwpModel& model;
    Wifi* wifi;
    sim::NwpWifi& radio() { return model.wifi(); }
    WifiInfo info() const;
    WifiState state() const { return WifiState(info().state); }
    // Waits (board time) until the state is reached and no request is pending.
    bool wait_state(WifiState state, uint32_t timeout_ms = 5000) const;
};

struct WifiBootOptions {
    std::vector<sim::WifiNetwork> networks;
    // Runs with the model on the wire, before the services start.
    std::function<void(sim::NwpModel&)> before_start;
    // The board clock of the boot: virtual unless a test talks to real peers.
    KernelRun kernel{.priority = 16};
};

class WifiTest : public ::testing::Test {
   protected:
    void SetUp() override;
    void TearDown() override;
    // One boot of the device; the card, the co-processor's folder and the device key survive
    // from one boot to the next within a test.
    void boot(const std::function<void(WifiBoot&)>& body, const WifiBootOptions& options = {});

    std::filesystem::path data_dir;
    std::filesystem::path settings_file() const;
    void write_settings(const std::string& json) const;
    std::string read_settings() const;
};

// A WPA2 network that answers DHCP with 192.168.1.37.
sim::WifiNetwork lab_network();
WifiCredentials credentials(const std::string& ssid, WifiSecurityMode mode,
                            const std::string& passphrase);
WifiIpConfig dhcp_config();
WifiIpConfig static_config(const uint8_t address[4]);
bool log_has(const std::string& text);

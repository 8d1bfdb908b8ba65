// The co-processor's Wi-Fi (intercom channel 1) and the simulated networks around it.
//
// The networks are listed in the co-processor's folder, "wifi_networks.json":
//
//   {"networks": [{"ssid": "PlimLab", "security": "wpa2", "passphrase": "lab passphrase",
//                  "rssi": -48, "channel": 6, "bssid": "02:11:22:33:44:55",
//                  "dhcp": true, "address": "192.168.1.20", "netmask": "255.255.255.0",
//                  "gateway": "192.168.1.1"}]}
//
// (security: open, wpa, wpa2, wep, wpa_wpa2_mixed, wpa3, wpa3_transition; dhcp: whether the
// access point's DHCP server answers, and the lease it gives). A missing file means no networks.
//
// Requests are 100 bytes (type, SSID, passphrase, security), answers 1016 bytes (type, status,
// two filler bytes, body): Init answers with the interface's MAC address (made on the first run,
// kept in "wifi_mac"); Scan with the networks in range (at most 28, RSSI as its magnitude in one
// byte); Connect succeeds only for a network in range with the same security and passphrase
// (else AccessPointNotFound or AuthenticationFailed); Disconnect leaves the network. While joined
// it reports on its own (type 4) when the network goes away (2, "lost"), comes back (1) or stays
// away for a minute (0, "gone": it gives up and leaves it). Frames of channel 2 are not served:
// on the host board the device's IP traffic does not pass through the co-processor.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "nwp_model.h"

namespace sim {

struct WifiNetwork {
    std::string ssid;
    uint8_t security = 2;  // WPA2
    std::string passphrase;
    int rssi = -50;
    uint16_t channel = 6;
    std::array<uint8_t, 6> bssid{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    bool dhcp = true;
    std::array<uint8_t, 4> address{192, 168, 1, 20};
    std::array<uint8_t, 4> netmask{255, 255, 255, 0};
    std::array<uint8_t, 4> gateway{192, 168, 1, 1};
    bool in_range = true;
};

class NwpWifi : public NwpModel::Channel {
   public:
    static constexpr uint8_t kChannel = 1;
    static constexpr size_t kRequestBytes = 100;
    static constexpr size_t kResponseBytes = 1016;
    static constexpr uint8_t kBackendInfo = 4;
    // How long a lost network may stay away before the co-processor gives it up.
    static constexpr uint64_t kGiveUpUs = 60'000'000;

    struct Counters {
        std::array<uint64_t, 4> requests{};  // by type: init, scan, connect, disconnect
        uint64_t bad_requests = 0;           // frames of another length or type
        uint64_t leases = 0;
    };

    // Loads the networks from the model's folder.
    explicit NwpWifi(NwpModel& model);

    void on_frame(const uint8_t* data, size_t size) override;
    void on_reset() override;

    // ---- the host board's controls (tests, the panel) ----
    const std::vector<WifiNetwork>& networks() const { return networks_; }
    void set_networks(std::vector<WifiNetwork> networks) { networks_ = std::move(networks); }
    // The network of that name, or nullptr (to change its settings in place).
    WifiNetwork* network(const std::string& ssid);
    // Takes a network out of range and back; the joined one is lost and regained.
    void drop(const std::string& ssid);
    void restore(const std::string& ssid);
    // Answers nothing on the channel (a co-processor that lost a request).
    void set_silent(bool silent) { silent_ = silent; }
    // The SSID joined ("" when none), and whether its link is up.
    const std::string& joined() const { return joined_; }
    bool link_up() const { return !joined_.empty() && !lost_; }
    const std::array<uint8_t, 6>& mac() const { return mac_; }
    const Counters& counters() const { return counters_; }

    // The access point's DHCP server, as the board's network port asks it: a lease for the
    // joined network while its link is up and its server answers.
    bool dhcp_lease(const uint8_t hw_address[6], uint8_t address[4], uint8_t netmask[4],
                    uint8_t gateway[4]);

   private:
    void answer(uint8_t type, uint8_t status, const std::vector<uint8_t>& body, uint64_t delay_us);
    void report(uint8_t state);
    void connect(const uint8_t* request);

    NwpModel& model_;
    std::vector<WifiNetwork> networks_;
    std::array<uint8_t, 6> mac_{};
    std::string joined_;
    bool lost_ = false;
    uint64_t lost_epoch_ = 0;  // bumped by every loss and return: a stale give-up does nothing
    bool silent_ = false;
    Counters counters_;
};

}  // namespace sim

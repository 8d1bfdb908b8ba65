// The Wi-Fi service against the co-processor model over the simulated wire: joining at boot
// with the passphrase sealed on the card, requests refused by the state, connect outcomes,
// scans, settings files that break the rules, a link lost and regained, DHCP time-outs on the
// virtual clock, a co-processor that stops answering or sends what it should not, and the
// Wi-Fi listener following the link.

#include <netkit/net_iface.h>
#include <netkit/net_mgr.h>
#include <network/network.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>
#include <vemi/core/timer.h>
#include <vemi/core/vemi_kernel.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "firmware_run.h"
#include "host_process.h"
#include "link_boot.h"
#include "link_fixture.h"
#include "wifi_fixture.h"

namespace {

// The address the lab network's DHCP server leases; the tests compare it against the service's
// reported configuration and the network interface.
const uint8_t kLease[4] = {192, 168, 1, 37};

// strnlen is bounded by the field size, so an SSID that fills the whole field with no terminator
// still gives a string of at most that many characters.
std::string ssid_of(const WifiInfo& info) {
    return std::string(info.ssid, strnlen(info.ssid, sizeof(info.ssid)));
}

// Version 0 settings with the passphrase in plain text; after a boot that reads them, the service
// is expected to write the passphrase back sealed.
constexpr const char* kLegacySettings =
    R"({"version": 0,
        "credentials": {"ssid": "PlimLab", "security": "WPA2", "psk": "correct horse battery"},
        "ip": {"type": "ipv4", "mgmt": "dhcp"}})";

}  // namespace

// Two boots share one card: the first joins from the plain-text file and seals it, and the second
// must open the sealed passphrase and join again.
TEST_F(WifiTest, JoinsTheStoredNetworkAtBootSealsThePassphraseAndRejoinsAfterARestart) {
    write_settings(kLegacySettings);
    // The same options serve both boots, so the model offers the identical network each time.
    WifiBootOptions options{{lab_network()}, nullptr};
    boot(
        [&](WifiBoot& b) {
            ASSERT_EQ(b.state(), WifiStateConnected);
            WifiInfo info = b.info();
            EXPECT_EQ(ssid_of(info), "PlimLab");
            EXPECT_EQ(info.security_mode, WifiSecurityModeWpa2);
            EXPECT_EQ(info.ip_config.mgmt, WifiIpManagementDynamic);
            EXPECT_EQ(0, memcmp(info.ip_config.ip4.address.addr, kLease, 4));
            NetIfaceInfo iface = net_iface_get(NetIfaceWifi);
            EXPECT_TRUE(iface.up);
            EXPECT_TRUE(iface.dhcp);
            EXPECT_EQ(0, memcmp(iface.address, kLease, 4));
            // The interface's hardware address must be the MAC the co-processor model reports.
            EXPECT_EQ(0, memcmp(iface.hw_address, b.radio().mac().data(), 6));
        },
        options);
    // The log is read after the boot returns, so these lines come from the first boot.
    EXPECT_TRUE(log_has("Connecting to \"PlimLab\""));
    EXPECT_TRUE(
        log_has("Connection success\r\n\tSSID:\t\tPlimLab\r\n\tIPv4 address:\t192.168.1.37"));
    std::string saved = read_settings();
    EXPECT_EQ(saved.find("correct horse battery"), std::string::npos) << saved;
    // The service writes its JSON with a tab after each colon, and the sealed passphrase carries
    // the "seal1:" prefix in the same "psk" key.
    EXPECT_NE(saved.find("\"psk\":\t\"seal1:"), std::string::npos) << "sealed in place" << saved;

    // A restart: the sealed passphrase opens on the same device and the network is joined.
    boot(
        [&](WifiBoot& b) {
            EXPECT_EQ(b.state(), WifiStateConnected);
            EXPECT_EQ(b.radio().joined(), "PlimLab");
            // The counters belong to this boot's model; exactly one connect means the sealed
            // passphrase opened on the first try.
            EXPECT_EQ(b.radio().counters().requests[WifiRequestTypeConnect], 1u);
        },
        options);
    // The second boot must not write the passphrase back in plain text either.
    EXPECT_EQ(read_settings().find("correct horse battery"), std::string::npos);
}

// With no settings file, the boot finds no SSID and stays disconnected; refused requests must be
// answered locally and leave the co-processor's request counters untouched.
TEST_F(WifiTest, RequestsTheStateRefusesNeverReachTheCoProcessor) {
    boot(
        [&](WifiBoot& b) {
            ASSERT_EQ(b.state(), WifiStateDisconnected);
            EXPECT_TRUE(log_has("No SSID specified"));
            EXPECT_EQ(wifi_disconnect(b.wifi), WifiStatusAlreadyDisconnected);

            WifiCredentials c =
                credentials("PlimLab", WifiSecurityModeWpa2, "correct horse battery");
            WifiIpConfig ip = dhcp_config();
            ASSERT_EQ(wifi_connect(b.wifi, &c, &ip), WifiStatusOk);
            auto sent = b.radio().counters().requests;

            WifiScanResult results[4];
            // Preset to 99 so the test can see that a refused scan still resets the count to 0.
            size_t count = 99;
            EXPECT_EQ(wifi_scan(b.wifi, results, &count, 4), WifiStatusScanNotPossible);
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(wifi_connect(b.wifi, &c, &ip), WifiStatusAlreadyConnected);
            EXPECT_EQ(b.radio().counters().requests, sent) << "a refused request went out";
            // Each refused request logs its request type and status as numbers, one line per
            // refusal.
            EXPECT_TRUE(log_has("Request type: 1 failed with status: 5"));
            EXPECT_TRUE(log_has("Request type: 2 failed with status: 3"));

            // A real disconnect goes to the co-processor and must also bring the interface down.
            EXPECT_EQ(wifi_disconnect(b.wifi), WifiStatusOk);
            EXPECT_EQ(b.state(), WifiStateDisconnected);
            EXPECT_EQ(b.radio().joined(), "");
            EXPECT_FALSE(net_iface_get(NetIfaceWifi).up);
            WifiInfo info = b.info();
            // After a disconnect the info reports -99 for RSSI and an empty SSID, unlike the
            // reconnecting state, which keeps the lost network's values.
            EXPECT_EQ(info.rssi, -99);
            EXPECT_EQ(ssid_of(info), "");
            EXPECT_EQ(wifi_disconnect(b.wifi), WifiStatusAlreadyDisconnected);
            EXPECT_TRUE(log_has("Request type: 3 failed with status: 4"));
        },
        {{lab_network()}, nullptr});
    // A disconnect forgets the network.
    EXPECT_NE(read_settings().find("\"ssid\":\t\"\""), std::string::npos) << read_settings();
}

// One row of the connect table: the network the model offers, the credentials the device sends,
// and the status wifi_connect must return.
struct ConnectCase {
    const char* name;
    sim::WifiNetwork network;
    WifiCredentials credentials;
    WifiStatus status;
};

// Lets GoogleTest print a case by its name instead of dumping the struct's bytes in failure
// messages.
static void PrintTo(const ConnectCase& c, std::ostream* os) {
    *os << c.name;
}

// Combines the booting fixture with a parameter, so each ConnectCase runs in its own boot with a
// fresh settings file.
class WifiConnectTest : public WifiTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(WifiConnectTest, AnswersAsTheAccessPointDoes) {
    // Rows can be run alone by name, for example
    // Wifi/WifiConnectTest.AnswersAsTheAccessPointDoes/WrongPassphrase.
    const ConnectCase& c = GetParam();
    // A network stored before, out of reach now.
    write_settings(R"({"version": 0, "credentials": {"ssid": "Home", "security": "open"},
                       "ip": {"type": "ipv4", "mgmt": "dhcp"}})");
    // The stored "Home" network is not offered by the model, so the boot's own join attempt fails.
    boot(
        [&](WifiBoot& b) {
            // wait_state rather than state(): the boot's attempt on "Home" may still be pending,
            // and a connect sent while it is pending would be refused by the state instead of
            // answered by the access point.
            ASSERT_TRUE(b.wait_state(WifiStateDisconnected));
            WifiIpConfig ip = dhcp_config();
            EXPECT_EQ(wifi_connect(b.wifi, &c.credentials, &ip), c.status);
            if (c.status == WifiStatusOk) {
                EXPECT_EQ(b.state(), WifiStateConnected);
                EXPECT_EQ(ssid_of(b.info()), c.network.ssid);
            } else {
                EXPECT_EQ(b.state(), WifiStateDisconnected);
                EXPECT_FALSE(net_iface_get(NetIfaceWifi).up);
            }
        },
        {{c.network}, nullptr});
    // A network that was joined replaces the stored one; one that was not leaves it.
    std::string stored = c.status == WifiStatusOk ? c.network.ssid : "Home";
    EXPECT_NE(read_settings().find("\"" + stored + "\""), std::string::npos) << read_settings();
}

// A router that boots slower than the device after a power cut, or refuses it for a while:
// the stored network is kept through any number of boots and joined once it answers.
TEST_F(WifiTest, ANetworkAbsentOrRefusingAtBootIsKeptAndJoinedLater) {
    write_settings(kLegacySettings);
    // Same SSID as the lab network but a different passphrase, so the stored passphrase fails
    // authentication as if the router refused the device.
    sim::WifiNetwork refusing = lab_network();
    refusing.passphrase = "changed for a while";
    // First a boot with no network at all, then one where the network refuses; after each, the
    // stored SSID must still be in the file.
    for (const std::vector<sim::WifiNetwork>& networks :
         {std::vector<sim::WifiNetwork>{}, std::vector<sim::WifiNetwork>{refusing}}) {
        boot([&](WifiBoot& b) { EXPECT_TRUE(b.wait_state(WifiStateDisconnected)); },
             {networks, nullptr});
        EXPECT_NE(read_settings().find("\"PlimLab\""), std::string::npos) << read_settings();
    }
    // The third boot offers the right network and must join from the same kept settings.
    boot([&](WifiBoot& b) { EXPECT_TRUE(b.wait_state(WifiStateConnected)); },
         {{lab_network()}, nullptr});
}

// Starts from the lab network, so everything but the SSID, security and passphrase (DHCP, channel,
// signal) stays as in the lab network.
static sim::WifiNetwork network_with(std::string ssid, uint8_t security, std::string passphrase) {
    sim::WifiNetwork n = lab_network();
    n.ssid = std::move(ssid);
    n.security = security;
    n.passphrase = std::move(passphrase);
    return n;
}

const std::string kHexPsk(64, 'a');
// 33 characters: the longest SSID the 34-byte field holds with its terminator.
const std::string kLongSsid(33, 'S');

// The name generator turns each row's name into the test's suffix; WrongSecurityMode shows that a
// known SSID with the wrong mode gives an authentication failure, not an access point that is not
// found.
INSTANTIATE_TEST_SUITE_P(
    Wifi, WifiConnectTest,
    ::testing::Values(
        ConnectCase{"RightPassphrase", lab_network(),
                    credentials("PlimLab", WifiSecurityModeWpa2, "correct horse battery"),
                    WifiStatusOk},
        ConnectCase{"WrongPassphrase", lab_network(),
                    credentials("PlimLab", WifiSecurityModeWpa2, "wrong horse"),
                    WifiStatusAuthenticationFailed},
        ConnectCase{"WrongSecurityMode", lab_network(),
                    credentials("PlimLab", WifiSecurityModeWpa3, "correct horse battery"),
                    WifiStatusAuthenticationFailed},
        ConnectCase{"UnknownNetwork", lab_network(),
                    credentials("Elsewhere", WifiSecurityModeWpa2, "correct horse battery"),
                    WifiStatusAccessPointNotFound},
        ConnectCase{"OpenNetwork", network_with("Cafe", WifiSecurityModeOpen, ""),
                    credentials("Cafe", WifiSecurityModeOpen, ""), WifiStatusOk},
        ConnectCase{"HexPskFillsTheField", network_with("HexNet", WifiSecurityModeWpa2, kHexPsk),
                    credentials("HexNet", WifiSecurityModeWpa2, kHexPsk), WifiStatusOk},
        ConnectCase{"LongestSsid", network_with(kLongSsid, WifiSecurityModeWpa2, kHexPsk),
                    credentials(kLongSsid, WifiSecurityModeWpa2, kHexPsk), WifiStatusOk}),
    [](const ::testing::TestParamInfo<ConnectCase>& p) { return p.param.name; });

// An SSID that fills all 34 bytes of the field is cut to 33, so nothing after it (the
// passphrase, in the request) is ever printed or sent as part of it.
TEST_F(WifiTest, AnSsidThatFillsItsFieldIsCutAndNeverRunsIntoThePassphrase) {
    // The SSID is one byte longer than kLongSsid; the tap captures the connect request as it
    // leaves the device, to check its layout.
    boot(
        [&](WifiBoot& b) {
            WifiCredentials c = credentials(std::string(34, 'X'), WifiSecurityModeWpa2, kHexPsk);
            WifiIpConfig ip = dhcp_config();
            std::vector<uint8_t> request;
            // Returning false lets the frame continue to the model, which still answers it; the
            // tap only records the frame.
            b.model.set_frame_tap([&](uint8_t channel, const uint8_t* data, size_t size) {
                if (channel == IntercomChannelWifi && data[0] == WifiRequestTypeConnect)
                    request.assign(data, data + size);
                return false;
            });
            // No network is named with 33 X's, so the model answers that the access point was not
            // found.
            EXPECT_EQ(wifi_connect(b.wifi, &c, &ip), WifiStatusAccessPointNotFound);
            // The connect request is 100 bytes: the type in byte 0, the SSID field in bytes 1 to
            // 34 (so byte 34 must be the terminator), and the passphrase from byte 35 for 64
            // bytes.
            ASSERT_EQ(request.size(), 100u);
            EXPECT_EQ(request[34], 0) << "the SSID field is terminated";
            EXPECT_EQ(std::string(reinterpret_cast<char*>(&request[35]), 64), kHexPsk);
        },
        {{lab_network()}, nullptr});
    // The log shows the SSID cut to 33 characters.
    std::string line = "Connecting to \"" + std::string(33, 'X') + "\"";
    EXPECT_TRUE(log_has(line));
    EXPECT_FALSE(log_has(kHexPsk)) << "the passphrase reached the log";
}

TEST_F(WifiTest, StaticConfigurationNeedsNoDhcp) {
    const uint8_t address[4] = {10, 9, 8, 7};
    sim::WifiNetwork n = lab_network();
    // With DHCP off in the model, a DHCP connect would time out, so success proves the static path
    // never asks for a lease.
    n.dhcp = false;
    boot(
        [&](WifiBoot& b) {
            WifiCredentials c =
                credentials("PlimLab", WifiSecurityModeWpa2, "correct horse battery");
            WifiIpConfig ip = static_config(address);
            ASSERT_EQ(wifi_connect(b.wifi, &c, &ip), WifiStatusOk);
            WifiInfo info = b.info();
            EXPECT_EQ(info.ip_config.mgmt, WifiIpManagementStatic);
            EXPECT_EQ(0, memcmp(info.ip_config.ip4.address.addr, address, 4));
            EXPECT_EQ(0, memcmp(net_iface_get(NetIfaceWifi).address, address, 4));
        },
        {{n}, nullptr});
    std::string saved = read_settings();
    // The saved file holds the static address in dotted form, and the netmask that static_config
    // supplies.
    EXPECT_NE(saved.find("\"address\":\t\"10.9.8.7\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"netmask\":\t\"255.255.255.0\""), std::string::npos) << saved;
}

TEST_F(WifiTest, ScanGivesAtMostWhatWasAskedFor) {
    std::vector<sim::WifiNetwork> many;
    // 30 networks, more than one scan frame can carry.
    for (int i = 0; i < 30; i++) many.push_back(network_with("Net" + std::to_string(i), 2, "x"));
    boot(
        [&](WifiBoot& b) {
            WifiScanResult results[WIFI_SCAN_RESULTS_MAX];
            size_t count = 0;
            ASSERT_EQ(wifi_scan(b.wifi, results, &count, 10), WifiStatusOk);
            EXPECT_EQ(count, 10u);
            // Results keep the model's order, so slot 9 holds Net9.
            EXPECT_STREQ(results[9].ssid, "Net9");
            EXPECT_EQ(results[9].security_mode, WifiSecurityModeWpa2);
            // Scan results carry the RSSI as a magnitude: the lab network's -48 is reported as 48.
            EXPECT_EQ(results[9].rssi, 48);
            ASSERT_EQ(wifi_scan(b.wifi, results, &count, WIFI_SCAN_RESULTS_MAX), WifiStatusOk);
            // Asking for the maximum still gives only 28 of the 30, because one answer frame holds
            // no more.
            EXPECT_EQ(count, 28u) << "a frame holds 28";
        },
        {many, nullptr});
}

// The co-processor model's list of networks is read from its folder; an entry whose RSSI does
// not fit the scan answer's byte is skipped, and the others are still served.
TEST_F(WifiTest, ModelSkipsANetworkEntryItCannotReport) {
    // The model reads this file from its folder at boot; default options offer no other networks,
    // so the file is the only source.
    std::filesystem::create_directories(data_dir / "nwp");
    std::ofstream(data_dir / "nwp" / "wifi_networks.json")
        << R"({"networks": [{"ssid": "Faraway", "security": "open", "rssi": -3000000000},
                            {"ssid": "Cafe", "security": "open", "rssi": -61}]})";
    boot([&](WifiBoot& b) {
        // The entry with -3000000000 cannot be put into the answer's RSSI byte and is left out,
        // while the Cafe entry is kept.
        ASSERT_EQ(b.radio().networks().size(), 1u);
        WifiScanResult results[4];
        size_t count = 0;
        ASSERT_EQ(wifi_scan(b.wifi, results, &count, 4), WifiStatusOk);
        ASSERT_EQ(count, 1u);
        EXPECT_STREQ(results[0].ssid, "Cafe");
        // The Cafe entry's -61 comes back as 61, the same magnitude form as in
        // ScanGivesAtMostWhatWasAskedFor.
        EXPECT_EQ(results[0].rssi, 61);
    });
}

// A co-processor whose scan answer claims 200 results with SSIDs that fill their fields: the
// count stops at the frame's 28 slots (and the caller's room), every SSID is terminated.
TEST_F(WifiTest, ScanAnswersThatBreakTheFrameAreCut) {
    // The tap answers scans itself: returning true keeps the request from the model, and the
    // forged frame is sent back in its place.
    boot([&](WifiBoot& b) {
        b.model.set_frame_tap([&](uint8_t channel, const uint8_t* data, size_t) {
            if (channel != IntercomChannelWifi || data[0] != WifiRequestTypeScan) return false;
            // A full-size frame filled with 'Z' leaves every SSID slot without a terminator.
            std::vector<uint8_t> frame(WIFI_RESPONSE_SIZE, 'Z');
            frame[0] = WifiRequestTypeScan;
            frame[1] = WifiStatusOk;
            // The byte this frame uses as the result count, set to 200, far beyond what the frame
            // holds.
            frame[1012] = 200;
            b.model.send_frame(IntercomChannelWifi, frame.data(), frame.size());
            return true;
        });
        // Two extra slots, filled with 0x7F, reveal any write past the WIFI_SCAN_RESULTS_MAX slots
        // handed over; that maximum is 28, as the checks at index 28 and the death case with 29
        // show.
        WifiScanResult results[WIFI_SCAN_RESULTS_MAX + 2];
        memset(results, 0x7F, sizeof results);
        size_t count = 0;
        ASSERT_EQ(wifi_scan(b.wifi, results, &count, WIFI_SCAN_RESULTS_MAX), WifiStatusOk);
        EXPECT_EQ(count, 28u);
        // Each SSID copied out is cut to 33 characters and terminated.
        EXPECT_EQ(strlen(results[27].ssid), 33u);
        EXPECT_EQ(results[28].ssid[0], 0x7F) << "written past the caller's room";
    });
}

// One broken settings file and the name its test runs under.
struct SettingsCase {
    const char* name;
    const char* json;
};

static void PrintTo(const SettingsCase& c, std::ostream* os) {
    *os << c.name;
}

class WifiSettingsTest : public WifiTest, public ::testing::WithParamInterface<SettingsCase> {};

// Each file breaks exactly one rule; the service must log the failure, send no connect, and
// rewrite the file with defaults (an empty SSID).
TEST_P(WifiSettingsTest, FileThatBreaksARuleIsReplacedByDefaultsAndNothingIsJoined) {
    write_settings(GetParam().json);
    boot(
        [&](WifiBoot& b) {
            EXPECT_EQ(b.state(), WifiStateDisconnected);
            EXPECT_EQ(b.radio().counters().requests[WifiRequestTypeConnect], 0u);
        },
        {{lab_network()}, nullptr});
    EXPECT_TRUE(log_has("Failed to load settings, using defaults"));
    EXPECT_NE(read_settings().find("\"ssid\":\t\"\""), std::string::npos) << read_settings();
}

// A valid ip block pasted into several cases by string-literal joining, so those cases differ from
// a good file only in the rule they break.
#define LAB_IP R"("ip": {"type": "ipv4", "mgmt": "dhcp"})"
INSTANTIATE_TEST_SUITE_P(
    Wifi, WifiSettingsTest,
    ::testing::Values(
        SettingsCase{"VersionOne",
                     R"({"version": 1, "credentials": {"ssid": "PlimLab", "security": "wpa2",
                         "psk": "correct horse battery"}, )" LAB_IP "}"},
        SettingsCase{
            "NoPskForAProtectedNetwork",
            R"({"version": 0, "credentials": {"ssid": "PlimLab", "security": "wpa2"}, )" LAB_IP
            "}"},
        SettingsCase{"UnknownSecurity",
                     R"({"version": 0, "credentials": {"ssid": "PlimLab", "security": "wpa4",
                         "psk": "x"}, )" LAB_IP "}"},
        SettingsCase{"AddressPartAbove255",
                     R"({"version": 0, "credentials": {"ssid": "PlimLab", "security": "open"},
                         "ip": {"type": "ipv4", "mgmt": "static", "settings": {
                         "address": "192.168.1.256", "netmask": "255.255.255.0",
                         "gateway": "192.168.1.1"}}})"},
        SettingsCase{"SealedPskThatDoesNotOpen",
                     R"({"version": 0, "credentials": {"ssid": "PlimLab", "security": "wpa2",
                         "psk": "seal1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}, )" LAB_IP
                     "}"},
        SettingsCase{"NotJson", "{\"version\": 0, \"credentials\": "}),
    [](const ::testing::TestParamInfo<SettingsCase>& p) { return p.param.name; });

// An open network stored without a passphrase is valid, and the file the service writes back has
// no "psk" key at all.
TEST_F(WifiTest, OpenNetworkNeedsNoPsk) {
    write_settings(R"({"version": 0, "credentials": {"ssid": "Cafe", "security": "Open"}, )" LAB_IP
                   "}");
    boot([&](WifiBoot& b) { EXPECT_EQ(b.state(), WifiStateConnected); },
         {{network_with("Cafe", WifiSecurityModeOpen, "")}, nullptr});
    EXPECT_EQ(read_settings().find("psk"), std::string::npos) << read_settings();
}

TEST_F(WifiTest, LinkLostIsWaitedForAndRegained) {
    write_settings(kLegacySettings);
    boot(
        [&](WifiBoot& b) {
            ASSERT_EQ(b.state(), WifiStateConnected);
            // Dropping the network in the model makes the co-processor report the link as lost.
            b.radio().drop("PlimLab");
            ASSERT_TRUE(b.wait_state(WifiStateReconnecting));
            EXPECT_FALSE(net_iface_get(NetIfaceWifi).up);
            // While reconnecting, the info still shows the lost network's channel 11 and RSSI of
            // -48.
            EXPECT_EQ(b.info().channel, 11);
            EXPECT_EQ(b.info().rssi, -48);

            b.radio().restore("PlimLab");
            ASSERT_TRUE(b.wait_state(WifiStateConnected));
            EXPECT_TRUE(net_iface_get(NetIfaceWifi).up);
            EXPECT_EQ(0, memcmp(b.info().ip_config.ip4.address.addr, kLease, 4));
            // Regaining the link runs DHCP again, so two leases have been given in this boot.
            EXPECT_EQ(b.radio().counters().leases, 2u);

            // Gone for good: the co-processor gives up after a minute, and so does the device.
            b.radio().drop("PlimLab");
            ASSERT_TRUE(b.wait_state(WifiStateReconnecting));
            // The co-processor gives up after about a minute; 65 s of board time leaves some slack
            // for the device to follow.
            ASSERT_TRUE(b.wait_state(WifiStateDisconnected, 65000));
            EXPECT_EQ(b.info().rssi, -99);
        },
        {{lab_network()}, nullptr});
    EXPECT_TRUE(log_has("Disconnected from \"PlimLab\", trying to reconnect"));
    EXPECT_TRUE(log_has("Reconnected to \"PlimLab\""));
}

// On the virtual clock: a network whose DHCP server does not answer fails the connect after
// 30 s with the interface down; the next connect waits the whole time again instead of taking
// anything left over; a server that starts answering during the wait is heard at its next
// request.
TEST_F(WifiTest, DhcpTimeOutAndALateServer) {
    sim::WifiNetwork n = lab_network();
    // DHCP is off, so every DHCP connect waits out the full 30 s timeout.
    n.dhcp = false;
    boot(
        [&](WifiBoot& b) {
            WifiCredentials c =
                credentials("PlimLab", WifiSecurityModeWpa2, "correct horse battery");
            WifiIpConfig ip = dhcp_config();
            // Two rounds: the second must again take 30 to 31 s, proving the wait restarts instead
            // of reusing time left from the first.
            for (int round = 0; round < 2; round++) {
                uint32_t start = vemi_get_tick();
                EXPECT_EQ(wifi_connect(b.wifi, &c, &ip), WifiStatusTimeout);
                uint32_t took = vemi_get_tick() - start;
                EXPECT_GE(took, 30000u);
                EXPECT_LT(took, 31000u);
                EXPECT_EQ(b.state(), WifiStateDisconnected);
                NetIfaceInfo iface = net_iface_get(NetIfaceWifi);
                EXPECT_FALSE(iface.up);
                EXPECT_FALSE(iface.dhcp);
            }
            EXPECT_TRUE(log_has("Failed to receive IP configuration"));

            // The timer callback receives only a void*, so the pointer to the model's network is
            // wrapped in a struct that lives on this stack until the timer is freed.
            struct Later {
                sim::WifiNetwork* network;
            } later{b.radio().network("PlimLab")};
            // After 5 s of board time the model's DHCP server starts answering, in the middle of
            // the device's wait.
            VemiTimer* timer = vemi_timer_alloc(
                [](void* context) { static_cast<Later*>(context)->network->dhcp = true; },
                VemiTimerTypeOnce, &later);
            vemi_timer_start(timer, 5000);
            uint32_t start = vemi_get_tick();
            EXPECT_EQ(wifi_connect(b.wifi, &c, &ip), WifiStatusOk);
            uint32_t took = vemi_get_tick() - start;
            EXPECT_GE(took, 5000u);
            // The lease arrives at the device's next DHCP request: at most 8 s after the server
            // comes up at 5 s, plus 1 s of slack, giving 14 s.
            EXPECT_LE(took, 5000u + 8000u + 1000u) << "a retry every 8 s at most";
            vemi_timer_free(timer);
            EXPECT_EQ(0, memcmp(b.info().ip_config.ip4.address.addr, kLease, 4));
        },
        {{n}, nullptr});
}

TEST_F(WifiTest, SilentCoProcessorAnswersTheCallerWithATimeout) {
    boot(
        [&](WifiBoot& b) {
            // A silent model receives requests but never answers them.
            b.radio().set_silent(true);
            WifiScanResult results[2];
            size_t count = 0;
            uint32_t start = vemi_get_tick();
            EXPECT_EQ(wifi_scan(b.wifi, results, &count, 2), WifiStatusTimeout);
            // A scan gives up after at least 10 s, and a connect after at least 30 s.
            EXPECT_GE(vemi_get_tick() - start, 10000u);
            WifiCredentials c =
                credentials("PlimLab", WifiSecurityModeWpa2, "correct horse battery");
            WifiIpConfig ip = dhcp_config();
            start = vemi_get_tick();
            EXPECT_EQ(wifi_connect(b.wifi, &c, &ip), WifiStatusTimeout);
            EXPECT_GE(vemi_get_tick() - start, 30000u);
            EXPECT_EQ(b.state(), WifiStateDisconnected);
            // The slot is free again and a co-processor that answers is heard.
            b.radio().set_silent(false);
            EXPECT_EQ(wifi_scan(b.wifi, results, &count, 2), WifiStatusOk);
            EXPECT_EQ(count, 1u);
        },
        {{lab_network()}, nullptr});
}

// While the service waits for DHCP, news from the co-processor does not hold up the link: what
// does not fit the queue is dropped, and frames on other channels keep arriving.
TEST_F(WifiTest, NewsDuringADhcpWaitNeverStallsTheLink) {
    sim::WifiNetwork n = lab_network();
    // With no DHCP answer, the connect sits in its DHCP wait for the full timeout, which is the
    // window this test uses.
    n.dhcp = false;
    boot(
        [&](WifiBoot& b) {
            Inbox inbox;
            Intercom* intercom = static_cast<Intercom*>(vemi_record_open(RECORD_INTERCOM));
            // Matter-channel frames collect in the inbox, so the test can see that the shared link
            // still delivers while Wi-Fi frames are stuck.
            intercom_set_rx_callback(intercom, IntercomChannelMatter, Inbox::callback, &inbox);
            WifiCredentials c =
                credentials("PlimLab", WifiSecurityModeWpa2, "correct horse battery");
            // The thread gets its own copy of the credentials, kept on this stack until the join.
            struct Call {
                Wifi* wifi;
                WifiCredentials credentials;
            } call{b.wifi, c};
            // wifi_connect blocks through the DHCP wait, so it runs on its own thread while the
            // test sends frames.
            VemiThread* caller = vemi_thread_alloc_ex(
                "caller", 4096,
                [](void* context) -> int32_t {
                    auto* args = static_cast<Call*>(context);
                    WifiIpConfig config = dhcp_config();
                    return wifi_connect(args->wifi, &args->credentials, &config);
                },
                &call);
            vemi_thread_start(caller);
            // News is sent only once the service is inside its DHCP wait.
            ASSERT_TRUE(wait_for([] { return log_has("Waiting for IP configuration"); }, 2000));
            std::vector<uint8_t> news(WIFI_RESPONSE_SIZE, 0);
            // Eight unsolicited backend-info frames, more than the service's queue takes, so some
            // must be dropped rather than block the receive path.
            news[0] = WifiRequestTypeBackendInfo;
            news[4] = 2;
            for (int i = 0; i < 8; i++)
                b.model.send_frame(IntercomChannelWifi, news.data(), news.size());
            const uint8_t ping[3] = {1, 2, 3};
            b.model.send_frame(IntercomChannelMatter, ping, sizeof ping);
            // The Matter frame sent after the Wi-Fi news must arrive within 1 s.
            EXPECT_TRUE(wait_for([&] { return inbox.frames.size() == 1; }, 1000))
                << "the link stood still behind the Wi-Fi channel";
            EXPECT_GT(b.wifi->backend_dropped, 0u);
            vemi_thread_join(caller);
            // The connect still ends in a timeout, because DHCP never answers.
            EXPECT_EQ(vemi_thread_get_return_code(caller), WifiStatusTimeout);
            vemi_thread_free(caller);
            // The callback is removed before the inbox on this stack goes away.
            intercom_set_rx_callback(intercom, IntercomChannelMatter, nullptr, nullptr);
            vemi_record_close(RECORD_INTERCOM);
        },
        {{n}, nullptr});
    EXPECT_TRUE(log_has("Backend information dropped: queue full"));
}

// Frames that break the channel's rules are not processed: another length, or an answer that
// no request is waiting for.
TEST_F(WifiTest, FramesThatBreakTheChannelRulesAreNotProcessed) {
    boot(
        [&](WifiBoot& b) {
            // A frame shorter than WIFI_RESPONSE_SIZE is dropped with a log line.
            std::vector<uint8_t> short_frame(500, 0);
            b.model.send_frame(IntercomChannelWifi, short_frame.data(), short_frame.size());
            std::vector<uint8_t> stray(WIFI_RESPONSE_SIZE, 0);
            // A full-size connect answer sent while no connect is pending.
            stray[0] = WifiRequestTypeConnect;
            b.model.send_frame(IntercomChannelWifi, stray.data(), stray.size());
            // The frames are handled in order, so once the stray answer is logged, the short frame
            // has already been handled too.
            ASSERT_TRUE(
                wait_for([] { return log_has("Unexpected answer to request type 2"); }, 1000));
            EXPECT_TRUE(log_has("Frame of 500 bytes on the Wi-Fi channel dropped"));
            EXPECT_EQ(b.state(), WifiStateDisconnected);
            EXPECT_FALSE(net_iface_get(NetIfaceWifi).up);
        },
        {{lab_network()}, nullptr});
}

// A listener made on 0.0.0.0 serves Wi-Fi while the link is up: its host side opens when the
// device joins and closes when the link goes.
TEST_F(WifiTest, ListenerServesWifiOnlyWhileTheLinkIsUp) {
    boot(
        [&](WifiBoot& b) {
            const uint8_t lo[4] = {127, 0, 0, 1};
            // Maps port 80 on the Wi-Fi interface to the host's loopback address;
            // net_conn_host_port then gives the host port, which is 0 while the Wi-Fi side is
            // closed.
            net_iface_set_port(NetIfaceWifi, 80, lo, 0);
            // The thread must be set up for networking before a manager is made on it.
            network_init_current_thread(nullptr);
            NetMgr* mgr = net_mgr_alloc();
            NetConn* listener = net_mgr_listen(mgr, "tcp://0.0.0.0:80", nullptr, nullptr);
            ASSERT_NE(listener, nullptr);
            // One poll lets the manager react to the current interface state before the host port
            // is read.
            net_mgr_poll(mgr, 0);
            EXPECT_EQ(net_conn_host_port(listener, NetIfaceWifi), 0) << "Wi-Fi is down";

            WifiCredentials c =
                credentials("PlimLab", WifiSecurityModeWpa2, "correct horse battery");
            WifiIpConfig ip = dhcp_config();
            ASSERT_EQ(wifi_connect(b.wifi, &c, &ip), WifiStatusOk);
            net_mgr_poll(mgr, 0);
            uint16_t port = net_conn_host_port(listener, NetIfaceWifi);
            EXPECT_TRUE(loopback_port_answers(port));

            b.radio().drop("PlimLab");
            ASSERT_TRUE(b.wait_state(WifiStateReconnecting));
            // After the link is lost, one poll must close the host side, so the port stops
            // answering.
            net_mgr_poll(mgr, 0);
            EXPECT_EQ(net_conn_host_port(listener, NetIfaceWifi), 0);
            EXPECT_FALSE(loopback_port_answers(port));

            b.radio().restore("PlimLab");
            ASSERT_TRUE(b.wait_state(WifiStateConnected));
            net_mgr_poll(mgr, 0);
            // Once the link is back, the manager reopens the host side, possibly on another port,
            // so the port is read again.
            EXPECT_TRUE(loopback_port_answers(net_conn_host_port(listener, NetIfaceWifi)));
            net_mgr_free(mgr);
            network_deinit_current_thread(nullptr);
        },
        {{lab_network()}, nullptr});
}

// A call that must stop the device, and the message the death test matches in its output.
struct WifiMisuse {
    const char* name;
    std::function<void(WifiBoot&)> body;
    const char* message;
};

static void PrintTo(const WifiMisuse& m, std::ostream* os) {
    *os << m.name;
}

class WifiDeathTest : public WifiTest, public ::testing::WithParamInterface<WifiMisuse> {};

TEST_P(WifiDeathTest, StopsTheDevice) {
    // With the threadsafe style, the death test runs again in a fresh process, which the board's
    // running threads need.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // GetParam is static, so the lambda needs no captures.
    EXPECT_DEATH(boot([](WifiBoot& b) { GetParam().body(b); }), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Wifi, WifiDeathTest,
    ::testing::Values(WifiMisuse{"ScanForMoreThanAFrameHolds",
                                 [](WifiBoot& b) {
                                     // 29 is one more than WIFI_SCAN_RESULTS_MAX (28), and the
                                     // service stops the device rather than refusing the call.
                                     WifiScanResult results[29];
                                     size_t count;
                                     wifi_scan(b.wifi, results, &count, 29);
                                 },
                                 "scan max_count out of range"},
                      WifiMisuse{"TransitionTheTableDoesNotAllow",
                                 [](WifiBoot& b) {
                                     // From Disconnected, the state table has no direct move to
                                     // Connected.
                                     wifi_state_transition(b.wifi, WifiStateConnected, nullptr,
                                                           nullptr);
                                 },
                                 "Invalid transition from WifiStateDisconnected"},
                      WifiMisuse{"RequestWithoutTheApiSlot",
                                 [](WifiBoot& b) {
                                     WifiMessage message{};
                                     message.request_type = WifiRequestTypeDisconnect;
                                     // A message posted straight onto the request queue, bypassing
                                     // the API; the delay gives the service thread time to take
                                     // the message and stop.
                                     vemi_api_post(b.wifi->requests, &message, &message.lock);
                                     vemi_delay_ms(10);
                                 },
                                 "Wi-Fi request without the API slot"}),
    [](const ::testing::TestParamInfo<WifiMisuse>& p) { return p.param.name; });

/*
 * Fixture helpers for the Wi-Fi service tests. WifiTest gives each test its own device-data folder
 * and storage card, and reads and writes the Wi-Fi settings file inside it. boot() resets the net
 * kit and board, loads any requested networks into the simulated co-processor, and attaches the
 * Wi-Fi link. It then starts the storage, link, network, USB and Wi-Fi services, waits for Wi-Fi
 * to settle, runs the test body, and closes the records before detaching the link. The free
 * functions build a sample network, credentials and IP configs for the tests to use.
 */
#include "wifi_fixture.h"

#include <netkit/net_iface.h>
#include <netkit/net_kit.h>
#include <network/network.h>
#include <unistd.h>
#include <usb_network/usb_network.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "firmware_run.h"
#include "link_boot.h"
#include "sim/nwp/wifi_link.h"
#include "storage_service_run.h"

WifiInfo WifiBoot::info() const {
    WifiInfo i;
    wifi_get_info(wifi, &i);
    return i;
}

bool WifiBoot::wait_state(WifiState wanted, uint32_t timeout_ms) const {
    // Both conditions must hold at the same check, so a matching state while the API is still
    // locked does not count yet; the result is whatever wait_for returns.
    return wait_for([&] { return state() == wanted && !wifi_api_is_locked(wifi); }, timeout_ms);
}

namespace {

// A death test's child process runs the test again from its start: it takes its parent's
// folder, which the parent removes, instead of leaving one of its own behind.
constexpr const char* kInheritedDataDir = "PLIM_WIFI_TEST_DATA";

}  // namespace

void WifiTest::SetUp() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // One folder, not nested ones, for the "Suite/Case" names of parametrised tests.
    std::string name = std::string(test->test_suite_name()) + "-" + test->name();
    std::replace(name.begin(), name.end(), '/', '-');
    // A set variable means this process is a death-test child, which reuses the parent's folder;
    // otherwise the folder is named by pid and test, e.g. "plim-wifi-4120-Suite-Case".
    const char* inherited = std::getenv(kInheritedDataDir);
    data_dir = inherited ? std::filesystem::path(inherited)
                         : std::filesystem::temp_directory_path() /
                               ("plim-wifi-" + std::to_string(getpid()) + "-" + name);
    // Overwriting keeps the variable in the environment that a death-test child inherits.
    setenv(kInheritedDataDir, data_dir.c_str(), 1);
    storage_card_setup(data_dir);
}

void WifiTest::TearDown() {
    // Unsetting first lets the next test in the same process name a fresh folder of its own.
    unsetenv(kInheritedDataDir);
    std::filesystem::remove_all(data_dir);
}

std::filesystem::path WifiTest::settings_file() const {
    return data_dir / "sd" / "ext" / "apps_data" / "wifi" / "settings.json";
}

void WifiTest::write_settings(const std::string& json) const {
    // The parent folders are made first so the write succeeds on a fresh card; the stream
    // truncates any earlier file.
    std::filesystem::create_directories(settings_file().parent_path());
    std::ofstream(settings_file()) << json;
}

std::string WifiTest::read_settings() const {
    // A missing file leaves the stream failed, and the iterator pair then yields an empty string.
    std::ifstream in(settings_file());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WifiTest::boot(const std::function<void(WifiBoot&)>& body, const WifiBootOptions& options) {
    run_firmware(
        [&] {
            net_kit_reset();
            std::unique_ptr<sim::NwpModel> model = link_board_reset();
            // An empty list leaves the model with the networks that link_board_reset gave it.
            if (!options.networks.empty()) model->wifi().set_networks(options.networks);
            // The hook runs before the link is attached and before any service starts, so its
            // changes to the model are seen from the first boot step.
            if (options.before_start) options.before_start(*model);
            sim::wifi_link_attach(*model);
            storage_service_start();
            link_service_start();
            network_on_system_start();
            // Wi-Fi adds its interface after the USB link's.
            VemiThread* usb = vemi_thread_alloc_service("USBSrv", 4096, usb_srv, nullptr);
            vemi_thread_set_appid(usb, "usb_srv");
            vemi_thread_start(usb);
            VemiThread* service = vemi_thread_alloc_service("WifiSrv", 4096, wifi_srv, nullptr);
            vemi_thread_set_appid(service, "wifi");
            vemi_thread_start(service);
            // The model is held by reference and lives until this lambda returns, after the body
            // has run.
            WifiBoot boot{*model, static_cast<Wifi*>(vemi_record_open(RECORD_WIFI))};
            // Up once Init has been answered and the stored network (if any) has been tried.
            ASSERT_TRUE(wait_for(
                [&] {
                    // Unknown means Init is still unanswered and Connecting means the stored
                    // network is still being tried; any other state, such as having no stored
                    // network, counts as settled.
                    WifiState s = boot.state();
                    return s != WifiStateUnknown && s != WifiStateConnecting &&
                           !wifi_api_is_locked(boot.wifi);
                },
                40000))
                << "the Wi-Fi service did not settle";
            body(boot);
            vemi_record_close(RECORD_WIFI);
            vemi_record_close(RECORD_INTERCOM);
            vemi_record_close(RECORD_STORAGE);
            sim::wifi_link_detach();
        },
        FirmwareRun{.kernel = options.kernel});
}

sim::WifiNetwork lab_network() {
    sim::WifiNetwork n;
    n.ssid = "PlimLab";
    n.security = WifiSecurityModeWpa2;
    n.passphrase = "correct horse battery";
    n.rssi = -48;
    n.channel = 11;
    n.bssid = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    n.address = {192, 168, 1, 37};
    return n;
}

WifiCredentials credentials(const std::string& ssid, WifiSecurityMode mode,
                            const std::string& passphrase) {
    WifiCredentials c{};
    // A string longer than the field is cut to the field's size; the zeroed struct leaves shorter
    // strings NUL-padded.
    std::memcpy(c.ssid, ssid.data(), std::min(ssid.size(), sizeof(c.ssid)));
    std::memcpy(c.passphrase, passphrase.data(), std::min(passphrase.size(), sizeof(c.passphrase)));
    c.security_mode = uint8_t(mode);
    return c;
}

WifiIpConfig dhcp_config() {
    WifiIpConfig c{};
    c.mgmt = WifiIpManagementDynamic;
    c.type = WifiIpTypeV4;
    return c;
}

WifiIpConfig static_config(const uint8_t address[4]) {
    WifiIpConfig c{};
    c.mgmt = WifiIpManagementStatic;
    c.type = WifiIpTypeV4;
    std::memcpy(c.ip4.address.addr, address, 4);
    c.ip4.mask = WifiIpv4{{255, 255, 255, 0}};
    c.ip4.gateway = WifiIpv4{{address[0], address[1], address[2], 1}};
    return c;
}

bool log_has(const std::string& text) {
    // Searches the whole firmware log written so far, not only the lines logged since the last
    // check.
    return firmware_log().find(text) != std::string::npos;
}

// The SNTP service booted as on the device beside the Wi-Fi service, the card and the network
// stack: its settings file, the RTC adjustment and its range, the schedule on the virtual clock
// against a server that never answers, and the RTC set from a real time server by address and
// by name.

#include <datetime/datetime.h>
#include <netkit/net_dns.h>
#include <sntp/sntp_i.h>
#include <vemi/core/log.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>
#include <vemi_hal/vemi_hal_rtc.h>

#include <chrono>
#include <fstream>
#include <string>

#include "firmware_run.h"
#include "link_boot.h"
#include "loopback_peers.h"
#include "storage_service_run.h"
#include "wifi_fixture.h"

namespace {

// Wi-Fi settings written only for an on-network boot, so the Wi-Fi service joins lab_network() by
// DHCP before boot_sntp starts SntpSrv.
constexpr const char* kWifiSettings =
    R"({"version": 0,
        "credentials": {"ssid": "PlimLab", "security": "wpa2", "psk": "correct horse battery"},
        "ip": {"type": "ipv4", "mgmt": "dhcp"}})";

// Host wall-clock time in milliseconds since the Unix epoch. The real-server test takes one
// reading before an update and one after, and expects the RTC and the UTC timestamp to fall
// between them.
int64_t host_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Counts every occurrence of text in the whole firmware log. Each search restarts one character
// past the last hit, so overlapping matches are counted too.
size_t count_of(const std::string& text) {
    const std::string& log = firmware_log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
}

// Adds to the Wi-Fi fixture the SNTP settings file on the simulated card and a boot that starts
// the SNTP service and hands its record to the test body.
class SntpTest : public WifiTest {
   protected:
    // The file lives under the card's ext folder in the test's data directory. The service loads
    // it at start and saves to it, which the saving test reads back on the host.
    std::filesystem::path sntp_file() const {
        return data_dir / "sd" / "ext" / "apps_data" / "sntp" / "settings.json";
    }
    void write_sntp(const std::string& json) const {
        std::filesystem::create_directories(sntp_file().parent_path());
        // Written as given, so a test can leave fields out or put in out-of-range values and see
        // what the service loads.
        std::ofstream(sntp_file()) << json;
    }
    // A boot with the device on the lab network (or on none) and SntpSrv started as the
    // service table starts it.
    void boot_sntp(const std::function<void(Sntp*)>& body, bool on_network,
                   KernelRun kernel = {.priority = 16}) {
        WifiBootOptions options;
        // Off the network no Wi-Fi settings are written and no network is offered, which the
        // disconnected-Wi-Fi test relies on.
        if (on_network) {
            write_settings(kWifiSettings);
            options.networks = {lab_network()};
        }
        // Passed through so the real-server tests can run on BoardClockReal instead of the default
        // board clock.
        options.kernel = kernel;
        boot(
            [&](WifiBoot& b) {
                if (on_network) {
                    // Waits up to 10000 ms for the join before SntpSrv starts, so an attempt at
                    // the boot delay finds Wi-Fi already up.
                    ASSERT_TRUE(b.wait_state(WifiStateConnected, 10000));
                }
                // Raised before the thread starts, so the log the tests search holds the service's
                // debug lines from its very first one.
                vemi_log_set_level(VemiLogLevelDebug);
                VemiThread* t = vemi_thread_alloc_service("SntpSrv", 1024, sntp_srv, nullptr);
                vemi_thread_set_appid(t, "sntp");
                vemi_thread_start(t);
                Sntp* sntp = static_cast<Sntp*>(vemi_record_open(RECORD_SNTP));
                body(sntp);
                vemi_record_close(RECORD_SNTP);
            },
            options);
    }
};

}  // namespace

// ---- settings ----

TEST_F(SntpTest, SettingsOutOfRangeOrMissingTakeTheirDefaults) {
    // 900 for timezone and 299 for retry_sync_interval are refused and fall back to the 240 and
    // 600 checked below. boot_delay is absent and takes 300, while 7200 is accepted as given.
    write_sntp(R"({"timezone": 900, "background_sync_interval": 7200, "retry_sync_interval": 299,
                   "server_address": "udp://time.test:123", "is_enabled": false})");
    boot_sntp(
        [&](Sntp* sntp) {
            SntpSettings s;
            sntp_get_settings(sntp, &s);
            EXPECT_EQ(s.timezone_offset, 240);
            EXPECT_EQ(s.background_sync_interval, 7200u);
            EXPECT_EQ(s.retry_sync_interval, 600u);
            EXPECT_EQ(s.boot_delay, 300u);
            EXPECT_STREQ(s.server_address, "udp://time.test:123");
            EXPECT_FALSE(s.is_enabled);
            EXPECT_TRUE(log_has("Invalid timezone setting, loading default"));
            EXPECT_TRUE(log_has("Invalid retry_sync_interval setting, loading default"));
            EXPECT_TRUE(log_has("Failed to load boot_delay setting, using default"));
            // An accepted value logs nothing, unlike each refused or missing one above.
            EXPECT_FALSE(log_has("Invalid background_sync_interval"));
        },
        false);
}

TEST_F(SntpTest, SavingSkipsValuesOutOfRangeAndKeepsTheRest) {
    boot_sntp(
        [&](Sntp* sntp) {
            SntpSettings s;
            sntp_get_settings(sntp, &s);
            // -720 is accepted, but 601 for boot_delay is refused. The rest of the same save still
            // applies.
            s.timezone_offset = -720;
            s.boot_delay = 601;  // out of range: the stored value stays
            s.is_enabled = false;
            std::string server = "udp://ntp.example:10123";
            snprintf(s.server_address, sizeof s.server_address, "%s", server.c_str());
            // Returns true although one field was refused, because the range check drops single
            // fields rather than the whole save.
            ASSERT_TRUE(sntp_set_settings(sntp, &s));
            EXPECT_TRUE(log_has("Invalid boot_delay setting save attempt"));
            SntpSettings back;
            sntp_get_settings(sntp, &back);
            EXPECT_EQ(back.timezone_offset, -720);
            // 300 is what boot_delay held before the save, kept because 601 was refused.
            EXPECT_EQ(back.boot_delay, 300u);
            EXPECT_STREQ(back.server_address, server.c_str());
            EXPECT_FALSE(back.is_enabled);
            // A save puts the schedule into SntpStateRetry even with is_enabled now false.
            EXPECT_EQ(sntp_get_state(sntp), SntpStateRetry);
        },
        false);
    // Read on the host after the boot has ended. The saved JSON holds -720 and has no 601
    // anywhere.
    std::ifstream in(sntp_file());
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(file.find("-720"), std::string::npos) << file;
    EXPECT_EQ(file.find("601"), std::string::npos) << file;
}

// ---- the RTC adjustment ----

TEST_F(SntpTest, AnAnswerOutsideTheRtcsRangeLeavesItAsItIs) {
    // One call to sntp_rtc_adjust_time, with the instant in milliseconds since the Unix epoch and
    // the offset in minutes. For example, 12:00 UTC with offset 240 shows as 16:00.
    struct Case {
        int64_t utc_ms;
        int32_t offset;
        bool written;
        const char* local;  // what the RTC then shows
    };
    // The cases show that the check is made on the local time after the offset is added. Only
    // years 2000 to 2099 are written. 2000-01-01 00:00 UTC with -60 becomes 1999-12-31 23:00 and
    // is refused, while with +60 it becomes 01:00 and is written. In the 2024 case the 500 ms are
    // dropped, giving 16:00:00.
    const Case cases[] = {
        {0, 240, false, ""},             // a zero answer: 1970
        {-2208988800000, 0, false, ""},  // the protocol's own zero: 1900
        {4102444800000, 0, false, ""},   // 2100-01-01 00:00:00 UTC
        {4102444799999, 0, true, "2099-12-31 23:59:59"},
        {4102430400000, 240, false, ""},  // 2099-12-31 20:00 UTC is 2100 in the zone
        {946684800000, -60, false, ""},   // 2000-01-01 00:00 UTC is 1999 in the zone
        {946684800000, 60, true, "2000-01-01 01:00:00"},
        {1709208000500, 240, true, "2024-02-29 16:00:00"},
    };
    run_firmware([&] {
        for (const Case& c : cases) {
            // Each case starts from 2031-06-01 00:00:00, so a refused case is proven by the RTC
            // still showing exactly that.
            DateTime before{0, 0, 0, 1, 6, 2031, 7};
            vemi_hal_rtc_set_datetime(&before);
            EXPECT_EQ(sntp_rtc_adjust_time(c.utc_ms, c.offset), c.written) << c.utc_ms;
            DateTime d{};
            vemi_hal_rtc_get_datetime(&d);
            char shown[32];
            snprintf(shown, sizeof shown, "%04u-%02u-%02u %02u:%02u:%02u", d.year, d.month, d.day,
                     d.hour, d.minute, d.second);
            EXPECT_EQ(shown, std::string(c.written ? c.local : "2031-06-01 00:00:00")) << c.utc_ms;
        }
    });
    // Logged by the 2024 case with its milliseconds, although the RTC itself holds whole seconds
    // only.
    EXPECT_TRUE(log_has("Exact UTC time: 2024-02-29 12:00:00.500"));
    EXPECT_TRUE(log_has("Time outside the RTC's range"));
}

// ---- the schedule ----

TEST_F(SntpTest, WithWifiDisconnectedTheTimerTicksButNothingIsAsked) {
    write_sntp(R"({"boot_delay": 60})");
    boot_sntp(
        [&](Sntp* sntp) {
            // 200 s on the board clock with a 60 s boot delay. The test expects three checks that
            // find Wi-Fi down, a thread still running, and a state still at SntpStateBoot.
            vemi_delay_ms(200 * 1000);
            EXPECT_EQ(count_of("Wifi is not connected"), 3u);
            EXPECT_FALSE(log_has("Stopping thread"));
            EXPECT_EQ(sntp_get_state(sntp), SntpStateBoot);
        },
        false);
}

TEST_F(SntpTest, ASilentServerTimesOutAfter30SecondsAndTheRetryIntervalFollows) {
    // The handler returns an empty string for every request and the test expects a timeout, so the
    // server is counted as never answering. received() counts the requests that reach it.
    UdpPeer silent("127.0.0.6", [](const std::string&) { return std::string(); });
    // The peer's port is only known at run time, so the JSON is built around it.
    write_sntp(
        R"({"boot_delay": 60, "retry_sync_interval": 300, "server_address": "udp://127.0.0.6:)" +
        std::to_string(silent.port()) + "\"}");
    boot_sntp(
        [&](Sntp* sntp) {
            uint32_t start = vemi_get_tick();
            ASSERT_TRUE(wait_for([] { return log_has("SNTP time update failed"); }, 200 * 1000));
            // The boot delay of 60 s plus the 30 s timeout gives about 90 s after start. The 89 to
            // 92 s window allows for the scheduling slack of the service thread.
            uint32_t failed_at = vemi_get_tick() - start;
            EXPECT_TRUE(log_has("SNTP update timeout"));
            EXPECT_TRUE(log_has("Stopping thread"));
            // Exactly one request: the service does not resend while it waits out the 30 s.
            EXPECT_EQ(silent.received(), 1);
            // Asked at the boot delay, given up 30 s later.
            EXPECT_GE(failed_at, 89u * 1000);
            EXPECT_LE(failed_at, 92u * 1000);
            EXPECT_EQ(sntp_get_state(sntp), SntpStateRetry);
            // The next attempt comes at the retry interval after the failure.
            ASSERT_TRUE(wait_for([&] { return silent.received() == 2; }, 400 * 1000));
            uint32_t second_at = vemi_get_tick() - start;
            // The retry_sync_interval of 300 s counts from the failure. A second request inside
            // 299 to 302 s after it proves the next attempt is not timed from the first request.
            EXPECT_GE(second_at, failed_at + 299 * 1000);
            EXPECT_LE(second_at, failed_at + 302 * 1000);
        },
        true);
}

// ---- a real time server ----

TEST_F(SntpTest, ARealServerSetsTheRtcToLocalTimeByAddressAndByName) {
    // One local time server is reached two ways: by its address, and by the name time.test, which
    // the resolver maps to that address.
    TimeServer server;
    DnsResolver resolver({"--address=/time.test/" + std::string(TimeServer::ip())});
    std::string port = std::to_string(server.port());
    boot_sntp(
        [&](Sntp* sntp) {
            // Points the network stack at the resolver. It is undone at the end with a null server
            // and port 0.
            ASSERT_TRUE(net_dns_set_server("127.0.0.1", resolver.port()));
            for (std::string url : {"udp://" + std::string(TimeServer::ip()) + ":" + port,
                                    "udp://time.test:" + port}) {
                // An RTC far off first, so that only the server can have set it right.
                DateTime wrong{0, 0, 0, 1, 1, 2001, 1};
                // The RTC is set to a wrong date before each URL, so it can only be right if this
                // URL's update set it.
                vemi_hal_rtc_set_datetime(&wrong);
                firmware_log_clear();
                SntpSettings s;
                sntp_get_settings(sntp, &s);
                // An offset of -150 minutes means the RTC should read UTC minus 9000 s.
                s.timezone_offset = -150;
                snprintf(s.server_address, sizeof s.server_address, "%s", url.c_str());
                // The update happens between these two host readings. The checks then allow 1 s on
                // each side for rounding to whole seconds.
                int64_t before = host_now_ms();
                ASSERT_TRUE(sntp_set_settings(sntp, &s));
                // Waits on either outcome, so a failure ends the wait at once and is reported by
                // the next check instead of as a timeout.
                ASSERT_TRUE(wait_for(
                    [] {
                        return log_has("SNTP time update successful") ||
                               log_has("SNTP time update failed");
                    },
                    20000))
                    << url;
                int64_t after = host_now_ms();
                EXPECT_TRUE(log_has("SNTP time update successful")) << url;
                // The RTC holds local time, so its timestamp is compared with host time shifted by
                // the offset.
                int64_t local = vemi_hal_rtc_get_timestamp();
                EXPECT_GE(local, before / 1000 - 150 * 60 - 1) << url;
                EXPECT_LE(local, after / 1000 - 150 * 60 + 1) << url;
                // sntp_get_utc_timestamp carries no offset, so it is compared with host time
                // directly.
                int64_t utc = sntp_get_utc_timestamp(sntp);
                EXPECT_GE(utc, before / 1000 - 1) << url;
                EXPECT_LE(utc, after / 1000 + 1) << url;
                EXPECT_EQ(sntp_get_state(sntp), SntpStateInSync) << url;
            }
            net_dns_set_server(nullptr, 0);
        },
        true, KernelRun{.clock = BoardClockReal, .priority = 16});
}

TEST_F(SntpTest, NewSettingsWhileInSyncMoveTheScheduleToRetryUntilTheNextSuccess) {
    TimeServer server;
    std::string url =
        "udp://" + std::string(TimeServer::ip()) + ":" + std::to_string(server.port());
    boot_sntp(
        [&](Sntp* sntp) {
            SntpSettings s;
            sntp_get_settings(sntp, &s);
            snprintf(s.server_address, sizeof s.server_address, "%s", url.c_str());
            ASSERT_TRUE(sntp_set_settings(sntp, &s));
            // The first save starts an attempt against the local server, which must reach
            // SntpStateInSync within 20 s.
            ASSERT_TRUE(wait_for([&] { return sntp_get_state(sntp) == SntpStateInSync; }, 20000));
            // Settings change while in sync: the attempt that follows at once succeeds and the
            // schedule goes back to the background interval, not the retry interval for good.
            firmware_log_clear();
            // Only retry_sync_interval changes, yet the state reads SntpStateRetry as soon as the
            // save returns.
            s.retry_sync_interval = 300;
            ASSERT_TRUE(sntp_set_settings(sntp, &s));
            EXPECT_EQ(sntp_get_state(sntp), SntpStateRetry);
            ASSERT_TRUE(wait_for([&] { return sntp_get_state(sntp) == SntpStateInSync; }, 20000));
            EXPECT_TRUE(log_has("SNTP time update successful"));
        },
        true, KernelRun{.clock = BoardClockReal, .priority = 16});
}

TEST_F(SntpTest, WithNoResolverAServerNameIsAnOrdinaryFailedAttempt) {
    // No DNS server is set in this test, so resolving the name fails. The attempt logs an SNTP
    // error and ends in SntpStateRetry, as a timeout would.
    write_sntp(R"({"boot_delay": 60, "server_address": "udp://time.nowhere.test:123"})");
    boot_sntp(
        [&](Sntp* sntp) {
            ASSERT_TRUE(wait_for([] { return log_has("SNTP time update failed"); }, 100 * 1000));
            EXPECT_TRUE(log_has("SNTP error: "));
            EXPECT_EQ(sntp_get_state(sntp), SntpStateRetry);
        },
        true);
}

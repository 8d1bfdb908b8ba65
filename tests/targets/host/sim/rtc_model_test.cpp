// The RTC chip model behind the RTC operations: set at the factory from the host's clock and
// the default zone, moved by the board clock, kept across power-off in the device-data folder.

#include "sim/rtc_model.h"

#include <gtest/gtest.h>
#include <kernel/kernel.h>
#include <unistd.h>
#include <vemi/core/vemi_kernel.h>
#include <vemi_hal/vemi_hal_rtc.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "firmware_run.h"
#include "hal/board_config.h"

namespace {

// The host's clock, as the test sets it: 2031-05-06 07:08:09 UTC.
int64_t host_ms = 1935817689000;
int64_t fake_host_clock() {
    return host_ms;
}

class RtcModel : public ::testing::Test {
   protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("plim-rtc-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        board_config_set_data_dir(dir_.string());
        host_ms = 1935817689000;
        sim::rtc_set_host_clock(fake_host_clock);
    }
    void TearDown() override {
        sim::rtc_set_host_clock(nullptr);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
};

// The RTC's date and time as "YYYY-MM-DD hh:mm:ss wdN".
std::string read() {
    DateTime d{};
    vemi_hal_rtc_get_datetime(&d);
    char text[40];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u wd%u", d.year, d.month, d.day,
             d.hour, d.minute, d.second, d.weekday);
    return text;
}

// One boot of the board with the RTC powered on as the HAL does at bring-up.
void boot(const std::function<void()>& body) {
    run_firmware([&] {
        sim::rtc_power_on();
        body();
    });
}

}  // namespace

TEST_F(RtcModel, ANewRtcIsSetAtTheFactoryToTheHostsClockInTheDefaultZone) {
    boot([] {
        // 07:08:09 UTC plus four hours.
        EXPECT_EQ(read(), "2031-05-06 11:08:09 wd2");  // a Tuesday
        EXPECT_EQ(vemi_hal_rtc_get_timestamp(),
                  host_ms / 1000 + sim::kRtcFactoryOffsetMinutes * 60);
    });
}

TEST_F(RtcModel, RunsFromTheBoardClock) {
    boot([] {
        int64_t start = vemi_hal_rtc_get_timestamp();
        // The host's clock stands still; only board time (virtual here) moves the RTC.
        vemi_delay_ms(25u * 3600u * 1000u + 500u);
        EXPECT_EQ(vemi_hal_rtc_get_timestamp(), start + 25 * 3600);
        vemi_delay_ms(600);
        EXPECT_EQ(vemi_hal_rtc_get_timestamp(), start + 25 * 3600 + 1);
    });
}

TEST_F(RtcModel, WritingSetsTheDateAndStartsTheSecondAfresh) {
    boot([] {
        vemi_delay_ms(700);  // part-way through a second
        DateTime set{23, 59, 58, 28, 2, 2024, 3};
        vemi_hal_rtc_set_datetime(&set);
        vemi_delay_ms(990);
        EXPECT_EQ(read(), "2024-02-28 23:59:58 wd3");
        vemi_delay_ms(2010);
        EXPECT_EQ(read(), "2024-02-29 00:00:01 wd4");
    });
}

TEST_F(RtcModel, KeepsRunningWhileTheDeviceIsOff) {
    DateTime set{12, 0, 0, 15, 6, 2030, 6};
    boot([&] {
        vemi_hal_rtc_set_datetime(&set);
        vemi_delay_ms(5000);
    });
    // Off for an hour (host time), then on again: the coin cell kept it going.
    host_ms += 3600 * 1000;
    boot([&] {
        EXPECT_EQ(vemi_hal_rtc_get_timestamp(), datetime_datetime_to_timestamp(&set) + 3600);
    });
    // A host clock that went back while the device was off does not take the RTC back.
    host_ms -= 24 * 3600 * 1000;
    boot([&] {
        EXPECT_EQ(vemi_hal_rtc_get_timestamp(), datetime_datetime_to_timestamp(&set) + 3600);
    });
}

TEST_F(RtcModel, ALongRunKeepsItsAdvanceEvenWhenStoppedWithoutWarning) {
    int64_t start = 0;
    boot([&] {
        start = vemi_hal_rtc_get_timestamp();
        // Ten virtual minutes; the RTC is read now and then, as the clock face does.
        for (int i = 0; i < 10; i++) {
            vemi_delay_ms(60 * 1000);
            (void)vemi_hal_rtc_get_timestamp();
        }
    });
    boot([&] { EXPECT_EQ(vemi_hal_rtc_get_timestamp(), start + 600); });
}

TEST_F(RtcModel, ADateTheRtcCannotHoldStopsTheDevice) {
    EXPECT_DEATH(boot([] {
                     DateTime bad{0, 0, 0, 1, 1, 2100, 5};
                     vemi_hal_rtc_set_datetime(&bad);
                 }),
                 "RTC: invalid date and time");
}

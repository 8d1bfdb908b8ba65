// The charger model and the power I2C bus as the firmware's HAL sees them: register transfers,
// read-to-clear flags and the interrupt line, the watchdog, reset, faults on the bus, and the
// power switch. Written from the part's register behaviour, not from the driver.

#include <gtest/gtest.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>
#include <vemi_hal/vemi_hal_gpio.h>
#include <vemi_hal/vemi_hal_i2c.h>

#include <vector>

#include "control/board_controls.h"
#include "firmware_run.h"
#include "hal/board_gpio.h"

namespace {

constexpr uint8_t kCharger = 0xD6;

std::vector<uint8_t> read(uint8_t reg, size_t size, bool* ok = nullptr) {
    std::vector<uint8_t> data(size);
    vemi_hal_i2c_acquire(VemiHalI2cBusPower);
    bool done = vemi_hal_i2c_read_reg(VemiHalI2cBusPower, kCharger, reg, data.data(), size, 50);
    vemi_hal_i2c_release(VemiHalI2cBusPower);
    if (ok) *ok = done;
    return data;
}

bool write(uint8_t reg, std::vector<uint8_t> data) {
    vemi_hal_i2c_acquire(VemiHalI2cBusPower);
    bool done =
        vemi_hal_i2c_write_reg(VemiHalI2cBusPower, kCharger, reg, data.data(), data.size(), 50);
    vemi_hal_i2c_release(VemiHalI2cBusPower);
    return done;
}

int edges = 0;
void count_edge(void*) {
    edges++;
}

class ChargerModelTest : public ::testing::Test {
   protected:
    void SetUp() override {
        board_controls_reset();
        board_gpio_reset();
    }
    void TearDown() override { board_controls_reset(); }
};

TEST_F(ChargerModelTest, RegistersAfterPowerOnAndReset) {
    run_firmware([] {
        EXPECT_EQ(read(0x48, 1)[0], 0x19);                             // part number 3, revision 1
        EXPECT_EQ(read(0x06, 2), (std::vector<uint8_t>{0x01, 0x2C}));  // 3 A input limit
        EXPECT_TRUE(write(0x06, {0x00, 0x32}));
        EXPECT_EQ(board_charger_reading().input_limit_ma, 500u);
        EXPECT_TRUE(write(0x0F, {0x82}));  // charging off
        EXPECT_FALSE(board_charger_reading().charge_enabled);
        // REG_RST: every register back to its default, the bit clears itself.
        EXPECT_TRUE(write(0x09, {0x45}));
        EXPECT_EQ(board_charger_reading().input_limit_ma, 3000u);
        EXPECT_TRUE(board_charger_reading().charge_enabled);
        EXPECT_EQ(read(0x09, 1)[0] & 0x40, 0);
        // Read-only registers keep their value.
        EXPECT_TRUE(write(0x48, {0x00}));
        EXPECT_EQ(read(0x48, 1)[0], 0x19);
    });
}

TEST_F(ChargerModelTest, VbusFlagPullsTheLineLowUnlessMasked) {
    run_firmware([] {
        edges = 0;
        vemi_hal_gpio_init(&gpio_charger_int, VemiHalGpioModeInterruptFall, VemiHalGpioPullUp,
                           VemiHalGpioSpeedLow);
        vemi_hal_gpio_add_int_callback(&gpio_charger_int, count_edge, nullptr);
        // Everything but VBUS presence masked, the ADC on.
        EXPECT_TRUE(write(0x28, {0xFE, 0xFF, 0xFF, 0xFF}));
        EXPECT_TRUE(write(0x2E, {0x80}));
        read(0x22, 4);
        BoardCharger plain;
        plain.pd = false;
        board_usb_plug(plain);
        vemi_delay_ms(100);
        EXPECT_EQ(edges, 1);
        EXPECT_TRUE(vemi_hal_gpio_read(&gpio_charger_int)) << "a pulse, not a level";
        std::vector<uint8_t> flags = read(0x22, 4);
        EXPECT_EQ(flags[0] & 0x01, 0x01);
        // The charge status changed too (charging began), but its flag is masked: no pulse.
        EXPECT_EQ(flags[1] & 0x80, 0x80);
        EXPECT_EQ(read(0x22, 4), (std::vector<uint8_t>{0, 0, 0, 0})) << "cleared by the read";
        EXPECT_EQ(read(0x1B, 1)[0] & 0x01, 0x01);  // VBUS present
        EXPECT_EQ(read(0x1C, 1)[0] >> 5, 3);       // fast charge from 60 %
        std::vector<uint8_t> vbus = read(0x35, 2);
        EXPECT_EQ(vbus[0] << 8 | vbus[1], 5000);
        EXPECT_EQ(edges, 1);
        // Masked, VBUS going away raises the flag without a pulse.
        EXPECT_TRUE(write(0x28, {0xFF}));
        board_usb_unplug();
        vemi_delay_ms(100);
        EXPECT_EQ(edges, 1);
        EXPECT_EQ(read(0x22, 1)[0] & 0x01, 0x01);
        vemi_hal_gpio_remove_int_callback(&gpio_charger_int);
    });
}

TEST_F(ChargerModelTest, WatchdogRestoresDefaultsUnlessTurnedOff) {
    run_firmware([] {
        EXPECT_TRUE(write(0x06, {0x00, 0x32}));
        vemi_delay_ms(39000);
        EXPECT_EQ(board_charger_reading().input_limit_ma, 500u);
        vemi_delay_ms(2000);
        EXPECT_EQ(board_charger_reading().input_limit_ma, 3000u) << "40 s watchdog expired";
        EXPECT_EQ(read(0x22, 1)[0] & 0x20, 0x20);
        EXPECT_TRUE(write(0x10, {0x88}));  // WD_RST, watchdog off
        EXPECT_TRUE(write(0x06, {0x00, 0x32}));
        vemi_delay_ms(200000);
        EXPECT_EQ(board_charger_reading().input_limit_ma, 500u);
    });
}

TEST_F(ChargerModelTest, BatteryFollowsLoadAndChargingOverBoardTime) {
    run_firmware([] {
        write(0x10, {0x88});
        board_battery_set_capacity(1000);
        board_battery_set_load(1000);
        vemi_delay_ms(1);
        double start = board_charger_reading().level;
        vemi_delay_ms(360000);  // 100 mAh out of 1000
        EXPECT_NEAR(board_charger_reading().level, start - 10, 0.01);
        EXPECT_EQ(board_charger_reading().battery_ma, -1000);
        // On USB with a 1 A input limit at 5 V, the system comes first.
        write(0x06, {0x00, 100});
        write(0x03, {0x00, 150});  // 1.5 A charge limit
        BoardCharger plain;
        plain.pd = false;
        board_usb_plug(plain);
        vemi_delay_ms(1000);
        BoardChargerReading r = board_charger_reading();
        EXPECT_GT(r.battery_ma, 0);
        EXPECT_LT(r.battery_ma, 300);
        EXPECT_EQ(r.input_ma, 1000u);
        board_battery_set_load(100);
        vemi_delay_ms(1000);
        EXPECT_NEAR(board_charger_reading().battery_ma, 1064, 30);
        board_battery_set_present(false);
        vemi_delay_ms(10);
        EXPECT_EQ(read(0x1D, 1)[0] & 1, 0);
        EXPECT_EQ(read(0x1C, 1)[0] >> 5, 0);
    });
}

TEST_F(ChargerModelTest, BusFaultsAreLoggedAndCostTheirTimeOut) {
    struct Case {
        BoardChargerFault fault;
        uint32_t cost_ms;
    };
    for (const Case& c : {Case{BoardChargerFault::Nack, 0}, Case{BoardChargerFault::Timeout, 50}}) {
        board_controls_reset();
        run_firmware([&] {
            board_charger_set_fault(c.fault);
            vemi_delay_ms(1);
            board_i2c_trace_clear();
            uint32_t before = vemi_get_tick();
            bool ok = true;
            read(0x48, 1, &ok);
            EXPECT_FALSE(ok);
            EXPECT_EQ(vemi_get_tick() - before, c.cost_ms);
            EXPECT_FALSE(write(0x06, {0, 50}));
            std::vector<BoardI2cRecord> trace = board_i2c_trace();
            ASSERT_EQ(trace.size(), 2u);
            EXPECT_FALSE(trace[0].acknowledged);
            EXPECT_FALSE(trace[0].write);
            EXPECT_EQ(trace[0].reg, 0x48);
            EXPECT_TRUE(trace[1].write);
            EXPECT_EQ(board_charger_reading().input_limit_ma, 3000u) << "the write never landed";
            board_charger_set_fault(BoardChargerFault::None);
            vemi_delay_ms(1);
            read(0x48, 1, &ok);
            EXPECT_TRUE(ok);
        });
    }
}

TEST_F(ChargerModelTest, PowerSwitch) {
    struct Case {
        uint8_t sdrv;  // REG11 value
        bool usb;
        std::vector<BoardPowerEvent> events;
    };
    const Case cases[] = {
        {0x05, false, {BoardPowerEvent::ShipMode}},
        {0x03, false, {BoardPowerEvent::Shutdown}},
        {0x07, false, {BoardPowerEvent::SystemReset}},
        {0x07, true, {BoardPowerEvent::SystemReset}},
        {0x05, true, {}},  // ship mode needs the adapter gone
        {0x03, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.sdrv));
        board_controls_reset();
        run_firmware([&] {
            board_power_catch(true);
            if (c.usb) {
                BoardCharger plain;
                plain.pd = false;
                board_usb_plug(plain);
                vemi_delay_ms(100);
            }
            static uint8_t value;
            value = c.sdrv;
            // A write that turns the device off never returns: on a thread of its own.
            VemiThread* t = vemi_thread_alloc_ex(
                "writer", 2048,
                [](void*) -> int32_t {
                    // Nothing on the heap here: the thread may never come back.
                    vemi_hal_i2c_acquire(VemiHalI2cBusPower);
                    vemi_hal_i2c_write_reg(VemiHalI2cBusPower, kCharger, 0x11, &value, 1, 50);
                    vemi_hal_i2c_release(VemiHalI2cBusPower);
                    return 0;
                },
                nullptr);
            vemi_thread_start(t);
            vemi_delay_ms(100);
            EXPECT_EQ(board_power_events(), c.events);
            if (c.events.empty()) {
                vemi_thread_join(t);
                vemi_thread_free(t);
                EXPECT_EQ(read(0x11, 1)[0] & 0x06, 0) << "back to idle";
            }
        });
    }
}

}  // namespace

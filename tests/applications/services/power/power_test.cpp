// The power service against the charger and battery model on the power I2C bus and the USB-PD
// charger at the far end of the cable: what it publishes, logs and prints, and what it did to
// the charger (its registers, the bus, the board's power), on the virtual clock.

#include <gtest/gtest.h>
#include <power/power.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "control/board_controls.h"
#include "firmware_run.h"
#include "hal/board_gpio.h"
#include "shell_driver.h"

namespace {

using Events = std::vector<PowerEventType>;

struct Rig {
    Power* power = nullptr;
    std::mutex lock;
    Events events;

    Events take() {
        std::lock_guard<std::mutex> g(lock);
        Events out;
        out.swap(events);
        return out;
    }
    size_t count(PowerEventType type) {
        std::lock_guard<std::mutex> g(lock);
        return size_t(std::count(events.begin(), events.end(), type));
    }
};

void on_event(const void* message, void* context) {
    auto* rig = static_cast<Rig*>(context);
    std::lock_guard<std::mutex> g(rig->lock);
    rig->events.push_back(PowerEventType(static_cast<const PowerEvent*>(message)->type));
}

// The battery-state events among them, in order.
Events states(const Events& events) {
    Events out;
    for (PowerEventType e : events)
        if (e <= PowerEventBatteryCriticalStop) out.push_back(e);
    return out;
}

// Waits (board time, in steps of 100 ms) until cond holds; false after timeout_ms.
bool wait_until(const std::function<bool()>& cond, uint32_t timeout_ms) {
    for (uint32_t waited = 0; waited <= timeout_ms; waited += 100) {
        if (cond()) return true;
        vemi_delay_ms(100);
    }
    return cond();
}

bool log_has(const std::string& text) {
    return firmware_log().find(text) != std::string::npos;
}

const BoardPdSupply k5V3A{false, 5000, 5000, 3000};
const BoardPdSupply k5V900mA{false, 5000, 5000, 900};
const BoardPdSupply k9V2A{false, 9000, 9000, 2000};

BoardCharger charger(std::vector<BoardPdSupply> supplies) {
    BoardCharger c;
    c.supplies = std::move(supplies);
    return c;
}

class PowerTest : public ::testing::Test {
   protected:
    void SetUp() override {
        board_controls_reset();
        board_gpio_reset();
    }
    void TearDown() override { board_controls_reset(); }

    // The service started as at boot, after `before` (controls applied before it looks at the
    // charger); body gets it with a subscriber recording every event from then on.
    void with_power(const std::function<void(Rig&)>& body,
                    const std::function<void()>& before = {}) {
        run_firmware([&] {
            if (before) before();
            vemi_delay_ms(1);
            VemiThread* thread = vemi_thread_alloc_service("PowerSrv", 2048, power_srv, nullptr);
            vemi_thread_set_appid(thread, "power_srv");
            vemi_thread_start(thread);
            Rig rig;
            rig.power = static_cast<Power*>(vemi_record_open(RECORD_POWER));
            VemiPubSub* pubsub = power_get_pubsub(rig.power);
            VemiPubSubSubscription* s = vemi_pubsub_subscribe(pubsub, on_event, &rig);
            // Past the charger's own start-up: its interrupt pulses are over.
            vemi_delay_ms(100);
            body(rig);
            vemi_pubsub_unsubscribe(pubsub, s);
            vemi_record_close(RECORD_POWER);
        });
    }

    static std::string command(const std::string& line) {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "power", CliCommandFlagDefault, power_cli, nullptr);
        std::string out;
        {
            ShellDriver shell(registry);
            out = shell.type(line + "\r");
        }
        cli_registry_free(registry);
        return out;
    }
};

// ---- arithmetic -------------------------------------------------------------------------

TEST(PowerBattery, ChargeFromVoltageAndCurrent) {
    struct Case {
        float mv;
        int32_t ma;
        bool charging;
        uint8_t percent;
    };
    const Case cases[] = {
        {3800, -300, false, 60},   // 3799 mV is 60 %, 3835 mV 65 % on the light-load table
        {3800, 300, false, 60},    // not charging: the sign of the current does not matter
        {3800, -300, true, 60},    // "charging" with current flowing out: discharge tables
        {3800, -2500, false, 75},  // the heavy-load table alone
        {3800, -1400, false, 67},  // half way between 60.14 and 75.18
        {3800, -100, false, 58},   // below 300 mA the blend extrapolates
        {3800, 2500, true, 40},    // charging at high current
        {3800, 1400, true, 46},    // half way between 52.67 and 40.11
        {2600, -300, false, 0},   {4200, -300, false, 100}, {5000, 800, true, 100},
        {2500, -9000, false, 0},  {3000, -300, false, 5},  // 5.94 truncated
    };
    for (const Case& c : cases)
        EXPECT_EQ(power_get_battery_charge(c.mv, c.ma, c.charging), c.percent)
            << c.mv << " mV " << c.ma << " mA" << (c.charging ? " charging" : "");
}

TEST(PowerBattery, StatesFollowVoltageWithHysteresis) {
    struct Step {
        uint32_t mv;
        bool charging;
        PowerBatteryState expected;
    };
    const Step steps[] = {
        {3300, false, PowerBatteryStateNormal},   {3299, false, PowerBatteryStateLow},
        {3250, false, PowerBatteryStateLow},      {3400, false, PowerBatteryStateLow},
        {3500, false, PowerBatteryStateLow},      {3501, false, PowerBatteryStateNormal},
        {3100, false, PowerBatteryStateLow},      {3099, false, PowerBatteryStateCritical},
        {3300, false, PowerBatteryStateCritical}, {3301, false, PowerBatteryStateLow},
        {3000, false, PowerBatteryStateCritical}, {3000, true, PowerBatteryStateNormal},
        {3099, false, PowerBatteryStateCritical}, {3501, false, PowerBatteryStateNormal},
        {3099, false, PowerBatteryStateCritical},
    };
    PowerBatteryState state = PowerBatteryStateNormal;
    for (const Step& s : steps) {
        PowerBatteryState before = state;
        state = power_next_battery_state(state, s.mv, s.charging);
        EXPECT_EQ(state, s.expected) << power_battery_state_name(before) << " at " << s.mv << " mV"
                                     << (s.charging ? " charging" : "");
    }
    EXPECT_STREQ(power_battery_state_name(PowerBatteryStateCritical), "Critical");
    EXPECT_STREQ(power_battery_state_name(PowerBatteryState(7)), "Unknown");
}

TEST(PowerBattery, ThermistorTemperature) {
    EXPECT_NEAR(power_get_temperature_battery_celsius(59.18f), 25.0f, 0.3f);
    EXPECT_LT(power_get_temperature_battery_celsius(70), 10.0f);  // colder: higher reading
    EXPECT_GT(power_get_temperature_battery_celsius(40), 45.0f);
    // Readings at the rails are an open or shorted thermistor: no temperature.
    for (float rail : {0.0f, 100.0f, -5.0f, 120.0f, NAN})
        EXPECT_TRUE(std::isnan(power_get_temperature_battery_celsius(rail))) << rail;
}

// ---- the service on the board -----------------------------------------------------------

TEST_F(PowerTest, StartConfiguresTheChargerAndKeepsItConfigured) {
    with_power([](Rig& rig) {
        EXPECT_TRUE(log_has("pn: 3"));
        EXPECT_TRUE(log_has("Charger is ready"));
        EXPECT_TRUE(log_has("Battery is present"));
        EXPECT_TRUE(power_is_battery_ready(rig.power));
        EXPECT_FALSE(power_is_usb_connected(rig.power));
        // Past the charger's own watchdog period: nothing it was told goes back to defaults.
        vemi_delay_ms(60000);
        BoardChargerReading r = board_charger_reading();
        EXPECT_EQ(r.input_limit_ma, 500u);
        EXPECT_EQ(r.charge_limit_ma, 1500u);
        EXPECT_EQ(r.charge_voltage_mv, 4200u);
        EXPECT_FALSE(r.watchdog_on);
        EXPECT_TRUE(r.adc_on);
        EXPECT_TRUE(r.charge_enabled);
        bool masks = false;
        for (const BoardI2cRecord& t : board_i2c_trace()) {
            EXPECT_EQ(t.address, 0xD6);
            if (t.write && t.reg == 0x28)
                masks = t.data == std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF};
        }
        EXPECT_TRUE(masks) << "only VBUS presence unmasked";
        PowerInfo info;
        power_get_info(rig.power, &info);
        // The model's cell at 60 % shows 3825 mV at 150 mA: 62 % by the firmware's tables.
        EXPECT_EQ(info.charge, 62);
        EXPECT_NEAR(info.voltage_battery, 3825, 10);
        EXPECT_NEAR(info.temperature_battery, 59.2f, 0.1f);
        EXPECT_FALSE(info.is_charging);
    });
}

TEST_F(PowerTest, AChargerThatDoesNotAnswerIsAbsent) {
    struct Case {
        BoardChargerFault fault;
        const char* seen;
    };
    for (const Case& c :
         {Case{BoardChargerFault::WrongPart, "ret: 1 pn: 1"},
          Case{BoardChargerFault::Nack, "ret: 0"}, Case{BoardChargerFault::Timeout, "ret: 0"}}) {
        SCOPED_TRACE(c.seen);
        board_controls_reset();
        with_power(
            [&](Rig& rig) {
                EXPECT_TRUE(log_has(c.seen));
                EXPECT_TRUE(log_has("[E][PowerSrv] \x1b[0mCharger is absent") ||
                            log_has("Charger is absent"));
                EXPECT_TRUE(log_has("Battery is not present"));
                EXPECT_FALSE(power_is_battery_ready(rig.power));
                size_t transfers = board_i2c_trace().size();
                // The service goes on without the charger: it answers and leaves the bus be.
                vemi_delay_ms(5000);
                EXPECT_EQ(board_i2c_trace().size(), transfers);
                EXPECT_NE(command("power info").find("BAT.level"), std::string::npos);
                EXPECT_TRUE(rig.take().empty());
                // Power-off cannot reach the charger: it says so and the board stays on.
                board_power_catch(true);
                EXPECT_TRUE(power_off(rig.power));
                EXPECT_TRUE(wait_until([] { return log_has("did not take the power-off"); }, 500));
                EXPECT_TRUE(board_power_events().empty());
            },
            [&] { board_charger_set_fault(c.fault); });
    }
}

TEST_F(PowerTest, DischargeGoesLowThenCriticalWithHysteresis) {
    with_power(
        [](Rig& rig) {
            // 2 A from 300 mAh: about 0.2 % a second.
            board_battery_set_load(2000);
            ASSERT_TRUE(
                wait_until([&] { return rig.count(PowerEventBatteryLowStart) > 0; }, 300000));
            Events seen = rig.take();
            EXPECT_EQ(states(seen),
                      (Events{PowerEventBatteryNormalStop, PowerEventBatteryLowStart}));
            EXPECT_GT(std::count(seen.begin(), seen.end(), PowerEventChargeAmountUpdate), 5);
            EXPECT_TRUE(log_has("Battery state transition: Normal -> Low"));
            // The terminals went under 3.3 V at 13.3 %; the filtered voltage follows within
            // seconds (0.2 % a second).
            EXPECT_LT(board_charger_reading().battery_mv, 3300u);
            EXPECT_LT(board_charger_reading().level, 13.3);
            EXPECT_GT(board_charger_reading().level, 10.5);

            ASSERT_TRUE(
                wait_until([&] { return rig.count(PowerEventBatteryCriticalStart) > 0; }, 300000));
            EXPECT_TRUE(log_has("Battery state transition: Low -> Critical"));
            EXPECT_LE(board_charger_reading().battery_mv, 3100u);

            // The load goes: the terminals rise above 3.1 V but not above 3.3 V, it stays
            // critical.
            board_battery_set_load(20);
            vemi_delay_ms(60000);
            uint32_t mv = board_charger_reading().battery_mv;
            EXPECT_GT(mv, 3100u);
            EXPECT_LE(mv, 3300u);
            rig.take();
            // Recovered to about 3.5 V: low; then a little more is not normal yet.
            board_battery_set_level(12);
            vemi_delay_ms(60000);
            EXPECT_EQ(states(rig.take()),
                      (Events{PowerEventBatteryCriticalStop, PowerEventBatteryLowStart}));
            board_battery_set_level(13);
            vemi_delay_ms(60000);
            EXPECT_GT(board_charger_reading().battery_mv, 3300u);
            EXPECT_TRUE(states(rig.take()).empty());
            board_battery_set_level(20);
            vemi_delay_ms(60000);
            EXPECT_EQ(states(rig.take()),
                      (Events{PowerEventBatteryLowStop, PowerEventBatteryNormalStart}));
        },
        [] {
            board_battery_set_capacity(300);
            board_battery_set_level(30);
        });
}

// The input limit follows the contract: 9 V / 2 A where the charger offers 9 V (register 0x06
// holds 200), the 5 V current where it offers only 5 V; the charge current follows.
TEST_F(PowerTest, InputLimitFollowsTheContract) {
    struct Case {
        const char* name;
        std::vector<BoardPdSupply> supplies;
        uint32_t vbus_mv;
        uint32_t limit_ma;
        uint8_t reg_low;
        int32_t battery_ma;  // charge current once the contract is in place
    };
    const Case cases[] = {
        {"5 V and 9 V", {k5V900mA, k9V2A}, 9000, 2000, 200, 1500},
        {"5 V only", {k5V900mA}, 5000, 900, 90, 919},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board_controls_reset();
        with_power(
            [&](Rig& rig) {
                board_usb_plug(charger(c.supplies));
                ASSERT_TRUE(wait_until([] { return log_has("Initializing USB PD"); }, 3000));
                vemi_delay_ms(3000);
                BoardChargerReading r = board_charger_reading();
                EXPECT_EQ(board_usb_vbus_mv(), c.vbus_mv);
                EXPECT_EQ(r.input_limit_ma, c.limit_ma);
                EXPECT_NEAR(r.battery_ma, c.battery_ma, 5);
                std::vector<uint8_t> last;
                for (const BoardI2cRecord& t : board_i2c_trace())
                    if (t.write && t.reg == 0x06) last = t.data;
                EXPECT_EQ(last, (std::vector<uint8_t>{0, c.reg_low}));
                PowerInfo info;
                power_get_info(rig.power, &info);
                EXPECT_EQ(info.charge_ilim_usb, c.limit_ma);
                EXPECT_TRUE(info.is_charging);
                EXPECT_TRUE(power_is_usb_connected(rig.power));
                std::string out = command("power info");
                EXPECT_NE(out.find("USB.current_limit             : " + std::to_string(c.limit_ma) +
                                   " mA\r\n"),
                          std::string::npos)
                    << out;
                EXPECT_NE(out.find("state                         : charging\r\n"),
                          std::string::npos);
                PowerPdInfo pd;
                power_get_pd_info(rig.power, &pd);
                EXPECT_EQ(pd.voltage_set, c.vbus_mv);
                EXPECT_EQ(pd.cap_number, c.supplies.size());
            },
            [] { board_battery_set_level(50); });
    }
}

TEST_F(PowerTest, PowerOffIsRefusedWhileUsbIsPresent) {
    with_power([](Rig& rig) {
        board_power_catch(true);
        board_usb_plug(charger({k5V3A}));
        ASSERT_TRUE(wait_until([&] { return power_is_usb_connected(rig.power); }, 2000));
        EXPECT_FALSE(power_off(rig.power));
        vemi_delay_ms(2000);
        EXPECT_TRUE(board_power_events().empty());

        // The command waits for the cable to go, then turns the device off.
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "power", CliCommandFlagDefault, power_cli, nullptr);
        {
            ShellDriver shell(registry);
            std::string out = shell.type("power off\r");
            EXPECT_NE(out.find("Disconnect USB for shutdown"), std::string::npos) << out;
            vemi_delay_ms(5000);
            EXPECT_TRUE(board_power_events().empty());
            board_usb_unplug();
            ASSERT_TRUE(wait_until([] { return !board_power_events().empty(); }, 3000));
            EXPECT_EQ(board_power_events(),
                      (std::vector<BoardPowerEvent>{BoardPowerEvent::ShipMode}));
            EXPECT_TRUE(log_has("Power off"));
        }
        cli_registry_free(registry);
    });
}

TEST_F(PowerTest, RebootModes) {
    struct Case {
        PowerRebootMode mode;
        std::vector<BoardPowerEvent> events;
        const char* logged;
    };
    const Case cases[] = {
        {PowerRebootHardware, {BoardPowerEvent::SystemReset}, "Reboot: hardware"},
        {PowerRebootNormal, {BoardPowerEvent::CpuReset}, "Reboot: normal"},
        {PowerRebootNormalU5, {BoardPowerEvent::CpuReset}, "Reboot: main processor"},
        {PowerRebootNormal917, {}, "Reboot: co-processor"},
        {PowerRebootDfuU5, {BoardPowerEvent::BootLoader}, "Reboot: main processor boot loader"},
        {PowerRebootDfu917, {}, "Reboot: co-processor boot loader"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        board_controls_reset();
        board_gpio_reset();
        with_power([&](Rig& rig) {
            board_power_catch(true);
            struct Call {
                Power* power;
                PowerRebootMode mode;
                bool returned = false;
            } call{rig.power, c.mode};
            // Modes that reset never return: the call runs on a thread of its own.
            VemiThread* caller = vemi_thread_alloc_ex(
                "caller", 2048,
                [](void* context) -> int32_t {
                    auto* waiting = static_cast<Call*>(context);
                    power_reboot(waiting->power, waiting->mode);
                    waiting->returned = true;
                    return 0;
                },
                &call);
            vemi_thread_start(caller);
            vemi_delay_ms(1000);
            EXPECT_EQ(board_power_events(), c.events);
            EXPECT_EQ(call.returned, c.events.empty());
            EXPECT_TRUE(log_has(c.logged));
            EXPECT_FALSE(log_has("Should never happen"));
            if (call.returned) {
                vemi_thread_join(caller);
                vemi_thread_free(caller);
            }
        });
    }
}

// What a subscriber sees across plug, charge complete and unplug, whichever path (the
// charger's interrupt or the once-a-second sample) notices USB first.
TEST_F(PowerTest, EventsAcrossPlugChargeCompleteAndUnplug) {
    with_power(
        [](Rig& rig) {
            board_usb_plug(charger({k5V3A}));
            ASSERT_TRUE(
                wait_until([&] { return rig.count(PowerEventChargingStateUpdate) == 1; }, 3000));
            EXPECT_EQ(rig.count(PowerEventUsbConnectionStateUpdate), 1u);
            // Full: the charger stops, the state says so.
            ASSERT_TRUE(
                wait_until([&] { return rig.count(PowerEventChargingStateUpdate) == 2; }, 1800000));
            EXPECT_EQ(board_charger_reading().charge_status, 7);
            PowerInfo info;
            power_get_info(rig.power, &info);
            EXPECT_TRUE(info.is_full_charged);
            EXPECT_FALSE(info.is_charging);
            EXPECT_NE(command("power info").find("state                         : charged\r\n"),
                      std::string::npos);
            EXPECT_EQ(rig.count(PowerEventUsbConnectionStateUpdate), 1u);
            board_usb_unplug();
            ASSERT_TRUE(wait_until(
                [&] { return rig.count(PowerEventUsbConnectionStateUpdate) == 2; }, 2000));
            EXPECT_FALSE(power_is_usb_connected(rig.power));
            Events seen = rig.take();
            EXPECT_EQ(std::count(seen.begin(), seen.end(), PowerEventBatteryPresent), 0);
            EXPECT_TRUE(states(seen).empty());

            // The bus is stuck while the cable goes in: the interrupt cannot be read, and the
            // next sample is the first to see USB. It is published all the same, once.
            board_charger_set_fault(BoardChargerFault::Timeout);
            board_usb_plug(charger({k5V3A}));
            vemi_delay_ms(300);
            board_charger_set_fault(BoardChargerFault::None);
            ASSERT_TRUE(wait_until([&] { return power_is_usb_connected(rig.power); }, 3000));
            vemi_delay_ms(2000);
            EXPECT_EQ(rig.count(PowerEventUsbConnectionStateUpdate), 1u);
            EXPECT_TRUE(log_has("Charger interrupt unread"));

            // The battery goes and comes back.
            rig.take();
            board_battery_set_present(false);
            ASSERT_TRUE(wait_until([&] { return !power_is_battery_ready(rig.power); }, 2000));
            board_battery_set_present(true);
            ASSERT_TRUE(wait_until([&] { return power_is_battery_ready(rig.power); }, 2000));
            Events battery;
            for (PowerEventType e : rig.take())
                if (e == PowerEventBatteryPresent || e == PowerEventBatteryNotPresent)
                    battery.push_back(e);
            EXPECT_EQ(battery, (Events{PowerEventBatteryNotPresent, PowerEventBatteryPresent}));
        },
        [] {
            board_battery_set_capacity(100);
            board_battery_set_level(96);
        });
}

TEST_F(PowerTest, CommandUsageAndSettings) {
    with_power([](Rig& rig) {
        for (const char* wrong :
             {"power", "power nothing", "power ch 2", "power ch_current 0", "power ch_current 1501",
              "power pd_set 20001", "power boot", "power boot x", "power reboot now"}) {
            std::string out = command(wrong);
            EXPECT_NE(out.find("power <cmd> <args>"), std::string::npos) << wrong << out;
            EXPECT_NE(out.find("\tpd_set\t - Request USB PD profile"), std::string::npos);
        }
        command("power ch_current 700");
        command("power ch 0");
        vemi_delay_ms(1100);
        BoardChargerReading r = board_charger_reading();
        EXPECT_EQ(r.charge_limit_ma, 700u);
        EXPECT_FALSE(r.charge_enabled);
        std::string out = command("power info");
        EXPECT_NE(out.find("charger.enabled               : 0\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("charger.current_limit         : 700 mA\r\n"), std::string::npos);
        EXPECT_NE(out.find("charger.fault.THERM_SHUT      : 0\r\n"), std::string::npos);
        EXPECT_NE(out.find("BAT.level                     : 62%\r\n"), std::string::npos);
        // No PD yet (nothing is charging): a PD request is ignored.
        command("power pd_set 9000");
        EXPECT_TRUE(log_has("PD request ignored"));
        (void)rig;
    });
}

}  // namespace

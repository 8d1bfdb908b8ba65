// The power service thread: the charger at start, the once-a-second sample, the charger's
// interrupt, USB Power Delivery reports and the requests of the API.

#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi/core/record.h>
#include <vemi/core/vemi_kernel.h>
#include <vemi_hal/vemi_hal_gpio.h>
#include <vemi_hal/vemi_hal_i2c.h>
#include <vemi_hal/vemi_hal_power.h>

#include "power_i.h"

namespace {

// Period of the timer that drives update_info.
constexpr uint32_t kSampleMs = 1000;
// Bit the PD driver raises on the event loop when a report is ready; on_pd_report ignores custom
// events without it.
constexpr uint32_t kPdReportEvent = 1u << 0;
constexpr uint32_t kInputCurrentStartMa = 500;
constexpr uint32_t kChargeVoltageMv = 4200;
// Below this filtered voltage (at start it is 0) a raw reading replaces the filter value instead
// of being averaged in.
constexpr float kFilterStartMv = 2500;
constexpr uint32_t kPdSafeMv = 5000;
constexpr uint32_t kPdPreferredMv = 9000;
constexpr uint32_t kHardResetWaitMs = 100;

// Bus bracket for a group of charger transfers.
struct Bus {
    // Holds the power I2C bus for the object's lifetime, so every charger transfer inside one
    // scope runs without another bus user in between; copying is deleted so the bus is released
    // exactly once.
    Bus() { vemi_hal_i2c_acquire(VemiHalI2cBusPower); }
    ~Bus() { vemi_hal_i2c_release(VemiHalI2cBusPower); }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
};

void publish(Power* power, PowerEventType type) {
    PowerEvent event{uint8_t(type)};
    vemi_pubsub_publish(power->pubsub, &event);
}

// Whichever path sees a change of USB power first tells the subscribers.
void set_usb_connected(Power* power, bool connected) {
    // Both the sampling and the interrupt path call this; the early return keeps a change from
    // being published twice.
    if (power->usb_connected == connected) return;
    power->usb_connected = connected;
    VEMI_LOG_I(POWER_TAG, "USB power %s", connected ? "present" : "gone");
    publish(power, PowerEventUsbConnectionStateUpdate);
}

void set_battery_present(Power* power, bool present, const char* present_text) {
    // Publishes only on a change; start_charger sets the first value itself.
    if (present == power->battery_ready) return;
    power->battery_ready = present;
    if (present) {
        VEMI_LOG_I(POWER_TAG, "%s", present_text);
        publish(power, PowerEventBatteryPresent);
    } else {
        VEMI_LOG_I(POWER_TAG, "Battery is not present");
        publish(power, PowerEventBatteryNotPresent);
    }
}

bool is_charging(Bq25798ChargeState state) {
    return state == Bq25798ChargeTrickle || state == Bq25798ChargePre ||
           state == Bq25798ChargeFast || state == Bq25798ChargeTaper ||
           state == Bq25798ChargeTopOff;
}

// A no-op when the charger did not answer at start; a refused write is only logged and the old
// limit stays in the charger.
void apply_input_limit(Power* power) {
    if (!power->charger_alive) return;
    Bus bus;
    if (!bq25798_set_input_current_limit(power->input_current_limit))
        VEMI_LOG_W(POWER_TAG, "Input current limit not set");
}

void process_battery_state(Power* power) {
    // Negative filtered voltages count as 0 mV.
    auto mv = uint32_t(power->info.voltage_battery > 0 ? power->info.voltage_battery : 0);
    PowerBatteryState next =
        power_next_battery_state(power->battery_state, mv, power->info.is_charging);
    if (next == power->battery_state) return;
    VEMI_LOG_D(POWER_TAG, "Battery state transition: %s -> %s",
               power_battery_state_name(power->battery_state), power_battery_state_name(next));
    PowerBatteryState old = power->battery_state;
    power->battery_state = next;
    // Event ids are derived by offset: for a state of value k the events are BatteryNormalStop +
    // 2k and BatteryNormalStart + 2k, so the event list must keep one Stop/Start pair per state,
    // two apart, in state order. The old state's stop always goes out before the new state's
    // start.
    publish(power, PowerEventType(PowerEventBatteryNormalStop + 2 * old));
    publish(power, PowerEventType(PowerEventBatteryNormalStart + 2 * next));
}

void update_info(Power* power) {
    if (!power->charger_alive) return;
    Bq25798Status status;
    Bq25798Fault fault;
    Bq25798Adc adc;
    bool read;
    {
        Bus bus;
        // All three reads happen in one bus bracket; the && stops at the first failed read, so
        // later ones are not tried.
        read = bq25798_get_charger_status(&status) && bq25798_get_charger_fault(&fault) &&
               bq25798_get_adc_values(&adc);
    }
    // An unanswered sample is skipped whole: nothing is published from half a reading.
    if (!read) {
        // Logs only on the change from answering to silent, so a dead charger does not flood the
        // log every second.
        if (power->charger_answers) VEMI_LOG_W(POWER_TAG, "Charger does not answer");
        power->charger_answers = false;
        return;
    }
    if (!power->charger_answers) VEMI_LOG_I(POWER_TAG, "Charger answers again");
    power->charger_answers = true;

    PowerInfo& info = power->info;
    set_battery_present(power, bq25798_status_battery_present(&status), "Battery is ready");
    set_usb_connected(power, bq25798_status_vbus_present(&status));

    float reading = adc.vbat_mv;
    // Exponential filter: with a filtered 3800 mV and a reading of 3900 mV the new value is 0.9 *
    // 3800 + 0.1 * 3900 = 3810 mV.
    info.voltage_battery = info.voltage_battery < kFilterStartMv
                               ? reading
                               : 0.9f * info.voltage_battery + 0.1f * reading;

    Bq25798ChargeState charge_state = bq25798_status_charge(&status);
    bool charging = is_charging(charge_state);
    info.is_full_charged = charge_state == Bq25798ChargeDone;
    info.current_battery = adc.ibat_ma;
    // Negative bus current counts as 0.
    info.current_usb = adc.ibus_ma > 0 ? uint32_t(adc.ibus_ma) : 0;
    info.voltage_usb = adc.vbus_mv;
    info.temperature_charger = adc.tdie_celsius;
    info.temperature_battery = adc.ts_percent;
    info.charge_ilim_usb = power->input_current_limit;
    info.charge_ilim_battery = power->charger_current_limit;
    info.charge_enabled = power->charger_enabled;
    memcpy(info.debug.status, status.status, sizeof info.debug.status);
    memcpy(info.debug.fault, fault.fault, sizeof info.debug.fault);

    // The charge follows the filtered voltage, as the battery state does: a single noisy
    // reading moves neither.
    uint8_t charge = power_get_battery_charge(info.voltage_battery, adc.ibat_ma, charging);
    // Each field publishes its own event, and only when it changes.
    if (charging != info.is_charging) {
        info.is_charging = charging;
        publish(power, PowerEventChargingStateUpdate);
    }
    if (charge != info.charge) {
        info.charge = charge;
        publish(power, PowerEventChargeAmountUpdate);
    }

    bool fast_or_later = charge_state == Bq25798ChargeFast || charge_state == Bq25798ChargeTaper ||
                         charge_state == Bq25798ChargeTopOff || charge_state == Bq25798ChargeDone;
    // USB PD is started once, the first time a sample sees the charge at fast charge or a later
    // stage; pd_initialized also gates PD requests and the 9 V step in on_pd_report.
    if (fast_or_later && !power->pd_initialized) {
        VEMI_LOG_I(POWER_TAG, "Initializing USB PD");
        power->pd_initialized = true;
        power_usb_pd_start(power->pd);
    }
    // Battery states are tracked only while a battery is present.
    if (power->battery_ready) process_battery_state(power);
}

void log_irq_flags(uint32_t flags) {
    VEMI_LOG_D(POWER_TAG, "Charger Interrupt flags: %08lX", (unsigned long)flags);
    for (unsigned bit = 0; bit < 32; bit++) {
        const char* name = bq25798_irq_flag_name(bit);
        // Bits the charger driver has no name for are skipped.
        if ((flags & (1u << bit)) && name) VEMI_LOG_D(POWER_TAG, "\t%s", name);
    }
}

void on_charger_irq(VemiEventLoopObject* object, void* context) {
    auto* power = static_cast<Power*>(context);
    // Takes the count the line callback released, with no wait, so the next falling edge can
    // signal again; edges that arrive before this runs merge into one call.
    vemi_semaphore_acquire(static_cast<VemiSemaphore*>(object), 0);
    if (!power->charger_alive) return;
    uint32_t flags = 0;
    Bq25798Status status;
    bool read;
    {
        Bus bus;
        read = bq25798_get_irq_flags(&flags) && bq25798_get_charger_status(&status);
    }
    if (!read) {
        VEMI_LOG_W(POWER_TAG, "Charger interrupt unread");
        return;
    }
    log_irq_flags(flags);
    // Only bit 0 is acted on: the VBUS presence from the status read in the same bracket decides,
    // and when power is present the input limit is written again before subscribers hear of it.
    if (flags & 1u) {
        bool present = bq25798_status_vbus_present(&status);
        if (present) apply_input_limit(power);
        set_usb_connected(power, present);
    }
    // Re-enables the charger's ADC after every interrupt that was read, in its own bus bracket; an
    // unread interrupt returns before this.
    Bus bus;
    bq25798_adc_enable(true);
}

void on_charger_line(void* context) {
    // Runs from the GPIO interrupt, so it only wakes the service loop; all bus work happens in
    // on_charger_irq on the service thread.
    vemi_semaphore_release(static_cast<VemiSemaphore*>(context));
}

void on_pd_report(uint32_t events, void* context) {
    auto* power = static_cast<Power*>(context);
    PowerUsbPdReport report;
    // Returns when the event is not the report bit or the driver has no report to give.
    if (!(events & kPdReportEvent) || !power_usb_pd_take_report(power->pd, &report)) return;
    VEMI_LOG_I(POWER_TAG, "USB PD Mode: %.3fV %.3fA", double(report.voltage_mv) / 1000,
               double(report.current_ma) / 1000);
    PowerUsbPdCapability caps;
    power_usb_pd_get_capabilities(power->pd, &caps);
    VEMI_LOG_I(POWER_TAG, "PD Capabilities: %u (default %.3fA)", unsigned(caps.cap_number),
               double(caps.passive_mode_current) / 1000);
    PowerPdInfo& pd = power->pd_info;
    // Cleared first, so capability slots from an earlier, larger report do not survive.
    pd = PowerPdInfo{};
    pd.cap_number = caps.cap_number;
    pd.cc_line = caps.cc_line;
    pd.cap_id = caps.cap_id_current;
    pd.voltage_set = report.voltage_mv;
    pd.current_max = report.current_ma;
    pd.passive_mode_current = caps.passive_mode_current;
    // Copies at most POWER_PD_CAPS_MAX entries even if the source offers more.
    for (unsigned i = 0; i < caps.cap_number && i < POWER_PD_CAPS_MAX; i++) {
        const PowerUsbPdCap& c = caps.caps[i];
        if (c.is_fixed) {
            VEMI_LOG_I(POWER_TAG, "[%u] fixed %.3fV %.3fA", unsigned(c.pdo_id),
                       double(c.voltage_max) / 1000, double(c.current_max) / 1000);
        } else {
            VEMI_LOG_I(POWER_TAG, "[%u] PPS %.3f-%.3fV %.3fA", unsigned(c.pdo_id),
                       double(c.voltage_min) / 1000, double(c.voltage_max) / 1000,
                       double(c.current_max) / 1000);
        }
        pd.caps[i] = {c.voltage_min, c.voltage_max, c.current_max, c.pdo_id, c.is_fixed};
    }
    // A source still at its 5 V default that offers more than one capability is asked for 9 V, but
    // only once PD has been started.
    if (report.voltage_mv == kPdSafeMv && caps.cap_number > 1 && power->pd_initialized)
        power_usb_pd_request_power(power->pd, kPdPreferredMv, 0);
    // The charger cannot take more than its own maximum, whatever the source grants.
    uint32_t limit = report.current_ma;
    // The granted current becomes the input limit, cut down to the charger's maximum when the
    // grant is higher.
    if (limit > BQ25798_INPUT_CURRENT_MAX_MA) limit = BQ25798_INPUT_CURRENT_MAX_MA;
    power->input_current_limit = limit;
    apply_input_limit(power);
}

const char* reboot_name(PowerRebootMode mode) {
    switch (mode) {
        case PowerRebootHardware:
            return "hardware";
        case PowerRebootNormal:
            return "normal";
        case PowerRebootNormalU5:
            return "main processor";
        case PowerRebootNormal917:
            return "co-processor";
        case PowerRebootDfuU5:
            return "main processor boot loader";
        case PowerRebootDfu917:
            return "co-processor boot loader";
    }
    return "unknown";
}

void reboot(Power* power, PowerRebootMode mode) {
    VEMI_LOG_I(POWER_TAG, "Reboot: %s", reboot_name(mode));
    switch (mode) {
        case PowerRebootHardware: {
            // sent stays false when the charger is absent, so the processor-only reset below is
            // used.
            bool sent = false;
            if (power->charger_alive) {
                Bus bus;
                sent = bq25798_power_switch(Bq25798PowerReset);
            }
            if (sent) {
                // A successful reset cuts the rail within this wait; reaching the crash means it
                // did not.
                vemi_delay_ms(kHardResetWaitMs);
                vemi_crash("Should never happen");
            }
            // Without the charger the rail cannot be cycled: the processor resets alone.
            VEMI_LOG_E(POWER_TAG, "Charger did not take the reset");
            vemi_hal_power_reset();
        }
        case PowerRebootNormal:
            vemi_hal_power_reset_nwp(false);
            vemi_hal_power_reset();
        case PowerRebootNormalU5:
            vemi_hal_power_reset();
        case PowerRebootNormal917:
            vemi_hal_power_reset_nwp(false);
            return;
        case PowerRebootDfuU5:
            vemi_hal_power_boot_loader();
        case PowerRebootDfu917:
            vemi_hal_power_reset_nwp(true);
            return;
    }
    // Reached only for a mode value outside the enum.
    vemi_crash("no such reboot mode");
}

void power_off_now(Power* power) {
    VEMI_LOG_I(POWER_TAG, "Power off");
    bool sent = false;
    if (power->charger_alive) {
        Bus bus;
        sent = bq25798_power_switch(Bq25798PowerOff);
    }
    // When the charger is absent or refuses, only a log line results and the device stays on.
    if (!sent) VEMI_LOG_E(POWER_TAG, "Charger did not take the power-off");
}

void on_message(VemiEventLoopObject* object, void* context) {
    auto* power = static_cast<Power*>(context);
    PowerMessage m;
    // The event loop calls this only when the queue has data, so a zero-wait read must succeed.
    vemi_check(vemi_message_queue_get(static_cast<VemiMessageQueue*>(object), &m, 0) ==
               VemiStatusOk);
    switch (m.type) {
        case PowerMessageTypeOff:
            power_off_now(power);
            break;
        // Result-bearing cases below write through pointers into the caller's stack, which stays
        // valid because the caller waits until vemi_api_done.
        case PowerMessageTypeReboot:
            reboot(power, m.reboot_mode);
            break;
        case PowerMessageTypeGetInfo:
            *m.info = power->info;
            break;
        case PowerMessageTypePdGetInfo:
            *m.pd_info = power->pd_info;
            break;
        case PowerMessageTypeIsUsbConnected:
            *m.answer = power->usb_connected;
            break;
        case PowerMessageTypeIsBatteryReady:
            *m.answer = power->battery_ready;
            break;
        case PowerMessageTypeChargeEnable:
            if (power->charger_alive) {
                Bus bus;
                // The cached flag changes only when the charger accepts the write, so PowerInfo
                // reports the last setting that took effect.
                if (bq25798_charge_enable(m.enable)) power->charger_enabled = m.enable;
            }
            break;
        case PowerMessageTypeSetChargeCurrent:
            if (power->charger_alive) {
                Bus bus;
                if (bq25798_set_charge_current_limit(m.value))
                    power->charger_current_limit = m.value;
            }
            break;
        case PowerMessageTypePdRequest:
            // Requests need both a battery and a started PD driver; otherwise the reason is logged
            // and the caller still returns normally.
            if (power->battery_ready && power->pd_initialized) {
                power_usb_pd_request_power(power->pd, m.value, 0);
            } else {
                VEMI_LOG_W(POWER_TAG, "PD request ignored: %s",
                           power->battery_ready ? "PD not started" : "no battery");
            }
            break;
    }
    // Every message type, including ignored requests, ends here, so no waiting caller is left
    // blocked.
    vemi_api_done(m.lock);
}

void on_sample(void* context) {
    update_info(static_cast<Power*>(context));
}

void start_charger(Power* power) {
    VEMI_LOG_I(POWER_TAG, "Configuring interrupt source");
    // The charger's interrupt line is active low (falling edge, pull-up); the callback needs
    // charger_irq, so it must be allocated before this runs.
    vemi_hal_gpio_init(&gpio_charger_int, VemiHalGpioModeInterruptFall, VemiHalGpioPullUp,
                       VemiHalGpioSpeedLow);
    vemi_hal_gpio_add_int_callback(&gpio_charger_int, on_charger_line, power->charger_irq);

    VEMI_LOG_I(POWER_TAG, "Initializing charger");
    Bq25798Status status;
    bool status_read = false;
    {
        Bus bus;
        // charger_alive is decided once here; every later charger access checks it first.
        power->charger_alive = bq25798_init();
        if (power->charger_alive) {
            VEMI_LOG_I(POWER_TAG, "Charger is ready");
            // A failed reset or configuration is logged but the limits below are still written.
            if (!bq25798_reset() || !bq25798_set_cfg())
                VEMI_LOG_E(POWER_TAG, "Charger configuration failed");
            uint32_t flags;
            // Reads the flags latched before start-up and discards them.
            bq25798_get_irq_flags(&flags);  // what happened before we looked
            status_read = bq25798_get_charger_status(&status);
            bq25798_set_charge_current_limit(power->charger_current_limit);
            bq25798_set_charge_voltage_limit(kChargeVoltageMv);
        } else {
            VEMI_LOG_E(POWER_TAG, "Charger is absent");
        }
    }
    // The first readings are set directly, without change events for USB; the battery event below
    // is always published once, present or not.
    power->charger_answers = status_read;
    if (status_read) power->usb_connected = bq25798_status_vbus_present(&status);
    bool battery = status_read && bq25798_status_battery_present(&status);
    power->battery_ready = battery;
    if (battery) {
        publish(power, PowerEventBatteryPresent);
        VEMI_LOG_I(POWER_TAG, "Battery is present");
    } else {
        publish(power, PowerEventBatteryNotPresent);
        VEMI_LOG_I(POWER_TAG, "Battery is not present");
    }
}

Power* call_check(Power* power) {
    vemi_check(power, "no power service");
    // A call from the service's own thread would wait on a queue only that thread drains, so it is
    // stopped here.
    vemi_check(vemi_thread_get_current_id() != power->thread,
               "power service called from its own thread");
    return power;
}

void call(Power* power, PowerMessage& m) {
    vemi_api_call(call_check(power)->queue, &m, &m.lock);
}

}  // namespace

extern "C" {

void power_get_info(Power* power, PowerInfo* info) {
    PowerMessage m{};
    m.type = PowerMessageTypeGetInfo;
    m.info = info;
    call(power, m);
}

void power_get_pd_info(Power* power, PowerPdInfo* info) {
    PowerMessage m{};
    m.type = PowerMessageTypePdGetInfo;
    m.pd_info = info;
    call(power, m);
}

bool power_is_usb_connected(Power* power) {
    // Defaults to false; the handler always overwrites it before the call returns.
    bool answer = false;
    PowerMessage m{};
    m.type = PowerMessageTypeIsUsbConnected;
    m.answer = &answer;
    call(power, m);
    return answer;
}

bool power_is_battery_ready(Power* power) {
    bool answer = false;
    PowerMessage m{};
    m.type = PowerMessageTypeIsBatteryReady;
    m.answer = &answer;
    call(power, m);
    return answer;
}

void power_charge_enable(Power* power, bool enable) {
    PowerMessage m{};
    m.type = PowerMessageTypeChargeEnable;
    m.enable = enable;
    call(power, m);
}

void power_set_charge_current(Power* power, uint32_t current_ma) {
    // The limit is checked on the caller's thread, before any message is sent.
    vemi_check(current_ma <= POWER_CHARGE_CURRENT_MAX_MA, "charge current too high");
    PowerMessage m{};
    m.type = PowerMessageTypeSetChargeCurrent;
    m.value = current_ma;
    call(power, m);
}

void power_set_pd_mode(Power* power, uint32_t voltage_mv) {
    PowerMessage m{};
    m.type = PowerMessageTypePdRequest;
    m.value = voltage_mv;
    call(power, m);
}

void power_reboot(Power* power, PowerRebootMode mode) {
    PowerMessage m{};
    m.type = PowerMessageTypeReboot;
    m.reboot_mode = mode;
    call(power, m);
}

bool power_off(Power* power) {
    // Refuses while USB power is present and returns false.
    if (power_is_usb_connected(power)) return false;
    PowerMessage m{};
    m.type = PowerMessageTypeOff;
    // Posted without waiting for the power service to handle it.
    vemi_api_post(power->queue, &m, &m.lock);
    return true;
}

VemiPubSub* power_get_pubsub(Power* power) {
    vemi_check(power, "no power service");
    return power->pubsub;
}

int32_t power_srv(void* context) {
    (void)context;
    auto* power = new Power{};
    power->thread = vemi_thread_get_current_id();
    // Start-up limits: 500 mA input until a PD report sets a new one, and the maximum charge
    // current.
    power->input_current_limit = kInputCurrentStartMa;
    power->charger_current_limit = POWER_CHARGE_CURRENT_MAX_MA;
    power->charger_enabled = true;
    power->battery_state = PowerBatteryStateNormal;
    power->info.charge_enabled = true;

    power->loop = vemi_event_loop_alloc();
    // Up to four API requests can queue before callers block.
    power->queue = vemi_message_queue_alloc(4, sizeof(PowerMessage));
    vemi_event_loop_subscribe_message_queue(power->loop, power->queue, VemiEventLoopEventIn,
                                            on_message, power);
    power->pubsub = vemi_pubsub_alloc();
    // The PD driver owns its own queue, served by the same event loop, so its messages and the
    // API's are handled on one thread.
    power->pd = power_usb_pd_alloc(&power->pd_queue);
    vemi_event_loop_subscribe_message_queue(power->loop, power->pd_queue, VemiEventLoopEventIn,
                                            power_usb_pd_msg_handler, power->pd);
    vemi_event_loop_set_custom_event_callback(power->loop, on_pd_report, power);
    power_usb_pd_set_report_event(power->pd, power->loop, kPdReportEvent);
    power->sample_timer =
        vemi_event_loop_timer_alloc(power->loop, on_sample, VemiEventLoopTimerTypePeriodic, power);
    power->charger_irq = vemi_semaphore_alloc(1, 0);
    vemi_event_loop_subscribe_semaphore(power->loop, power->charger_irq, VemiEventLoopEventIn,
                                        on_charger_irq, power);

    // Runs after every subscription exists, so a charger interrupt during set-up is delivered once
    // the loop starts.
    start_charger(power);

    // The record appears only after the charger state is known; sampling begins after that.
    vemi_record_create(RECORD_POWER, power);
    vemi_event_loop_timer_start(power->sample_timer, kSampleMs);
    VEMI_LOG_I(POWER_TAG, "Running event loop");
    vemi_event_loop_run(power->loop);
    // The loop is not expected to end; if it does, the device stops here.
    vemi_crash("power service loop ended");
}

}  // extern "C"

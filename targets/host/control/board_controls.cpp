/*
 * Turns outside actions on the board (buttons, mode switch, encoder, USB-C cable, battery, charger
 * faults) into changes of the simulated parts and events for the chip models. Each action becomes
 * a closure queued on the board timers with no delay, so it runs on the CPU rather than in the
 * calling thread. A single Controls object holds the shared state, and its mutex guards the fields
 * that other threads read. Listeners receive button, switch and encoder events after the guarded
 * state has changed. Readings and traces are taken straight from the models or from the guarded
 * fields.
 */
#include "board_controls.h"

#include <kernel/kernel.h>

#include <map>
#include <memory>
#include <mutex>

#include "sim/board_power.h"
#include "sim/board_timers.h"
#include "sim/charger/charger_model.h"
#include "sim/i2c_bus.h"
#include "sim/usb_pd/pd_source.h"
#include "sim/usb_pd/usbc_port.h"

namespace {

struct Controls {
    // The mutex is not recursive, so nothing called while it is held may lock it again; notify and
    // set_button release it before any listener runs.
    std::mutex lock;  // the state below, read from any thread
    // Indexed by the BoardButton value, 0 to 2.
    bool buttons[3] = {};
    BoardSwitch position = BoardSwitch::Plim;
    // A std::map, so listeners are called in id order, which is registration order.
    std::map<int, BoardControlListener> listeners;
    int next_listener = 0;
    // Filled through record, which the PdSource is given as its callback when the cable is plugged
    // in.
    std::vector<BoardPdWireRecord> trace;
    // On the CPU only.
    std::unique_ptr<sim::PdSource> charger;
    sim::BoardTimers applying;
};

Controls& controls() {
    // A function-local static is built on first use, and C++ makes that construction thread-safe,
    // whichever thread calls first.
    static Controls c;
    return c;
}

// Applies a change on the CPU, after every change asked for before it.
void on_cpu(std::function<void()> change) {
    // The closure takes ownership of whatever it captured, so callers capture by value, and their
    // arguments may be gone before the change runs.
    controls().applying.after_us(0, std::move(change));
}

void notify(const BoardControlEvent& event) {
    // The listeners are copied under the lock and called outside it, so a listener may itself
    // listen, unlisten or read the switch without deadlocking. A listener removed during this call
    // still receives this event.
    std::map<int, BoardControlListener> listeners;
    {
        std::lock_guard<std::mutex> guard(controls().lock);
        listeners = controls().listeners;
    }
    for (auto& [id, listener] : listeners) listener(event);
}

void set_button(BoardButton button, bool pressed) {
    on_cpu([button, pressed] {
        {
            std::lock_guard<std::mutex> guard(controls().lock);
            bool& state = controls().buttons[size_t(button)];
            // A repeated press or release changes nothing and sends no event: two presses in a row
            // give one event.
            if (state == pressed) return;
            state = pressed;
        }
        BoardControlEvent e{BoardControlEvent::Button};
        e.button = button;
        e.pressed = pressed;
        notify(e);
    });
}

void record(const BoardPdWireRecord& r) {
    std::lock_guard<std::mutex> guard(controls().lock);
    controls().trace.push_back(r);
}

void pull_cable() {
    Controls& c = controls();
    // With no cable in, the port is left alone, so an unplug without a cable does nothing.
    if (!c.charger) return;
    sim::board_usbc_port().unplug();
    c.charger.reset();
}

}  // namespace

void board_button_press(BoardButton button) {
    set_button(button, true);
}

void board_button_release(BoardButton button) {
    set_button(button, false);
}

void board_switch_set(BoardSwitch position) {
    on_cpu([position] {
        {
            std::lock_guard<std::mutex> guard(controls().lock);
            // Moving the switch to where it already stands is dropped here on the CPU, not at the
            // call, so a queued earlier move is still taken into account.
            if (controls().position == position) return;
            controls().position = position;
        }
        BoardControlEvent e{BoardControlEvent::Switch};
        e.position = position;
        notify(e);
    });
}

void board_encoder_turn(int16_t steps) {
    // A zero turn queues nothing, so listeners never see an Encoder event with zero steps.
    if (steps == 0) return;
    on_cpu([steps] {
        BoardControlEvent e{BoardControlEvent::Encoder};
        e.steps = steps;
        notify(e);
    });
}

BoardSwitch board_switch_position() {
    std::lock_guard<std::mutex> guard(controls().lock);
    return controls().position;
}

int board_controls_listen(BoardControlListener listener) {
    std::lock_guard<std::mutex> guard(controls().lock);
    // Ids start at 1 and are never reused, even after board_controls_unlisten.
    int id = ++controls().next_listener;
    controls().listeners[id] = std::move(listener);
    return id;
}

void board_controls_unlisten(int id) {
    std::lock_guard<std::mutex> guard(controls().lock);
    controls().listeners.erase(id);
}

void board_usb_plug(const BoardCharger& charger, bool flipped) {
    on_cpu([charger, flipped] {
        // The old charger's source is destroyed before the new one is made, so only one PdSource
        // is ever attached to the port.
        pull_cable();
        sim::UsbCPort& port = sim::board_usbc_port();
        controls().charger = std::make_unique<sim::PdSource>(port, charger, record);
        port.plug(controls().charger.get(), flipped ? 2 : 1, charger.rp_level);
        controls().charger->attach();
    });
}

void board_usb_unplug() {
    on_cpu(pull_cable);
}

void board_usb_set_rp_level(uint8_t level) {
    on_cpu([level] { sim::board_usbc_port().set_rp_level(level); });
}

void board_usb_hard_reset() {
    on_cpu([] {
        // Without a cable (no charger) these charger actions do nothing.
        if (controls().charger) controls().charger->hard_reset();
    });
}

void board_usb_soft_reset() {
    on_cpu([] {
        if (controls().charger) controls().charger->soft_reset();
    });
}

void board_usb_ask_sink_capabilities() {
    on_cpu([] {
        if (controls().charger) controls().charger->ask_sink_capabilities();
    });
}

void board_usb_set_answer(BoardPdAnswer answer) {
    on_cpu([answer] {
        if (controls().charger) controls().charger->set_answer(answer);
    });
}

void board_usb_pd_send_raw(const std::vector<uint8_t>& bytes) {
    on_cpu([bytes] {
        if (controls().charger) controls().charger->send_raw(bytes);
    });
}

uint32_t board_usb_vbus_mv() {
    return sim::board_usbc_port().vbus_mv();
}

std::vector<BoardPdWireRecord> board_usb_pd_trace() {
    std::lock_guard<std::mutex> guard(controls().lock);
    return controls().trace;
}

void board_usb_pd_trace_clear() {
    std::lock_guard<std::mutex> guard(controls().lock);
    controls().trace.clear();
}

void board_battery_set_level(double percent) {
    on_cpu([percent] { sim::board_charger().set_battery_level(percent); });
}

void board_battery_set_capacity(uint32_t mah) {
    on_cpu([mah] { sim::board_charger().set_battery_capacity(mah); });
}

void board_battery_set_load(uint32_t ma) {
    on_cpu([ma] { sim::board_charger().set_load(ma); });
}

void board_battery_set_present(bool present) {
    on_cpu([present] { sim::board_charger().set_battery_present(present); });
}

void board_charger_set_fault(BoardChargerFault fault) {
    on_cpu([fault] {
        // Each call sets both faults: WrongPart clears any I2C fault, Nack or Timeout clears the
        // wrong part, and None clears both.
        sim::board_charger().set_wrong_part(fault == BoardChargerFault::WrongPart);
        sim::board_power_i2c().set_fault(sim::ChargerModel::kAddress,
                                         fault == BoardChargerFault::Nack ? sim::I2cFault::Nack
                                         : fault == BoardChargerFault::Timeout
                                             ? sim::I2cFault::Timeout
                                             : sim::I2cFault::None);
    });
}

BoardChargerReading board_charger_reading() {
    // Read directly from the model, not queued on the CPU.
    sim::ChargerModel::Reading m = sim::board_charger().reading();
    BoardChargerReading r;
    r.level = m.level;
    r.battery_mv = m.battery_mv;
    r.battery_ma = m.battery_ma;
    r.input_ma = m.input_ma;
    r.vbus_mv = m.vbus_mv;
    r.input_limit_ma = m.input_limit_ma;
    r.charge_limit_ma = m.charge_limit_ma;
    r.charge_voltage_mv = m.charge_voltage_mv;
    r.charge_status = m.charge_status;
    r.charge_enabled = m.charge_enabled;
    r.adc_on = m.adc_on;
    r.watchdog_on = m.watchdog_on;
    return r;
}

std::vector<BoardI2cRecord> board_i2c_trace() {
    std::vector<BoardI2cRecord> out;
    for (const sim::I2cTransfer& t : sim::board_power_i2c().log())
        out.push_back(
            {t.time_us, t.address, t.write, t.reg, t.data, t.result == sim::I2cResult::Ok});
    return out;
}

void board_i2c_trace_clear() {
    sim::board_power_i2c().clear_log();
}

void board_power_catch(bool catching) {
    sim::board_power_catch(catching);
}

std::vector<BoardPowerEvent> board_power_events() {
    std::vector<BoardPowerEvent> out;
    for (const sim::PowerRecord& r : sim::board_power_records())
        out.push_back(BoardPowerEvent(r.transition));
    return out;
}

void board_controls_reset() {
    Controls& c = controls();
    // Pending changes are cancelled first, so none of them can apply after the reset.
    c.applying.cancel_all();
    // The source is destroyed before the port is reset.
    c.charger.reset();
    sim::board_usbc_port().reset();
    sim::board_charger().reset();
    sim::board_power_i2c().reset();
    sim::board_power_catch(false);
    sim::board_power_reset();
    // Listeners and the id counter are kept; only the guarded control state and the PD trace go
    // back to power-on.
    std::lock_guard<std::mutex> guard(c.lock);
    for (bool& b : c.buttons) b = false;
    c.position = BoardSwitch::Plim;
    c.trace.clear();
}

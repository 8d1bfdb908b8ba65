#include "board_controls.h"

#include <kernel/kernel.h>

#include <map>
#include <memory>
#include <mutex>

#include "sim/board_timers.h"
#include "sim/usb_pd/pd_source.h"
#include "sim/usb_pd/usbc_port.h"

namespace {

struct Controls {
    std::mutex lock;  // the state below, read from any thread
    bool buttons[3] = {};
    BoardSwitch position = BoardSwitch::Plim;
    std::map<int, BoardControlListener> listeners;
    int next_listener = 0;
    std::vector<BoardPdWireRecord> trace;
    // On the CPU only.
    std::unique_ptr<sim::PdSource> charger;
    sim::BoardTimers applying;
};

Controls& controls() {
    static Controls c;
    return c;
}

// Applies a change on the CPU, after every change asked for before it.
void on_cpu(std::function<void()> change) {
    controls().applying.after_us(0, std::move(change));
}

void notify(const BoardControlEvent& event) {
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
            if (controls().position == position) return;
            controls().position = position;
        }
        BoardControlEvent e{BoardControlEvent::Switch};
        e.position = position;
        notify(e);
    });
}

void board_encoder_turn(int16_t steps) {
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

void board_controls_reset() {
    Controls& c = controls();
    c.applying.cancel_all();
    c.charger.reset();
    sim::board_usbc_port().reset();
    std::lock_guard<std::mutex> guard(c.lock);
    for (bool& b : c.buttons) b = false;
    c.position = BoardSwitch::Plim;
    c.trace.clear();
}

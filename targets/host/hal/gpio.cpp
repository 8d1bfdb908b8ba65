// General-purpose pins on the board's simulated nets. A pin wired to a net drives it by its mode
// and output latch and reads its level; the others keep their latch (outputs) or their pull
// (inputs). Edges on a pin in an interrupt mode latch its EXTI line and raise the interrupt.

#include <kernel/board.h>
#include <kernel/kernel.h>
#include <vemi_hal/vemi_hal_gpio.h>

#include "board_gpio.h"
#include "sim/charger/charger_model.h"
#include "sim/nwp/nwp_wiring.h"

extern "C" {
// The pins of the four board traces that wire_board connects to simulated nets; any other pin has
// no net and reads from its latch or pull.
const VemiHalGpioPin gpio_nwp_irq = {VemiHalGpioPortA, 0};
const VemiHalGpioPin gpio_nwp_rst = {VemiHalGpioPortA, 4};
const VemiHalGpioPin gpio_nwp_swo = {VemiHalGpioPortC, 7};
const VemiHalGpioPin gpio_charger_int = {VemiHalGpioPortE, 13};
}

namespace {

constexpr int kPorts = 8;
constexpr int kPins = 16;
// EXTI line n is board interrupt 11 + n, so pin 13 of any port raises interrupt 24.
constexpr int kExtiIrqBase = 11;  // EXTI0 .. EXTI15 are interrupts 11 .. 26
constexpr uint32_t kExtiPriority = 5;

// State of one pin: its mode, pull and output latch as last set and, for a wired pin, its net and
// the driver index from net.attach that apply passes back to drive.
struct Pin {
    VemiHalGpioMode mode = VemiHalGpioModeAnalog;
    VemiHalGpioPull pull = VemiHalGpioPullNo;
    bool latch = false;
    sim::Net* net = nullptr;
    int net_pin = -1;
};

// There is one EXTI line per pin number, shared by all ports; only the port stored here gets its
// edges. A port of -1 with a null callback means the line is free.
struct Exti {
    int port = -1;  // the pin of this number that owns the line
    VemiHalGpioIntCallback callback = nullptr;
    void* context = nullptr;
    bool pending = false;
};

Pin pins[kPorts][kPins];
Exti exti[kPins];
bool wired = false;

// Stops the kernel on a null pin or on a port or pin number past the tables, so callers can then
// index pins and exti with it.
Pin& pin_of(const VemiHalGpioPin* gpio) {
    if (!gpio || int(gpio->port) >= kPorts || gpio->pin >= kPins) kernel_fatal("no such pin");
    return pins[gpio->port][gpio->pin];
}

// The net calls this on each level change. The line is latched only if the pin's mode wants that
// edge, this port owns the line and a callback is set, so a rising edge on an InterruptFall pin is
// dropped.
void on_edge(int port, int number, bool level) {
    const Pin& p = pins[port][number];
    bool wanted = (p.mode == VemiHalGpioModeInterruptRiseFall) ||
                  (p.mode == VemiHalGpioModeInterruptRise && level) ||
                  (p.mode == VemiHalGpioModeInterruptFall && !level);
    Exti& line = exti[number];
    if (!wanted || line.port != port || !line.callback) return;
    line.pending = true;
    board_irq_raise(kExtiIrqBase + number);
}

void connect(const VemiHalGpioPin& gpio, sim::Net& net) {
    Pin& p = pins[gpio.port][gpio.pin];
    p.net = &net;
    p.net_pin = net.attach();
    int port = gpio.port, number = gpio.pin;
    net.watch([port, number](bool level) { on_edge(port, number, level); });
}

// The board's traces, connected on first use.
void wire_board() {
    if (wired) return;
    wired = true;
    sim::NwpWiring& nwp = sim::board_nwp_wiring();
    connect(gpio_nwp_irq, nwp.request);
    connect(gpio_nwp_rst, nwp.reset);
    connect(gpio_nwp_swo, nwp.boot_mode);
    connect(gpio_charger_int, sim::board_charger().interrupt_line());
}

// Push-pull drives the latch level; open-drain drives low for a false latch and releases for a
// true one; any other mode releases the net. A pin with no net is left alone.
void apply(Pin& p) {
    if (!p.net) return;
    sim::Net::Drive d = sim::Net::Release;
    if (p.mode == VemiHalGpioModeOutputPushPull)
        d = p.latch ? sim::Net::DriveHigh : sim::Net::DriveLow;
    if (p.mode == VemiHalGpioModeOutputOpenDrain)
        d = p.latch ? sim::Net::Release : sim::Net::DriveLow;
    p.net->drive(p.net_pin, d);
}

void exti_interrupt(void* context) {
    // The context is the pin number that was given to board_irq_attach. Pending is cleared before
    // the callback, so an edge during the callback raises the line again.
    Exti& line = exti[reinterpret_cast<intptr_t>(context)];
    if (!line.pending || !line.callback) return;
    line.pending = false;
    line.callback(line.context);
}

}  // namespace

// Analog mode makes apply release every wired net, and every EXTI line becomes free.
void board_gpio_reset() {
    wire_board();
    for (auto& port : pins)
        for (Pin& p : port) {
            p.mode = VemiHalGpioModeAnalog;
            p.pull = VemiHalGpioPullNo;
            p.latch = false;
            apply(p);
        }
    for (Exti& line : exti) line = Exti{};
}

extern "C" {

void vemi_hal_gpio_init(const VemiHalGpioPin* gpio, VemiHalGpioMode mode, VemiHalGpioPull pull,
                        VemiHalGpioSpeed speed) {
    (void)speed;
    wire_board();
    Pin& p = pin_of(gpio);
    p.mode = mode;
    p.pull = pull;
    apply(p);
}

void vemi_hal_gpio_write(const VemiHalGpioPin* gpio, bool state) {
    wire_board();
    Pin& p = pin_of(gpio);
    p.latch = state;
    apply(p);
}

bool vemi_hal_gpio_read(const VemiHalGpioPin* gpio) {
    wire_board();
    const Pin& p = pin_of(gpio);
    if (p.net) return p.net->level();
    if (p.mode == VemiHalGpioModeOutputPushPull || p.mode == VemiHalGpioModeOutputOpenDrain)
        return p.latch;
    // An unwired input reads high unless it is pulled down, so a pin with no pull reads true.
    return p.pull != VemiHalGpioPullDown;
}

void vemi_hal_gpio_add_int_callback(const VemiHalGpioPin* gpio, VemiHalGpioIntCallback callback,
                                    void* context) {
    wire_board();
    pin_of(gpio);
    if (!callback) kernel_fatal("GPIO interrupt callback is NULL");
    Exti& line = exti[gpio->pin];
    // Another port asking for a taken line is fatal; the owning port may register again to replace
    // its callback.
    if (line.callback && line.port != int(gpio->port)) kernel_fatal("EXTI line already taken");
    // Interrupts are masked while the line is rewritten, so exti_interrupt never pairs a new
    // callback with an old context.
    uint32_t mask = kernel_irq_mask();
    line.port = gpio->port;
    line.callback = callback;
    line.context = context;
    line.pending = false;
    kernel_irq_unmask(mask);
    board_irq_attach(kExtiIrqBase + gpio->pin, "EXTI", kExtiPriority, exti_interrupt,
                     reinterpret_cast<void*>(intptr_t(gpio->pin)));
}

void vemi_hal_gpio_remove_int_callback(const VemiHalGpioPin* gpio) {
    pin_of(gpio);
    Exti& line = exti[gpio->pin];
    if (line.port != int(gpio->port)) return;
    uint32_t mask = kernel_irq_mask();
    line = Exti{};
    kernel_irq_unmask(mask);
}

}  // extern "C"

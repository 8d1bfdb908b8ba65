// The serial ports with DMA and flow control, on the board's simulated lines: USART1 is the
// main processor's end of the intercom line to the network co-processor.

#include <kernel/board.h>
#include <kernel/kernel.h>
#include <vemi_hal/vemi_hal_serial.h>

#include <algorithm>
#include <atomic>

#include "board_serial.h"
#include "sim/nwp/nwp_wiring.h"

// Per-port state. Latched is filled by latch, from on_line or a delayed latch_late, and emptied by
// interrupt, which is why it is atomic.
struct VemiHalSerialHandle {
    VemiHalSerialId id;
    int irq;
    const char* irq_name;
    sim::UartPort* port = nullptr;
    bool acquired = false;
    VemiHalSerialCallback callback = nullptr;
    void* context = nullptr;
    // True from a successful dma_tx until the line reports TxDone or the transfer is aborted; only
    // in that window does TxDone become a TxEventComplete interrupt.
    bool dma_tx_running = false;
    std::atomic<uint32_t> latched{0};  // events waiting for the interrupt handler
    // Delay between a line event and its interrupt; zero raises the interrupt at once. It is set
    // through board_serial_set_irq_latency_us and cleared by board_serial_reset.
    uint32_t irq_latency_us = 0;
};

namespace {

constexpr uint32_t kIrqPriority = 5;
constexpr uint32_t kPollStepUs = 50;

// The only port, USART1 on board interrupt 61; handle_of gives null for any other id.
VemiHalSerialHandle usart1{VemiHalSerialIdUsart1, 61, "USART1"};

VemiHalSerialHandle* handle_of(VemiHalSerialId id) {
    return id == VemiHalSerialIdUsart1 ? &usart1 : nullptr;
}

sim::UartPort& port_of(VemiHalSerialHandle* h) {
    // Fatal on a null handle or one that is not acquired, so every later port call has a port.
    if (!h || !h->acquired) kernel_fatal("serial port used without acquiring it");
    return *h->port;
}

void interrupt(void* context) {
    auto* h = static_cast<VemiHalSerialHandle*>(context);
    // All latched events are taken at once, so several raises before the handler runs give one
    // call per event kind, data first and then transmit-complete. Without a callback, the events
    // are dropped.
    uint32_t events = h->latched.exchange(0);
    if (!h->callback) return;
    if (events & VemiHalSerialRxEventData) h->callback(h, VemiHalSerialRxEventData, h->context);
    if (events & VemiHalSerialTxEventComplete)
        h->callback(h, VemiHalSerialTxEventComplete, h->context);
}

void latch(VemiHalSerialHandle* h, uint32_t events) {
    h->latched.fetch_or(events);
    board_irq_raise(h->irq);
}

struct Late {
    VemiHalSerialHandle* handle;
    uint32_t events;
};

void latch_late(void* context) {
    auto* late = static_cast<Late*>(context);
    // Runs at the scheduled board time; the Late was allocated by on_line and is freed here.
    latch(late->handle, late->events);
    delete late;
}

// The line tells the port what happened; the DMA controller turns it into interrupts.
void on_line(VemiHalSerialHandle* h, uint32_t events) {
    uint32_t irq_events = 0;
    if (events & sim::UartEventRxDmaDone) irq_events |= VemiHalSerialRxEventData;
    // A TxDone while no DMA transfer is running raises nothing.
    if ((events & sim::UartEventTxDone) && h->dma_tx_running) {
        h->dma_tx_running = false;
        irq_events |= VemiHalSerialTxEventComplete;
    }
    if (!irq_events) return;
    if (h->irq_latency_us == 0) {
        latch(h, irq_events);
    } else {
        // With a latency of 200 µs, an event at 1000 µs is latched at 1200 µs.
        board_clock_call_at(kernel_time_us() + h->irq_latency_us, latch_late,
                            new Late{h, irq_events});
    }
}

// Keeps the CPU until done() or the time-out, letting board time run (the device spins on
// its status flags here).
template <typename Done>
bool spin_until(Done done, uint32_t timeout_ms) {
    // The condition is checked before the deadline, so a zero time-out still tries once. Between
    // checks board time moves on by at most 50 µs, so a 1 ms time-out polls about 20 times.
    uint64_t deadline = kernel_time_us() + uint64_t(timeout_ms) * 1000;
    for (;;) {
        if (done()) return true;
        uint64_t now = kernel_time_us();
        if (now >= deadline) return false;
        kernel_spin_us(uint32_t(std::min<uint64_t>(deadline - now, kPollStepUs)));
    }
}

}  // namespace

void board_serial_reset() {
    // Returns the port to unacquired, with no callback, latched events, transmit flag or latency;
    // the id and interrupt number stay.
    for (VemiHalSerialHandle* h : {&usart1}) {
        h->port = nullptr;
        h->acquired = false;
        h->callback = nullptr;
        h->context = nullptr;
        h->dma_tx_running = false;
        h->latched = 0;
        h->irq_latency_us = 0;
    }
}

void board_serial_set_irq_latency_us(VemiHalSerialId serial_id, uint32_t latency_us) {
    if (VemiHalSerialHandle* h = handle_of(serial_id)) h->irq_latency_us = latency_us;
}

extern "C" {

VemiHalSerialHandle* vemi_hal_serial_control_acquire(VemiHalSerialId serial_id) {
    VemiHalSerialHandle* h = handle_of(serial_id);
    // A second acquire without a release returns null.
    if (!h || h->acquired) return nullptr;
    h->acquired = true;
    h->port = &sim::board_nwp_wiring().uart.a();
    return h;
}

void vemi_hal_serial_control_release(VemiHalSerialHandle* handle) {
    sim::UartPort& port = port_of(handle);
    // The line's transfers and its notify hook are stopped before the interrupt is detached and
    // the callback cleared.
    port.tx_dma_abort();
    port.rx_dma_stop();
    port.set_notify(nullptr);
    board_irq_detach(handle->irq);
    handle->callback = nullptr;
    handle->acquired = false;
}

void vemi_hal_serial_init(VemiHalSerialHandle* handle, uint32_t baud_rate) {
    sim::UartPort& port = port_of(handle);
    port.set_baud(baud_rate);
    port.set_flow_control(false);
    port.set_fifo_size(8);
    // From now on, line events go through on_line, which turns them into this port's interrupts.
    port.set_notify([handle](uint32_t events) { on_line(handle, events); });
    board_irq_attach(handle->irq, handle->irq_name, kIrqPriority, interrupt, handle);
}

void vemi_hal_serial_set_hw_flow_control(VemiHalSerialHandle* handle,
                                         VemiHalSerialHwFlowControl flow_control) {
    port_of(handle).set_flow_control(flow_control == VemiHalSerialHwFlowControlRtsCts);
}

void vemi_hal_serial_set_callback(VemiHalSerialHandle* handle, VemiHalSerialCallback callback,
                                  void* context) {
    port_of(handle);
    handle->callback = callback;
    handle->context = context;
}

bool vemi_hal_serial_dma_tx(VemiHalSerialHandle* handle, const uint8_t* data, size_t size) {
    sim::UartPort& port = port_of(handle);
    // A second DMA transmit while one is running is refused, as is one that the port will not
    // start.
    if (handle->dma_tx_running || !port.tx_dma_start(data, size)) return false;
    handle->dma_tx_running = true;
    return true;
}

void vemi_hal_serial_dma_tx_abort(VemiHalSerialHandle* handle) {
    port_of(handle).tx_dma_abort();
    handle->dma_tx_running = false;
}

bool vemi_hal_serial_dma_rx_start(VemiHalSerialHandle* handle, uint8_t* buffer, size_t size) {
    return port_of(handle).rx_dma_start(buffer, size);
}

void vemi_hal_serial_dma_rx_stop(VemiHalSerialHandle* handle) {
    port_of(handle).rx_dma_stop();
}

void vemi_hal_serial_clear(VemiHalSerialHandle* handle) {
    sim::UartPort& port = port_of(handle);
    port.rx_flush();
    port.tx_flush();
}

bool vemi_hal_serial_tx(VemiHalSerialHandle* handle, const uint8_t* data, size_t size,
                        uint32_t timeout_ms) {
    sim::UartPort& port = port_of(handle);
    size_t sent = 0;
    spin_until(
        [&] {
            // tx_write may take only part of the data, so sent adds up across polls. On a time-out
            // the bytes already written stay sent, and the call returns false.
            sent += port.tx_write(data + sent, size - sent);
            return sent == size;
        },
        timeout_ms);
    return sent == size;
}

bool vemi_hal_serial_tx_wait_complete(VemiHalSerialHandle* handle, uint32_t timeout_ms) {
    sim::UartPort& port = port_of(handle);
    return spin_until([&] { return port.tx_pending() == 0; }, timeout_ms);
}

bool vemi_hal_serial_rx_available(VemiHalSerialHandle* handle) {
    return port_of(handle).rx_available() > 0;
}

uint8_t vemi_hal_serial_rx(VemiHalSerialHandle* handle) {
    uint8_t byte = 0;
    // The byte starts at 0, so 0 is returned if rx_read stores nothing.
    port_of(handle).rx_read(&byte);
    return byte;
}

}  // extern "C"

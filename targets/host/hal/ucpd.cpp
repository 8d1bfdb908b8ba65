// The USB Type-C / PD port controller on the board's USB-C receptacle (sim/usb_pd/usbc_port.h).

#include <kernel/board.h>
#include <kernel/kernel.h>
#include <vemi_hal/vemi_hal_ucpd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "sim/usb_pd/usbc_port.h"

namespace {

// Handlers with a larger priority number are served first by the interrupt controller.
constexpr int kIrq = 63;
constexpr uint32_t kIrqPriority = 15;  // above every other interrupt of the board

// Receives the port model's callbacks and keeps their results in the fields below. Each result is
// reported by OR-ing event bits into `latched` and raising kIrq; interrupt() then hands the
// accumulated bits to the HAL callback.
class Ucpd : public sim::UsbCPort::Device {
   public:
    VemiHalUcpdCallback callback = nullptr;
    void* context = nullptr;
    bool detectors = false;
    uint8_t seen[2] = {};  // the levels last reported
    VemiHalUcpdCc phy = VemiHalUcpdCcNone;
    bool rx_enabled = false;
    // Non-null only while a receive is armed. It is cleared once a message has been copied, so a
    // second message arriving before the next vemi_hal_ucpd_rx_arm is dropped.
    uint8_t* rx_buffer = nullptr;
    size_t rx_capacity = 0;
    VemiHalUcpdOrderedSet rx_set = VemiHalUcpdOrderedSetSop;
    size_t rx_size = 0;
    bool rx_error = false;
    bool tx_busy = false;
    // Bits accumulate between deliveries, so several events latched before the handler runs reach
    // the callback in one call.
    std::atomic<uint32_t> latched{0};

    void latch(uint32_t events) {
        latched.fetch_or(events);
        board_irq_raise(kIrq);
    }

    // Only a line whose level differs from the one last reported produces an event. For example,
    // if CC1 changes and CC2 does not, only VemiHalUcpdEventTypeCCc1 is latched.
    void check_levels() {
        sim::UsbCPort& port = sim::board_usbc_port();
        uint32_t events = 0;
        for (uint8_t line = 1; line <= 2; line++) {
            uint8_t level = port.cc_level(line);
            if (level == seen[line - 1]) continue;
            seen[line - 1] = level;
            events |= line == 1 ? VemiHalUcpdEventTypeCCc1 : VemiHalUcpdEventTypeCCc2;
        }
        if (events) latch(events);
    }

    void on_cc_change() override {
        if (detectors) check_levels();
    }

    void on_receive(uint8_t line, sim::PdOrderedSet set,
                    const std::vector<uint8_t>& bytes) override {
        // Messages are dropped while receive is off, or when they arrive on a line other than the
        // one chosen with vemi_hal_ucpd_phy_select.
        if (!rx_enabled || line != phy) return;
        // A hard reset is reported even when no buffer is armed.
        if (set == sim::PdHardReset) {
            latch(VemiHalUcpdEventRxHardReset);
            return;
        }
        if (set != sim::PdSop || !rx_buffer) return;  // not listened to, or overrun
        rx_set = VemiHalUcpdOrderedSet(set);
        // Oversized messages are truncated and flagged. For example, 30 bytes into a 28-byte
        // buffer gives rx_size 28 and rx_error true.
        rx_size = std::min(bytes.size(), rx_capacity);
        rx_error = bytes.size() > rx_capacity;
        std::memcpy(rx_buffer, bytes.data(), rx_size);
        rx_buffer = nullptr;
        latch(VemiHalUcpdEventRxOrderedSet | VemiHalUcpdEventRxMessageEnd);
    }

    void on_transmit_done(bool sent) override {
        // Cleared before latching, so code reacting to the event can start the next transmit at
        // once.
        tx_busy = false;
        latch(sent ? VemiHalUcpdEventTxSent : VemiHalUcpdEventTxDiscarded);
    }
};

Ucpd ucpd;

void interrupt(void*) {
    // The exchange hands each event bit over exactly once; bits latched after it raise the
    // interrupt again.
    uint32_t events = ucpd.latched.exchange(0);
    if (events && ucpd.callback) ucpd.callback(events, ucpd.context);
}

}  // namespace

extern "C" {

void vemi_hal_ucpd_init(VemiHalUcpdCallback callback, void* context) {
    ucpd.callback = callback;
    ucpd.context = context;
    ucpd.detectors = true;
    ucpd.seen[0] = ucpd.seen[1] = 0;
    ucpd.phy = VemiHalUcpdCcNone;
    ucpd.rx_enabled = false;
    ucpd.rx_buffer = nullptr;
    ucpd.tx_busy = false;
    ucpd.latched = 0;
    // The port is connected and the handler attached before check_levels, so the initial level
    // report already has a handler to reach.
    sim::board_usbc_port().set_device(&ucpd);
    board_irq_attach(kIrq, "UCPD1", kIrqPriority, interrupt, nullptr);
    ucpd.check_levels();
}

void vemi_hal_ucpd_deinit(void) {
    sim::board_usbc_port().set_device(nullptr);
    board_irq_detach(kIrq);
    ucpd.callback = nullptr;
    ucpd.detectors = false;
    ucpd.rx_enabled = false;
}

void vemi_hal_ucpd_cc_detector_enable(bool enable) {
    // seen is not updated while the detectors are off, so enabling reports any change that
    // happened meanwhile.
    ucpd.detectors = enable;
    if (enable) ucpd.check_levels();
}

void vemi_hal_ucpd_get_cc_levels(VemiHalUcpdCcLevel* cc1, VemiHalUcpdCcLevel* cc2) {
    sim::UsbCPort& port = sim::board_usbc_port();
    *cc1 = VemiHalUcpdCcLevel(port.cc_level(1));
    *cc2 = VemiHalUcpdCcLevel(port.cc_level(2));
}

void vemi_hal_ucpd_phy_select(VemiHalUcpdCc line) {
    ucpd.phy = line;
}

void vemi_hal_ucpd_rx_arm(uint8_t* buffer, size_t size) {
    // The buffer must stay valid until the message-end event, because on_receive writes into it
    // later.
    ucpd.rx_buffer = buffer;
    ucpd.rx_capacity = size;
}

void vemi_hal_ucpd_rx_enable(bool enable) {
    ucpd.rx_enabled = enable;
}

VemiHalUcpdOrderedSet vemi_hal_ucpd_rx_ordered_set(void) {
    return ucpd.rx_set;
}

size_t vemi_hal_ucpd_rx_size(void) {
    return ucpd.rx_size;
}

bool vemi_hal_ucpd_rx_error(void) {
    return ucpd.rx_error;
}

bool vemi_hal_ucpd_tx(VemiHalUcpdOrderedSet set, const uint8_t* data, size_t size) {
    // Only one transmit may be outstanding; on_transmit_done clears the flag.
    if (ucpd.tx_busy) return false;
    ucpd.tx_busy = true;
    // The payload is copied into a vector, so the caller's buffer may be reused as soon as this
    // returns.
    sim::board_usbc_port().device_send(uint8_t(ucpd.phy), sim::PdOrderedSet(set),
                                       std::vector<uint8_t>(data, data + size));
    return true;
}

}  // extern "C"

/*
 * Simulates a two-ended serial line on the board clock. Each port has a transmitter (a two-byte
 * hold or a DMA transfer) and a receiver (a FIFO or a DMA buffer). Each lane carries bytes from
 * one port's transmitter to the other port's receiver at the sender's baud rate. Nothing runs per
 * byte: every operation first syncs, replaying the bytes that have finished since then. It then
 * replans, setting one clock event per lane for when the next byte that is news to an end would
 * arrive. Events gathered in pending_ reach each port's handler after a sync.
 */
#include "uart_line.h"

#include <kernel/board.h>
#include <kernel/kernel.h>

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

// At 115200 baud a byte takes 10 × 1e9 / 115200 ≈ 86806 ns.
constexpr double kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr size_t kTxHoldBytes = 2;   // the byte on the wire and one waiting behind it

}  // namespace

// ---- port: configuration ----

void UartPort::set_baud(uint32_t baud) {
    line_->sync();
    baud_ = baud ? baud : 1;
    line_->replan();
}

void UartPort::set_flow_control(bool rts_cts) {
    line_->sync();
    flow_control_ = rts_cts;
    line_->replan();
}

void UartPort::set_fifo_size(size_t bytes) {
    line_->sync();
    fifo_size_ = bytes ? bytes : 1;
    while (rx_fifo_.size() > fifo_size_) rx_fifo_.pop_back();
    line_->replan();
}

void UartPort::set_rx_byte_notify(bool on) {
    line_->sync();
    rx_byte_notify_ = on;
    line_->replan();
}

void UartPort::set_powered(bool powered) {
    line_->sync();
    // Powering off discards everything queued and in flight, and any undelivered events.
    if (!powered) {
        tx_hold_.clear();
        tx_dma_active_ = false;
        rx_fifo_.clear();
        rx_dma_active_ = false;
        pending_ = 0;
    }
    powered_ = powered;
    line_->replan();
}

void UartPort::reset_state() {
    baud_ = 115200;
    flow_control_ = false;
    fifo_size_ = 8;
    powered_ = true;
    rx_byte_notify_ = false;
    notify_ = nullptr;
    pending_ = 0;
    tx_hold_.clear();
    tx_dma_data_ = nullptr;
    tx_dma_size_ = tx_dma_pos_ = 0;
    tx_dma_active_ = false;
    rx_fifo_.clear();
    rx_dma_buffer_ = nullptr;
    rx_dma_size_ = rx_dma_pos_ = 0;
    rx_dma_active_ = false;
    overruns_ = 0;
}

// ---- port: transmitter ----

size_t UartPort::tx_space() {
    line_->sync();
    if (!powered_ || tx_dma_active_) return 0;
    // Nothing fits while DMA runs; otherwise the hold takes up to two bytes, so one byte waiting
    // leaves room for one more.
    return kTxHoldBytes - std::min(kTxHoldBytes, tx_hold_.size());
}

size_t UartPort::tx_write(const uint8_t* data, size_t size) {
    size_t n = std::min(size, tx_space());
    tx_hold_.insert(tx_hold_.end(), data, data + n);
    line_->replan();
    return n;
}

bool UartPort::tx_dma_start(const uint8_t* data, size_t size) {
    line_->sync();
    if (!powered_ || tx_dma_active_ || size == 0) return false;
    tx_dma_data_ = data;
    tx_dma_size_ = size;
    tx_dma_pos_ = 0;
    tx_dma_active_ = true;
    line_->replan();
    return true;
}

size_t UartPort::tx_dma_abort() {
    line_->sync();
    size_t sent = tx_dma_pos_;
    tx_dma_active_ = false;
    // Returns the bytes already delivered; a byte still on the wire is not counted, and TxDone is
    // cleared.
    pending_ &= ~uint32_t(UartEventTxDone);
    line_->replan();
    return sent;
}

bool UartPort::tx_dma_active() {
    line_->sync();
    return tx_dma_active_;
}

size_t UartPort::tx_pending() {
    line_->sync();
    return tx_hold_.size() + (tx_dma_active_ ? tx_dma_size_ - tx_dma_pos_ : 0);
}

void UartPort::tx_flush() {
    line_->sync();
    // The byte on the wire (the front one, if any) finishes; the rest never starts.
    const auto& lane = line_->lanes_[this == &line_->ports_[0] ? 0 : 1];
    // Only a byte already on the wire survives, and it is the hold's front when the hold has
    // bytes; a DMA transfer is left as it is.
    size_t keep = lane.on_wire && !tx_hold_.empty() ? 1 : 0;
    while (tx_hold_.size() > keep) tx_hold_.pop_back();
    line_->replan();
}

bool UartPort::tx_has_byte() const {
    return powered_ && (!tx_hold_.empty() || (tx_dma_active_ && tx_dma_pos_ < tx_dma_size_));
}

uint8_t UartPort::tx_pop() {
    uint8_t b;
    if (!tx_hold_.empty()) {
        b = tx_hold_.front();
        tx_hold_.pop_front();
    } else {
        // Hold bytes go first, then the DMA buffer; taking the last DMA byte ends the transfer.
        b = tx_dma_data_[tx_dma_pos_++];
        if (tx_dma_pos_ == tx_dma_size_) tx_dma_active_ = false;
    }
    if (!tx_has_byte()) pending_ |= UartEventTxDone;
    return b;
}

// ---- port: receiver ----

size_t UartPort::rx_available() {
    line_->sync();
    return rx_fifo_.size();
}

bool UartPort::rx_read(uint8_t* byte) {
    line_->sync();
    if (rx_fifo_.empty()) return false;
    *byte = rx_fifo_.front();
    rx_fifo_.pop_front();
    line_->replan();
    return true;
}

void UartPort::rx_flush() {
    line_->sync();
    rx_fifo_.clear();
    overruns_ = 0;
    pending_ &= ~uint32_t(UartEventRxByte);
    line_->replan();
}

bool UartPort::rx_dma_start(uint8_t* buffer, size_t size) {
    line_->sync();
    if (!powered_ || rx_dma_active_ || size == 0) return false;
    rx_dma_buffer_ = buffer;
    rx_dma_size_ = size;
    rx_dma_pos_ = 0;
    rx_dma_active_ = true;
    pending_ &= ~uint32_t(UartEventRxDmaDone);
    // What waits in the FIFO is the stream's next bytes: the transfer takes them first.
    while (rx_dma_active_ && !rx_fifo_.empty()) {
        uint8_t b = rx_fifo_.front();
        rx_fifo_.pop_front();
        rx_push(b);
    }
    line_->replan();
    return true;
}

size_t UartPort::rx_dma_stop() {
    line_->sync();
    size_t got = rx_dma_active_ ? rx_dma_pos_ : 0;
    rx_dma_active_ = false;
    line_->replan();
    return got;
}

bool UartPort::rx_dma_active() {
    line_->sync();
    return rx_dma_active_;
}

size_t UartPort::rx_take_overruns() {
    line_->sync();
    size_t n = overruns_;
    overruns_ = 0;
    return n;
}

bool UartPort::rts() {
    line_->sync();
    return ready_for_byte();
}

bool UartPort::ready_for_byte() const {
    if (!powered_) return false;
    // Without flow control, or while DMA is receiving, RTS always says go; with flow control it
    // says go only while the FIFO has room.
    if (!flow_control_ || rx_dma_active_) return true;
    return rx_fifo_.size() < fifo_size_;
}

void UartPort::rx_push(uint8_t byte) {
    if (!powered_) return;
    if (rx_dma_active_) {
        rx_dma_buffer_[rx_dma_pos_++] = byte;
        if (rx_dma_pos_ == rx_dma_size_) {
            rx_dma_active_ = false;
            pending_ |= UartEventRxDmaDone;
        }
        return;
    }
    if (rx_fifo_.size() >= fifo_size_) {
        overruns_++;
        return;
    }
    rx_fifo_.push_back(byte);
    // RxByte is raised per byte only when asked for; DMA delivery raises only RxDmaDone on
    // completion.
    if (rx_byte_notify_) pending_ |= UartEventRxByte;
}

// ---- line ----

UartLine::UartLine() {
    ports_[0].line_ = ports_[1].line_ = this;
    lanes_[AtoB].tx = &ports_[0];
    lanes_[AtoB].rx = &ports_[1];
    lanes_[BtoA].tx = &ports_[1];
    lanes_[BtoA].rx = &ports_[0];
}

void UartLine::reset() {
    for (LaneState& lane : lanes_) {
        // Pending clock events are cancelled so that none reaches a reset lane.
        if (lane.event_id) board_clock_cancel(lane.event_id);
        lane.event_id = lane.event_us = 0;
        lane.next_start_ns = 0;
        lane.on_wire = false;
        lane.index = 0;
        lane.fault = nullptr;
        lane.hold_cts = false;
    }
    for (UartPort& port : ports_) port.reset_state();
}

void UartLine::set_fault(Lane lane, ByteFault fault) {
    sync();
    lanes_[lane].fault = std::move(fault);
    replan();
}

void UartLine::hold_cts(Lane lane, bool hold) {
    sync();
    lanes_[lane].hold_cts = hold;
    replan();
}

uint64_t UartLine::bytes_started(Lane lane) {
    sync();
    // Counts every byte delivered or dropped by the fault, plus one if a byte is on the wire.
    return lanes_[lane].index + (lanes_[lane].on_wire ? 1 : 0);
}

double UartLine::now_ns() const {
    return double(kernel_time_us()) * 1000.0;
}

double UartLine::byte_ns(const LaneState& lane) const {
    return kBitsPerByte * 1e9 / double(lane.tx->baud_);
}

bool UartLine::may_start(const LaneState& lane) const {
    if (lane.hold_cts) return false;
    return !lane.tx->flow_control_ || lane.rx->ready_for_byte();
}

void UartLine::advance(LaneState& lane, double now) {
    const double step = byte_ns(lane);
    for (;;) {
        if (!lane.on_wire) {
            // A byte starts no earlier than next_start_ns, which wake moves up to the present for
            // an idle lane.
            if (!lane.tx->tx_has_byte() || lane.next_start_ns > now) return;
            // CTS is sampled when the byte would start; the receiver's state has not changed
            // since the last operation, so its state now is its state then.
            if (!may_start(lane)) return;
            lane.on_wire = true;
        }
        // Bytes go back to back: each arrives one byte time after it starts, and the next may
        // start then. At 115200 baud, three queued bytes arrive at about 86.8, 173.6 and 260.4 µs.
        double arrival = lane.next_start_ns + step;
        if (arrival > now) return;
        lane.on_wire = false;
        lane.next_start_ns = arrival;
        if (!lane.tx->tx_has_byte()) continue;  // cut by an abort or a reset while on the wire
        uint8_t byte = lane.tx->tx_pop();
        uint64_t index = lane.index++;
        // A fault returning false swallows the byte, but its index is still used, so indices count
        // every byte sent.
        if (lane.fault && !lane.fault(index, byte)) continue;
        if (lane.rx->baud_ != lane.tx->baud_)
            byte = uint8_t(~byte ^ 0x5A);  // sampled at the wrong rate
        lane.rx->rx_push(byte);
    }
}

void UartLine::wake(LaneState& lane, double now) {
    // An idle lane's next start never lies in the past, so a byte queued now starts now.
    if (!lane.on_wire && lane.next_start_ns < now) lane.next_start_ns = now;
}

void UartLine::sync() {
    double now = now_ns();
    for (LaneState& lane : lanes_) advance(lane, now);
}

void UartLine::plan(LaneState& lane, double now) {
    wake(lane, now);
    bool want = true;
    uint64_t when_us = 0;
    if (lane.rx->pending_ || lane.tx->pending_) {
        // Pending events ask for an event at the current microsecond, so on_event delivers them at
        // once.
        when_us = uint64_t(now / 1000.0);  // something to tell: at once
    } else if (lane.on_wire || (lane.tx->tx_has_byte() && may_start(lane))) {
        // The first byte that means news for an end, if nothing else happens before.
        UartPort& tx = *lane.tx;
        UartPort& rx = *lane.rx;
        // k is the number of bytes until an end has news: the sender's remaining bytes (TxDone), a
        // DMA receive's remaining room (RxDmaDone), or one byte when per-byte notify is on. For
        // example, 10 queued bytes into a 4-byte DMA buffer wake after 4 byte times.
        size_t k = tx.tx_hold_.size() + (tx.tx_dma_active_ ? tx.tx_dma_size_ - tx.tx_dma_pos_ : 0);
        if (rx.rx_dma_active_) k = std::min(k, rx.rx_dma_size_ - rx.rx_dma_pos_);
        if (rx.rx_byte_notify_) k = std::min<size_t>(k, 1);
        if (k == 0) k = 1;  // the byte on the wire was cut: look again when it would have ended
        // Rounding up keeps the event from firing before the k-th byte has arrived in the
        // nanosecond replay.
        when_us = uint64_t(std::ceil((lane.next_start_ns + double(k) * byte_ns(lane)) / 1000.0));
    } else {
        // When nothing is queued, or CTS holds the lane off, no event is set; a later operation's
        // replan wakes the lane.
        want = false;
    }
    if (want && lane.event_id && lane.event_us == when_us) return;
    if (lane.event_id) board_clock_cancel(lane.event_id);
    lane.event_id = 0;
    lane.event_us = when_us;
    if (want) lane.event_id = board_clock_call_at(when_us, on_event, &lane);
}

void UartLine::replan() {
    double now = now_ns();
    for (LaneState& lane : lanes_) plan(lane, now);
}

void UartLine::on_event(void* context) {
    auto* lane = static_cast<LaneState*>(context);
    UartLine* line = lane->tx->line_;
    // The event has fired, so its id is cleared before replan could try to cancel it.
    lane->event_id = 0;
    line->sync();
    line->deliver_notifications();
    line->replan();
}

void UartLine::deliver_notifications() {
    // Handlers may call back into the line: each call syncs and plans for itself.
    for (UartPort& port : ports_) {
        uint32_t events = port.pending_;
        // pending_ is cleared before the handler runs, so events the handler raises wait for the
        // next delivery, which replan schedules at once.
        port.pending_ = 0;
        if (events && port.notify_) port.notify_(events);
    }
}

}  // namespace sim

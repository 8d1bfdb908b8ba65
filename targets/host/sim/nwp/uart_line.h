// A serial line between two UARTs, as the board wires it: two byte lanes (one per direction),
// each byte taking ten bit times at the line rate, and hardware flow control (each receiver's
// RTS is the other transmitter's CTS). A transmitter checks CTS before it starts a byte, so a
// receiver that holds RTS never overruns; a receiver without flow control just loses what its
// FIFO cannot hold.
//
// The line is evaluated lazily on the board clock: every operation first brings both lanes up
// to the present (delivering the bytes that have arrived since), then acts, then schedules one
// board-clock event per lane for the next moment an end must be told something (a receive DMA
// transfer or a transmission has ended, a byte arrived at an end that asked to hear of each).
// Notifications reach the ends from those events only, on the CPU outside any task or
// interrupt, so an end's handler may call back into the line.
//
// Everything here runs on the CPU: from tasks (through the HAL), interrupt handlers and board
// clock events. Nothing may be called from another host thread while the kernel runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

namespace sim {

class UartLine;

// What a port tells its owner, as a bit set.
enum UartEvent : uint32_t {
    UartEventRxDmaDone = 1u << 0,  // the receive transfer got all its bytes
    UartEventRxByte = 1u << 1,     // a byte went into the FIFO (only with rx byte notification)
    UartEventTxDone = 1u << 2,     // the transmitter is empty: the last byte has left the line
};

// One UART at one end of the line.
class UartPort {
   public:
    using Notify = std::function<void(uint32_t events)>;

    // ---- configuration ----
    void set_baud(uint32_t baud);
    uint32_t baud() const { return baud_; }
    // RTS/CTS: the transmitter waits for CTS, the receiver drives RTS from its free space.
    void set_flow_control(bool rts_cts);
    void set_fifo_size(size_t bytes);
    // Called from board-clock events with the events that happened since the last call.
    void set_notify(Notify notify) { notify_ = std::move(notify); }
    void set_rx_byte_notify(bool on);
    // A chip held in reset: its transmitter drops what it holds (a byte on the wire is cut),
    // its receiver loses everything and RTS reads "stop" until power returns.
    void set_powered(bool powered);
    bool powered() const { return powered_; }

    // ---- transmitter ----
    // Room in the transmit holding register for polled writes.
    size_t tx_space();
    // Polled write: takes what fits, returns the count.
    size_t tx_write(const uint8_t* data, size_t size);
    // Sends size bytes from data (which must stay valid until the end or an abort); false if a
    // transfer runs already. UartEventTxDone when the last byte has left.
    bool tx_dma_start(const uint8_t* data, size_t size);
    // Stops a transfer; bytes not yet on the wire are not sent. Returns the bytes sent.
    size_t tx_dma_abort();
    bool tx_dma_active();
    // Bytes still to leave (holding register, transfer, the byte on the wire).
    size_t tx_pending();
    // Drops polled bytes that have not started.
    void tx_flush();

    // ---- receiver ----
    size_t rx_available();
    bool rx_read(uint8_t* byte);
    void rx_flush();
    // Receives into buffer (valid until the end or a stop); bytes already in the FIFO are
    // taken first. UartEventRxDmaDone when size bytes are in. False if one runs already.
    bool rx_dma_start(uint8_t* buffer, size_t size);
    // Stops reception into the buffer; returns the bytes it got.
    size_t rx_dma_stop();
    bool rx_dma_active();
    // Bytes lost because the FIFO was full (flow control off), since the last call.
    size_t rx_take_overruns();
    // The flow-control output: true while the receiver can take a byte.
    bool rts();

   private:
    friend class UartLine;
    void reset_state();
    bool ready_for_byte() const;
    bool tx_has_byte() const;
    uint8_t tx_pop();
    void rx_push(uint8_t byte);

    UartLine* line_ = nullptr;
    uint32_t baud_ = 115200;
    bool flow_control_ = false;
    size_t fifo_size_ = 8;
    bool powered_ = true;
    bool rx_byte_notify_ = false;
    Notify notify_;
    uint32_t pending_ = 0;

    std::deque<uint8_t> tx_hold_;
    const uint8_t* tx_dma_data_ = nullptr;
    size_t tx_dma_size_ = 0;
    size_t tx_dma_pos_ = 0;
    bool tx_dma_active_ = false;

    std::deque<uint8_t> rx_fifo_;
    uint8_t* rx_dma_buffer_ = nullptr;
    size_t rx_dma_size_ = 0;
    size_t rx_dma_pos_ = 0;
    bool rx_dma_active_ = false;
    size_t overruns_ = 0;
};

class UartLine {
   public:
    // The two directions: A's transmitter to B's receiver, and back.
    enum Lane { AtoB = 0, BtoA = 1 };

    UartLine();
    UartLine(const UartLine&) = delete;
    UartLine& operator=(const UartLine&) = delete;

    UartPort& a() { return ports_[0]; }
    UartPort& b() { return ports_[1]; }

    // Back to power-on state (for a fresh kernel run: pending board-clock events are gone).
    void reset();

    // ---- fault injection ----
    // Called for every byte as it arrives at the far end, with its number on the lane (from 0
    // since the last reset); may change the byte, or return false to lose it (it still took
    // its time on the wire).
    using ByteFault = std::function<bool(uint64_t index, uint8_t& byte)>;
    void set_fault(Lane lane, ByteFault fault);
    // Holds the lane's CTS at "stop", as if the receiver never made room.
    void hold_cts(Lane lane, bool hold);
    // Bytes that have started on the lane since the last reset (the next byte's number).
    uint64_t bytes_started(Lane lane);

    // Brings both lanes to the present; used by the ports before every operation.
    void sync();
    // Re-plans the board-clock events after a change.
    void replan();

   private:
    friend class UartPort;
    struct LaneState {
        UartPort* tx = nullptr;
        UartPort* rx = nullptr;
        double next_start_ns = 0;  // the next byte may start no earlier than this
        bool on_wire = false;      // a byte has started and not yet arrived
        uint64_t index = 0;        // number of the next byte to arrive
        ByteFault fault;
        bool hold_cts = false;
        uint64_t event_id = 0;
        uint64_t event_us = 0;
    };

    double now_ns() const;
    double byte_ns(const LaneState& lane) const;
    bool may_start(const LaneState& lane) const;
    void advance(LaneState& lane, double now);
    void plan(LaneState& lane, double now);
    // A transmitter that had nothing to send (or was held) can start no earlier than now.
    void wake(LaneState& lane, double now);
    static void on_event(void* context);
    void deliver_notifications();

    UartPort ports_[2];
    LaneState lanes_[2];
};

}  // namespace sim

// A USB Power Delivery source: the charger at the far end of the device's USB-C cable, as the
// Power Delivery rules describe a source's protocol and policy. It offers its supplies
// (Source_Capabilities, resent until the sink answers them), acknowledges every message with a
// GoodCRC carrying its MessageID and drops a repeated MessageID, retries its own messages that
// get no GoodCRC, answers a Request with Accept and PS_RDY (driving VBUS to the contract's
// voltage in between), Reject, Wait or nothing as scripted, expects a programmable contract to
// be renewed within its time-out, asks for the sink's capabilities, answers Soft_Reset, and goes
// through Hard Reset (VBUS off, recovery, capabilities again) when the sink does not answer in
// time or when told to. Revision 2.0 framing offers no programmable supplies.
//
// Everything runs on the CPU (board-clock events); the board's controls drive it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "control/board_controls.h"
#include "sim/board_timers.h"
#include "usbc_port.h"

namespace sim {

class PdSource : public UsbCPort::Charger {
   public:
    using Trace = std::function<void(const BoardPdWireRecord&)>;

    PdSource(UsbCPort& port, const BoardCharger& charger, Trace trace);
    ~PdSource() override;
    PdSource(const PdSource&) = delete;
    PdSource& operator=(const PdSource&) = delete;

    // The cable is in: VBUS comes up and the first capabilities follow.
    void attach();
    void hard_reset();
    void soft_reset();
    void ask_sink_capabilities();
    void set_answer(BoardPdAnswer answer) { charger_.answer = answer; }
    // Outside the protocol: the bytes as given, once.
    void send_raw(const std::vector<uint8_t>& bytes);

    void on_receive(PdOrderedSet set, const std::vector<uint8_t>& bytes) override;

   private:
    struct Outgoing {
        uint8_t type;
        std::vector<uint32_t> objects;
        std::function<void(bool acked)> done;
    };
    enum class State { Idle, WaitRequest, Transition, Ready, WaitSoftResetAccept, Recovering };

    // protocol layer
    uint16_t header(uint8_t type, uint8_t id, size_t objects) const;
    void send(uint8_t type, std::vector<uint32_t> objects, std::function<void(bool)> done = {});
    void transmit_front();
    void on_ack_timeout();
    void send_good_crc(uint8_t id);
    void put_on_wire(PdOrderedSet set, uint16_t head, const std::vector<uint32_t>& objects);
    void trace_message(BoardPdWireRecord::Kind kind, const std::vector<uint8_t>& bytes);
    void set_vbus(uint32_t mv);

    void restart_protocol();

    // policy
    void send_capabilities();
    std::vector<uint32_t> capability_objects() const;
    void on_request(uint32_t rdo);
    void start_contract(const BoardPdSupply& supply, uint32_t mv);
    void on_message(uint8_t type, bool data, const std::vector<uint32_t>& objects);

    UsbCPort& port_;
    BoardCharger charger_;
    std::vector<BoardPdSupply> offered_;  // in the order of the capabilities sent
    Trace trace_;
    BoardTimers protocol_timers_;
    BoardTimers policy_timers_;
    std::deque<Outgoing> queue_;
    bool awaiting_ack_ = false;
    unsigned attempts_ = 0;
    uint64_t ack_timer_ = 0;
    uint8_t tx_id_ = 0;
    int last_rx_id_ = -1;
    State state_ = State::Idle;
    unsigned caps_count_ = 0;
    uint64_t response_timer_ = 0;
    uint64_t pps_timer_ = 0;
    bool programmable_contract_ = false;
};

}  // namespace sim

/*
 * Simulates the charger end of a USB-C Power Delivery link, with a protocol layer and a policy
 * layer sharing one object. Policy steps call send, which queues a message. transmit_front puts
 * the head of the queue on the wire through the port and waits for a GoodCRC carrying the current
 * MessageID. It retries on time-out, then reports acked or not through the message's done
 * callback, and that callback is where the policy moves on. Received bytes enter at on_receive,
 * which consumes GoodCRCs and repeats before on_message sees the rest. Per-message waits and
 * policy deadlines use separate timer sets, and restart_protocol clears both.
 */
#include "pd_source.h"

#include <kernel/kernel.h>

namespace sim {

namespace {

// Message types.
enum : uint8_t {
    kGoodCrc = 1,
    kAccept = 3,
    kReject = 4,
    kPsRdy = 6,
    kGetSinkCap = 8,
    kWait = 12,
    kSoftReset = 13,
};
enum : uint8_t { kSourceCapabilities = 1, kRequest = 2 };

// Times, from the middle of the ranges the rules allow.
constexpr uint64_t kReceiveUs = 1000;           // a GoodCRC is due this long after a message
constexpr uint64_t kFirstCapsUs = 150'000;      // VBUS on to the first capabilities
constexpr uint64_t kSendCapsUs = 150'000;       // capabilities resent while unanswered
// Counted per send including the first, so at most 50 Source_Capabilities go out unanswered.
constexpr unsigned kCapsCount = 50;             // ... this many times at most
constexpr uint64_t kSenderResponseUs = 27'000;  // a Request (or Accept) is due this long after
constexpr uint64_t kSrcTransitionUs = 30'000;   // Accept to the supply's change
constexpr uint64_t kPpsTimeoutUs = 14'000'000;  // a programmable contract unrenewed this long
constexpr uint64_t kPsHardResetUs = 30'000;     // Hard Reset to VBUS off
constexpr uint64_t kSrcRecoverUs = 800'000;     // VBUS off until it comes back
constexpr uint32_t kSafe5vMv = 5000;

// The data objects a message's bytes hold (as many whole ones as there are).
std::vector<uint32_t> objects_of(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> objects;
    // Skips the two header bytes and reads each object little-endian; a trailing partial object is
    // dropped, so 10 bytes give two objects and 9 give one.
    for (size_t at = 2; at + 4 <= bytes.size(); at += 4) {
        const uint8_t* p = &bytes[at];
        objects.push_back(uint32_t(p[0] | p[1] << 8 | p[2] << 16) | uint32_t(p[3]) << 24);
    }
    return objects;
}

unsigned retries(uint8_t revision) {
    // Retries after the first try: with revision 3 framing a message goes out at most three times,
    // otherwise four.
    return revision >= 3 ? 2 : 3;
}

}  // namespace

PdSource::PdSource(UsbCPort& port, const BoardCharger& charger, Trace trace)
    : port_(port), charger_(charger), trace_(std::move(trace)) {
    // Programmable supplies are left out below revision 3; the order of offered_ fixes the object
    // position a Request names.
    for (const BoardPdSupply& s : charger_.supplies)
        if (!s.programmable || charger_.revision >= 3) offered_.push_back(s);
}

PdSource::~PdSource() {
    // Both timer sets hold callbacks capturing this, so they must not outlive the object.
    protocol_timers_.cancel_all();
    policy_timers_.cancel_all();
}

// ---- protocol layer ----

uint16_t PdSource::header(uint8_t type, uint8_t id, size_t objects) const {
    // Header layout: type in bits 0-4, data role bit 5, revision bits 6-7 (2 for revision 3
    // framing, else 1), power role bit 8, MessageID bits 9-11, object count from bit 12.
    uint16_t revision = charger_.revision >= 3 ? 2 : 1;
    return uint16_t(type | 1u << 5 /* DFP */ | revision << 6 | 1u << 8 /* source */ | id << 9 |
                    objects << 12);
}

void PdSource::put_on_wire(PdOrderedSet set, uint16_t head, const std::vector<uint32_t>& objects) {
    std::vector<uint8_t> bytes;
    if (set != PdHardReset) {
        // Hard Reset signalling carries no bytes; other sets carry the header and each object as
        // four little-endian bytes.
        bytes = {uint8_t(head), uint8_t(head >> 8)};
        for (uint32_t o : objects)
            for (int i = 0; i < 4; i++) bytes.push_back(uint8_t(o >> (8 * i)));
    }
    if (!port_.charger_send(set, bytes)) {
        // The wire is busy: try again once the transmission on it has ended.
        protocol_timers_.after_us(50,
                                  [this, set, head, objects] { put_on_wire(set, head, objects); });
        return;
    }
    // Only a transmission the port accepted is traced, so the record's time is when it actually
    // started.
    trace_message(set == PdHardReset ? BoardPdWireRecord::HardResetFromCharger
                                     : BoardPdWireRecord::FromCharger,
                  bytes);
}

void PdSource::trace_message(BoardPdWireRecord::Kind kind, const std::vector<uint8_t>& bytes) {
    BoardPdWireRecord r{kind, kernel_time_us()};
    // Hard Reset records get header 0 and no objects, since their byte vector is empty.
    r.header = bytes.size() >= 2 ? uint16_t(bytes[0] | bytes[1] << 8) : 0;
    r.objects = objects_of(bytes);
    trace_(r);
}

void PdSource::send_raw(const std::vector<uint8_t>& bytes) {
    // Bypasses the queue, MessageID, GoodCRC wait and retries; on a busy wire the bytes are
    // dropped untraced.
    if (port_.charger_send(PdSop, bytes)) trace_message(BoardPdWireRecord::FromCharger, bytes);
}

void PdSource::send(uint8_t type, std::vector<uint32_t> objects, std::function<void(bool)> done) {
    queue_.push_back(Outgoing{type, std::move(objects), std::move(done)});
    // While a message awaits its GoodCRC a new one only joins the queue; the GoodCRC or the final
    // time-out starts the next.
    if (!awaiting_ack_) transmit_front();
}

void PdSource::transmit_front() {
    if (queue_.empty()) return;
    const Outgoing& o = queue_.front();
    awaiting_ack_ = true;
    uint16_t head = header(o.type, tx_id_, o.objects.size());
    put_on_wire(PdSop, head, o.objects);
    // Example: Source_Capabilities with two objects is 10 bytes, 229 bits on the wire and 764 µs,
    // so the deadline is 1764 µs after this call.
    uint64_t wait = UsbCPort::duration_us(2 + 4 * o.objects.size(), PdSop) + kReceiveUs;
    ack_timer_ = protocol_timers_.after_us(wait, [this] { on_ack_timeout(); });
}

void PdSource::on_ack_timeout() {
    // attempts_ counts retries; the same MessageID goes out again because tx_id_ only advances on
    // a matching GoodCRC.
    if (++attempts_ <= retries(charger_.revision)) {
        awaiting_ack_ = false;
        transmit_front();
        return;
    }
    attempts_ = 0;
    awaiting_ack_ = false;
    Outgoing o = std::move(queue_.front());
    queue_.pop_front();
    if (o.done) o.done(false);
    // done may itself have called send, which already started the next transmission; the check
    // keeps it from going out twice.
    if (!awaiting_ack_) transmit_front();
}

void PdSource::send_good_crc(uint8_t id) {
    put_on_wire(PdSop, header(kGoodCrc, id, 0), {});
}

void PdSource::on_receive(PdOrderedSet set, const std::vector<uint8_t>& bytes) {
    if (set == PdHardReset) {
        hard_reset();
        return;
    }
    if (set != PdSop || bytes.size() < 2) return;
    trace_message(BoardPdWireRecord::FromDevice, bytes);
    uint16_t head = uint16_t(bytes[0] | bytes[1] << 8);
    size_t count = (head >> 12) & 7;
    std::vector<uint32_t> objects = objects_of(bytes);

    uint8_t type = head & 0x1F;
    uint8_t id = (head >> 9) & 7;
    bool data = count != 0;
    if (!data && type == kGoodCrc) {
        // A GoodCRC while nothing is outstanding, or with another MessageID, is ignored; a GoodCRC
        // is never itself answered.
        if (!awaiting_ack_ || id != tx_id_) return;
        protocol_timers_.cancel(ack_timer_);
        awaiting_ack_ = false;
        attempts_ = 0;
        // MessageID is three bits: after 7 comes 0.
        tx_id_ = (tx_id_ + 1) & 7;
        Outgoing o = std::move(queue_.front());
        queue_.pop_front();
        if (o.done) o.done(true);
        if (!awaiting_ack_) transmit_front();
        return;
    }
    // Every other message gets a GoodCRC, repeats included, since a sink retries when its GoodCRC
    // went missing.
    send_good_crc(id);
    bool soft_reset = !data && type == kSoftReset;
    // Soft_Reset is taken even with a repeated MessageID because the sink's counter restarts with
    // it.
    if (!soft_reset && id == last_rx_id_) return;  // a retry of a message already taken
    last_rx_id_ = id;
    on_message(type, data, objects);
}

void PdSource::set_vbus(uint32_t mv) {
    // The port calls its watch only on a change, but every call is traced here.
    port_.set_vbus_mv(mv);
    BoardPdWireRecord r{BoardPdWireRecord::Vbus, kernel_time_us()};
    r.vbus_mv = mv;
    trace_(r);
}

// ---- policy ----

void PdSource::attach() {
    // 5 V comes up whether or not the charger speaks PD; without PD nothing more follows.
    set_vbus(kSafe5vMv);
    if (!charger_.pd) return;
    caps_count_ = 0;
    policy_timers_.after_us(kFirstCapsUs, [this] { send_capabilities(); });
}

std::vector<uint32_t> PdSource::capability_objects() const {
    std::vector<uint32_t> pdos;
    for (size_t i = 0; i < offered_.size(); i++) {
        const BoardPdSupply& s = offered_[i];
        if (s.programmable) {
            // Programmable object: type 3 in the top two bits, voltages in 100 mV units, current
            // in 50 mA units; 3300-11000 mV at 3000 mA gives 3 << 30 | 110 << 17 | 33 << 8 | 60.
            pdos.push_back(3u << 30 | (s.max_mv / 100) << 17 | (s.min_mv / 100) << 8 |
                           (s.max_ma / 50 & 0x7F));
        } else {
            // Fixed object: voltage in 50 mV units from bit 10, current in 10 mA units; 5000 mV at
            // 3000 mA gives 100 << 10 | 300.
            uint32_t pdo = (s.max_mv / 50) << 10 | (s.max_ma / 10 & 0x3FF);
            // The first object (5 V) carries the source's own facts: no dual role, USB
            // communications capable, unconstrained power.
            if (i == 0) pdo |= 1u << 27 | 1u << 26;
            pdos.push_back(pdo);
        }
    }
    return pdos;
}

void PdSource::send_capabilities() {
    caps_count_++;
    state_ = State::Idle;
    send(kSourceCapabilities, capability_objects(), [this](bool acked) {
        if (acked) {
            // Once acknowledged, the sink owes a Request within kSenderResponseUs or Hard Reset
            // follows; after the last unacknowledged send nothing more is planned.
            state_ = State::WaitRequest;
            response_timer_ = policy_timers_.after_us(kSenderResponseUs, [this] { hard_reset(); });
        } else if (caps_count_ < kCapsCount) {
            policy_timers_.after_us(kSendCapsUs, [this] { send_capabilities(); });
        }
    });
}

void PdSource::on_request(uint32_t rdo) {
    policy_timers_.cancel(response_timer_);
    // The position is in the top four bits and counts from 1 into offered_; 0 or past the end is
    // rejected.
    unsigned position = rdo >> 28;
    bool valid = position >= 1 && position <= offered_.size();
    uint32_t mv = 0;
    BoardPdSupply supply;
    if (valid) {
        supply = offered_[position - 1];
        if (supply.programmable) {
            // Voltage in 20 mV units at bits 9-20 and current in 50 mA units at bits 0-6; 9000 mV
            // is 450 << 9, and both must fit the supply's range.
            mv = ((rdo >> 9) & 0xFFF) * 20;
            uint32_t ma = (rdo & 0x7F) * 50;
            valid = mv >= supply.min_mv && mv <= supply.max_mv && ma <= supply.max_ma;
        } else {
            mv = supply.max_mv;
            // Only the operating current at bits 10-19, in 10 mA units, is checked; the voltage is
            // the supply's own.
            uint32_t ma = ((rdo >> 10) & 0x3FF) * 10;
            valid = ma <= supply.max_ma;
        }
    }
    // A valid request for the first object is always accepted; other valid ones get the scripted
    // answer, and Silent leaves the sink to time out.
    BoardPdAnswer answer = !valid          ? BoardPdAnswer::Reject
                           : position == 1 ? BoardPdAnswer::Accept
                                           : charger_.answer;
    switch (answer) {
        case BoardPdAnswer::Silent:
            return;
        case BoardPdAnswer::Reject:
            send(kReject, {});
            return;
        case BoardPdAnswer::Wait:
            send(kWait, {});
            return;
        case BoardPdAnswer::Accept:
            break;
    }
    state_ = State::Transition;
    // supply and mv are copied into the callbacks since they run after this call returns.
    send(kAccept, {}, [this, supply, mv](bool acked) {
        if (!acked) return;
        policy_timers_.after_us(kSrcTransitionUs,
                                [this, supply, mv] { start_contract(supply, mv); });
    });
}

void PdSource::start_contract(const BoardPdSupply& supply, uint32_t mv) {
    set_vbus(mv);
    programmable_contract_ = supply.programmable;
    send(kPsRdy, {}, [this](bool acked) {
        if (!acked) return;
        state_ = State::Ready;
        // Each acknowledged PS_RDY cancels the previous time-out, so a renewed Request restarts
        // the window; a fixed contract leaves none running.
        policy_timers_.cancel(pps_timer_);
        if (programmable_contract_)
            pps_timer_ = policy_timers_.after_us(kPpsTimeoutUs, [this] { hard_reset(); });
    });
}

void PdSource::on_message(uint8_t type, bool data, const std::vector<uint32_t>& objects) {
    if (data) {
        // A Request with other than one object gets no answer.
        if (type == kRequest && objects.size() == 1) on_request(objects[0]);
        return;  // Sink_Capabilities and others are only seen on the wire
    }
    // Accept counts only while waiting on this source's own Soft_Reset.
    if (type == kAccept && state_ == State::WaitSoftResetAccept) {
        policy_timers_.cancel(response_timer_);
        caps_count_ = 0;
        send_capabilities();
    } else if (type == kSoftReset) {
        // The sink starts the protocol over: accept, then offer the supplies again.
        restart_protocol();
        send(kAccept, {}, [this](bool acked) {
            if (!acked) return;
            caps_count_ = 0;
            send_capabilities();
        });
    }
}

// Both ends' message counters start over, and nothing sent or planned before goes on.
void PdSource::restart_protocol() {
    queue_.clear();
    protocol_timers_.cancel_all();
    policy_timers_.cancel_all();
    awaiting_ack_ = false;
    attempts_ = 0;
    tx_id_ = 0;
    // -1 matches no MessageID, so the sink's next message is taken whatever its ID.
    last_rx_id_ = -1;
}

void PdSource::soft_reset() {
    if (!charger_.pd || state_ == State::Recovering) return;
    // Clearing first makes the Soft_Reset the only queued message, sent with MessageID 0.
    restart_protocol();
    state_ = State::WaitSoftResetAccept;
    send(kSoftReset, {}, [this](bool acked) {
        if (!acked) {
            hard_reset();
            return;
        }
        // After the GoodCRC the sink owes an Accept within kSenderResponseUs.
        response_timer_ = policy_timers_.after_us(kSenderResponseUs, [this] { hard_reset(); });
    });
}

void PdSource::ask_sink_capabilities() {
    if (state_ == State::Ready) send(kGetSinkCap, {});
}

void PdSource::hard_reset() {
    // Cancels every pending timer, including the programmable-contract and response deadlines,
    // before the recovery timers below are planned.
    restart_protocol();
    programmable_contract_ = false;
    state_ = State::Recovering;
    // Goes straight to the wire, outside the queue, so it waits for no GoodCRC.
    put_on_wire(PdHardReset, 0, {});
    policy_timers_.after_us(kPsHardResetUs, [this] {
        // VBUS drops 30 ms after the signalling; attach brings 5 V back 800 ms later and
        // capabilities 150 ms after that.
        set_vbus(0);
        policy_timers_.after_us(kSrcRecoverUs, [this] {
            state_ = State::Idle;
            attach();
        });
    });
}

}  // namespace sim

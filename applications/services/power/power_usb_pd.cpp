// The USB-PD sink: the port's interrupt, the message handler on the owner's thread, parsing the
// charger's capabilities and asking for a contract.

#include "power_usb_pd.h"

#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi/core/mutex.h>
#include <vemi/core/semaphore.h>
#include <vemi/core/timer.h>
#include <vemi/core/vemi_kernel.h>
#include <vemi_hal/vemi_hal_ucpd.h>

#define TAG "UsbPD"

namespace {

// post never waits, so when all 16 slots are full a message from the interrupt or a timer is
// dropped.
constexpr uint32_t kQueueLength = 16;
// Header plus seven 4-byte objects is 30 bytes, which fits; the same size serves receiving,
// transmitting and each queued copy.
constexpr size_t kRxSize = 32;
// Period of the timer that re-enables the CC detector, which the interrupt switches off on each CC
// event.
constexpr uint32_t kCcPollMs = 500;
// A PPS contract is re-requested after this long; the one-shot timer is restarted by each PPS
// request.
constexpr uint32_t kKeepAliveMs = 10000;
// How long transmit waits for the previous message to be sent or discarded before dropping the new
// one.
constexpr uint32_t kTxIdleWaitMs = 20;
// Consecutive hard resets before PD is given up; the count is cleared by a reported PS_RDY and by
// a CC change.
constexpr uint8_t kHardResetsBeforePassive = 3;

// Message header fields.
constexpr uint16_t kPowerRoleSource = 1u << 8;
// Incoming messages lacking either this bit or the source bit are ignored; outgoing headers leave
// both clear.
constexpr uint16_t kDataRoleDfp = 1u << 5;
constexpr uint16_t kExtended = 1u << 15;
constexpr uint8_t kRevision20 = 1;
constexpr uint8_t kRevision30 = 2;

// Control message types, held in the header's low 5 bits.
enum : uint8_t {
    kCtrlGoodCrc = 1,
    kCtrlAccept = 3,
    kCtrlReject = 4,
    kCtrlPing = 5,
    kCtrlPsRdy = 6,
    kCtrlGetSinkCap = 8,
    kCtrlWait = 12,
    kCtrlSoftReset = 13,
    kCtrlNotSupported = 16,
};
// Data message types, in the same 5 bits when the header counts objects.
enum : uint8_t { kDataSourceCapabilities = 1, kDataRequest = 2, kDataSinkCapabilities = 4 };

// The sink's own capabilities: 5 V and 9 V at 3 A, USB communications capable.
constexpr uint32_t kSinkCaps[] = {0x0401912C, 0x0402D12C};

// Request data object flags: USB communications capable, no USB suspend.
constexpr uint32_t kRdoUsbComms = 1u << 25;
// Both flags are set in every request data object.
constexpr uint32_t kRdoNoSuspend = 1u << 24;

// Events from the interrupt, the timers and the owner's calls; all are handled by
// power_usb_pd_msg_handler on the owner's thread.
typedef enum {
    PdEventIdCCState = 0,
    PdEventIdRxDone = 1,
    PdEventIdRxError = 2,
    PdEventIdHrst = 3,
    PdEventIdCCPoll = 4,
    PdEventIdStart = 5,
    PdEventIdRequest = 6,
    PdEventIdPpsKeepAlive = 7,
} PdEventId;

// A fixed-size queue item; the union member used is chosen by event.
typedef struct {
    uint8_t event; /* PdEventId */
    union {
        struct {
            uint8_t cc1;
            uint8_t cc2;
        } cc_state;
        struct {
            uint8_t ord_set_type;
            uint8_t size;
            // A copy of the received bytes, so the interrupt can rearm its buffer at once.
            uint8_t data[kRxSize];
        } rx_done;
        struct {
            uint32_t voltage_mv;
            uint32_t current_ma;
        } request_power;
    };
} PdMessage;

}  // namespace

struct PowerUsbPd {
    VemiMessageQueue* queue;
    VemiMutex* mutex;  // caps and the report slot
    PowerUsbPdCapability caps;
    // The last requested capability, voltage and current; reported at PS_RDY and reused by the PPS
    // keep-alive.
    uint8_t req_cap_id;
    uint32_t req_voltage;
    uint32_t req_current;
    // 0 when nothing is attached, otherwise 1 or 2 for the CC pin in use.
    uint8_t cc_line;
    // The Type-C current level on that pin, turned into milliamps by passive_current.
    uint8_t cc_level;
    // Written only after the CC message was queued, so a dropped message is posted again on the
    // next CC interrupt.
    uint8_t cc_pattern;  // both levels as last posted
    uint8_t rx_buffer[kRxSize];
    // Latched at the ordered-set event and read at the message end that follows it.
    uint8_t rx_ord_set;
    uint8_t tx_buffer[kRxSize];
    // Three-bit MessageID for outgoing messages; it advances only when the source sends GoodCRC.
    uint8_t tx_msg_id;
    // Revision written into outgoing headers; set from the source's messages and never above 3.0.
    uint8_t src_rev_id;
    int rx_msg_id;  // the MessageID taken last, -1 for none
    uint8_t hrst_count;
    bool started;
    // While set, receiving is off and incoming messages and requests are ignored until the CC line
    // changes.
    bool passive_fallback;
    // Set while a keep-alive request is outstanding so its PS_RDY is not reported as a new
    // contract.
    bool pps_keep_alive;
    // Binary semaphore held while a message is in flight; the interrupt releases it on Sent or
    // Discarded.
    VemiSemaphore* tx_idle;
    VemiTimer* cc_poll_timer;
    VemiTimer* keep_alive_timer;
    VemiEventLoop* report_loop;
    uint32_t report_event;
    PowerUsbPdReport report;
    // Set by report and cleared by power_usb_pd_take_report, so each report is taken at most once.
    bool report_fresh;
};

namespace {

// Level 2 gives 1500 mA, level 3 gives 3000 mA and any other level the passive default.
uint32_t passive_current(uint8_t level) {
    return level == 2 ? 1500 : level == 3 ? 3000 : POWER_USB_PD_PASSIVE_DEFAULT_MA;
}

// Never blocks, so the interrupt and timers may call it; false when the queue is full.
bool post(PowerUsbPd* pd, const PdMessage& message) {
    return vemi_message_queue_put(pd->queue, &message, 0) == VemiStatusOk;
}

// Overwrites any report not yet taken, so the owner sees only the latest pair; the event is raised
// after the mutex is released.
void report(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    vemi_mutex_acquire(pd->mutex, VemiWaitForever);
    pd->report = {voltage_mv, current_ma};
    pd->report_fresh = true;
    vemi_mutex_release(pd->mutex);
    if (pd->report_loop) vemi_event_loop_set_custom_event(pd->report_loop, pd->report_event);
}

void clear_caps(PowerUsbPd* pd) {
    vemi_mutex_acquire(pd->mutex, VemiWaitForever);
    pd->caps.cap_number = 0;
    pd->caps.cap_id_current = 0;
    vemi_mutex_release(pd->mutex);
}

// Type in bits 0-4, revision in 6-7, MessageID in 9-11, object count in 12-14; for example a
// Request with id 2, one object and revision 3.0 gives 2 + 128 + 1024 + 4096 = 0x1482.
uint16_t header(PowerUsbPd* pd, uint8_t type, uint8_t id, size_t objects) {
    return uint16_t(type | pd->src_rev_id << 6 | id << 9 | objects << 12);
}

// ---- the port's interrupt ----

bool needs_good_crc(uint8_t set, const uint8_t* data, size_t size) {
    // A GoodCRC is only owed for SOP messages long enough to hold a header.
    if (set != VemiHalUcpdOrderedSetSop || size < 2) return false;
    uint16_t head = uint16_t(data[0] | data[1] << 8);
    bool control = ((head >> 12) & 7) == 0 && !(head & kExtended);
    // Answers anything a source sent except a GoodCRC itself.
    return (head & kPowerRoleSource) && !(control && (head & 0x1F) == kCtrlGoodCrc);
}

// Runs in the interrupt, so it never waits for the transmitter.
void send_good_crc(PowerUsbPd* pd, uint8_t id) {
    if (vemi_semaphore_acquire(pd->tx_idle, 0) != VemiStatusOk) return;  // the charger retries
    // The header echoes the received MessageID, which is what the source matches the GoodCRC
    // against.
    uint16_t head = header(pd, kCtrlGoodCrc, id, 0);
    uint8_t bytes[2] = {uint8_t(head), uint8_t(head >> 8)};
    // If the transmit cannot start, no Sent or Discarded event will follow, so the semaphore is
    // given back here.
    if (!vemi_hal_ucpd_tx(VemiHalUcpdOrderedSetSop, bytes, sizeof bytes))
        vemi_semaphore_release(pd->tx_idle);
}

// Runs in interrupt context: it only queues events, latches receive state and answers GoodCRC;
// protocol decisions are made later in the message handler.
void on_interrupt(uint32_t events, void* context) {
    auto* pd = static_cast<PowerUsbPd*>(context);
    if (events & (VemiHalUcpdEventTypeCCc1 | VemiHalUcpdEventTypeCCc2)) {
        // Switching the detector off limits CC interrupts to one per poll period; the poll timer
        // turns it back on.
        vemi_hal_ucpd_cc_detector_enable(false);
        VemiHalUcpdCcLevel cc1, cc2;
        vemi_hal_ucpd_get_cc_levels(&cc1, &cc2);
        // Two bits per level; for example cc1 = 2 and cc2 = 0 give pattern 2.
        uint8_t pattern = uint8_t(cc1 | cc2 << 2);
        if (pattern != pd->cc_pattern) {
            PdMessage m{};
            m.event = PdEventIdCCState;
            m.cc_state = {uint8_t(cc1), uint8_t(cc2)};
            if (post(pd, m)) pd->cc_pattern = pattern;
        }
    }
    if (events & (VemiHalUcpdEventTxSent | VemiHalUcpdEventTxDiscarded))
        vemi_semaphore_release(pd->tx_idle);
    if (events & VemiHalUcpdEventRxOrderedSet) pd->rx_ord_set = vemi_hal_ucpd_rx_ordered_set();
    if (events & VemiHalUcpdEventRxMessageEnd) {
        PdMessage m{};
        // Errors are queued only so they are logged; the buffer is still rearmed below.
        if (vemi_hal_ucpd_rx_error()) {
            m.event = PdEventIdRxError;
            post(pd, m);
        } else {
            size_t size = vemi_hal_ucpd_rx_size();
            m.event = PdEventIdRxDone;
            m.rx_done.ord_set_type = pd->rx_ord_set;
            m.rx_done.size = uint8_t(size);
            memcpy(m.rx_done.data, pd->rx_buffer, size);
            // No GoodCRC is sent when the message could not be queued, so the source retries it
            // later.
            if (post(pd, m) && needs_good_crc(pd->rx_ord_set, pd->rx_buffer, size)) {
                uint16_t head = uint16_t(pd->rx_buffer[0] | pd->rx_buffer[1] << 8);
                uint8_t revision = (head >> 6) & 3;
                // Anything below revision 3.0 is answered as 2.0.
                pd->src_rev_id = revision >= kRevision30 ? kRevision30 : kRevision20;
                send_good_crc(pd, (head >> 9) & 7);
            }
        }
        // Rearmed after every message end, with or without an error, so receiving never stops.
        vemi_hal_ucpd_rx_arm(pd->rx_buffer, kRxSize);
    }
    if (events & VemiHalUcpdEventRxHardReset) {
        PdMessage m{};
        m.event = PdEventIdHrst;
        post(pd, m);
    }
}

// ---- transmitting ----

void transmit(PowerUsbPd* pd, uint8_t type, const uint32_t* objects, size_t count) {
    // On timeout the message is dropped with a warning and not retried.
    if (vemi_semaphore_acquire(pd->tx_idle, kTxIdleWaitMs) != VemiStatusOk) {
        VEMI_LOG_W(TAG, "Tx busy, message %u dropped", type);
        return;
    }
    // tx_msg_id advances only on GoodCRC, so a message the source did not acknowledge leaves the
    // id for the next one.
    uint16_t head = header(pd, type, pd->tx_msg_id, count);
    pd->tx_buffer[0] = uint8_t(head);
    pd->tx_buffer[1] = uint8_t(head >> 8);
    // Objects follow the header as 4 little-endian bytes each; callers here send at most two.
    for (size_t i = 0; i < count; i++)
        for (size_t b = 0; b < 4; b++)
            pd->tx_buffer[2 + 4 * i + b] = uint8_t(objects[i] >> (8 * b));
    if (!vemi_hal_ucpd_tx(VemiHalUcpdOrderedSetSop, pd->tx_buffer, 2 + 4 * count))
        vemi_semaphore_release(pd->tx_idle);
}

void send_not_supported(PowerUsbPd* pd) {
    // NotSupported exists from revision 3.0; a 2.0 source is sent Reject.
    transmit(pd, pd->src_rev_id == kRevision30 ? kCtrlNotSupported : kCtrlReject, nullptr, 0);
}

// ---- policy ----

void send_request(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    // Fixed capabilities with exactly that voltage and enough current are tried first, then PPS
    // ranges covering the voltage; each loop keeps its last match. With fixed 5 V/3 A, fixed 9 V/2
    // A and PPS 3.3-11 V/3 A, 9000 mV with 0 mA picks the fixed 9 V one, while 9000 mV with 2500
    // mA picks the PPS one.
    vemi_mutex_acquire(pd->mutex, VemiWaitForever);
    const PowerUsbPdCap* chosen = nullptr;
    for (uint8_t i = 0; i < pd->caps.cap_number; i++) {
        const PowerUsbPdCap& c = pd->caps.caps[i];
        if (c.is_fixed && c.voltage_max == voltage_mv && c.current_max >= current_ma) chosen = &c;
    }
    if (!chosen) {
        for (uint8_t i = 0; i < pd->caps.cap_number; i++) {
            const PowerUsbPdCap& c = pd->caps.caps[i];
            if (!c.is_fixed && c.voltage_min <= voltage_mv && c.voltage_max >= voltage_mv &&
                c.current_max >= current_ma)
                chosen = &c;
        }
    }
    // The capability is copied so the mutex can be released before transmitting.
    PowerUsbPdCap cap{};
    if (chosen) cap = *chosen;
    vemi_mutex_release(pd->mutex);
    if (!chosen) {
        VEMI_LOG_D(TAG, "No capability for %lu mV %lu mA", (unsigned long)voltage_mv,
                   (unsigned long)current_ma);
        return;
    }
    // Zero current means as much as the chosen capability offers; it also matches any capability
    // above.
    if (current_ma == 0) current_ma = cap.current_max;
    pd->req_cap_id = cap.pdo_id;
    pd->req_voltage = voltage_mv;
    pd->req_current = current_ma;
    // The object position is the capability's 1-based place in the source's list.
    uint32_t rdo = uint32_t(cap.pdo_id) << 28 | kRdoUsbComms | kRdoNoSuspend;
    if (cap.is_fixed) {
        VEMI_LOG_D(TAG, "Request fixed cap %u", cap.pdo_id);
        vemi_timer_stop(pd->keep_alive_timer);
        // Operating and maximum current in 10 mA units; 3000 mA puts 300 in both fields. A fixed
        // contract needs no keep-alive, so the timer stops.
        rdo |= (current_ma / 10) << 10 | (current_ma / 10);
    } else {
        VEMI_LOG_D(TAG, "Request PPS cap %u", cap.pdo_id);
        // Output voltage in 20 mV units and current in 50 mA units; 9000 mV at 2000 mA gives 450
        // << 9 | 40.
        rdo |= (voltage_mv / 20) << 9 | (current_ma / 50);
        vemi_timer_start(pd->keep_alive_timer, kKeepAliveMs);
    }
    transmit(pd, kDataRequest, &rdo, 1);
}

// Asks for a voltage as the owner or the capabilities do: a new request, not a keep-alive.
void request(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    // Clearing the flag makes the PS_RDY that answers this request get reported.
    pd->pps_keep_alive = false;
    send_request(pd, voltage_mv, current_ma);
}

// The state a new attachment or a hard reset starts from: no capabilities, no contract, the
// protocol's counters at zero, 5 V asked for (state only: nothing is sent).
void forget_contract(PowerUsbPd* pd) {
    pd->pps_keep_alive = false;
    vemi_timer_stop(pd->keep_alive_timer);
    pd->req_voltage = POWER_USB_PD_SAFE_MV;
    pd->req_current = 0;
    pd->req_cap_id = 0;
    // Both counters restart so the first message from the new source is not mistaken for a retry.
    pd->tx_msg_id = 0;
    pd->rx_msg_id = -1;
    clear_caps(pd);
}

// Replaces the whole list under the mutex. pdo_id keeps the object's 1-based place in the source's
// list even where earlier objects were skipped, since the request must name that place.
void parse_capabilities(PowerUsbPd* pd, const uint8_t* objects, size_t count) {
    vemi_mutex_acquire(pd->mutex, VemiWaitForever);
    pd->caps.cap_number = 0;
    pd->caps.cap_id_current = 0;
    for (size_t i = 0; i < count && pd->caps.cap_number < POWER_USB_PD_CAPS_MAX; i++) {
        const uint8_t* p = objects + 4 * i;
        // Objects are little-endian; the top byte is widened before shifting so bit 31 never lands
        // in a signed int.
        uint32_t pdo = uint32_t(p[0] | p[1] << 8 | p[2] << 16) | uint32_t(p[3]) << 24;
        PowerUsbPdCap cap{};
        cap.pdo_id = uint8_t(i + 1);
        uint32_t kind = pdo >> 30;
        if (kind == 0) {
            // Voltage in 50 mV units, current in 10 mA units capped at 3000 mA; an object holding
            // 180 and 300 gives 9000 mV and 3000 mA.
            cap.voltage_min = cap.voltage_max = ((pdo >> 10) & 0x3FF) * 50;
            uint32_t current = pdo & 0x3FF;
            cap.current_max = current > 300 ? 3000 : current * 10;
            cap.is_fixed = true;
        } else if (kind == 3 && ((pdo >> 28) & 3) == 0) {
            // Voltages in 100 mV units and current in 50 mA units, capped at 3000 mA.
            cap.voltage_max = ((pdo >> 17) & 0xFF) * 100;
            cap.voltage_min = ((pdo >> 8) & 0xFF) * 100;
            uint32_t current = pdo & 0x7F;
            cap.current_max = current > 60 ? 3000 : current * 50;
            cap.is_fixed = false;
        } else {
            continue;
        }
        pd->caps.caps[pd->caps.cap_number++] = cap;
    }
    bool usable = pd->caps.cap_number > 0;
    vemi_mutex_release(pd->mutex);
    // Each capabilities message is answered at POWER_USB_PD_SAFE_MV with the capability's full
    // current; if no capability matches, nothing is sent.
    if (usable) request(pd, POWER_USB_PD_SAFE_MV, 0);
}

void on_cc_state(PowerUsbPd* pd, uint8_t cc1, uint8_t cc2) {
    uint8_t line = (cc1 && !cc2) ? 1 : (cc2 && !cc1) ? 2 : 0;
    uint8_t level = line == 1 ? cc1 : line == 2 ? cc2 : 0;
    // On the same line only the advertised current can change; an unchanged level does nothing.
    if (line == pd->cc_line) {
        // The charger changed its Type-C current: it is the limit while there is no contract.
        if (line && level != pd->cc_level) {
            pd->cc_level = level;
            vemi_mutex_acquire(pd->mutex, VemiWaitForever);
            pd->caps.passive_mode_current = passive_current(level);
            bool contract = pd->caps.cap_id_current != 0;
            vemi_mutex_release(pd->mutex);
            if (!contract) report(pd, POWER_USB_PD_SAFE_MV, passive_current(level));
        }
        return;
    }
    // A new line or a detach starts over: hard-reset count, passive fallback and contract are all
    // reset.
    pd->cc_line = line;
    pd->cc_level = level;
    VEMI_LOG_D(TAG, "CC change line:%u level:%u", line, level);
    pd->hrst_count = 0;
    pd->passive_fallback = false;
    forget_contract(pd);
    if (line) {
        vemi_hal_ucpd_phy_select(VemiHalUcpdCc(line));
        // Revision 3.0 is assumed until the source's own messages say otherwise.
        pd->src_rev_id = kRevision30;
        vemi_hal_ucpd_rx_arm(pd->rx_buffer, kRxSize);
        vemi_hal_ucpd_rx_enable(true);
    } else {
        vemi_hal_ucpd_rx_enable(false);
    }
    vemi_mutex_acquire(pd->mutex, VemiWaitForever);
    pd->caps.cc_line = line;
    pd->caps.passive_mode_current = passive_current(level);
    vemi_mutex_release(pd->mutex);
    // Every attach and detach reports the safe voltage at the Type-C current.
    report(pd, POWER_USB_PD_SAFE_MV, passive_current(level));
}

void on_control(PowerUsbPd* pd, uint8_t type) {
    switch (type) {
        case kCtrlGoodCrc:
            // Acknowledges the last message sent; the id wraps after 7.
            pd->tx_msg_id = (pd->tx_msg_id + 1) & 7;
            break;
        case kCtrlAccept:
            vemi_mutex_acquire(pd->mutex, VemiWaitForever);
            // The contract now in force; the voltage is reported only when PS_RDY arrives.
            pd->caps.cap_id_current = pd->req_cap_id;
            vemi_mutex_release(pd->mutex);
            break;
        case kCtrlReject:
        case kCtrlWait:
            // The contract in force stays; a keep-alive that was refused is over.
            VEMI_LOG_W(TAG, "Request %s", type == kCtrlReject ? "rejected" : "put off (Wait)");
            pd->pps_keep_alive = false;
            break;
        case kCtrlPsRdy:
            // A keep-alive's PS_RDY leaves the voltage unchanged, so nothing is reported.
            if (pd->pps_keep_alive) {
                pd->pps_keep_alive = false;
            } else {
                // A reported contract ends any run of hard resets.
                pd->hrst_count = 0;
                report(pd, pd->req_voltage, pd->req_current);
            }
            break;
        case kCtrlGetSinkCap:
            transmit(pd, kDataSinkCapabilities, kSinkCaps, 2);
            break;
        case kCtrlPing:
            break;
        case kCtrlSoftReset:
            // Our numbering restarts; the incoming id was already taken in on_rx_done, which lets
            // a soft reset past the retry check.
            pd->tx_msg_id = 0;
            pd->pps_keep_alive = false;
            transmit(pd, kCtrlAccept, nullptr, 0);
            break;
        default:
            send_not_supported(pd);
            VEMI_LOG_W(TAG, "Unsupported control msg %u", type);
            break;
    }
}

void on_rx_done(PowerUsbPd* pd, uint8_t set, const uint8_t* data, size_t size) {
    // Nothing is handled while detached or in passive fallback.
    if (!pd->cc_line || pd->passive_fallback) return;
    if (set != VemiHalUcpdOrderedSetSop) {
        VEMI_LOG_W(TAG, "Unknown Ordered Set type %u", set);
        return;
    }
    if (size < 2) return;
    uint16_t head = uint16_t(data[0] | data[1] << 8);
    if (!(head & kPowerRoleSource) || !(head & kDataRoleDfp)) return;
    size_t count = (head >> 12) & 7;
    bool extended = head & kExtended;
    // A message that is not extended must be exactly header plus 4 bytes per object; 3 objects
    // need 14 bytes.
    if (!extended && size != 2 + 4 * count) {
        VEMI_LOG_D(TAG, "Message of %u bytes for %u objects dropped", unsigned(size),
                   unsigned(count));
        return;
    }
    uint8_t type = head & 0x1F;
    uint8_t id = (head >> 9) & 7;
    bool control = !extended && count == 0;
    // GoodCRC is left out of retry detection; a soft reset is always taken because it restarts the
    // numbering.
    if (!(control && type == kCtrlGoodCrc)) {
        bool soft_reset = control && type == kCtrlSoftReset;
        // The source repeats a message whose GoodCRC it missed, with the same id.
        if (!soft_reset && id == pd->rx_msg_id) return;  // a retry of what was taken
        pd->rx_msg_id = id;
    }
    if (extended) {
        send_not_supported(pd);
        VEMI_LOG_W(TAG, "Unsupported ext msg %u", type);
    } else if (!control) {
        if (type == kDataSourceCapabilities) {
            parse_capabilities(pd, data + 2, count);
        } else {
            send_not_supported(pd);
            VEMI_LOG_W(TAG, "Unsupported data msg %u", type);
        }
    } else {
        on_control(pd, type);
    }
}

// Each hard reset drops the contract; the third in a row turns receiving off and stays in passive
// mode until the CC line changes.
void on_hard_reset(PowerUsbPd* pd) {
    forget_contract(pd);
    VEMI_LOG_W(TAG, "HRST");
    if (++pd->hrst_count >= kHardResetsBeforePassive) {
        pd->hrst_count = 0;
        pd->passive_fallback = true;
        vemi_hal_ucpd_rx_enable(false);
        VEMI_LOG_W(TAG, "Fallback to passive mode");
    }
    // Reported even after falling back, so the owner returns to the Type-C current.
    report(pd, POWER_USB_PD_SAFE_MV, passive_current(pd->cc_level));
}

// Runs once. cc_pattern is seeded from the levels read here so the interrupt does not post the
// same state again.
void on_start(PowerUsbPd* pd) {
    if (pd->started) return;
    pd->started = true;
    vemi_hal_ucpd_init(on_interrupt, pd);
    VemiHalUcpdCcLevel cc1, cc2;
    vemi_hal_ucpd_get_cc_levels(&cc1, &cc2);
    pd->cc_pattern = uint8_t(cc1 | cc2 << 2);
    on_cc_state(pd, cc1, cc2);
    vemi_timer_start(pd->cc_poll_timer, kCcPollMs);
    pd->req_voltage = POWER_USB_PD_SAFE_MV;
}

// Timer callbacks only queue an event; the work runs on the message handler's thread.
void on_timer(PowerUsbPd* pd, PdEventId event) {
    PdMessage m{};
    m.event = event;
    post(pd, m);
}

}  // namespace

extern "C" {

// Nothing touches the port until power_usb_pd_start. power_usb_pd_msg_handler reads one message
// from the queue it is called with, so the queue returned here is the one to register it on.
PowerUsbPd* power_usb_pd_alloc(VemiMessageQueue** queue) {
    auto* pd = new PowerUsbPd{};
    pd->queue = vemi_message_queue_alloc(kQueueLength, sizeof(PdMessage));
    pd->mutex = vemi_mutex_alloc(VemiMutexTypeNormal);
    // Count 1 of 1: the transmitter starts idle.
    pd->tx_idle = vemi_semaphore_alloc(1, 1);
    pd->rx_msg_id = -1;
    pd->src_rev_id = kRevision30;
    pd->caps.passive_mode_current = POWER_USB_PD_PASSIVE_DEFAULT_MA;
    pd->cc_poll_timer = vemi_timer_alloc(
        [](void* context) { on_timer(static_cast<PowerUsbPd*>(context), PdEventIdCCPoll); },
        VemiTimerTypePeriodic, pd);
    pd->keep_alive_timer = vemi_timer_alloc(
        [](void* context) { on_timer(static_cast<PowerUsbPd*>(context), PdEventIdPpsKeepAlive); },
        VemiTimerTypeOnce, pd);
    *queue = pd->queue;
    return pd;
}

void power_usb_pd_free(PowerUsbPd* pd) {
    vemi_timer_free(pd->cc_poll_timer);
    vemi_timer_free(pd->keep_alive_timer);
    // The port is only released if on_start set it up.
    if (pd->started) vemi_hal_ucpd_deinit();
    vemi_semaphore_free(pd->tx_idle);
    vemi_mutex_free(pd->mutex);
    vemi_message_queue_free(pd->queue);
    delete pd;
}

// Without a loop, report still stores the pair but raises no event.
void power_usb_pd_set_report_event(PowerUsbPd* pd, VemiEventLoop* loop, uint32_t event) {
    pd->report_loop = loop;
    pd->report_event = event;
}

// False when nothing was reported since the last take; out is then left unchanged.
bool power_usb_pd_take_report(PowerUsbPd* pd, PowerUsbPdReport* out) {
    vemi_mutex_acquire(pd->mutex, VemiWaitForever);
    bool fresh = pd->report_fresh;
    if (fresh) *out = pd->report;
    pd->report_fresh = false;
    vemi_mutex_release(pd->mutex);
    return fresh;
}

// Only queues the start; the port is set up on the handler's thread. False if the queue is full.
bool power_usb_pd_start(PowerUsbPd* pd) {
    PdMessage m{};
    m.event = PdEventIdStart;
    return post(pd, m);
}

// Ignored later while detached or in passive fallback; a current of 0 asks for the capability's
// maximum.
bool power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    PdMessage m{};
    m.event = PdEventIdRequest;
    m.request_power = {voltage_mv, current_ma};
    return post(pd, m);
}

// A copy taken under the mutex, so it is consistent even while capabilities are being parsed.
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps) {
    vemi_mutex_acquire(pd->mutex, VemiWaitForever);
    *caps = pd->caps;
    vemi_mutex_release(pd->mutex);
}

void power_usb_pd_msg_handler(VemiEventLoopObject* object, void* context) {
    auto* pd = static_cast<PowerUsbPd*>(context);
    PdMessage m;
    // One message per call; an empty queue returns at once.
    if (vemi_message_queue_get(static_cast<VemiMessageQueue*>(object), &m, 0) != VemiStatusOk)
        return;
    switch (PdEventId(m.event)) {
        case PdEventIdStart:
            on_start(pd);
            break;
        case PdEventIdCCState:
            on_cc_state(pd, m.cc_state.cc1, m.cc_state.cc2);
            break;
        case PdEventIdCCPoll:
            // Re-enables the detector that the interrupt turns off on each CC event.
            vemi_hal_ucpd_cc_detector_enable(true);
            break;
        case PdEventIdRxDone:
            on_rx_done(pd, m.rx_done.ord_set_type, m.rx_done.data, m.rx_done.size);
            break;
        case PdEventIdRxError:
            VEMI_LOG_W(TAG, "Rx error");
            break;
        case PdEventIdHrst:
            on_hard_reset(pd);
            break;
        case PdEventIdRequest:
            if (pd->cc_line && !pd->passive_fallback)
                request(pd, m.request_power.voltage_mv, m.request_power.current_ma);
            break;
        case PdEventIdPpsKeepAlive:
            if (!pd->cc_line || pd->passive_fallback) break;
            // Marks the request as a keep-alive so its PS_RDY is not reported; send_request
            // restarts the timer for a PPS capability.
            pd->pps_keep_alive = true;
            send_request(pd, pd->req_voltage, pd->req_current);
            break;
    }
}

}  // extern "C"

/*
 * Models the CC wire and VBUS between charger and device: each transmission holds the wire for its
 * computed duration, and a timer delivers it to the other end when it ends. A plug epoch, bumped
 * on plug, unplug and reset, makes deliveries planned before it vanish. VBUS changes reach the
 * watch only when the visible voltage differs.
 */
#include "usbc_port.h"

#include <kernel/kernel.h>

namespace sim {

namespace {

// BMC at 300 kbit/s: 64 bits of preamble, 20 of start of packet, each byte and the 4-byte CRC
// as 10 bits of 4b5b code, 5 of end of packet. Hard Reset signalling: preamble and 20 bits.
constexpr uint64_t kBitNs = 3333;
constexpr uint64_t kPreambleBits = 64;
constexpr uint64_t kOrderedSetBits = 20;
constexpr uint64_t kCrcBytes = 4;
constexpr uint64_t kEopBits = 5;

}  // namespace

uint64_t UsbCPort::duration_us(size_t bytes, PdOrderedSet set) {
    uint64_t bits = kPreambleBits + kOrderedSetBits;
    // A GoodCRC's 2 bytes give 64 + 20 + 60 + 5 = 149 bits, 497 µs rounded up; Hard Reset
    // signalling is 84 bits, 280 µs.
    if (set != PdHardReset) bits += (bytes + kCrcBytes) * 10 + kEopBits;
    return (bits * kBitNs + 999) / 1000;
}

void UsbCPort::vbus_changed(uint32_t before) {
    // vbus_mv() reads 0 without a charger, so unplugging at 5 V reports 0, and plugging in with
    // VBUS off reports nothing.
    if (vbus_watch_ && vbus_mv() != before) vbus_watch_(vbus_mv());
}

void UsbCPort::set_vbus_mv(uint32_t mv) {
    uint32_t before = vbus_mv();
    vbus_mv_ = mv;
    vbus_changed(before);
}

void UsbCPort::plug(Charger* charger, uint8_t line, uint8_t rp_level) {
    uint32_t before = vbus_mv();
    charger_ = charger;
    // Any line other than 2 becomes 1.
    line_ = line == 2 ? 2 : 1;
    rp_level_ = rp_level;
    vbus_mv_ = 0;
    plug_epoch_++;
    if (device_) device_->on_cc_change();
    vbus_changed(before);
}

void UsbCPort::unplug() {
    uint32_t before = vbus_mv();
    charger_ = nullptr;
    rp_level_ = 0;
    vbus_mv_ = 0;
    plug_epoch_++;
    if (device_) device_->on_cc_change();
    vbus_changed(before);
}

void UsbCPort::set_rp_level(uint8_t level) {
    if (!charger_ || level == rp_level_) return;
    rp_level_ = level;
    if (device_) device_->on_cc_change();
}

uint8_t UsbCPort::cc_level(uint8_t line) const {
    return charger_ && line == line_ ? rp_level_ : 0;
}

bool UsbCPort::busy() const {
    return kernel_time_us() < busy_until_us_;
}

bool UsbCPort::charger_send(PdOrderedSet set, const std::vector<uint8_t>& bytes) {
    // A refused send plans nothing; the caller has to try again.
    if (!charger_ || busy()) return false;
    uint64_t duration = duration_us(bytes.size(), set);
    busy_until_us_ = kernel_time_us() + duration;
    uint64_t epoch = plug_epoch_;
    uint8_t line = line_;
    timers_.after_us(duration, [this, epoch, line, set, bytes] {
        // Delivery needs the same plug epoch, so a message in flight across a replug is lost.
        if (epoch == plug_epoch_ && device_) device_->on_receive(line, set, bytes);
    });
    return true;
}

void UsbCPort::device_send(uint8_t line, PdOrderedSet set, const std::vector<uint8_t>& bytes) {
    bool sent = !busy();
    // On a busy wire nothing is delivered, but on_transmit_done(false) still comes from a
    // zero-delay timer rather than from inside this call.
    uint64_t duration = sent ? duration_us(bytes.size(), set) : 0;
    if (sent) busy_until_us_ = kernel_time_us() + duration;
    uint64_t epoch = plug_epoch_;
    timers_.after_us(duration, [this, epoch, line, set, bytes, sent] {
        // The line must also match, so a message sent on the CC line the cable does not use never
        // reaches the charger.
        if (sent && epoch == plug_epoch_ && charger_ && line == line_)
            charger_->on_receive(set, bytes);
        if (device_) device_->on_transmit_done(sent);
    });
}

void UsbCPort::reset() {
    timers_.cancel_all();
    device_ = nullptr;
    charger_ = nullptr;
    rp_level_ = 0;
    vbus_mv_ = 0;
    busy_until_us_ = 0;
    plug_epoch_++;
}

UsbCPort& board_usbc_port() {
    static UsbCPort port;
    return port;
}

}  // namespace sim

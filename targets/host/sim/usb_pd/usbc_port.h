// The device's USB-C receptacle and the cable in it: the two CC lines with the pull-up the
// charger puts on its CC wire, VBUS, and the Power Delivery traffic on that wire (BMC at
// 300 kbit/s: a message takes the wire for its preamble, start of packet, 4b5b-coded bytes,
// CRC and end of packet). The CRC itself belongs to the physical layers at both ends and is
// not carried: everything that crosses arrives intact.
//
// Both ends transmit one message at a time; a message started while the wire carries another
// is discarded (the device's PHY reports it; the charger waits for an idle wire). Everything
// runs on the CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/board_timers.h"

namespace sim {

// The ordered sets that start a PD transmission.
enum PdOrderedSet : uint8_t {
    PdSop = 0,
    PdSopPrime = 1,
    PdSopDoublePrime = 2,
    PdHardReset = 5,
};

class UsbCPort {
   public:
    // The device's PD physical layer.
    class Device {
       public:
        virtual ~Device() = default;
        virtual void on_cc_change() = 0;
        // A transmission on the CC line `line` (1 or 2) ends: a message, or Hard Reset
        // signalling (no bytes).
        virtual void on_receive(uint8_t line, PdOrderedSet set,
                                const std::vector<uint8_t>& bytes) = 0;
        // The device's own transmission ended (sent: false when it was discarded).
        virtual void on_transmit_done(bool sent) = 0;
    };
    // The charger's physical layer.
    class Charger {
       public:
        virtual ~Charger() = default;
        virtual void on_receive(PdOrderedSet set, const std::vector<uint8_t>& bytes) = 0;
    };

    void set_device(Device* device) { device_ = device; }

    // The cable goes in (the charger's CC wire meets the device's CC line `line`) or out.
    void plug(Charger* charger, uint8_t line, uint8_t rp_level);
    void unplug();
    void set_rp_level(uint8_t level);
    // What the device's CC detectors see on a line: 0 nothing, else the charger's Rp level.
    uint8_t cc_level(uint8_t line) const;
    uint8_t attached_line() const { return charger_ ? line_ : 0; }

    void set_vbus_mv(uint32_t mv);
    uint32_t vbus_mv() const { return charger_ ? vbus_mv_ : 0; }
    // The battery charger on VBUS hears every change of its voltage (on the CPU).
    void set_vbus_watch(std::function<void(uint32_t mv)> watch) { vbus_watch_ = std::move(watch); }

    // The charger transmits; false when the wire is busy.
    bool charger_send(PdOrderedSet set, const std::vector<uint8_t>& bytes);
    // The device transmits on its selected line; on_transmit_done follows.
    void device_send(uint8_t line, PdOrderedSet set, const std::vector<uint8_t>& bytes);
    bool busy() const;

    // How long a transmission of that many bytes takes on the wire (Hard Reset signalling: 0).
    static uint64_t duration_us(size_t bytes, PdOrderedSet set);

    // Back to power-on: no cable, nothing in flight, no device.
    void reset();

   private:
    void vbus_changed(uint32_t before);

    Device* device_ = nullptr;
    Charger* charger_ = nullptr;
    uint8_t line_ = 1;
    uint8_t rp_level_ = 0;
    uint32_t vbus_mv_ = 0;
    std::function<void(uint32_t)> vbus_watch_;
    uint64_t busy_until_us_ = 0;
    uint64_t plug_epoch_ = 0;  // bumped by every plug and unplug: a message in flight is lost
    BoardTimers timers_;
};

UsbCPort& board_usbc_port();

}  // namespace sim

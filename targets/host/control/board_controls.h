// The host board's controls: everything a person (or a test, the terminal console, the panel)
// does to the device from outside it. The buttons, the mode switch, the encoder and the USB-C
// cable with the charger at its far end are parts of the board; the chip models (the network
// co-processor, the USB-PD source) learn of a change through here and react as the real parts
// would. Nothing else drives a model.
//
// Every call is safe from any host thread: the change takes effect on the board's CPU at the
// board time of the call, in the order the calls were made (a test in a firmware thread sees it
// once it waits). The readings (board_usb_*) reflect the last change applied.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// ---- buttons, mode switch, encoder ----------------------------------------------------------

enum class BoardButton : uint8_t { Ok = 0, Back = 1, Start = 2 };
enum class BoardSwitch : uint8_t { Plim = 0, Status = 1, Off = 2, Apps = 3, Settings = 4 };

void board_button_press(BoardButton button);
void board_button_release(BoardButton button);
// Moves the mode switch (a move to where it already is changes nothing).
void board_switch_set(BoardSwitch position);
// Turns the encoder by steps detents, forward when positive, in one movement: the co-processor
// sees it between two of its samples.
void board_encoder_turn(int16_t steps);

// ---- the USB-C cable and the charger at its far end -----------------------------------------

// One supply a charger offers.
struct BoardPdSupply {
    bool programmable = false;  // a programmable supply (a range of voltages), else fixed
    uint32_t min_mv = 5000;     // fixed: min_mv == max_mv
    uint32_t max_mv = 5000;
    uint32_t max_ma = 3000;
};

// How the charger answers a valid request for one of its supplies after the first (the first,
// 5 V, it always grants: a sink may always fall back to it).
enum class BoardPdAnswer : uint8_t {
    Accept = 0,  // Accept, then PS_RDY once the supply has settled
    Reject = 1,
    Wait = 2,
    Silent = 3,  // acknowledges the request on the wire and never answers it
};

struct BoardCharger {
    // The current it advertises on its Rp pull-up: 1 default USB, 2 1.5 A, 3 3.0 A.
    uint8_t rp_level = 3;
    // Whether it speaks USB Power Delivery at all (a plain Type-C charger does not).
    bool pd = true;
    // The specification revision it speaks: 2 or 3.
    uint8_t revision = 3;
    std::vector<BoardPdSupply> supplies = {{false, 5000, 5000, 3000}};
    BoardPdAnswer answer = BoardPdAnswer::Accept;
};

// Plugs the cable in (flipped: the charger's CC wire meets the device's CC2) with that charger
// at its far end; a cable already in is pulled out first.
void board_usb_plug(const BoardCharger& charger, bool flipped = false);
void board_usb_unplug();
// The charger changes the current on its Rp pull-up (the cable stays in).
void board_usb_set_rp_level(uint8_t level);
// The charger sends Hard Reset signalling, or a Soft_Reset message, now.
void board_usb_hard_reset();
void board_usb_soft_reset();
// The charger asks for the device's sink capabilities (once it has a contract).
void board_usb_ask_sink_capabilities();
// The charger changes how it answers requests from now on (renewals included).
void board_usb_set_answer(BoardPdAnswer answer);
// A faulty charger: puts these message bytes (header first) on the wire as they are, outside
// its protocol: no retries, whatever the header says.
void board_usb_pd_send_raw(const std::vector<uint8_t>& bytes);

// The voltage on VBUS now (0 with no cable or during a hard reset).
uint32_t board_usb_vbus_mv();

// What crossed the CC wire, as the charger saw it: the messages it sent and received (GoodCRC
// included), Hard Reset signalling, and what it did with VBUS.
struct BoardPdWireRecord {
    enum Kind : uint8_t { FromCharger = 0, FromDevice = 1, HardResetFromCharger = 2, Vbus = 3 };
    Kind kind = FromCharger;
    uint64_t time_us = 0;
    uint16_t header = 0;              // messages: the message header
    std::vector<uint32_t> objects{};  // messages: the data objects
    uint32_t vbus_mv = 0;             // Vbus: the new voltage
    // Message fields of the header.
    uint8_t type() const { return header & 0x1F; }
    bool data() const { return ((header >> 12) & 7) != 0; }
    uint8_t message_id() const { return (header >> 9) & 7; }
    uint8_t revision() const { return (header >> 6) & 3; }  // 1: 2.0, 2: 3.0
};
std::vector<BoardPdWireRecord> board_usb_pd_trace();
void board_usb_pd_trace_clear();

// ---- for the chip models --------------------------------------------------------------------

// A change of the controls a model watches.
struct BoardControlEvent {
    enum Kind : uint8_t { Button = 0, Switch = 1, Encoder = 2 };
    Kind kind = Button;
    BoardButton button = BoardButton::Ok;
    bool pressed = false;
    BoardSwitch position = BoardSwitch::Plim;
    int16_t steps = 0;
};
using BoardControlListener = std::function<void(const BoardControlEvent&)>;
// Called on the CPU for every change applied; returns an id for board_controls_unlisten.
int board_controls_listen(BoardControlListener listener);
void board_controls_unlisten(int id);
// Where the mode switch stands (the co-processor reads it after a sync).
BoardSwitch board_switch_position();

// Back to power-on: buttons up, switch at Plim, no cable, an empty trace (before a fresh kernel
// run; not while one runs).
void board_controls_reset();

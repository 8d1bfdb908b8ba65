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
    // The Power Delivery revision it speaks: 2 or 3.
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

// ---- the battery and its charger --------------------------------------------------------

// The cell: its charge in percent of its capacity, the capacity, what the device draws from
// it (its system rail, mA), whether it is fitted at all. The charger charges it from VBUS
// within the input limit the firmware set, and the battery runs down by the load over board
// time.
void board_battery_set_level(double percent);
void board_battery_set_capacity(uint32_t mah);
void board_battery_set_load(uint32_t ma);
void board_battery_set_present(bool present);

// Faults of the charger on its I2C bus: a different part fitted (another part number), a chip
// that does not acknowledge its address, one that holds the bus until the transfer times out.
enum class BoardChargerFault : uint8_t { None = 0, WrongPart = 1, Nack = 2, Timeout = 3 };
void board_charger_set_fault(BoardChargerFault fault);

struct BoardChargerReading {
    double level = 0;         // percent
    uint32_t battery_mv = 0;  // at the terminals
    int32_t battery_ma = 0;   // positive while charging
    uint32_t input_ma = 0;    // drawn from VBUS
    uint32_t vbus_mv = 0;
    uint32_t input_limit_ma = 0;  // as the firmware set them in the charger
    uint32_t charge_limit_ma = 0;
    uint32_t charge_voltage_mv = 0;
    uint8_t charge_status = 0;  // 0 not charging, 2 pre-charge, 3 fast, 4 taper, 7 done
    bool charge_enabled = false;
    bool adc_on = false;
    bool watchdog_on = false;
};
BoardChargerReading board_charger_reading();

// Every transfer on the power I2C bus (the charger's), oldest first.
struct BoardI2cRecord {
    uint64_t time_us = 0;
    uint8_t address = 0;  // 8-bit
    bool write = false;
    uint8_t reg = 0;
    std::vector<uint8_t> data;
    bool acknowledged = true;  // false: no acknowledge or a time-out
};
std::vector<BoardI2cRecord> board_i2c_trace();
void board_i2c_trace_clear();

// ---- the device's power ------------------------------------------------------------------

// What turned the device off or reset it. Normally off ends plim-bar (the device-data folder
// keeps the device's state) and a reset starts it again; with board_power_catch(true) each is
// recorded instead and the firmware thread that caused it stops for good (the device is off).
enum class BoardPowerEvent : uint8_t {
    ShipMode = 0,
    Shutdown = 1,
    SystemReset = 2,  // the charger cycled the system rail
    CpuReset = 3,     // the main processor reset itself
    BootLoader = 4,   // the main processor left for its system boot loader
};
void board_power_catch(bool catching);
std::vector<BoardPowerEvent> board_power_events();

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

// Back to power-on: buttons up, switch at Plim, no cable, empty traces, a battery at 60 % with
// no charger fault, power transitions not caught (before a fresh kernel run; not while one
// runs).
void board_controls_reset();

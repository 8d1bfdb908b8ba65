// The battery charger on the power I2C bus (8-bit address 0xD6) and the single-cell battery
// behind it, as the part behaves: its register file (part information, reset, watchdog, input
// and charge limits, charge enable, the power switch, ADC control, status, fault, read-to-clear
// flags with their masks, ADC results, 16-bit values most significant byte first), its
// interrupt line (open drain, pulsed low when an unmasked flag is raised), charging from VBUS
// within the input limit, and a battery that charges and discharges over board time.
//
// The battery is computed when someone looks (a register read, a control): from the last
// look to now in steps of at most one second, so minutes of board time cost nothing while
// nobody reads.
#pragma once

#include <cstdint>
#include <mutex>

#include "sim/board_timers.h"
#include "sim/i2c_bus.h"
#include "sim/nwp/net.h"

namespace sim {

class ChargerModel : public I2cChip {
   public:
    static constexpr uint8_t kAddress = 0xD6;

    struct Battery {
        bool present = true;
        uint32_t capacity_mah = 2000;
        double level = 60.0;     // percent of capacity
        uint32_t load_ma = 150;  // what the device draws from its system rail
    };

    struct Reading {
        double level = 0;
        uint32_t battery_mv = 0;  // at the terminals
        int32_t battery_ma = 0;   // positive while charging
        uint32_t input_ma = 0;    // drawn from VBUS
        uint32_t vbus_mv = 0;
        uint32_t input_limit_ma = 0;
        uint32_t charge_limit_ma = 0;
        uint32_t charge_voltage_mv = 0;
        uint8_t charge_status = 0;  // CHG_STAT
        bool charge_enabled = false;
        bool adc_on = false;
        bool watchdog_on = false;
        bool interrupt_low = false;
    };

    ChargerModel();

    void write_regs(uint8_t reg, const uint8_t* data, size_t size) override;
    void read_regs(uint8_t reg, uint8_t* data, size_t size) override;

    void set_battery_present(bool present);
    void set_battery_level(double percent);
    void set_battery_capacity(uint32_t mah);
    void set_load(uint32_t ma);
    // A chip that answers with another part number (a different charger fitted).
    void set_wrong_part(bool wrong);
    Reading reading();

    // The interrupt line, open drain with the board's pull-up.
    Net& interrupt_line() { return int_line_; }

    // Power-on: registers at their defaults, a battery at 60 %, the line let go.
    void reset();

   private:
    uint16_t reg16(uint8_t reg) const;
    void set_reg16(uint8_t reg, uint16_t value);
    void defaults();
    void write_reg(uint8_t reg, uint8_t value);
    void advance();
    void step(double seconds);
    void update_outputs();
    void raise_flag(unsigned bit);
    void on_vbus(uint32_t mv);
    void power_switch(uint8_t value);

    double ocv_mv() const;
    double charge_current_ma(uint8_t* status) const;

    std::recursive_mutex guard_;
    uint8_t regs_[0x49] = {};
    Battery battery_;
    bool wrong_part_ = false;
    uint64_t last_us_ = 0;
    uint64_t watchdog_us_ = 0;
    uint32_t vbus_mv_ = 0;
    bool done_latched_ = false;
    int32_t battery_ma_ = 0;
    uint32_t input_ma_ = 0;
    Net int_line_{true};
    int int_pin_;
    BoardTimers timers_;
};

ChargerModel& board_charger();

}  // namespace sim

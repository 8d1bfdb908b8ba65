/*
 * Simulates a battery charger part on the power I2C bus together with the cell it charges. The
 * registers live in regs_. Every register access and test setter first calls advance, which
 * integrates the battery level over the board time that has passed, in steps of at most one
 * second, and enforces the register watchdog. update_outputs then derives the status, ADC results
 * and flags from that state. A raised, unmasked flag pulses the interrupt line low through
 * timers_, VBUS changes arrive from the USB-C port model through on_vbus, and power-switch writes
 * hand off to board_power_transition.
 */
#include "charger_model.h"

#include <kernel/kernel.h>

#include <algorithm>
#include <cmath>

#include "sim/board_power.h"
#include "sim/usb_pd/usbc_port.h"

namespace sim {

namespace {

// Registers.
enum : uint8_t {
    kVsysMin = 0x00,
    kChargeVoltage = 0x01,  // 16-bit, 10 mV
    kChargeCurrent = 0x03,  // 16-bit, 10 mA
    kInputVoltage = 0x05,
    kInputCurrent = 0x06,  // 16-bit, 10 mA
    kPrecharge = 0x08,
    kTermination = 0x09,  // bit 6: REG_RST
    kControl0 = 0x0F,     // bit 5: EN_CHG
    kControl1 = 0x10,     // bit 3: WD_RST, bits 2:0 WATCHDOG
    kControl2 = 0x11,     // bits 2:1 SDRV_CTRL, bit 0 SDRV_DLY
    kStatus0 = 0x1B,      // bit 0: VBUS present, bit 3: power good
    kStatus1 = 0x1C,      // bits 7:5: CHG_STAT
    kStatus2 = 0x1D,      // bit 0: battery present
    kFault0 = 0x20,
    // read_regs clears each of these registers once it has been read, so the host sees every
    // raised flag a single time.
    kFlag0 = 0x22,       // 0x22..0x25, cleared by a read
    kMask0 = 0x28,       // 0x28..0x2B
    kAdcControl = 0x2E,  // bit 7: ADC_EN
    kIbus = 0x31,
    kIbat = 0x33,
    kVbus = 0x35,
    kVac1 = 0x37,
    kVbat = 0x3B,
    kVsys = 0x3D,
    kTs = 0x3F,
    kTdie = 0x41,
    kPartInfo = 0x48,  // bits 5:3 part number, 2:0 revision
    kLast = 0x48,
};

// Flag bits (bit n is bit n % 8 of register 0x22 + n / 8).
enum : unsigned {
    kFlagVbusPresent = 0,
    kFlagPowerGood = 3,
    kFlagWatchdog = 5,
    kFlagVbatPresent = 9,
    kFlagChargeStatus = 15,
};

// CHG_STAT values, kept in bits 7:5 of kStatus1.
enum : uint8_t {
    kNotCharging = 0,
    kPrecharging = 2,
    kFastCharging = 3,
    kTaper = 4,
    kDone = 7,
};

constexpr uint8_t kPartNumber = 3;
constexpr uint8_t kRevision = 1;
// A VBUS at or above this voltage counts as an adapter being present; below it, the battery
// carries the whole load.
constexpr uint32_t kVbusPresentMv = 3600;
constexpr double kInternalMilliohm = 100;
constexpr double kConverterEfficiency = 0.9;
constexpr double kPrechargeMa = 120;
constexpr double kTerminationMa = 100;
constexpr double kRechargeLevel = 95;
constexpr double kTaperLevel = 90;
constexpr uint64_t kIntPulseUs = 256;
// TS: a 10 kohm thermistor at 25 C behind the board's divider reads about 59.2 %.
constexpr uint16_t kTsAt25C = 606;
constexpr uint16_t kDieAt35C = 70;

// Open-circuit voltage of the cell, every 10 % from empty to full.
constexpr double kOcv[] = {3000, 3450, 3600, 3680, 3730, 3780, 3840, 3920, 4000, 4090, 4190};

// Indexed by bits 2:0 of kControl1, where 0 turns the watchdog off. The default 0x85 selects index
// 5, which is 40 000 000 us.
const uint64_t kWatchdogUs[8] = {0,        500000,   1000000,  2000000,
                                 20000000, 40000000, 80000000, 160000000};

}  // namespace

ChargerModel::ChargerModel() {
    int_pin_ = int_line_.attach();
    // The lambda captures this, so the charger must outlive the port's watch; board_charger keeps
    // it as a static.
    board_usbc_port().set_vbus_watch([this](uint32_t mv) { on_vbus(mv); });
    defaults();
}

ChargerModel& board_charger() {
    static ChargerModel charger;
    // As a static initialiser, the attach happens only once, on the first call, and the language
    // makes that thread-safe.
    static bool attached = [] {
        board_power_i2c().attach(ChargerModel::kAddress, &charger);
        return true;
    }();
    (void)attached;
    return charger;
}

// The high byte sits at reg and the low byte at reg + 1. For example, 4200 mV / 10 = 420 = 0x01A4
// puts 0x01 in register 0x01 and 0xA4 in register 0x02.
uint16_t ChargerModel::reg16(uint8_t reg) const {
    return uint16_t(regs_[reg] << 8 | regs_[reg + 1]);
}

void ChargerModel::set_reg16(uint8_t reg, uint16_t value) {
    regs_[reg] = uint8_t(value >> 8);
    regs_[reg + 1] = uint8_t(value);
}

// These are the power-on values, also restored by REG_RST; the watchdog restarts and the done
// latch clears.
void ChargerModel::defaults() {
    std::fill(std::begin(regs_), std::end(regs_), 0);
    regs_[kVsysMin] = 0x16;
    set_reg16(kChargeVoltage, 4200 / 10);
    set_reg16(kChargeCurrent, 2000 / 10);
    regs_[kInputVoltage] = 0x24;
    set_reg16(kInputCurrent, 3000 / 10);
    regs_[kPrecharge] = 0xC3;
    regs_[kTermination] = 0x05;
    regs_[kControl0] = 0xA2;  // charging enabled
    regs_[kControl1] = 0x85;  // watchdog 40 s
    regs_[kAdcControl] = 0x30;
    regs_[kPartInfo] = uint8_t((wrong_part_ ? 1 : kPartNumber) << 3 | kRevision);
    watchdog_us_ = kernel_time_us();
    done_latched_ = false;
}

void ChargerModel::reset() {
    std::lock_guard<std::recursive_mutex> g(guard_);
    timers_.cancel_all();
    wrong_part_ = false;
    battery_ = Battery{};
    last_us_ = kernel_time_us();
    vbus_mv_ = board_usbc_port().vbus_mv();
    defaults();
    update_outputs();
    // A part that has just been powered: no flags, the line let go.
    timers_.cancel_all();
    for (uint8_t r = kFlag0; r < kFlag0 + 4; r++) regs_[r] = 0;
    int_line_.drive(int_pin_, Net::Release);
}

double ChargerModel::ocv_mv() const {
    // For example, level 57 gives x = 5.7 and i = 5, so 3780 + 60 × 0.7 = 3822 mV. At level 100, i
    // is capped at 9, which gives 4190 mV.
    double x = std::clamp(battery_.level, 0.0, 100.0) / 10;
    size_t i = std::min<size_t>(size_t(x), 9);
    return kOcv[i] + (kOcv[i + 1] - kOcv[i]) * (x - double(i));
}

// What the charger puts into the battery now, and its CHG_STAT.
double ChargerModel::charge_current_ma(uint8_t* status) const {
    *status = kNotCharging;
    bool enabled = regs_[kControl0] & (1u << 5);
    if (!battery_.present || vbus_mv_ < kVbusPresentMv || !enabled) return 0;
    if (done_latched_) {
        *status = kDone;
        return 0;
    }
    // The limit is 9 bits of 10 mA, so it can be at most 5110 mA.
    double limit = (reg16(kChargeCurrent) & 0x1FF) * 10.0;
    double input = reg16(kInputCurrent) * 10.0;
    // This is the input power after converter losses, divided by the cell voltage, minus the
    // system load. For example, 3000 mA at 5000 mV × 0.9 / 3800 ≈ 3553 mA, less a 200 mA load
    // leaves 3353 mA, which the 2000 mA limit then caps.
    double available =
        input * vbus_mv_ * kConverterEfficiency / std::max(ocv_mv(), 3000.0) - battery_.load_ma;
    double current = std::max(0.0, std::min(limit, available));
    if (ocv_mv() < 3000) {
        *status = kPrecharging;
        return std::min(current, kPrechargeMa);
    }
    if (battery_.level < kTaperLevel) {
        *status = kFastCharging;
        return current;
    }
    *status = kTaper;
    // The current falls linearly from full at 90 % to zero at 100 %; for example, at 95 % a 2000
    // mA current becomes 1000 mA.
    return current * (100 - battery_.level) / (100 - kTaperLevel);
}

void ChargerModel::step(double seconds) {
    uint8_t status;
    double charge = charge_current_ma(&status);
    // Tapering current below 100 mA latches done. With a 2000 mA limit, that happens once the
    // level rises above 99.5 %.
    if (status == kTaper && charge < kTerminationMa) {
        done_latched_ = true;
        charge = 0;
    }
    double battery_ma = charge;
    bool usb = vbus_mv_ >= kVbusPresentMv;
    if (!usb) battery_ma = -double(battery_.load_ma);
    if (usb && charge == 0) {
        // The input carries the system; the battery makes up what it cannot.
        double input = reg16(kInputCurrent) * 10.0;
        double available = input * vbus_mv_ * kConverterEfficiency / std::max(ocv_mv(), 3000.0);
        battery_ma = std::min(0.0, available - battery_.load_ma);
    }
    if (!battery_.present) battery_ma = 0;
    battery_.level = std::clamp(
        battery_.level + battery_ma * seconds / 3600.0 / battery_.capacity_mah * 100.0, 0.0, 100.0);
    // Charging resumes once the level drops below 95 %.
    if (done_latched_ && battery_.level < kRechargeLevel) done_latched_ = false;
}

void ChargerModel::advance() {
    uint64_t now = kernel_time_us();
    // If the board clock now reads earlier than last_us_, the model rebases instead of integrating
    // a negative span.
    if (now < last_us_) last_us_ = now;  // a fresh run of the board clock
    while (last_us_ < now) {
        // Steps of at most one second make termination get checked at least once per simulated
        // second; a 3.5 s gap runs as 1 + 1 + 1 + 0.5.
        uint64_t dt = std::min<uint64_t>(1000000, now - last_us_);
        step(double(dt) / 1e6);
        last_us_ += dt;
    }
    uint64_t period = kWatchdogUs[regs_[kControl1] & 7];
    if (now < watchdog_us_) watchdog_us_ = now;
    // The period counts from the last WD_RST write or default load; when it runs out, the charge
    // limits are restored, charging is enabled and the watchdog flag is raised.
    if (period && now - watchdog_us_ >= period) {
        // The host stopped looking after the charger: back to the safe defaults.
        set_reg16(kChargeVoltage, 4200 / 10);
        set_reg16(kChargeCurrent, 2000 / 10);
        set_reg16(kInputCurrent, 3000 / 10);
        regs_[kControl0] |= 1u << 5;
        watchdog_us_ = now;
        raise_flag(kFlagWatchdog);
    }
    update_outputs();
}

void ChargerModel::update_outputs() {
    uint8_t status;
    double charge = charge_current_ma(&status);
    bool usb = vbus_mv_ >= kVbusPresentMv;
    double ocv = ocv_mv();
    double battery_ma;
    double input_ma = 0;
    double input_limit = reg16(kInputCurrent) * 10.0;
    if (!usb) {
        battery_ma = -double(battery_.load_ma);
    } else {
        double available = input_limit * vbus_mv_ * kConverterEfficiency / std::max(ocv, 3000.0);
        battery_ma = charge > 0 ? charge : std::min(0.0, available - battery_.load_ma);
        // This inverts the available-current formula: the system load plus the charge current at
        // cell voltage, scaled back to the input side and capped at the input limit.
        double drawn = (battery_.load_ma + std::max(0.0, battery_ma)) * std::max(ocv, 3000.0) /
                       (vbus_mv_ * kConverterEfficiency);
        input_ma = std::min(drawn, input_limit);
    }
    if (!battery_.present) battery_ma = 0;
    battery_ma_ = int32_t(std::lround(battery_ma));
    input_ma_ = uint32_t(std::lround(input_ma));

    uint8_t old_status = regs_[kStatus1] >> 5;
    regs_[kStatus0] = usb ? 0x09 : 0x00;
    regs_[kStatus1] = uint8_t(status << 5 | (usb ? 0x0B << 1 : 0));
    bool had_battery = regs_[kStatus2] & 1;
    regs_[kStatus2] = battery_.present ? 1 : 0;
    // Flags are raised only on a change, so repeated updates with the same state never pulse the
    // line again.
    if (old_status != status) raise_flag(kFlagChargeStatus);
    if (had_battery != battery_.present) raise_flag(kFlagVbatPresent);

    // The ADC results refresh only while ADC_EN is set; otherwise they keep their last values.
    if (regs_[kAdcControl] & 0x80) {
        // The terminal voltage adds the drop across 100 mΩ. For example, charging at 2000 mA from
        // 3822 mV reads 4022 mV, and the system rail never reads below 3500 mV.
        double vbat = battery_.present ? ocv + battery_ma * kInternalMilliohm / 1000 : 0;
        set_reg16(kIbus, uint16_t(int16_t(input_ma_)));
        set_reg16(kIbat, uint16_t(int16_t(battery_ma_)));
        set_reg16(kVbus, uint16_t(vbus_mv_));
        set_reg16(kVac1, uint16_t(vbus_mv_));
        set_reg16(kVbat, uint16_t(std::lround(vbat)));
        set_reg16(kVsys, uint16_t(std::lround(std::max(vbat, 3500.0))));
        set_reg16(kTs, kTsAt25C);
        set_reg16(kTdie, kDieAt35C);
    }
}

void ChargerModel::raise_flag(unsigned bit) {
    uint8_t r = uint8_t(kFlag0 + bit / 8);
    uint8_t b = uint8_t(1u << (bit % 8));
    regs_[r] |= b;
    // A masked flag is still recorded but does not pulse the line. Each unmasked raise drives the
    // line low and schedules its own release 256 us later.
    if (regs_[kMask0 + bit / 8] & b) return;
    int_line_.drive(int_pin_, Net::DriveLow);
    timers_.after_us(kIntPulseUs, [this] {
        std::lock_guard<std::recursive_mutex> g(guard_);
        int_line_.drive(int_pin_, Net::Release);
    });
}

void ChargerModel::on_vbus(uint32_t mv) {
    std::lock_guard<std::recursive_mutex> g(guard_);
    // Time is advanced before VBUS changes, so the span that has passed is integrated with the old
    // input voltage.
    advance();
    bool was = vbus_mv_ >= kVbusPresentMv;
    vbus_mv_ = mv;
    bool is = vbus_mv_ >= kVbusPresentMv;
    update_outputs();
    if (was != is) {
        raise_flag(kFlagVbusPresent);
        raise_flag(kFlagPowerGood);
    }
}

void ChargerModel::write_reg(uint8_t reg, uint8_t value) {
    switch (reg) {
        case kTermination:
            // REG_RST restores the defaults and discards the byte that was written.
            if (value & (1u << 6)) {
                defaults();
                return;
            }
            break;
        case kControl1:
            // WD_RST restarts the watchdog and is cleared before storing, so it always reads back
            // as 0.
            if (value & (1u << 3)) watchdog_us_ = kernel_time_us();
            value &= uint8_t(~(1u << 3));
            break;
        case kControl2:
            // The SDRV_CTRL bits are stored as zero, so each power-switch request acts only once.
            regs_[reg] = uint8_t(value & ~0x06);
            power_switch(uint8_t((value >> 1) & 3));
            return;
        case kStatus0:
        case kStatus1:
        case kStatus2:
        case kStatus2 + 1:
        case kStatus2 + 2:
        case kFault0:
        case kFault0 + 1:
        case kFlag0:
        case kFlag0 + 1:
        case kFlag0 + 2:
        case kFlag0 + 3:
        case kPartInfo:
            return;  // read only
        default:
            // Registers from kIbus up to but not including kPartInfo hold ADC results and ignore
            // writes.
            if (reg >= kIbus && reg < kPartInfo) return;  // ADC results
            break;
    }
    regs_[reg] = value;
}

void ChargerModel::power_switch(uint8_t mode) {
    if (mode == 0) return;
    // Ship mode and shutdown need the adapter gone; the part ignores them while VBUS is up.
    if ((mode == 1 || mode == 2) && vbus_mv_ >= kVbusPresentMv) return;
    // Mode 1 maps to Shutdown, mode 2 to ShipMode and mode 3 to SystemReset.
    PowerTransition t = mode == 1   ? PowerTransition::Shutdown
                        : mode == 2 ? PowerTransition::ShipMode
                                    : PowerTransition::SystemReset;
    // board_power_transition never returns, so the lock that write_regs took is released here, or
    // other threads would be locked out for good; write_regs locks by hand for this reason.
    guard_.unlock();
    board_power_transition(t);
}

void ChargerModel::write_regs(uint8_t reg, const uint8_t* data, size_t size) {
    guard_.lock();
    advance();
    // The register address auto-increments, and bytes past kLast are dropped.
    for (size_t i = 0; i < size && reg + i <= kLast; i++) write_reg(uint8_t(reg + i), data[i]);
    update_outputs();
    guard_.unlock();
}

void ChargerModel::read_regs(uint8_t reg, uint8_t* data, size_t size) {
    std::lock_guard<std::recursive_mutex> g(guard_);
    advance();
    for (size_t i = 0; i < size; i++) {
        size_t r = reg + i;
        // Reads past kLast return 0, and each flag register clears after being read.
        data[i] = r <= kLast ? regs_[r] : 0;
        if (r >= kFlag0 && r < kFlag0 + 4) regs_[r] = 0;
    }
}

void ChargerModel::set_battery_present(bool present) {
    std::lock_guard<std::recursive_mutex> g(guard_);
    advance();
    battery_.present = present;
    update_outputs();
}

void ChargerModel::set_battery_level(double percent) {
    std::lock_guard<std::recursive_mutex> g(guard_);
    advance();
    battery_.level = std::clamp(percent, 0.0, 100.0);
    if (battery_.level < kRechargeLevel) done_latched_ = false;
    update_outputs();
}

void ChargerModel::set_battery_capacity(uint32_t mah) {
    std::lock_guard<std::recursive_mutex> g(guard_);
    advance();
    // The capacity is at least 1 mAh, so step never divides by zero.
    battery_.capacity_mah = std::max<uint32_t>(mah, 1);
}

void ChargerModel::set_load(uint32_t ma) {
    std::lock_guard<std::recursive_mutex> g(guard_);
    advance();
    battery_.load_ma = ma;
    update_outputs();
}

void ChargerModel::set_wrong_part(bool wrong) {
    std::lock_guard<std::recursive_mutex> g(guard_);
    wrong_part_ = wrong;
    // Part number 1 in place of 3 lets a driver's identity check see a different part.
    regs_[kPartInfo] = uint8_t((wrong_part_ ? 1 : kPartNumber) << 3 | kRevision);
}

ChargerModel::Reading ChargerModel::reading() {
    std::lock_guard<std::recursive_mutex> g(guard_);
    advance();
    Reading r;
    r.level = battery_.level;
    r.battery_mv = battery_.present
                       ? uint32_t(std::lround(ocv_mv() + battery_ma_ * kInternalMilliohm / 1000))
                       : 0;
    r.battery_ma = battery_ma_;
    r.input_ma = input_ma_;
    r.vbus_mv = vbus_mv_;
    r.input_limit_ma = reg16(kInputCurrent) * 10u;
    r.charge_limit_ma = (reg16(kChargeCurrent) & 0x1FF) * 10u;
    r.charge_voltage_mv = (reg16(kChargeVoltage) & 0x7FF) * 10u;
    r.charge_status = regs_[kStatus1] >> 5;
    r.charge_enabled = regs_[kControl0] & (1u << 5);
    r.adc_on = regs_[kAdcControl] & 0x80;
    r.watchdog_on = regs_[kControl1] & 7;
    // The interrupt line is active low.
    r.interrupt_low = !int_line_.level();
    return r;
}

}  // namespace sim

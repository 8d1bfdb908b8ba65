/*
 * Drives the battery charger over the power I2C bus at a fixed address and timeout. Every call
 * goes through read and write, one register address and one bus transfer each. Multi-byte values
 * are big-endian, and modify reads and then writes so that a register's other bits survive.
 * bq25798_set_cfg is the setup sequence that follows detection by bq25798_init. kFlagNames gives
 * log names indexed like the 32-bit word bq25798_get_irq_flags builds.
 */
#include "bq25798.h"

#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi_hal/vemi_hal_i2c.h>

namespace {

constexpr const char* kTag = "bq25798";

enum : uint8_t {
    kRegChargeVoltage = 0x01,
    kRegChargeCurrent = 0x03,
    kRegInputCurrent = 0x06,
    kRegTermination = 0x09,
    kRegControl0 = 0x0F,
    kRegControl1 = 0x10,
    kRegControl2 = 0x11,
    kRegControl3 = 0x12,
    kRegControl5 = 0x14,
    kRegNtc0 = 0x17,
    kRegNtc1 = 0x18,
    kRegStatus = 0x1B,
    kRegFault = 0x20,
    kRegFlags = 0x22,
    kRegMasks = 0x28,
    kRegAdcControl = 0x2E,
    kRegAdcIbus = 0x31,
    kRegAdcVbat = 0x3B,
    kRegPartInfo = 0x48,
};

constexpr uint8_t kPartNumber = 3;

bool read(uint8_t reg, uint8_t* data, size_t size) {
    return vemi_hal_i2c_read_reg(VemiHalI2cBusPower, BQ25798_ADDRESS, reg, data, size,
                                 BQ25798_TIMEOUT_MS);
}

bool write(uint8_t reg, const uint8_t* data, size_t size) {
    return vemi_hal_i2c_write_reg(VemiHalI2cBusPower, BQ25798_ADDRESS, reg, data, size,
                                  BQ25798_TIMEOUT_MS);
}

bool write8(uint8_t reg, uint8_t value) {
    return write(reg, &value, 1);
}

// High byte first, so reg gets the upper half in the same transfer: 500 is sent as 0x01, 0xF4.
bool write16(uint8_t reg, uint16_t value) {
    uint8_t data[2] = {uint8_t(value >> 8), uint8_t(value)};
    return write(reg, data, 2);
}

// Two separate transfers: bits outside clear and set are written back as they were read, so a
// change the chip makes between the two is overwritten.
bool modify(uint8_t reg, uint8_t clear, uint8_t set) {
    uint8_t value;
    if (!read(reg, &value, 1)) return false;
    return write8(reg, uint8_t((value & ~clear) | set));
}

int16_t be16(const uint8_t* p) {
    return int16_t(uint16_t(p[0] << 8 | p[1]));
}

// Entry n names bit n of the word from bq25798_get_irq_flags; nullptr marks bits that have no
// name.
const char* const kFlagNames[32] = {
    "Vbus present",
    "AC1 present",
    "AC2 present",
    "Power good",
    "Poor source",
    "Watchdog",
    "Vindpm Votg",
    "Iindpm Iotg",
    "BC1.2 done",
    "Vbat present",
    "Thermal regulation",
    nullptr,
    "Vbus status",
    nullptr,
    "ICO status",
    "Charge status",
    "Top off timer",
    "Pre charge timer",
    "Trickle charge timer",
    "Fast charge timer",
    "Vsys min regulation",
    "ADC done",
    "DP DM done",
    nullptr,
    "Thermal shutdown",
    "Thermal warm",
    "Thermal cool",
    "Thermal cold",
    "Vbat OTG low",
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" {

bool bq25798_init(void) {
    uint8_t info = 0;
    bool ok = read(kRegPartInfo, &info, 1);
    // The part number is bits 3..5 of the part information byte and the revision bits 0..2. The
    // log line is written even when the read failed, with info still 0.
    unsigned pn = (info >> 3) & 7;
    VEMI_LOG_I(kTag, "ret: %u pn: %u rev: %u", unsigned(ok), pn, unsigned(info & 7));
    return ok && pn == kPartNumber;
}

bool bq25798_reset(void) {
    // Sets bit 6 of the termination register and keeps its other bits.
    return modify(kRegTermination, 0, 1u << 6);
}

bool bq25798_set_cfg(void) {
    // Watchdog off (the service looks after the charger once a second, and never stops).
    bool ok = modify(kRegControl1, 0x07, 1u << 3);
    // Only VBUS presence may raise the interrupt line.
    const uint8_t masks[4] = {0xFE, 0xFF, 0xFF, 0xFF};
    // Four mask bytes from kRegMasks on, one per flag register read by bq25798_get_irq_flags. The
    // ok && chain stops at the first failed transfer, and later registers keep their earlier
    // values.
    ok = ok && write(kRegMasks, masks, sizeof masks);
    ok = ok && write8(kRegAdcControl, 0x80);
    // Clears all of Control2, including bits 0..2 that bq25798_power_switch sets later.
    ok = ok && write8(kRegControl2, 0);
    ok = ok && modify(kRegControl3, 0, 1u << 4);                  // PFM_FWD_DIS
    ok = ok && modify(kRegControl5, 1u << 1, 1u << 5 | 1u << 7);  // EN_IBAT, SFET_PRESENT
    ok = ok && write8(kRegNtc0, 0x72);
    ok = ok && write8(kRegNtc1, 0x34);
    // The input limit ends at 500 mA, written as 50.
    return ok && bq25798_set_input_current_limit(500);
}

bool bq25798_set_input_current_limit(uint32_t ma) {
    vemi_check(ma <= BQ25798_INPUT_CURRENT_MAX_MA, "input current limit too high");
    // The register counts 10 mA steps, so the value is truncated: 1234 mA is written as 123, i.e.
    // 1230 mA. An over-range value goes to vemi_check here, where the other limits return false.
    return write16(kRegInputCurrent, uint16_t(ma / 10));
}

bool bq25798_set_charge_current_limit(uint32_t ma) {
    if (ma > 5000) return false;
    // 5000 mA gives 500, which fits the 9 bits kept.
    return write16(kRegChargeCurrent, uint16_t((ma / 10) & 0x1FF));
}

bool bq25798_set_charge_voltage_limit(uint32_t mv) {
    if (mv > 4200) return false;
    // 4200 mV gives 420 in 10 mV steps, inside the 11 bits kept.
    return write16(kRegChargeVoltage, uint16_t((mv / 10) & 0x7FF));
}

bool bq25798_charge_enable(bool enable) {
    return modify(kRegControl0, 1u << 5, enable ? 1u << 5 : 0);
}

bool bq25798_adc_enable(bool enable) {
    // Writes the whole byte, so every other bit of the ADC control register is cleared; 0x80 is
    // the same value bq25798_set_cfg writes.
    return write8(kRegAdcControl, enable ? 0x80 : 0);
}

bool bq25798_get_charger_status(Bq25798Status* status) {
    return read(kRegStatus, status->status, sizeof status->status);
}

bool bq25798_get_charger_fault(Bq25798Fault* fault) {
    return read(kRegFault, fault->fault, sizeof fault->fault);
}

bool bq25798_get_irq_flags(uint32_t* flags) {
    uint8_t raw[4];
    if (!read(kRegFlags, raw, sizeof raw)) return false;
    *flags =
        uint32_t(raw[0]) | uint32_t(raw[1]) << 8 | uint32_t(raw[2]) << 16 | uint32_t(raw[3]) << 24;
    return true;
}

bool bq25798_get_adc_values(Bq25798Adc* adc) {
    uint8_t a[6], b[8];
    // IBUS, IBAT and VBUS come from kRegAdcIbus, then VBAT, VSYS, TS and TDIE from kRegAdcVbat.
    // adc is written only after both reads succeed.
    if (!read(kRegAdcIbus, a, sizeof a) || !read(kRegAdcVbat, b, sizeof b)) return false;
    // Currents stay signed, while voltages and TS are the same big-endian words taken as unsigned.
    adc->ibus_ma = be16(a);
    adc->ibat_ma = be16(a + 2);
    adc->vbus_mv = uint16_t(be16(a + 4));
    adc->vbat_mv = uint16_t(be16(b));
    adc->vsys_mv = uint16_t(be16(b + 2));
    adc->ts_percent = float(uint16_t(be16(b + 4))) * 0.0976563f;
    // The die temperature is signed, in half degrees.
    adc->tdie_celsius = float(be16(b + 6)) * 0.5f;
    return true;
}

// mode goes into bits 1..2 of Control2 beside bit 0, and the other bits are kept: Bq25798PowerOff
// (2) puts 0x05 in the low three bits.
bool bq25798_power_switch(Bq25798Power mode) {
    // SDRV_DLY set: no delay.
    return modify(kRegControl2, 0x07, uint8_t(uint8_t(mode) << 1 | 1u));
}

const char* bq25798_irq_flag_name(unsigned bit) {
    // Bits past 31 give nullptr, as unused bits do.
    return bit < 32 ? kFlagNames[bit] : nullptr;
}

}  // extern "C"

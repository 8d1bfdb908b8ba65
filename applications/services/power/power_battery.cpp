// The battery's charge from its voltage and current, its state with hysteresis, and the
// temperature of its thermistor: arithmetic only, no charger access.

#include <math.h>

#include "power.h"

namespace {

constexpr int kEntries = 21;  // 0 %, 5 %, ... 100 %

// Charging, at low and at high current; discharging, at low and at high current (mV).
constexpr float kChargeLow[kEntries] = {3000, 3335, 3418, 3475, 3513, 3560, 3609,
                                        3657, 3697, 3736, 3777, 3820, 3868, 3911,
                                        3947, 3990, 4043, 4086, 4110, 4146, 4240};
constexpr float kChargeHigh[kEntries] = {3000, 3465, 3533, 3578, 3621, 3666, 3714,
                                         3759, 3799, 3845, 3892, 3937, 3980, 4020,
                                         4063, 4116, 4175, 4200, 4300, 4300, 4300};
constexpr float kLoadLow[kEntries] = {2600, 2973, 3117, 3213, 3309, 3394, 3462,
                                      3528, 3575, 3644, 3707, 3757, 3799, 3835,
                                      3872, 3929, 3989, 4036, 4061, 4086, 4200};
constexpr float kLoadHigh[kEntries] = {2600, 2852, 3003, 3104, 3199, 3282, 3347,
                                       3405, 3459, 3511, 3563, 3614, 3662, 3706,
                                       3749, 3798, 3853, 3899, 3933, 3969, 4200};

// The tables are exact at these currents; between and beyond them the two are blended.
constexpr float kLowCurrentMa = 300;
constexpr float kHighCurrentMa = 2500;

// Battery states by whole millivolts.
constexpr uint32_t kCriticalAtMostMv = 3099;
constexpr uint32_t kLowBelowMv = 3300;
constexpr uint32_t kLowRecoveredAboveMv = 3500;
constexpr uint32_t kCriticalRecoveredAboveMv = 3300;

float get_percent(const float* table, float mv) {
    if (mv <= table[0]) return 0;
    if (mv >= table[kEntries - 1]) return 100;
    int i = 1;
    while (table[i] <= mv) i++;
    return float(i - 1) * 5 + 5 * (mv - table[i - 1]) / (table[i] - table[i - 1]);
}

}  // namespace

extern "C" {

uint8_t power_get_battery_charge(float voltage_mv, int32_t current_ma, bool is_charging) {
    bool charging = is_charging && current_ma > 0;
    float low = get_percent(charging ? kChargeLow : kLoadLow, voltage_mv);
    float high = get_percent(charging ? kChargeHigh : kLoadHigh, voltage_mv);
    float current = fabsf(float(current_ma));
    float percent =
        low + (high - low) * (current - kLowCurrentMa) / (kHighCurrentMa - kLowCurrentMa);
    if (!(percent > 0)) return 0;
    if (percent > 100) return 100;
    return uint8_t(percent);
}

PowerBatteryState power_next_battery_state(PowerBatteryState state, uint32_t mv, bool is_charging) {
    if (is_charging) return PowerBatteryStateNormal;
    switch (state) {
        case PowerBatteryStateNormal:
            if (mv <= kCriticalAtMostMv) return PowerBatteryStateCritical;
            if (mv < kLowBelowMv) return PowerBatteryStateLow;
            return state;
        case PowerBatteryStateLow:
            if (mv > kLowRecoveredAboveMv) return PowerBatteryStateNormal;
            if (mv <= kCriticalAtMostMv) return PowerBatteryStateCritical;
            return state;
        case PowerBatteryStateCritical:
            if (mv > kLowRecoveredAboveMv) return PowerBatteryStateNormal;
            if (mv > kCriticalRecoveredAboveMv) return PowerBatteryStateLow;
            return state;
    }
    return PowerBatteryStateNormal;
}

const char* power_battery_state_name(PowerBatteryState state) {
    switch (state) {
        case PowerBatteryStateNormal:
            return "Normal";
        case PowerBatteryStateLow:
            return "Low";
        case PowerBatteryStateCritical:
            return "Critical";
    }
    return "Unknown";
}

// A 10 kohm (B = 3380) thermistor behind a 5.23 kohm / 31.6 kohm divider, read as a percentage
// of the charger's reference. Readings at the rails (open or shorted thermistor) mean nothing.
float power_get_temperature_battery_celsius(float ts_percent) {
    if (!(ts_percent > 0 && ts_percent < 100)) return NAN;
    float p = 1 - ts_percent / 100;
    float r = 1 / (p / ((1 - p) * 5230) - 3.164557e-5f);
    if (!(r > 0) || !isfinite(r)) return NAN;
    float t = 1 / (logf(r / 10000) * 2.95858e-4f + 0.0033540165f) - 273.15f;
    return isfinite(t) ? t : NAN;
}

}  // extern "C"

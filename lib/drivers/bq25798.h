/*
 * Driver of the battery charger on the power I2C bus: detection, reset and configuration, the
 * input, charge current and charge voltage limits, charge and ADC enable, status, fault,
 * interrupt flags, ADC readings and the power switch (ship mode, shutdown, system reset).
 * Every call is one or two bus transfers; the caller holds the bus (vemi_hal_i2c_acquire).
 * Calls that read return false when the chip did not answer.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BQ25798_ADDRESS 0xD6
#define BQ25798_TIMEOUT_MS 50
#define BQ25798_INPUT_CURRENT_MAX_MA 3300

typedef enum {
    Bq25798PowerIdle = 0,
    Bq25798PowerShutdown = 1,
    Bq25798PowerOff = 2,   /* ship mode */
    Bq25798PowerReset = 3, /* system power reset */
} Bq25798Power;

/* CHG_STAT of status byte 1. */
typedef enum {
    Bq25798ChargeNone = 0,
    Bq25798ChargeTrickle = 1,
    Bq25798ChargePre = 2,
    Bq25798ChargeFast = 3,
    Bq25798ChargeTaper = 4,
    Bq25798ChargeTopOff = 6,
    Bq25798ChargeDone = 7,
} Bq25798ChargeState;

typedef struct {
    uint8_t status[5]; /* REG1B..REG1F */
} Bq25798Status;

typedef struct {
    uint8_t fault[2]; /* REG20, REG21 */
} Bq25798Fault;

typedef struct {
    int16_t ibus_ma;
    int16_t ibat_ma; /* positive while charging */
    uint16_t vbus_mv;
    uint16_t vbat_mv;
    uint16_t vsys_mv;
    float ts_percent;
    float tdie_celsius;
} Bq25798Adc;

bool bq25798_init(void);
bool bq25798_reset(void);
bool bq25798_set_cfg(void);
bool bq25798_set_input_current_limit(uint32_t ma);
bool bq25798_set_charge_current_limit(uint32_t ma);
bool bq25798_set_charge_voltage_limit(uint32_t mv);
bool bq25798_charge_enable(bool enable);
bool bq25798_adc_enable(bool enable);
bool bq25798_get_charger_status(Bq25798Status* status);
bool bq25798_get_charger_fault(Bq25798Fault* fault);
/* Reading clears them. Bit n is bit (n % 8) of register 0x22 + n / 8. */
bool bq25798_get_irq_flags(uint32_t* flags);
bool bq25798_get_adc_values(Bq25798Adc* adc);
bool bq25798_power_switch(Bq25798Power mode);

static inline bool bq25798_status_vbus_present(const Bq25798Status* s) {
    return s->status[0] & 1;
}
static inline Bq25798ChargeState bq25798_status_charge(const Bq25798Status* s) {
    return (Bq25798ChargeState)(s->status[1] >> 5);
}
static inline bool bq25798_status_battery_present(const Bq25798Status* s) {
    return s->status[2] & 1;
}

/* The names of the interrupt flags for the log, NULL for unused bits. */
const char* bq25798_irq_flag_name(unsigned bit);

#ifdef __cplusplus
}
#endif

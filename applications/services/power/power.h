/*
 * The power service: owns the battery charger. It configures the charger at start, samples it
 * once a second, estimates the battery's charge from its voltage and current, classifies the
 * battery as normal, low or critical (with hysteresis), publishes power events, sets the
 * charger's input current from the USB Power Delivery contract (asking for 9 V where the
 * charger offers more than 5 V), and carries out power-off and the reboots.
 *
 * Thread "PowerSrv", record "power". Every call below is carried out on the service thread;
 * subscribers of the event channel are called there and must not block.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <vemi/core/pubsub.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_POWER "power"
#define POWER_CHARGE_CURRENT_MAX_MA 1500

typedef struct Power Power;

typedef struct {
    bool is_charging;
    bool is_full_charged;
    bool charge_enabled;
    uint8_t charge;               /* percent */
    int32_t current_battery;      /* mA, positive while charging */
    uint32_t current_usb;         /* mA */
    float voltage_battery;        /* mV, filtered */
    float voltage_usb;            /* mV */
    float temperature_charger;    /* C */
    float temperature_battery;    /* the charger's TS reading, percent of its reference */
    uint32_t charge_ilim_usb;     /* mA */
    uint32_t charge_ilim_battery; /* mA */
    struct {
        uint8_t status[5];
        uint8_t fault[2];
    } debug;
} PowerInfo;

#define POWER_PD_CAPS_MAX 7

typedef struct {
    uint8_t cap_number;
    uint8_t cc_line;
    uint8_t cap_id;
    uint32_t voltage_set;          /* mV */
    uint32_t current_max;          /* mA */
    uint32_t passive_mode_current; /* mA */
    struct {
        uint32_t voltage_min;
        uint32_t voltage_max;
        uint32_t current_max;
        uint8_t pdo_id;
        bool is_fixed;
    } caps[POWER_PD_CAPS_MAX];
} PowerPdInfo;

/* One byte: the message on the power event channel. */
typedef enum {
    PowerEventBatteryNormalStart = 0,
    PowerEventBatteryNormalStop = 1,
    PowerEventBatteryLowStart = 2,
    PowerEventBatteryLowStop = 3,
    PowerEventBatteryCriticalStart = 4,
    PowerEventBatteryCriticalStop = 5,
    PowerEventBatteryNotPresent = 6,
    PowerEventBatteryPresent = 7,
    PowerEventChargingStateUpdate = 8,
    PowerEventChargeAmountUpdate = 9,
    PowerEventUsbConnectionStateUpdate = 10,
} PowerEventType;

typedef struct {
    uint8_t type; /* PowerEventType */
} PowerEvent;

typedef enum {
    PowerBatteryStateNormal = 0,
    PowerBatteryStateLow = 1,
    PowerBatteryStateCritical = 2,
} PowerBatteryState;

typedef enum {
    PowerRebootHardware = 0,  /* the charger cycles the system's power */
    PowerRebootNormal = 1,    /* the co-processor, then the main processor */
    PowerRebootNormalU5 = 2,  /* the main processor only */
    PowerRebootNormal917 = 3, /* the co-processor only */
    PowerRebootDfuU5 = 4,     /* the main processor's system boot loader */
    PowerRebootDfu917 = 5,    /* the co-processor's boot loader */
} PowerRebootMode;

void power_get_info(Power* power, PowerInfo* info);
void power_get_pd_info(Power* power, PowerPdInfo* info);
bool power_is_usb_connected(Power* power);
bool power_is_battery_ready(Power* power);
void power_charge_enable(Power* power, bool enable);
/* At most POWER_CHARGE_CURRENT_MAX_MA. */
void power_set_charge_current(Power* power, uint32_t current_ma);
/* Asks the USB charger for that voltage (only with a battery and once PD has started). */
void power_set_pd_mode(Power* power, uint32_t voltage_mv);
/* Modes that reset do not come back. */
void power_reboot(Power* power, PowerRebootMode mode);
/* False while USB power is present (nothing happens); otherwise the device goes off. */
bool power_off(Power* power);
/* The PowerEvent channel. */
VemiPubSub* power_get_pubsub(Power* power);

/* "Normal", "Low", "Critical", anything else "Unknown". */
const char* power_battery_state_name(PowerBatteryState state);
/* Charge in percent from a battery voltage and current (positive while charging). */
uint8_t power_get_battery_charge(float voltage_mv, int32_t current_ma, bool is_charging);
/* The next battery state for a filtered voltage. */
PowerBatteryState power_next_battery_state(PowerBatteryState state, uint32_t voltage_mv,
                                           bool is_charging);
/* Celsius from the charger's TS reading (percent); NaN when the reading means no thermistor. */
float power_get_temperature_battery_celsius(float ts_percent);

int32_t power_srv(void* context);

typedef struct PipeSide PipeSide;
typedef struct VemiString VemiString;
/* The shell command "power": info, off, reboot [sw|hw|u5|917], boot u5|917, ch 0|1,
 * ch_current <mA>, pd_info, pd_set <mV>. */
void power_cli(PipeSide* pipe, VemiString* args, void* context);

#ifdef __cplusplus
}
#endif

// The power service's state and its request messages (service internals).
#pragma once

#include <drivers/bq25798.h>
#include <vemi/core/api_lock.h>
#include <vemi/core/event_loop.h>
#include <vemi/core/semaphore.h>
#include <vemi/core/thread.h>

#include "power.h"
#include "power_usb_pd.h"

#define POWER_TAG "PowerSrv"

// One request type for each public call that the service carries out on its own thread.
typedef enum {
    PowerMessageTypeOff = 0,
    PowerMessageTypeReboot = 1,
    PowerMessageTypeGetInfo = 2,
    PowerMessageTypeIsUsbConnected = 3,
    PowerMessageTypeIsBatteryReady = 4,
    PowerMessageTypeChargeEnable = 5,
    PowerMessageTypeSetChargeCurrent = 6,
    PowerMessageTypePdGetInfo = 7,
    PowerMessageTypePdRequest = 8,
} PowerMessageType;

// Only the union member matching type carries meaning; the others overlap it.
typedef struct {
    PowerMessageType type;
    VemiApiLock lock;
    union {
        PowerRebootMode reboot_mode;
        PowerInfo* info;
        PowerPdInfo* pd_info;
        bool* answer;
        bool enable;
        uint32_t value;
    };
} PowerMessage;

struct Power {
    VemiThreadId thread;
    VemiEventLoop* loop;
    VemiMessageQueue* queue;
    VemiSemaphore* charger_irq;
    PowerUsbPd* pd;
    VemiMessageQueue* pd_queue;
    VemiPubSub* pubsub;
    VemiEventLoopTimer* sample_timer;

    bool charger_alive;
    // Lets later code tell a charger that stopped answering from one that was never configured.
    bool charger_answers;  // the last sample could be read
    bool battery_ready;
    bool usb_connected;
    bool pd_initialized;
    PowerInfo info;
    PowerPdInfo pd_info;
    uint32_t input_current_limit;
    uint32_t charger_current_limit;
    bool charger_enabled;
    // Fed back as the state argument of power_next_battery_state, so the hysteresis depends on
    // keeping it between samples.
    PowerBatteryState battery_state;
};

/*
 * The USB Power Delivery sink of the device's USB-C port, owned by the power service: it finds
 * the attached CC line and the charger's Type-C current, takes the charger's capabilities,
 * asks for a contract (a fixed or a programmable supply), keeps a programmable contract alive,
 * and reports every new contract or Type-C limit to its owner.
 *
 * The owner serves the sink's queue on its event loop (power_usb_pd_msg_handler): every
 * protocol decision runs on the owner's thread; the port's interrupt only posts to the queue
 * and acknowledges messages. Reports reach the owner as one custom event bit of its loop and a
 * slot holding the newest report: the sink never waits on its owner, however long the owner
 * takes, and the newest report is never lost (reports the owner did not take in time are
 * replaced by newer ones).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <vemi/core/event_loop.h>
#include <vemi/core/message_queue.h>

#ifdef __cplusplus
extern "C" {
#endif

#define POWER_USB_PD_CAPS_MAX 7
/* The charger's Type-C current (Rp) by level: 2 is 1.5 A, 3 is 3 A, anything else 500 mA. */
#define POWER_USB_PD_PASSIVE_DEFAULT_MA 500
#define POWER_USB_PD_SAFE_MV 5000

typedef struct {
    uint32_t voltage_min; /* mV */
    uint32_t voltage_max; /* mV */
    uint32_t current_max; /* mA */
    uint8_t pdo_id;       /* 1-based position in the charger's list */
    bool is_fixed;
} PowerUsbPdCap;

typedef struct {
    uint32_t passive_mode_current; /* mA, from the Type-C Rp level */
    uint8_t cap_number;
    uint8_t cc_line;        /* 0 none, 1 CC1, 2 CC2 */
    uint8_t cap_id_current; /* pdo_id of the accepted capability, 0 when none */
    PowerUsbPdCap caps[POWER_USB_PD_CAPS_MAX];
} PowerUsbPdCapability;

/* A contract, or the Type-C limit when there is none. */
typedef struct {
    uint32_t voltage_mv;
    uint32_t current_ma;
} PowerUsbPdReport;

typedef struct PowerUsbPd PowerUsbPd;

/* Makes the sink and hands out its queue for the owner's event loop. */
PowerUsbPd* power_usb_pd_alloc(VemiMessageQueue** queue);
/* Stops the port; the owner has unsubscribed the queue. */
void power_usb_pd_free(PowerUsbPd* pd);
/* Reports raise `event` on the owner's loop (custom event bits). */
void power_usb_pd_set_report_event(PowerUsbPd* pd, VemiEventLoop* loop, uint32_t event);
/* The newest report not taken yet: false when there is none. Owner thread. */
bool power_usb_pd_take_report(PowerUsbPd* pd, PowerUsbPdReport* report);

/* From any thread: starts the port (once), asks for a voltage (current 0: the capability's
 * maximum). False when the queue had no room (nothing is waited for). */
bool power_usb_pd_start(PowerUsbPd* pd);
bool power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma);
/* A copy of what the charger offers and what was accepted. */
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps);

/* The queue's handler, on the owner's event loop (context: the sink). */
void power_usb_pd_msg_handler(VemiEventLoopObject* object, void* context);

#ifdef __cplusplus
}
#endif

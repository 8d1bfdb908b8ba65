/* The USB Type-C / Power Delivery port controller of the device's USB-C receptacle, as a sink:
 * Rd on both CC lines, detectors that report the level the far end's Rp puts on each line, and
 * a PD physical layer on the selected line (BMC, CRC and ordered sets in hardware; message bytes
 * in and out by DMA). Its events come in one interrupt. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemiHalUcpdCcNone = 0,
    VemiHalUcpdCc1 = 1,
    VemiHalUcpdCc2 = 2,
} VemiHalUcpdCc;

/* What a CC detector sees: nothing (open or Ra), or the far end's Rp: default USB current,
 * 1.5 A, 3.0 A. */
typedef enum {
    VemiHalUcpdCcLevelNone = 0,
    VemiHalUcpdCcLevelDefault = 1,
    VemiHalUcpdCcLevel1A5 = 2,
    VemiHalUcpdCcLevel3A0 = 3,
} VemiHalUcpdCcLevel;

typedef enum {
    VemiHalUcpdOrderedSetSop = 0,
    VemiHalUcpdOrderedSetSopPrime = 1,
    VemiHalUcpdOrderedSetSopDoublePrime = 2,
    VemiHalUcpdOrderedSetHardReset = 5,
} VemiHalUcpdOrderedSet;

/* Interrupt events. */
typedef enum {
    VemiHalUcpdEventTypeCCc1 = (1u << 0),     /* the level on CC1 changed */
    VemiHalUcpdEventTypeCCc2 = (1u << 1),     /* the level on CC2 changed */
    VemiHalUcpdEventTxSent = (1u << 2),       /* a transmission ended */
    VemiHalUcpdEventTxDiscarded = (1u << 3),  /* a transmission was dropped: the line was busy */
    VemiHalUcpdEventRxOrderedSet = (1u << 4), /* a message starts: its ordered set is known */
    VemiHalUcpdEventRxMessageEnd = (1u << 5), /* a message was received (or failed: rx_error) */
    VemiHalUcpdEventRxHardReset = (1u << 6),  /* Hard Reset signalling was received */
} VemiHalUcpdEvent;

/* Runs in the port's interrupt with the events that happened since the last call. */
typedef void (*VemiHalUcpdCallback)(uint32_t events, void* context);

/* CC pins to analog, the port as a sink (Rd on both lines, both detectors on, receiving SOP
 * messages and Hard Reset), the interrupt handler installed at the highest priority. The
 * receiver stays off until enabled. */
void vemi_hal_ucpd_init(VemiHalUcpdCallback callback, void* context);
void vemi_hal_ucpd_deinit(void);

/* The Type-C events of the detectors: off after a change (debounce), on again later; turning
 * them on reports a level that changed meanwhile. */
void vemi_hal_ucpd_cc_detector_enable(bool enable);
void vemi_hal_ucpd_get_cc_levels(VemiHalUcpdCcLevel* cc1, VemiHalUcpdCcLevel* cc2);

/* The line the PD physical layer uses. */
void vemi_hal_ucpd_phy_select(VemiHalUcpdCc line);

/* Where the next received message goes (size bytes; a longer one ends in an error). Armed
 * again after every message. */
void vemi_hal_ucpd_rx_arm(uint8_t* buffer, size_t size);
void vemi_hal_ucpd_rx_enable(bool enable);
/* The last message received: its ordered set, its byte count, and whether it failed. */
VemiHalUcpdOrderedSet vemi_hal_ucpd_rx_ordered_set(void);
size_t vemi_hal_ucpd_rx_size(void);
bool vemi_hal_ucpd_rx_error(void);

/* Starts a transmission of size bytes (the CRC is added) after the ordered set. False when a
 * transmission is still running; otherwise TxSent or TxDiscarded follows. */
bool vemi_hal_ucpd_tx(VemiHalUcpdOrderedSet set, const uint8_t* data, size_t size);

#ifdef __cplusplus
}
#endif

/*
 * The link every waitable object carries for the event loop: the loop subscriptions watching
 * it in each direction. Object operations notify the link after each successful change.
 */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemiEventLoopItem VemiEventLoopItem;

typedef enum {
    VemiEventLoopEventIn = 0x00000001U,  /* data available / object released */
    VemiEventLoopEventOut = 0x00000002U, /* space available / object taken */
    VemiEventLoopEventMask = 0x00000003U,
    VemiEventLoopEventFlagEdge = 0x00000004U,
    VemiEventLoopEventFlagOnce = 0x00000008U,
    VemiEventLoopEventFlagMask = 0xFFFFFFFCU,
    VemiEventLoopEventReserved = 0xFFFFFFFFU,
} VemiEventLoopEvent;

typedef struct {
    VemiEventLoopItem* item_in;
    VemiEventLoopItem* item_out;
} VemiEventLoopLink;

/* Tells the subscription watching `event`'s direction, if any, that the object changed. Safe
 * from interrupts. */
void vemi_event_loop_link_notify(VemiEventLoopLink* link, VemiEventLoopEvent event);

#ifdef __cplusplus
}
#endif

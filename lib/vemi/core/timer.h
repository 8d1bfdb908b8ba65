/* Standalone timers: their callbacks run in the kernel's timer-service thread. */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemiTimer VemiTimer;
typedef void (*VemiTimerCallback)(void* context);

typedef enum {
    VemiTimerTypeOnce = 0,
    VemiTimerTypePeriodic = 1,
} VemiTimerType;

VemiTimer* vemi_timer_alloc(VemiTimerCallback callback, VemiTimerType type, void* context);
/* Waits until no callback of the timer can still run. Not from the timer's own callback. */
void vemi_timer_free(VemiTimer* timer);
/* (Re)starts with a period of ticks; VemiStatusErrorResource if the command was not queued. */
VemiStatus vemi_timer_start(VemiTimer* timer, uint32_t ticks);
VemiStatus vemi_timer_restart(VemiTimer* timer, uint32_t ticks);
VemiStatus vemi_timer_stop(VemiTimer* timer);
bool vemi_timer_is_running(VemiTimer* timer);
/* Returns once every command queued to the timer thread before it has run. */
void vemi_timer_flush(void);

#ifdef __cplusplus
}
#endif

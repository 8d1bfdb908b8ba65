/*
 * Toolkit timers: callbacks run by ui_timer_handler on the thread that calls it (the GUI
 * thread), with the GUI lock held. The displays' refreshes and the animations are timers too.
 *
 * A timer is due when at least `period` ms have passed since it last ran (or was created,
 * reset or given a new period); it then runs once per handler call, however late it is, and
 * counts its period from that moment. Pausing keeps that phase: a timer resumed after its
 * period has passed runs at the next handler call. All time arithmetic is on the 32-bit
 * millisecond tick and survives its wrap.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UiTimer UiTimer;
typedef void (*UiTimerCb)(UiTimer* timer);

#define UI_TIMER_REPEAT_INFINITE UINT32_MAX
/* ui_timer_handler's answer when no timer is waiting. */
#define UI_TIMER_NO_TIMER UINT32_MAX

/* A running timer that repeats for ever. A null callback is a fatal check. */
UiTimer* ui_timer_alloc(UiTimerCb cb, uint32_t period, void* user_data);
/* May be called from the timer's own callback. */
void ui_timer_free(UiTimer* timer);

void ui_timer_pause(UiTimer* timer);
void ui_timer_resume(UiTimer* timer);
bool ui_timer_is_paused(const UiTimer* timer);
/* The period counts from now. */
void ui_timer_set_period(UiTimer* timer, uint32_t period);
uint32_t ui_timer_get_period(const UiTimer* timer);
/* Runs this many more times, then deletes itself; UI_TIMER_REPEAT_INFINITE for ever. */
void ui_timer_set_repeat_count(UiTimer* timer, uint32_t count);
/* Runs at the next handler call. */
void ui_timer_ready(UiTimer* timer);
/* The period counts again from now. */
void ui_timer_reset(UiTimer* timer);
void ui_timer_set_user_data(UiTimer* timer, void* user_data);
void* ui_timer_get_user_data(const UiTimer* timer);

/* Takes the GUI lock, runs every timer that is due, releases the lock. Returns the ms until
 * the next timer is due (UI_TIMER_NO_TIMER when none is running). The owner calls it
 * periodically (the device: every 8 ms) from one thread, without holding the lock. */
uint32_t ui_timer_handler(void);

#ifdef __cplusplus
}
#endif

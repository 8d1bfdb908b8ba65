/*
 * The focus timer engine: counts whole seconds through Idle, Work and Rest under one of three
 * modes (open-ended, one interval, or work intervals separated by rests) and reports every
 * change to one listener. It runs on a thread of its own ("PlimTimer"); every operation is a
 * synchronous exchange with that thread.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    PlimTimerModeInfinite = 0,
    PlimTimerModeSimple = 1,
    PlimTimerModeInterval = 2,
    PlimTimerModeMax = 3,
} PlimTimerMode;

typedef enum : uint8_t {
    PlimTimerStateIdle = 0,
    PlimTimerStateWork = 1,
    PlimTimerStateRest = 2,
    PlimTimerStateMax = 3,
} PlimTimerState;

typedef enum {
    PlimTimerEventTypeTick = 0,
    PlimTimerEventTypeModeChanged = 1,
    PlimTimerEventTypeStateChanged = 2,
    PlimTimerEventTypeIntervalEnded = 3,
    PlimTimerEventTypeMax = 4,
} PlimTimerEventType;

typedef struct {
    PlimTimerMode mode;
    uint32_t time_mn;
    uint32_t work_time_mn;
    uint32_t rest_time_mn;
    uint32_t cycle_count;
    bool enable_autostart;
    bool enable_demo_mode;
} PlimTimerConfig;

typedef struct {
    uint32_t elapsed_s;
    uint32_t remain_s;
} PlimTimerTime;

typedef struct {
    uint32_t done_count;
    uint32_t total_count;
} PlimTimerCycles;

typedef struct {
    PlimTimerEventType type;
    union {
        PlimTimerTime time;
        PlimTimerMode mode;
        PlimTimerState state;
        bool is_force_ended;
    };
} PlimTimerEvent;

/* Called on the engine thread; it must not call the engine back. */
typedef void (*PlimTimerCallback)(const PlimTimerEvent* event, void* context);

typedef struct PlimTimer PlimTimer;

extern const PlimTimerConfig plim_timer_config_default;
extern const char* const plim_timer_mode_names[3];
extern const char* const plim_timer_state_names[3];

/* Returns once the engine's thread is ready for requests. */
PlimTimer* plim_timer_alloc(void);
void plim_timer_free(PlimTimer* timer);

void plim_timer_set_callback(PlimTimer* timer, PlimTimerCallback callback, void* context);
PlimTimerState plim_timer_get_state(PlimTimer* timer);
void plim_timer_get_time(PlimTimer* timer, PlimTimerTime* time);
void plim_timer_get_cycles(PlimTimer* timer, PlimTimerCycles* cycles);
void plim_timer_get_config(PlimTimer* timer, PlimTimerConfig* config);
void plim_timer_set_config(PlimTimer* timer, const PlimTimerConfig* config);
void plim_timer_start(PlimTimer* timer);
void plim_timer_stop(PlimTimer* timer);
void plim_timer_toggle(PlimTimer* timer);
void plim_timer_skip(PlimTimer* timer);
/* Signed minutes; remaining time snaps to whole steps, within 5 minutes and 24 hours. */
void plim_timer_add_time(PlimTimer* timer, int32_t minutes);
const char* const* plim_timer_get_mode_names(void);

/* Step of one tick: 1 s, or larger steps in demo mode (never beyond the remaining time). */
uint32_t plim_timer_calc_delta(uint32_t remain_s, bool demo_mode);

#ifdef __cplusplus
}
#endif

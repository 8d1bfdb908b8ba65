/*
 * Animations: a value that moves from a start to an end over time, handed to an exec callback
 * (usually a style setter of the target object).
 *
 * Timeline of one animation:
 *   delay (before the first play only) | forward: start -> end over `duration` |
 *   [playback delay, holding the end | backward: end -> start over `playback_duration`] |
 *   [repeat delay, then the next play]
 * `repeat_count` counts plays in all: 3 plays three times (three blinks); 0 and 1 play once;
 * UI_ANIM_REPEAT_INFINITE never ends. With early apply (the default) the start value is applied
 * at once, during the delay. The start callback runs once, when the first play begins; the
 * completed callback after the last play, when the animation has already left the list.
 *
 * Values follow a path over the progress t (0 to 1024): linear, ease-in, ease-out, ease-in-out
 * (cubic Bezier curves (0.42, 0, 1, 1), (0, 0, 0.58, 1) and (0.42, 0, 0.58, 1)), or a cubic
 * Bezier of the caller's, its control points on 0..1024; y beyond 1024 overshoots the end.
 *
 * Values are worked out from the tick, not from the number of handler calls, so the value at a
 * given time is the same however often the handler runs; the exec callback is called when the
 * value changes. Animations run from ui_timer_handler; deleting an object deletes the
 * animations whose var is that object. Starting an animation deletes any running one with the
 * same var and exec callback.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UiAnim UiAnim;

typedef void (*UiAnimExecCb)(void* var, int32_t value);
/* For values that need more than the var (a colour mix between two colours in user_data). */
typedef void (*UiAnimCustomExecCb)(UiAnim* anim, int32_t value);
typedef void (*UiAnimCb)(UiAnim* anim);

#define UI_ANIM_REPEAT_INFINITE UINT32_MAX
#define UI_ANIM_RESOLUTION 1024

typedef enum {
    UiAnimPathLinear = 0,
    UiAnimPathEaseIn,
    UiAnimPathEaseOut,
    UiAnimPathEaseInOut,
    UiAnimPathBezier, /* the config's bezier control points */
    UiAnimPathMax,
} UiAnimPath;

typedef struct {
    void* var;
    UiAnimExecCb exec_cb;
    UiAnimCustomExecCb custom_exec_cb; /* called instead of exec_cb when set */
    int32_t start_value;
    int32_t end_value;
    uint32_t duration;
    uint32_t delay;
    uint32_t playback_duration; /* 0: no playback */
    uint32_t playback_delay;
    uint32_t repeat_count;
    uint32_t repeat_delay;
    bool early_apply;
    UiAnimPath path;
    int32_t bezier[4]; /* x1, y1, x2, y2; x on 0..1024 */
    UiAnimCb start_cb;
    UiAnimCb completed_cb;
    void* user_data;
} UiAnimConfig;

/* Defaults: 0 -> 100 in 500 ms, linear, no delay, no playback, one play, early apply. */
void ui_anim_config_init(UiAnimConfig* config);

/* Starts a copy of the config; the handle is valid until the animation ends or is deleted.
 * A null var or no exec callback is a fatal check, as is a Bezier x outside 0..1024. */
UiAnim* ui_anim_start(const UiAnimConfig* config);

/* Deletes the running animations of var with that exec callback (null: all of var's), without
 * their completed callbacks; true if there were any. Safe from any animation callback. */
bool ui_anim_delete(void* var, UiAnimExecCb exec_cb);
/* The running animation of var with that exec callback (null: any), or null. */
UiAnim* ui_anim_get(void* var, UiAnimExecCb exec_cb);
uint32_t ui_anim_count_running(void);

void* ui_anim_get_var(const UiAnim* anim);
void* ui_anim_get_user_data(const UiAnim* anim);

/* The path's progress (0..1024, more or less when a Bezier overshoots) at t (0..1024). */
int32_t ui_anim_path_progress(UiAnimPath path, const int32_t bezier[4], int32_t t);

#ifdef __cplusplus
}
#endif

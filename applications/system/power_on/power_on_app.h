/*
 * The first-power-on application: waits for the co-processor link ("Starting..." meanwhile),
 * and on the device's very first start plays the power-on animations until the owner confirms
 * with a short press of Start (remembered in the application's data folder). A long press of
 * Back, or 15 minutes without confirmation, turns the device off again (ship mode).
 *
 * What it shows goes through a view, so that the logic runs (and is tested) before the GUI.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define POWER_ON_APP_DONE_FILE "/data/done.txt"
#define POWER_ON_APP_CONFIRM_TIMEOUT_MS 900000u
#define POWER_ON_APP_TAG "PowerON"

typedef struct {
    const char* path;
    uint32_t first_frame;
    uint32_t last_frame;
} PowerOnAnimation;

/* The two power-on animations: front matrix, back display. */
extern const PowerOnAnimation power_on_animations[2];

typedef struct {
    /* "Starting..." centred on both displays. */
    void (*show_starting)(void* context);
    /* Plays the animations (front, back), looping within their frame ranges. */
    void (*play)(const PowerOnAnimation* animations, size_t count, void* context);
    /* Removes everything shown. */
    void (*clear)(void* context);
    void* context;
} PowerOnView;

/* The application's logic on the calling thread (its appid names its data folder). */
int32_t power_on_app_run(const PowerOnView* view);
/* The application's entry (no screens yet). */
int32_t power_on_app(void* context);

#ifdef __cplusplus
}
#endif

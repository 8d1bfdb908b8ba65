/*
 * The soft-off application: the device looks off while it stays powered (the mode switch at
 * Off): the back display sleeps, the front matrix plays the turn-off animation once, and all
 * stays so until the application is asked to exit, when the back display wakes again.
 *
 * What it shows goes through a view, so that the logic runs (and is tested) before the GUI.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SOFT_OFF_APP_ANIMATION "/ext/apps_assets/soft_off/animations/turn_off_72x16.anim"

typedef struct {
    void (*back_sleep)(void* context);
    void (*back_wake)(void* context);
    /* Plays an animation once on the front matrix. */
    void (*front_play_once)(const char* path, void* context);
    void* context;
} SoftOffView;

/* The application's logic on the calling thread: returns after the exit signal. */
int32_t soft_off_app_run(const SoftOffView* view);
/* The application's entry (no screens yet). */
int32_t soft_off_app(void* context);

#ifdef __cplusplus
}
#endif

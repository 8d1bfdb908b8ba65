/*
 * Operating-system hooks: the mutex behind the GUI lock. By default the toolkit uses the core
 * runtime's normal (not recursive) mutex; an owner with other needs sets its own hooks before
 * ui_init. The toolkit starts no threads of its own: it draws on the thread that calls
 * ui_timer_handler, so it needs no thread or thread-signalling hooks.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UI_OS_WAIT_FOREVER UINT32_MAX

typedef struct {
    /* A mutex that one thread holds at a time; taking it again on the same thread blocks. */
    void* (*mutex_alloc)(void);
    void (*mutex_free)(void* mutex);
    /* Waits at most timeout_ms (UI_OS_WAIT_FOREVER: for ever); false when it stayed taken. */
    bool (*mutex_lock)(void* mutex, uint32_t timeout_ms);
    void (*mutex_unlock)(void* mutex);
} UiOsHooks;

/* Sets the hooks (copied) for the next ui_init; null puts the core runtime's back. Changing
 * them while the toolkit runs is a fatal check. */
void ui_os_set_hooks(const UiOsHooks* hooks);

#ifdef __cplusplus
}
#endif

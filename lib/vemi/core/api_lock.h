/*
 * The API lock: how a caller waits for a service thread to finish its request. The caller
 * puts a message holding a locked lock into the service's queue and waits here; the service
 * unlocks it when the request is handled. A message with a NULL lock is fire-and-forget.
 */
#pragma once

#include "check.h"
#include "event_flag.h"

typedef VemiEventFlag* VemiApiLock;

#define VEMI_API_LOCK_EVENT (1U << 0)

#define api_lock_alloc_locked() vemi_event_flag_alloc()

#define api_lock_wait_unlock(lock) \
    vemi_check(vemi_event_flag_wait(lock, VEMI_API_LOCK_EVENT, VemiFlagWaitAny, VemiWaitForever) == VEMI_API_LOCK_EVENT)

#define api_lock_free(lock) vemi_event_flag_free(lock)

#define api_lock_unlock(lock) vemi_event_flag_set(lock, VEMI_API_LOCK_EVENT)

#define api_lock_wait_unlock_and_free(lock) \
    do {                                    \
        api_lock_wait_unlock(lock);         \
        api_lock_free(lock);                \
    } while (0)

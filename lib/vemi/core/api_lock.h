/*
 * Service calls: the one way a thread has a service thread carry out a request.
 *
 * A service takes requests as fixed-size messages in a queue of its own, which its event loop
 * watches. Every message carries a VemiApiLock. A caller that wants the answer sends the message
 * with vemi_api_call, which gives it a locked lock, queues it and waits until the service
 * thread has called vemi_api_done on that lock; results travel back through pointers in the
 * message to the caller's stack. vemi_api_post sends a message nobody waits for (its lock is
 * NULL), and vemi_api_done ignores a NULL lock, so the service handles both alike. The service
 * may finish a request later than the event that brought it (after an answer from the
 * co-processor, say), as long as it calls vemi_api_done once for it.
 */
#pragma once

#include "check.h"
#include "event_flag.h"
#include "message_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef VemiEventFlag* VemiApiLock;

#define VEMI_API_LOCK_EVENT (1U << 0)

/* Queues `message`, whose lock field is `*lock`, and returns once the service has handled it.
 * Threads only, never the service's own thread (it would wait for itself). */
static inline void vemi_api_call(VemiMessageQueue* queue, const void* message, VemiApiLock* lock) {
    vemi_check(queue && message && lock);
    VemiApiLock waiting = vemi_event_flag_alloc();
    *lock = waiting;
    vemi_check(vemi_message_queue_put(queue, message, VemiWaitForever) == VemiStatusOk);
    vemi_check(vemi_event_flag_wait(waiting, VEMI_API_LOCK_EVENT, VemiFlagWaitAny,
                                    VemiWaitForever) == VEMI_API_LOCK_EVENT);
    vemi_event_flag_free(waiting);
}

/* Queues `message` with no lock (`*lock` becomes NULL): nobody waits for its handling. Waits
 * only for room in the queue. */
static inline void vemi_api_post(VemiMessageQueue* queue, const void* message, VemiApiLock* lock) {
    vemi_check(queue && message && lock);
    *lock = NULL;
    vemi_check(vemi_message_queue_put(queue, message, VemiWaitForever) == VemiStatusOk);
}

/* On the service thread: the request of this lock is handled; its caller, if one waits, goes
 * on. */
static inline void vemi_api_done(VemiApiLock lock) {
    if (lock) vemi_event_flag_set(lock, VEMI_API_LOCK_EVENT);
}

#ifdef __cplusplus
}
#endif

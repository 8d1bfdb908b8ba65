/*
 * The event loop: one per service or application thread. It waits on the thread's own
 * notification word and calls the thread's handlers when a subscribed queue, semaphore, stream
 * buffer or event flag becomes ready, when one of its timers expires, when a callback was
 * deferred to it, when custom event bits were raised, or when its periodic tick is due.
 * Everything it calls runs in its thread, one callback per pass.
 */
#pragma once

#include "base.h"
#include "event_flag.h"
#include "event_loop_link.h"
#include "message_queue.h"
#include "semaphore.h"
#include "stream_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemiEventLoop VemiEventLoop;
typedef void VemiEventLoopObject;

typedef enum {
    VemiEventLoopStateStopped = 0,
    VemiEventLoopStateRunning = 1,
} VemiEventLoopState;

/* Bits of the owner thread's notification word 2. */
typedef enum {
    VemiEventLoopFlagEvent = (1U << 0),
    VemiEventLoopFlagStop = (1U << 1),
    VemiEventLoopFlagTimer = (1U << 2),
    VemiEventLoopFlagPending = (1U << 3),
    VemiEventLoopFlagCustom = (1U << 4),
    VemiEventLoopFlagAll = 0x1F,
} VemiEventLoopFlag;

typedef enum {
    VemiEventLoopProcessStatusComplete = 0,
    VemiEventLoopProcessStatusIncomplete = 1,
    VemiEventLoopProcessStatusFreeLater = 2,
} VemiEventLoopProcessStatus;

typedef void (*VemiEventLoopEventCallback)(VemiEventLoopObject* object, void* context);
typedef void (*VemiEventLoopPendingCallback)(void* context);
typedef void (*VemiEventLoopTickCallback)(void* context);
typedef void (*VemiEventLoopCustomCallback)(uint32_t events, void* context);

/* How the loop sees an object kind: its link and whether it is ready in a direction now. */
typedef struct {
    VemiEventLoopLink* (*get_link)(VemiEventLoopObject* object);
    bool (*get_level)(VemiEventLoopObject* object, VemiEventLoopEvent event);
} VemiEventLoopContract;

/* Binds the loop to the calling thread; installs an exit-signal handler if it has none. */
VemiEventLoop* vemi_event_loop_alloc(void);
void vemi_event_loop_free(VemiEventLoop* loop);
void vemi_event_loop_run(VemiEventLoop* loop);
/* From any thread: the loop returns from run at its next wake-up. */
void vemi_event_loop_stop(VemiEventLoop* loop);

void vemi_event_loop_subscribe_message_queue(VemiEventLoop* loop, VemiMessageQueue* queue,
                                             VemiEventLoopEvent event,
                                             VemiEventLoopEventCallback callback, void* context);
void vemi_event_loop_subscribe_semaphore(VemiEventLoop* loop, VemiSemaphore* semaphore,
                                         VemiEventLoopEvent event,
                                         VemiEventLoopEventCallback callback, void* context);
void vemi_event_loop_subscribe_stream_buffer(VemiEventLoop* loop, VemiStreamBuffer* buffer,
                                             VemiEventLoopEvent event,
                                             VemiEventLoopEventCallback callback, void* context);
void vemi_event_loop_subscribe_event_flag(VemiEventLoop* loop, VemiEventFlag* flag,
                                          VemiEventLoopEvent event,
                                          VemiEventLoopEventCallback callback, void* context);
void vemi_event_loop_unsubscribe(VemiEventLoop* loop, VemiEventLoopObject* object);
bool vemi_event_loop_is_subscribed(VemiEventLoop* loop, VemiEventLoopObject* object);

/* Runs callback(context) in the loop's thread on its next pass (loop thread only). */
void vemi_event_loop_pend_callback(VemiEventLoop* loop, VemiEventLoopPendingCallback callback,
                                   void* context);

void vemi_event_loop_set_custom_event_callback(VemiEventLoop* loop,
                                               VemiEventLoopCustomCallback callback, void* context);
/* From any thread or interrupt: ORs events in; the handler gets all accumulated bits at once. */
void vemi_event_loop_set_custom_event(VemiEventLoop* loop, uint32_t events);

/* A periodic tick that runs when no timer expires; NULL callback turns it off. */
void vemi_event_loop_tick_set(VemiEventLoop* loop, uint32_t interval,
                              VemiEventLoopTickCallback callback, void* context);

/* ---- Loop timers: run in the loop's thread; every operation from that thread only ---- */

typedef struct VemiEventLoopTimer VemiEventLoopTimer;
typedef void (*VemiEventLoopTimerCallback)(void* context);

typedef enum {
    VemiEventLoopTimerTypeOnce = 0,
    VemiEventLoopTimerTypePeriodic = 1,
} VemiEventLoopTimerType;

VemiEventLoopTimer* vemi_event_loop_timer_alloc(VemiEventLoop* loop,
                                                VemiEventLoopTimerCallback callback,
                                                VemiEventLoopTimerType type, void* context);
/* Takes effect on the loop's next pass; the timer must not be used afterwards. */
void vemi_event_loop_timer_free(VemiEventLoopTimer* timer);
void vemi_event_loop_timer_start(VemiEventLoopTimer* timer, uint32_t interval);
void vemi_event_loop_timer_restart(VemiEventLoopTimer* timer);
void vemi_event_loop_timer_stop(VemiEventLoopTimer* timer);
uint32_t vemi_event_loop_timer_get_remaining_time(const VemiEventLoopTimer* timer);
uint32_t vemi_event_loop_timer_get_interval(const VemiEventLoopTimer* timer);
bool vemi_event_loop_timer_is_running(const VemiEventLoopTimer* timer);

#ifdef __cplusplus
}
#endif

/*
 * Runs one thread's event loop, which sleeps on its own kernel notification word and wakes for
 * five kinds of work, each with its own bit. Queues, semaphores, stream buffers and event flags
 * reach the loop through their link. item_notify, which may run on any thread or in an interrupt,
 * puts the subscription on a waiting list and sets the event bit; each pass dispatches one waiting
 * item. Loop timers change only through queued requests that the loop thread applies in order, and
 * fire from a list sorted by time left. Subscriptions, timers, pending calls and the tick are set
 * up on the loop's own thread, while stop and set_custom_event may be called from elsewhere.
 */
#include "event_loop.h"

#include <kernel/kernel.h>

#include "check.h"
#include "cpp_alloc.h"
#include "log.h"
#include "thread.h"
#include "vemi_kernel.h"

#define TAG "VemiEventLoop"

namespace {

// The loop's own notification word (word 0 carries the thread flags).
constexpr uint32_t kLoopWord = 2;

}  // namespace

// A subscription watches one object in one direction. It is stored on the object's link and in the
// loop's tree keyed by object, and it is on the waiting list exactly while waiting is true.
struct VemiEventLoopItem {
    VemiEventLoop* owner;  // NULL once unsubscribed during its own callback
    VemiEventLoopEvent event;
    VemiEventLoopObject* object;
    const VemiEventLoopContract* contract;
    VemiEventLoopEventCallback callback;
    void* callback_context;
    VemiEventLoopItem* wait_prev;
    VemiEventLoopItem* wait_next;
    bool waiting;
};

// The last thing asked for a timer; process_timer_requests applies it and then resets it to None.
typedef enum {
    VemiEventLoopTimerRequestNone = 0,
    VemiEventLoopTimerRequestStart = 1,
    VemiEventLoopTimerRequestStop = 2,
    VemiEventLoopTimerRequestFree = 3,
} VemiEventLoopTimerRequest;

// A timer is on the sorted list only while active. next_interval waits there until a start request
// is applied, so the running interval stays in force until then.
struct VemiEventLoopTimer {
    VemiEventLoop* owner;
    VemiEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;
    uint32_t start_time;
    uint32_t next_interval;
    VemiEventLoopTimer* list_prev;  // timer_list, by remaining time
    VemiEventLoopTimer* list_next;
    VemiEventLoopTimer* queue_next;  // timer_queue, by request order
    bool queued;
    VemiEventLoopTimerRequest request;
    bool active;
    bool periodic;
};

struct PendingCall {
    VemiEventLoopPendingCallback callback;
    void* context;
    PendingCall* next;
};

// A loop belongs to one thread. Because tree is keyed by object, an object is subscribed at most
// once per loop. The waiting list, timer list, request queue and pending calls are intrusive lists
// with head and tail.
struct VemiEventLoop {
    KernelTask* thread_id;
    VemiEventLoopState state;
    VemiEventLoopItem* current_item;
    vemi::map<VemiEventLoopObject*, VemiEventLoopItem*> tree;
    VemiEventLoopItem* waiting_head;
    VemiEventLoopItem* waiting_tail;
    VemiEventLoopTimer* timer_head;
    VemiEventLoopTimer* timer_tail;
    VemiEventLoopTimer* queue_head;
    VemiEventLoopTimer* queue_tail;
    PendingCall* pending_head;
    PendingCall* pending_tail;
    struct {
        uint32_t interval;
        uint32_t prev_time;
        VemiEventLoopTickCallback callback;
        void* callback_context;
    } tick;
    struct {
        uint32_t events;  // changed only inside critical sections
        VemiEventLoopCustomCallback callback;
        void* context;
    } custom;
};

namespace {

// ---- contracts of the object kinds ----

const VemiEventLoopContract kQueueContract = {vemi_message_queue_event_loop_get_link,
                                              vemi_message_queue_event_loop_get_level};
const VemiEventLoopContract kSemaphoreContract = {vemi_semaphore_event_loop_get_link,
                                                  vemi_semaphore_event_loop_get_level};
const VemiEventLoopContract kStreamBufferContract = {vemi_stream_buffer_event_loop_get_link,
                                                     vemi_stream_buffer_event_loop_get_level};
const VemiEventLoopContract kEventFlagContract = {vemi_event_flag_event_loop_get_link,
                                                  vemi_event_flag_event_loop_get_level};

void check_owner(const VemiEventLoop* loop) {
    vemi_check(loop);
    vemi_check(loop->thread_id == kernel_task_current(), "event loop used from another thread");
}

// Bits are ORed into the loop thread's own notification word, so several notifications sent before
// the loop wakes merge into one wake.
void notify(VemiEventLoop* loop, uint32_t flags) {
    kernel_notify(loop->thread_id, kLoopWord, flags, KernelNotifySetBits, nullptr);
}

// ---- waiting list (every change inside a critical section) ----

void waiting_append(VemiEventLoop* loop, VemiEventLoopItem* item) {
    // Appending at the tail serves items in the order they became ready. The waiting mark keeps an
    // item from being linked twice.
    item->wait_prev = loop->waiting_tail;
    item->wait_next = nullptr;
    if (loop->waiting_tail)
        loop->waiting_tail->wait_next = item;
    else
        loop->waiting_head = item;
    loop->waiting_tail = item;
    item->waiting = true;
}

void waiting_remove(VemiEventLoop* loop, VemiEventLoopItem* item) {
    // Removing an item that is not on the list does nothing, so detach can call this without
    // checking first.
    if (!item->waiting) return;
    if (item->wait_prev)
        item->wait_prev->wait_next = item->wait_next;
    else
        loop->waiting_head = item->wait_next;
    if (item->wait_next)
        item->wait_next->wait_prev = item->wait_prev;
    else
        loop->waiting_tail = item->wait_prev;
    item->wait_prev = item->wait_next = nullptr;
    item->waiting = false;
}

// Link notifications may come from interrupts, so the list change and the notify happen together
// in a critical section. A detached item (owner null) is ignored, and an item already waiting is
// not appended again, so repeated notifications cost one dispatch.
void item_notify(VemiEventLoopItem* item) {
    VEMI_CRITICAL_ENTER();
    VemiEventLoop* loop = item->owner;
    if (loop) {
        if (!item->waiting) waiting_append(loop, item);
        notify(loop, VemiEventLoopFlagEvent);
    }
    VEMI_CRITICAL_EXIT();
}

void subscribe(VemiEventLoop* loop, VemiEventLoopObject* object,
               const VemiEventLoopContract* contract, VemiEventLoopEvent event,
               VemiEventLoopEventCallback callback, void* context) {
    check_owner(loop);
    vemi_check(object && contract && callback);
    // The object's link may be notified from other threads or interrupts, so it is filled in
    // inside a critical section.
    VEMI_CRITICAL_ENTER();
    vemi_check(loop->tree.find(object) == loop->tree.end(),
               "object already subscribed to this loop");
    auto* item = static_cast<VemiEventLoopItem*>(malloc(sizeof(VemiEventLoopItem)));
    item->owner = loop;
    item->event = event;
    item->object = object;
    item->contract = contract;
    item->callback = callback;
    item->callback_context = context;
    loop->tree[object] = item;

    VemiEventLoopLink* link = contract->get_link(object);
    // The event combines a direction with the Edge and Once flags, and only the direction picks
    // the link side. Each side holds one subscriber, whichever loop it belongs to.
    uint32_t direction = event & VemiEventLoopEventMask;
    if (direction == VemiEventLoopEventIn) {
        vemi_check(!link->item_in, "object already watched for In");
        link->item_in = item;
    } else if (direction == VemiEventLoopEventOut) {
        vemi_check(!link->item_out, "object already watched for Out");
        link->item_out = item;
    } else {
        vemi_crash("bad event-loop direction");
    }
    if (!(event & VemiEventLoopEventFlagEdge) &&
        contract->get_level(object, VemiEventLoopEvent(direction)))
        item_notify(item);  // ready already: dispatched on the first pass
    VEMI_CRITICAL_EXIT();
}

// Takes the subscription off its object's link and out of the tree (critical section held).
void detach(VemiEventLoop* loop, VemiEventLoopItem* item) {
    auto it = loop->tree.find(item->object);
    vemi_check(it != loop->tree.end() && it->second == item, "object not subscribed");
    loop->tree.erase(it);
    VemiEventLoopLink* link = item->contract->get_link(item->object);
    if ((item->event & VemiEventLoopEventMask) == VemiEventLoopEventIn) {
        vemi_check(link->item_in == item);
        link->item_in = nullptr;
    } else {
        vemi_check(link->item_out == item);
        link->item_out = nullptr;
    }
    // A detached item must never be dispatched, so it also leaves the waiting list.
    waiting_remove(loop, item);
}

void process_waiting(VemiEventLoop* loop) {
    VemiEventLoopItem* item;
    {
        VEMI_CRITICAL_ENTER();
        // Only one item is taken per wake. The notify at the end sets the event bit again while
        // more items wait, so the rest follow on later passes and timers get their turn in
        // between.
        item = loop->waiting_head;
        if (item) waiting_remove(loop, item);
        VEMI_CRITICAL_EXIT();
    }
    if (!item) return;

    // A Once item is detached before its callback, so the callback may subscribe the object again.
    bool once = item->event & VemiEventLoopEventFlagOnce;
    if (once) {
        VEMI_CRITICAL_ENTER();
        detach(loop, item);
        item->owner = nullptr;
        VEMI_CRITICAL_EXIT();
    }

    VemiEventLoopEvent direction = VemiEventLoopEvent(item->event & VemiEventLoopEventMask);
    VemiEventLoopProcessStatus status = VemiEventLoopProcessStatusComplete;
    // current_item lets vemi_event_loop_unsubscribe, when called from this callback, leave freeing
    // the item to this function.
    loop->current_item = item;
    // Edge items run whenever dispatched and are never queued again. Level items run only if the
    // object is still ready, because it may have been drained since the notification.
    if (item->event & VemiEventLoopEventFlagEdge) {
        item->callback(item->object, item->callback_context);
    } else if (item->contract->get_level(item->object, direction)) {
        item->callback(item->object, item->callback_context);
        // owner is read again because the callback may have unsubscribed the item.
        if (item->owner && item->contract->get_level(item->object, direction))
            status = VemiEventLoopProcessStatusIncomplete;
    }
    loop->current_item = nullptr;
    // Once items and items unsubscribed by their own callback are freed at the end of this
    // function, after their last use.
    if (!item->owner) status = VemiEventLoopProcessStatusFreeLater;

    VEMI_CRITICAL_ENTER();
    // Still ready: back to the end of the line, unless the callback's own work already
    // notified it there.
    if (status == VemiEventLoopProcessStatusIncomplete && !item->waiting)
        waiting_append(loop, item);
    if (loop->waiting_head) notify(loop, VemiEventLoopFlagEvent);
    VEMI_CRITICAL_EXIT();
    if (status == VemiEventLoopProcessStatusFreeLater) free(item);
}

// ---- timers ----

uint32_t remaining(const VemiEventLoopTimer* t, uint32_t now) {
    // Unsigned subtraction keeps working across the tick's wrap. For example, start 0xFFFFFFF0 and
    // now 0x10 give an elapsed time of 0x20. An overdue timer reports 0.
    uint32_t elapsed = now - t->start_time;
    return elapsed >= t->interval ? 0 : t->interval - elapsed;
}

void timer_list_remove(VemiEventLoop* loop, VemiEventLoopTimer* t) {
    if (t->list_prev)
        t->list_prev->list_next = t->list_next;
    else
        loop->timer_head = t->list_next;
    if (t->list_next)
        t->list_next->list_prev = t->list_prev;
    else
        loop->timer_tail = t->list_prev;
    t->list_prev = t->list_next = nullptr;
}

// Sorted by remaining time; timers due together fire in the order they were started.
void timer_list_insert(VemiEventLoop* loop, VemiEventLoopTimer* t, uint32_t now) {
    uint32_t mine = remaining(t, now);
    VemiEventLoopTimer* after = loop->timer_tail;
    while (after && remaining(after, now) > mine) after = after->list_prev;
    t->list_prev = after;
    t->list_next = after ? after->list_next : loop->timer_head;
    if (t->list_next)
        t->list_next->list_prev = t;
    else
        loop->timer_tail = t;
    if (after)
        after->list_next = t;
    else
        loop->timer_head = t;
}

void timer_queue_remove(VemiEventLoop* loop, VemiEventLoopTimer* t) {
    if (!t->queued) return;
    // The queue is singly linked, so the predecessor is found by a linear walk; the timer is on it
    // whenever queued is true.
    VemiEventLoopTimer** p = &loop->queue_head;
    VemiEventLoopTimer* prev = nullptr;
    while (*p != t) {
        prev = *p;
        p = &(*p)->queue_next;
    }
    *p = t->queue_next;
    if (loop->queue_tail == t) loop->queue_tail = prev;
    t->queue_next = nullptr;
    t->queued = false;
}

void timer_request(VemiEventLoopTimer* t, VemiEventLoopTimerRequest request) {
    VemiEventLoop* loop = t->owner;
    check_owner(loop);
    vemi_check(t->request != VemiEventLoopTimerRequestFree, "timer already being freed");
    timer_queue_remove(loop, t);  // a newer request replaces a pending one
    t->request = request;
    t->queue_next = nullptr;
    if (loop->queue_tail)
        loop->queue_tail->queue_next = t;
    else
        loop->queue_head = t;
    loop->queue_tail = t;
    t->queued = true;
    // The request waits until a later pass applies it. A timer that is started and then stopped in
    // one callback therefore never fires.
    notify(loop, VemiEventLoopFlagTimer);
}

void process_timer_requests(VemiEventLoop* loop) {
    uint32_t now = vemi_get_tick();
    while (VemiEventLoopTimer* t = loop->queue_head) {
        loop->queue_head = t->queue_next;
        if (!loop->queue_head) loop->queue_tail = nullptr;
        t->queue_next = nullptr;
        t->queued = false;
        VemiEventLoopTimerRequest request = t->request;
        t->request = VemiEventLoopTimerRequestNone;
        // Every request first takes an active timer off the list, so a restart re-sorts it and a
        // stop or free leaves no entry behind.
        if (t->active) timer_list_remove(loop, t);
        switch (request) {
            case VemiEventLoopTimerRequestStart:
                t->active = true;
                t->interval = t->next_interval;
                // The interval counts from when this batch of requests is applied, not from when
                // the start was requested.
                t->start_time = now;
                timer_list_insert(loop, t, now);
                break;
            case VemiEventLoopTimerRequestStop:
                t->active = false;
                break;
            case VemiEventLoopTimerRequestFree:
                // Freeing is deferred to here, so a timer freed inside its own callback stays
                // valid until that callback returns.
                free(t);
                break;
            default:
                vemi_crash("unknown timer request");
        }
    }
}

bool process_expired_timer(VemiEventLoop* loop) {
    VemiEventLoopTimer* t = loop->timer_head;
    if (!t) return false;
    uint32_t now = vemi_get_tick();
    // Only the head can be due, since the list is sorted by time left, and at most one timer fires
    // per pass.
    if (now - t->start_time < t->interval) return false;
    // A stop or free that is already queued wins over expiry, so that timer does not fire once
    // more before the request is applied.
    if (t->request == VemiEventLoopTimerRequestStop || t->request == VemiEventLoopTimerRequestFree)
        return false;
    timer_list_remove(loop, t);
    if (t->periodic) {
        // Missed periods are skipped; the phase stays aligned to the first start.
        uint32_t periods = (now - t->start_time) / t->interval;
        t->start_time += periods * t->interval;
        timer_list_insert(loop, t, now);
    } else {
        // A one-shot timer is already inactive when its callback runs, so the callback may start
        // it again.
        t->active = false;
    }
    // The callback runs after the list is updated, so it may stop, restart or free this timer
    // through requests.
    t->callback(t->context);
    return true;
}

uint32_t timer_wait(const VemiEventLoop* loop) {
    if (!loop->timer_head) return VemiWaitForever;
    // The loop sleeps at most until the head timer is due, which is 0 when it is already overdue.
    return remaining(loop->timer_head, vemi_get_tick());
}

// ---- tick, pending calls, custom events ----

uint32_t tick_wait(const VemiEventLoop* loop) {
    if (!loop->tick.callback) return VemiWaitForever;
    uint32_t elapsed = vemi_get_tick() - loop->tick.prev_time;
    return elapsed >= loop->tick.interval ? 0 : loop->tick.interval - elapsed;
}

void process_tick(VemiEventLoop* loop) {
    if (!loop->tick.callback) return;
    // Adding the interval keeps the tick's phase. For example, with interval 10, prev_time 100 and
    // now 125, this pass calls and sets 110; the next pass sees 15 ms, calls again and sets 120,
    // and then waits 5 ms.
    if (vemi_get_tick() - loop->tick.prev_time >= loop->tick.interval) {
        loop->tick.prev_time += loop->tick.interval;  // one call per pass; late ticks catch up
        loop->tick.callback(loop->tick.callback_context);
    }
}

void process_pending(VemiEventLoop* loop) {
    while (PendingCall* call = loop->pending_head) {
        // Each record is unlinked and freed before its callback runs. Calls pended by that
        // callback are appended and run in this same loop.
        loop->pending_head = call->next;
        if (!loop->pending_head) loop->pending_tail = nullptr;
        VemiEventLoopPendingCallback callback = call->callback;
        void* context = call->context;
        free(call);
        callback(context);
    }
}

void process_custom(VemiEventLoop* loop) {
    if (!loop->custom.callback) return;
    uint32_t events;
    {
        VEMI_CRITICAL_ENTER();
        // The events are taken and zeroed together, so bits set meanwhile from another thread are
        // not lost; they reach the callback on a later pass.
        events = loop->custom.events;
        loop->custom.events = 0;
        VEMI_CRITICAL_EXIT();
    }
    if (events) loop->custom.callback(events, loop->custom.context);
}

// Installed by vemi_event_loop_alloc only when the thread had no signal callback. The exit signal
// stops the loop and reports true; any other signal reports false.
bool exit_signal(uint32_t signal, void* arg, void* context) {
    (void)arg;
    if (signal != VemiSignalExit) return false;
    vemi_event_loop_stop(static_cast<VemiEventLoop*>(context));
    return true;
}

}  // namespace

extern "C" {

void vemi_event_loop_link_notify(VemiEventLoopLink* link, VemiEventLoopEvent event) {
    vemi_check(link);
    VEMI_CRITICAL_ENTER();
    if (event & VemiEventLoopEventIn) {
        if (link->item_in) item_notify(link->item_in);
    } else {
        vemi_check(event & VemiEventLoopEventOut, "bad event-loop direction");
        if (link->item_out) item_notify(link->item_out);
    }
    VEMI_CRITICAL_EXIT();
}

VemiEventLoop* vemi_event_loop_alloc(void) {
    // The loop is bound to the calling thread. Leftover bits in its notification word are cleared
    // so the first wait does not wake on them.
    VemiThread* thread = vemi_thread_get_current();
    vemi_check(thread, "event loop outside a thread");
    auto* loop = vemi_new<VemiEventLoop>();
    loop->thread_id = kernel_task_current();
    kernel_notify_clear_bits(nullptr, kLoopWord, 0xFFFFFFFFu);
    kernel_notify_state_clear(nullptr, kLoopWord);
    if (!vemi_thread_get_signal_callback(thread))
        vemi_thread_set_signal_callback(thread, exit_signal, loop);
    return loop;
}

void vemi_event_loop_free(VemiEventLoop* loop) {
    check_owner(loop);
    vemi_check(loop->state == VemiEventLoopStateStopped, "event loop freed while running");
    VemiThread* thread = vemi_thread_get_current();
    // The exit hook is removed only if it is this file's own, so a signal callback the thread
    // installed itself is kept.
    if (vemi_thread_get_signal_callback(thread) == exit_signal)
        vemi_thread_set_signal_callback(thread, nullptr, nullptr);
    // Queued requests, including frees, are applied first, so timers that were already freed do
    // not count as live.
    process_timer_requests(loop);
    vemi_check(!loop->timer_head, "event loop freed with live timers");
    vemi_check(!loop->waiting_head, "event loop freed with waiting items");
    vemi_check(loop->tree.empty(), "event loop freed with subscriptions");
    while (PendingCall* call = loop->pending_head) {
        loop->pending_head = call->next;
        free(call);
    }
    // Bits still set here mark notifications that were never handled; they are only logged.
    uint32_t left = kernel_notify_clear_bits(nullptr, kLoopWord, 0xFFFFFFFFu);
    kernel_notify_state_clear(nullptr, kLoopWord);
    if (left)
        vemi_log_print_format(VemiLogLevelDebug, TAG, "Some events were not processed: 0x%lx",
                              static_cast<unsigned long>(left));
    vemi_delete(loop);
}

void vemi_event_loop_run(VemiEventLoop* loop) {
    check_owner(loop);
    // The tick counts from the start of the run, not from when it was set.
    if (loop->tick.callback) loop->tick.prev_time = vemi_get_tick();
    loop->state = VemiEventLoopStateRunning;
    for (;;) {
        uint32_t t = timer_wait(loop);
        uint32_t k = tick_wait(loop);
        // Sleeps until the earlier of the head timer and the tick, or for ever when there is
        // neither.
        uint32_t wait = t < k ? t : k;
        uint32_t flags = 0;
        // A timeout returns false with no bits, and the pass still checks the timers and the tick.
        if (kernel_notify_wait(kLoopWord, 0, VemiEventLoopFlagAll, &flags, wait)) {
            if (flags & VemiEventLoopFlagStop) {
                // Stop wins over every other bit seen in the same wake; the other bits of this
                // wake are not processed.
                loop->state = VemiEventLoopStateStopped;
                return;
            }
            if (flags & VemiEventLoopFlagEvent) process_waiting(loop);
            if (flags & VemiEventLoopFlagTimer) process_timer_requests(loop);
            if (flags & VemiEventLoopFlagPending) process_pending(loop);
            if (flags & VemiEventLoopFlagCustom) process_custom(loop);
        }
        // At most one expired timer fires per pass, and the tick runs only on passes where none
        // fired. A due timer makes the next wait 0, so the tick follows once the timers have
        // caught up.
        if (!process_expired_timer(loop)) process_tick(loop);
    }
}

void vemi_event_loop_stop(VemiEventLoop* loop) {
    vemi_check(loop);
    // This only sets the stop bit, so it may be called from another thread or from a callback; the
    // loop returns at its next wake.
    notify(loop, VemiEventLoopFlagStop);
}

void vemi_event_loop_subscribe_message_queue(VemiEventLoop* loop, VemiMessageQueue* queue,
                                             VemiEventLoopEvent event,
                                             VemiEventLoopEventCallback callback, void* context) {
    subscribe(loop, queue, &kQueueContract, event, callback, context);
}

void vemi_event_loop_subscribe_semaphore(VemiEventLoop* loop, VemiSemaphore* semaphore,
                                         VemiEventLoopEvent event,
                                         VemiEventLoopEventCallback callback, void* context) {
    subscribe(loop, semaphore, &kSemaphoreContract, event, callback, context);
}

void vemi_event_loop_subscribe_stream_buffer(VemiEventLoop* loop, VemiStreamBuffer* buffer,
                                             VemiEventLoopEvent event,
                                             VemiEventLoopEventCallback callback, void* context) {
    subscribe(loop, buffer, &kStreamBufferContract, event, callback, context);
}

void vemi_event_loop_subscribe_event_flag(VemiEventLoop* loop, VemiEventFlag* flag,
                                          VemiEventLoopEvent event,
                                          VemiEventLoopEventCallback callback, void* context) {
    subscribe(loop, flag, &kEventFlagContract, event, callback, context);
}

void vemi_event_loop_unsubscribe(VemiEventLoop* loop, VemiEventLoopObject* object) {
    check_owner(loop);
    VemiEventLoopItem* item;
    {
        VEMI_CRITICAL_ENTER();
        auto it = loop->tree.find(object);
        vemi_check(it != loop->tree.end(), "object not subscribed");
        item = it->second;
        vemi_check(item->owner == loop);
        detach(loop, item);
        item->owner = nullptr;
        VEMI_CRITICAL_EXIT();
    }
    if (loop->current_item != item) free(item);  // else freed after its running callback
}

bool vemi_event_loop_is_subscribed(VemiEventLoop* loop, VemiEventLoopObject* object) {
    check_owner(loop);
    VEMI_CRITICAL_ENTER();
    bool found = loop->tree.find(object) != loop->tree.end();
    VEMI_CRITICAL_EXIT();
    return found;
}

void vemi_event_loop_pend_callback(VemiEventLoop* loop, VemiEventLoopPendingCallback callback,
                                   void* context) {
    check_owner(loop);
    vemi_check(callback);
    auto* call = static_cast<PendingCall*>(malloc(sizeof(PendingCall)));
    call->callback = callback;
    call->context = context;
    if (loop->pending_tail)
        loop->pending_tail->next = call;
    else
        loop->pending_head = call;
    loop->pending_tail = call;
    // Calls run on the loop thread in the order they were pended.
    notify(loop, VemiEventLoopFlagPending);
}

void vemi_event_loop_set_custom_event_callback(VemiEventLoop* loop,
                                               VemiEventLoopCustomCallback callback,
                                               void* context) {
    check_owner(loop);
    vemi_check(callback);
    loop->custom.callback = callback;
    loop->custom.context = context;
    // Custom events set before any callback existed are kept, and are delivered once a callback is
    // installed.
    if (loop->custom.events) notify(loop, VemiEventLoopFlagCustom);
}

void vemi_event_loop_set_custom_event(VemiEventLoop* loop, uint32_t events) {
    vemi_check(loop);
    VEMI_CRITICAL_ENTER();
    // Bits are ORed in a critical section, so several sets before the loop wakes arrive as one
    // callback carrying all of them.
    loop->custom.events |= events;
    VEMI_CRITICAL_EXIT();
    notify(loop, VemiEventLoopFlagCustom);
}

void vemi_event_loop_tick_set(VemiEventLoop* loop, uint32_t interval,
                              VemiEventLoopTickCallback callback, void* context) {
    check_owner(loop);
    // A null callback turns the tick off; with a callback, an interval of 0 is refused.
    vemi_check(!callback || interval > 0, "event-loop tick with interval 0");
    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    loop->tick.prev_time = vemi_get_tick();
}

// ---- loop timers ----

VemiEventLoopTimer* vemi_event_loop_timer_alloc(VemiEventLoop* loop,
                                                VemiEventLoopTimerCallback callback,
                                                VemiEventLoopTimerType type, void* context) {
    check_owner(loop);
    vemi_check(callback);
    vemi_check(type == VemiEventLoopTimerTypeOnce || type == VemiEventLoopTimerTypePeriodic);
    auto* t = static_cast<VemiEventLoopTimer*>(malloc(sizeof(VemiEventLoopTimer)));
    t->owner = loop;
    t->callback = callback;
    t->context = context;
    t->periodic = type == VemiEventLoopTimerTypePeriodic;
    return t;
}

void vemi_event_loop_timer_free(VemiEventLoopTimer* timer) {
    vemi_check(timer);
    timer_request(timer, VemiEventLoopTimerRequestFree);
}

void vemi_event_loop_timer_start(VemiEventLoopTimer* timer, uint32_t interval) {
    vemi_check(timer);
    // A periodic interval of 0 would fire on every pass for ever: one tick is the least.
    timer->next_interval = interval == 0 && timer->periodic ? 1 : interval;
    timer_request(timer, VemiEventLoopTimerRequestStart);
}

void vemi_event_loop_timer_restart(VemiEventLoopTimer* timer) {
    vemi_check(timer);
    // Restarts with the interval last applied, not with a next_interval that is still pending.
    timer->next_interval = timer->interval;
    timer_request(timer, VemiEventLoopTimerRequestStart);
}

void vemi_event_loop_timer_stop(VemiEventLoopTimer* timer) {
    vemi_check(timer);
    timer_request(timer, VemiEventLoopTimerRequestStop);
}

uint32_t vemi_event_loop_timer_get_remaining_time(const VemiEventLoopTimer* timer) {
    vemi_check(timer);
    // An overdue timer that has not fired yet reports 0.
    return remaining(timer, vemi_get_tick());
}

uint32_t vemi_event_loop_timer_get_interval(const VemiEventLoopTimer* timer) {
    vemi_check(timer);
    return timer->interval;
}

bool vemi_event_loop_timer_is_running(const VemiEventLoopTimer* timer) {
    vemi_check(timer);
    return timer->active;
}

}  // extern "C"

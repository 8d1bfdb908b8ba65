/*
 * Runs the focus timer on a thread of its own: plim_timer_alloc starts it, and the thread builds
 * an event loop, a periodic loop timer and a message queue, then raises the ready flag that alloc
 * waits for. Each public call packs a message type and one pointer or value into a
 * PlimTimerMessage and blocks in vemi_api_call until on_message, on the engine thread, has run the
 * matching handler and released it. Mode, state, time, cycles, config and callback are changed
 * only on that thread, by on_tick and the handlers, with next_state moving Idle, Work and Rest
 * along. Every change is reported through the notify_ helpers to the single callback.
 */
#include "plim_timer.h"

#include <vemi/core/api_lock.h>
#include <vemi/core/check.h>
#include <vemi/core/event_loop.h>
#include <vemi/core/log.h>
#include <vemi/core/thread.h>

#define TAG "PlimTimer"

namespace {

// Period of the loop timer: one tick per second.
constexpr uint32_t kTickMs = 1000;
// Lower clamp for added time in seconds (5 minutes), also the countdown given when the open-ended
// mode turns into Simple.
constexpr int32_t kMinRemainS = 300;
// Upper clamp for added time in seconds (24 hours).
constexpr int32_t kMaxRemainS = 86400;
constexpr uint32_t kThreadStack = 1024;
// Bit raised by the engine thread; alloc checks that the wait returns exactly this value.
constexpr uint32_t kReady = 1;

// Values index plim_timer_message_handlers, so the enum and that table must stay in the same
// order; Max sizes the table and bounds the check in on_message.
typedef enum : uint8_t {
    PlimTimerMessageTypeStart = 0,
    PlimTimerMessageTypeStop = 1,
    PlimTimerMessageTypeGetConfig = 2,
    PlimTimerMessageTypeSetConfig = 3,
    PlimTimerMessageTypeGetState = 4,
    PlimTimerMessageTypeGetTime = 5,
    PlimTimerMessageTypeGetCycles = 6,
    PlimTimerMessageTypeSetCallback = 7,
    PlimTimerMessageTypeAddTime = 8,
    PlimTimerMessageTypeToggle = 9,
    PlimTimerMessageTypeSkip = 10,
    PlimTimerMessageTypeMax = 11,
} PlimTimerMessageType;

// Lets the callback and its context travel as one pointer, since the message data holds a single
// member.
struct PlimTimerCallbackInfo {
    PlimTimerCallback callback;
    void* context;
};

// Each message type uses one member. The pointers refer to the caller's stack, which stays valid
// because send returns only after the handler has run.
union PlimTimerMessageData {
    PlimTimerState* state;
    PlimTimerTime* time;
    PlimTimerCycles* cycles;
    PlimTimerConfig* config_out;
    const PlimTimerConfig* config_in;
    const PlimTimerCallbackInfo* callback_info;
    int32_t add_time_mn;
};

// Copied by value into the queue, whose item size is sizeof(PlimTimerMessage); lock is released by
// vemi_api_done once the handler is done.
struct PlimTimerMessage {
    PlimTimerMessageType type;
    PlimTimerMessageData data;
    VemiApiLock lock;
};

}  // namespace

struct PlimTimer {
    VemiThread* thread;
    VemiEventLoop* event_loop;
    VemiEventLoopTimer* timer;
    VemiMessageQueue* message_queue;
    PlimTimerCallback callback;
    void* callback_context;
    uint32_t cycles_done;
    PlimTimerConfig config;
    PlimTimerTime time;
    PlimTimerMode mode;
    PlimTimerState state;
    // True between start_timer and stop_timer, even in the open-ended mode where no tick is armed;
    // add_time, toggle and skip test it to tell running from paused or idle.
    bool timer_running;
    // True when the last transition came from Start or Skip rather than the countdown, reported as
    // is_force_ended.
    bool next_state_forced;
    VemiEventFlag* ready;  // set by the engine thread once it serves requests
};

extern "C" {

// Positional, in PlimTimerConfig order: Interval mode, 20 min single time, 20 min work, 5 min
// rest, 3 cycles, autostart and demo off.
const PlimTimerConfig plim_timer_config_default = {
    PlimTimerModeInterval, 20, 20, 5, 3, false, false,
};

// Indexed by enum value, so each array's order must follow its enum.
const char* const plim_timer_mode_names[3] = {"Off", "Simple", "Interval"};
const char* const plim_timer_state_names[3] = {"Idle", "Work", "Rest"};

}  // extern "C"

namespace {

const char* mode_name(PlimTimerMode mode) {
    vemi_check(mode < PlimTimerModeMax, "timer mode out of range");
    return plim_timer_mode_names[mode];
}

const char* state_name(PlimTimerState state) {
    vemi_check(state < PlimTimerStateMax, "timer state out of range");
    return plim_timer_state_names[state];
}

// ---- notifications ----

void notify(PlimTimer* t, const PlimTimerEvent& event) {
    // The callback runs synchronously on the engine thread, so a slow listener delays ticks and
    // queued requests; with no listener, events are dropped.
    if (t->callback) t->callback(&event, t->callback_context);
}

void notify_tick(PlimTimer* t) {
    // Zero-filled first so the union members not set here read as 0.
    PlimTimerEvent e = {};
    e.type = PlimTimerEventTypeTick;
    e.time = t->time;
    notify(t, e);
}

void notify_mode_changed(PlimTimer* t) {
    VEMI_LOG_D(TAG, "Mode changed: %s", mode_name(t->mode));
    PlimTimerEvent e = {};
    e.type = PlimTimerEventTypeModeChanged;
    e.mode = t->mode;
    notify(t, e);
}

void notify_state_changed(PlimTimer* t) {
    VEMI_LOG_D(TAG, "State changed: %s", state_name(t->state));
    PlimTimerEvent e = {};
    e.type = PlimTimerEventTypeStateChanged;
    e.state = t->state;
    notify(t, e);
}

void notify_interval_ended(PlimTimer* t) {
    VEMI_LOG_D(TAG, "Interval ended: %s", state_name(t->state));
    PlimTimerEvent e = {};
    e.type = PlimTimerEventTypeIntervalEnded;
    e.is_force_ended = t->next_state_forced;
    notify(t, e);
}

// ---- counting ----

// Starting the loop timer re-arms its period from now: every start, resume, added time and
// automatic continuation begins a fresh one-second phase. The open-ended mode never ticks.
void start_timer(PlimTimer* t) {
    // In the open-ended mode the timer is marked running but never armed, so remain_s and
    // elapsed_s stay frozen until add_time turns it into Simple.
    if (t->mode != PlimTimerModeInfinite) vemi_event_loop_timer_start(t->timer, kTickMs);
    t->timer_running = true;
}

void stop_timer(PlimTimer* t) {
    vemi_event_loop_timer_stop(t->timer);
    t->timer_running = false;
}

// Counts finished work intervals; called before the state moves, so leaving Work in Interval mode
// adds one, and starting from Idle resets the count to 0.
uint32_t calc_cycles_done(const PlimTimer* t) {
    if (t->state == PlimTimerStateIdle || t->mode != PlimTimerModeInterval) return 0;
    if (t->state == PlimTimerStateWork) return t->cycles_done + 1;
    return t->cycles_done;
}

PlimTimerState calc_state(const PlimTimer* t) {
    switch (t->state) {
        case PlimTimerStateIdle:
            return PlimTimerStateWork;
        case PlimTimerStateWork:
            // next_state updates cycles_done before calling this, so the comparison includes the
            // work interval just ended. With cycle_count 3: Work ends at 1 (Rest), 2 (Rest), then
            // 3 (Idle), giving three work intervals and two rests.
            return t->mode == PlimTimerModeInterval && t->cycles_done < t->config.cycle_count
                       ? PlimTimerStateRest
                       : PlimTimerStateIdle;
        case PlimTimerStateRest:
            return PlimTimerStateWork;
        default:
            vemi_crash("timer state out of range");
    }
}

// Seconds for the state just entered, e.g. work_time_mn 20 gives 1200; Idle has none, so call it
// only after the state became Work or Rest.
uint32_t calc_remaining_time(const PlimTimer* t) {
    switch (t->state) {
        case PlimTimerStateWork:
            return (t->mode == PlimTimerModeInterval ? t->config.work_time_mn : t->config.time_mn) *
                   60;
        case PlimTimerStateRest:
            return t->config.rest_time_mn * 60;
        default:
            vemi_crash("no remaining time for this state");
    }
}

void next_state(PlimTimer* t, bool force) {
    VEMI_LOG_I(TAG, "Current state: %s", state_name(t->state));
    // Must precede calc_state, which reads the updated count.
    t->cycles_done = calc_cycles_done(t);
    t->state = calc_state(t);
    t->next_state_forced = force;
    if (t->state != PlimTimerStateIdle) {
        t->time.elapsed_s = 0;
        t->time.remain_s = calc_remaining_time(t);
        // Start and Skip pass force, so the new interval runs even with autostart off; the
        // countdown itself passes false.
        if (t->config.enable_autostart || force) {
            start_timer(t);
            notify_state_changed(t);
            notify_tick(t);
            return;
        }
    }
    // The run is over, or the next interval is loaded and waits for Start.
    stop_timer(t);
    notify_interval_ended(t);
}

// The one-second tick. The tick that brings the remaining time to 0 still reports it; the
// interval ends on the next one.
void on_tick(void* context) {
    vemi_check(context);
    auto* t = static_cast<PlimTimer*>(context);
    // A tick with remain_s 0 changes state instead of counting. In demo mode remain_s 100 goes 40,
    // 10, 5, then 4, 3, 2, 1, 0 in steps of 60, 30, 5 and 1; each step is at most remain_s.
    if (t->time.remain_s != 0) {
        uint32_t delta = plim_timer_calc_delta(t->time.remain_s, t->config.enable_demo_mode);
        t->time.remain_s -= delta;
        t->time.elapsed_s += delta;
        notify_tick(t);
    } else {
        next_state(t, false);
    }
}

// Called only from add_time with positive minutes; the state is kept and the run becomes a fresh
// 5-minute countdown, reported as mode, state and tick in that order.
void infinite_to_simple(PlimTimer* t) {
    t->mode = PlimTimerModeSimple;
    t->time.remain_s = kMinRemainS;
    t->time.elapsed_s = 0;
    start_timer(t);
    notify_mode_changed(t);
    notify_state_changed(t);
    notify_tick(t);
}

// ---- request handlers ----

void handle_start(PlimTimer* t, PlimTimerMessageData*) {
    VEMI_LOG_I(TAG, "Starting");
    // The mode is taken from config only here, so a changed config mode applies from the next
    // Start; the mode event is sent even when it is unchanged.
    t->mode = t->config.mode;
    notify_mode_changed(t);
    // Non-Idle means paused or a loaded interval waiting, which resumes with its current remaining
    // time; Idle begins a fresh run through next_state.
    if (t->state != PlimTimerStateIdle) {
        start_timer(t);
        notify_state_changed(t);
        notify_tick(t);
        VEMI_LOG_I(TAG, "Resumed");
    } else {
        next_state(t, true);
        VEMI_LOG_I(TAG, "Started");
    }
}

void handle_stop(PlimTimer* t, PlimTimerMessageData*) {
    // Sends no event, and time and cycles_done stay as they were; the next Start counts from Idle
    // again.
    stop_timer(t);
    t->state = PlimTimerStateIdle;
    VEMI_LOG_I(TAG, "Stopped");
}

void handle_get_config(PlimTimer* t, PlimTimerMessageData* d) {
    *d->config_out = t->config;
}
void handle_set_config(PlimTimer* t, PlimTimerMessageData* d) {
    // Applies from the next interval for times, at once for cycle_count and demo mode, and from
    // the next Start for mode.
    t->config = *d->config_in;
}
void handle_get_state(PlimTimer* t, PlimTimerMessageData* d) {
    *d->state = t->state;
}
void handle_get_time(PlimTimer* t, PlimTimerMessageData* d) {
    *d->time = t->time;
}

void handle_get_cycles(PlimTimer* t, PlimTimerMessageData* d) {
    d->cycles->done_count = t->cycles_done;
    d->cycles->total_count = t->config.cycle_count;
}

void handle_set_callback(PlimTimer* t, PlimTimerMessageData* d) {
    // Both halves are set on the engine thread, so notify never sees a callback paired with the
    // wrong context.
    t->callback = d->callback_info->callback;
    t->callback_context = d->callback_info->context;
}

void handle_add_time(PlimTimer* t, PlimTimerMessageData* d) {
    // Paused or idle timers ignore added time.
    if (!t->timer_running) return;
    int32_t minutes = d->add_time_mn;
    if (t->mode == PlimTimerModeInfinite) {
        if (minutes > 0) infinite_to_simple(t);
        return;
    }
    // Zero minutes is never sent by the application; it changes nothing (and would divide by 0).
    if (minutes == 0) return;
    // 64-bit: no step a caller can send overflows on its way to the clamp.
    int64_t step = int64_t(minutes) * 60;
    int64_t remain = t->time.remain_s;
    // A negative step is ignored below 5 minutes rather than clamped up.
    if (step < 0 && remain < kMinRemainS) return;
    // The remainder takes the sign of remain, which is never negative, so rest lies in 0 up to one
    // step below |step|.
    int64_t rest = remain % step;
    int64_t target;
    // With a 300 s step: 1000 goes to 1200 and 1200 to 1500; with -300: 1000 goes to 900 and 900
    // to 600; 86300 plus 300 clamps to 86400.
    if (rest == 0)
        target = remain + step;
    else if (step > 0)
        target = remain + step - rest;  // up to the next whole step
    else
        target = remain - rest;  // down to the whole step below
    if (target < kMinRemainS) target = kMinRemainS;
    if (target > kMaxRemainS) target = kMaxRemainS;
    t->time.remain_s = uint32_t(target);
    start_timer(t);
    notify_tick(t);
    VEMI_LOG_I(TAG, "Interval override");
}

void handle_toggle(PlimTimer* t, PlimTimerMessageData*) {
    // Pausing keeps state and time; no event is sent either way.
    if (t->timer_running) {
        stop_timer(t);
        VEMI_LOG_I(TAG, "Paused");
    } else {
        start_timer(t);
        VEMI_LOG_I(TAG, "Resumed");
    }
}

void handle_skip(PlimTimer* t, PlimTimerMessageData*) {
    // A paused or idle timer ignores Skip; skipping the last work interval ends the run.
    if (t->timer_running) next_state(t, true);
}

typedef void (*Handler)(PlimTimer* t, PlimTimerMessageData* data);

const Handler plim_timer_message_handlers[PlimTimerMessageTypeMax] = {
    handle_start,     handle_stop,     handle_get_config, handle_set_config,
    handle_get_state, handle_get_time, handle_get_cycles, handle_set_callback,
    handle_add_time,  handle_toggle,   handle_skip,
};

void on_message(VemiEventLoopObject* object, void* context) {
    vemi_check(context);
    auto* t = static_cast<PlimTimer*>(context);
    vemi_check(object == t->message_queue);
    PlimTimerMessage message;
    // Drains every queued message on one wakeup, releasing each caller right after its handler.
    while (vemi_message_queue_get(t->message_queue, &message, 0) == VemiStatusOk) {
        vemi_check(message.type < PlimTimerMessageTypeMax, "timer message type out of range");
        plim_timer_message_handlers[message.type](t, &message.data);
        vemi_api_done(message.lock);
    }
}

int32_t plim_timer_thread(void* context) {
    vemi_check(context);
    auto* t = static_cast<PlimTimer*>(context);
    t->event_loop = vemi_event_loop_alloc();
    t->timer =
        vemi_event_loop_timer_alloc(t->event_loop, on_tick, VemiEventLoopTimerTypePeriodic, t);
    t->message_queue = vemi_message_queue_alloc(1, sizeof(PlimTimerMessage));
    // Set here, before ready is raised, so alloc returns with the default config.
    t->config = plim_timer_config_default;
    vemi_event_loop_subscribe_message_queue(t->event_loop, t->message_queue, VemiEventLoopEventIn,
                                            on_message, t);
    // The loop and its timer belong to this thread: the creator waits for them here.
    vemi_event_flag_set(t->ready, kReady);
    vemi_event_loop_run(t->event_loop);
    // After the loop stops: unsubscribe before the queue is freed.
    vemi_event_loop_unsubscribe(t->event_loop, t->message_queue);
    vemi_event_loop_timer_free(t->timer);
    vemi_event_loop_free(t->event_loop);
    vemi_message_queue_free(t->message_queue);
    return 0;
}

// Commands without a payload send zeroed data.
void send(PlimTimer* timer, PlimTimerMessageType type, PlimTimerMessageData data = {}) {
    vemi_check(timer);
    PlimTimerMessage message = {};
    message.type = type;
    message.data = data;
    vemi_api_call(timer->message_queue, &message, &message.lock);
}

}  // namespace

extern "C" {

uint32_t plim_timer_calc_delta(uint32_t remain_s, bool demo_mode) {
    if (!demo_mode) return 1;
    if (remain_s > 60) return 60;
    if (remain_s > 30) return 30;
    if (remain_s > 15) return 15;
    if (remain_s > 5) return 5;
    return 1;
}

// Blocks until the thread has created the loop and queue, which send and free use.
PlimTimer* plim_timer_alloc(void) {
    auto* t = static_cast<PlimTimer*>(malloc(sizeof(PlimTimer)));
    t->ready = vemi_event_flag_alloc();
    t->thread = vemi_thread_alloc_ex("PlimTimer", kThreadStack, plim_timer_thread, t);
    vemi_thread_start(t->thread);
    vemi_check(vemi_event_flag_wait(t->ready, kReady, VemiFlagWaitAny, VemiWaitForever) == kReady);
    return t;
}

// Stops the loop from the caller's thread; the join waits for the thread to free its loop, timer
// and queue before the struct goes.
void plim_timer_free(PlimTimer* timer) {
    vemi_check(timer);
    vemi_event_loop_stop(timer->event_loop);
    vemi_thread_join(timer->thread);
    vemi_thread_free(timer->thread);
    vemi_event_flag_free(timer->ready);
    free(timer);
}

void plim_timer_set_callback(PlimTimer* timer, PlimTimerCallback callback, void* context) {
    // Lives on the caller's stack; valid because send waits until the handler has copied it.
    PlimTimerCallbackInfo info = {callback, context};
    PlimTimerMessageData data;
    data.callback_info = &info;
    send(timer, PlimTimerMessageTypeSetCallback, data);
}

PlimTimerState plim_timer_get_state(PlimTimer* timer) {
    // Filled in by the handler before send returns.
    PlimTimerState state = PlimTimerStateIdle;
    PlimTimerMessageData data;
    data.state = &state;
    send(timer, PlimTimerMessageTypeGetState, data);
    return state;
}

void plim_timer_get_time(PlimTimer* timer, PlimTimerTime* time) {
    vemi_check(time);
    PlimTimerMessageData data;
    data.time = time;
    send(timer, PlimTimerMessageTypeGetTime, data);
}

void plim_timer_get_cycles(PlimTimer* timer, PlimTimerCycles* cycles) {
    vemi_check(cycles);
    PlimTimerMessageData data;
    data.cycles = cycles;
    send(timer, PlimTimerMessageTypeGetCycles, data);
}

void plim_timer_get_config(PlimTimer* timer, PlimTimerConfig* config) {
    vemi_check(config);
    PlimTimerMessageData data;
    data.config_out = config;
    send(timer, PlimTimerMessageTypeGetConfig, data);
}

void plim_timer_set_config(PlimTimer* timer, const PlimTimerConfig* config) {
    vemi_check(config);
    PlimTimerMessageData data;
    data.config_in = config;
    send(timer, PlimTimerMessageTypeSetConfig, data);
}

void plim_timer_start(PlimTimer* timer) {
    send(timer, PlimTimerMessageTypeStart);
}
void plim_timer_stop(PlimTimer* timer) {
    send(timer, PlimTimerMessageTypeStop);
}
void plim_timer_toggle(PlimTimer* timer) {
    send(timer, PlimTimerMessageTypeToggle);
}
void plim_timer_skip(PlimTimer* timer) {
    send(timer, PlimTimerMessageTypeSkip);
}

void plim_timer_add_time(PlimTimer* timer, int32_t minutes) {
    PlimTimerMessageData data;
    data.add_time_mn = minutes;
    send(timer, PlimTimerMessageTypeAddTime, data);
}

const char* const* plim_timer_get_mode_names(void) {
    return plim_timer_mode_names;
}

}  // extern "C"

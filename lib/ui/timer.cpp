/* Toolkit timers and the handler that runs them. */
#include "ui/timer.h"

#include <algorithm>

#include "ui_private.h"

struct UiTimer {
    UiTimerCb cb;
    void* user_data;
    uint32_t period;
    uint32_t last_run;
    uint32_t repeat_count;
    bool paused;
};

UiTimer* ui_timer_alloc(UiTimerCb cb, uint32_t period, void* user_data) {
    vemi_check(cb);
    UiGlobal* g = ui_g();
    UiTimer* t = (UiTimer*)malloc(sizeof(UiTimer));
    *t = {cb, user_data, period, ui_tick_get(), UI_TIMER_REPEAT_INFINITE, false};
    g->timers.push_back(t);
    g->timers_changed = true;
    return t;
}

void ui_timer_free(UiTimer* timer) {
    vemi_check(timer);
    UiGlobal* g = ui_g();
    auto it = std::find(g->timers.begin(), g->timers.end(), timer);
    vemi_check(it != g->timers.end(), "timer deleted twice");
    /* While the handler walks the list, leave a hole that it sweeps afterwards. */
    if (g->timer_walks) {
        *it = nullptr;
    } else {
        g->timers.erase(it);
    }
    g->timers_changed = true;
    free(timer);
}

void ui_timer_pause(UiTimer* timer) {
    vemi_check(timer);
    timer->paused = true;
}

void ui_timer_resume(UiTimer* timer) {
    vemi_check(timer);
    timer->paused = false;
}

bool ui_timer_is_paused(const UiTimer* timer) {
    vemi_check(timer);
    return timer->paused;
}

void ui_timer_set_period(UiTimer* timer, uint32_t period) {
    vemi_check(timer);
    timer->period = period;
    timer->last_run = ui_tick_get();
}

uint32_t ui_timer_get_period(const UiTimer* timer) {
    vemi_check(timer);
    return timer->period;
}

void ui_timer_set_repeat_count(UiTimer* timer, uint32_t count) {
    vemi_check(timer);
    timer->repeat_count = count;
}

void ui_timer_ready(UiTimer* timer) {
    vemi_check(timer);
    /* As if it last ran a whole period ago. */
    timer->last_run = ui_tick_get() - timer->period;
}

void ui_timer_reset(UiTimer* timer) {
    vemi_check(timer);
    timer->last_run = ui_tick_get();
}

void ui_timer_set_user_data(UiTimer* timer, void* user_data) {
    vemi_check(timer);
    timer->user_data = user_data;
}

void* ui_timer_get_user_data(const UiTimer* timer) {
    vemi_check(timer);
    return timer->user_data;
}

/* Runs the timer if it is due; true if it ran. */
static bool run_if_due(UiTimer* t, uint32_t now, vemi::vector<UiTimer*>& ran) {
    if (t->paused || now - t->last_run < t->period) return false;
    if (std::find(ran.begin(), ran.end(), t) != ran.end()) return false;
    ran.push_back(t);
    t->last_run = now;
    if (t->repeat_count != UI_TIMER_REPEAT_INFINITE && t->repeat_count > 0) t->repeat_count--;
    bool last = t->repeat_count == 0;
    t->cb(t);
    /* The callback may have deleted the timer: only touch it if it is still listed. */
    UiGlobal* g = ui_g();
    if (last && std::find(g->timers.begin(), g->timers.end(), t) != g->timers.end()) {
        ui_timer_free(t);
    }
    return true;
}

uint32_t ui_timer_handler(void) {
    ui_lock();
    UiGlobal* g = ui_g();
    uint32_t now = ui_tick_get();
    /* Timers made or deleted by a callback restart the walk; each timer runs once a call. */
    vemi::vector<UiTimer*> ran;
    g->timer_walks++;
    bool again = true;
    while (again) {
        again = false;
        g->timers_changed = false;
        for (size_t i = 0; i < g->timers.size(); i++) {
            UiTimer* t = g->timers[i];
            if (!t || !run_if_due(t, now, ran)) continue;
            if (g->timers_changed) {
                again = true;
                break;
            }
        }
    }
    g->timer_walks--;
    g->timers.erase(std::remove(g->timers.begin(), g->timers.end(), nullptr), g->timers.end());
    uint32_t next = UI_TIMER_NO_TIMER;
    now = ui_tick_get();
    for (UiTimer* t : g->timers) {
        if (t->paused) continue;
        uint32_t elapsed = now - t->last_run;
        next = std::min(next, elapsed >= t->period ? 0 : t->period - elapsed);
    }
    ui_unlock();
    return next;
}

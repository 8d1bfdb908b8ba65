/* The animation engine: phases of each animation on the tick, paths, and the timer that drives
 * them. */
#include "ui/anim.h"

#include <algorithm>

#include "ui_private.h"

namespace {

enum class Phase : uint8_t { Delay, Forward, Hold, Backward };

}  // namespace

struct UiAnim {
    UiAnimConfig config;
    Phase phase;
    uint32_t phase_start; /* tick at which the phase began */
    uint32_t plays_left;  /* UI_ANIM_REPEAT_INFINITE: for ever */
    int32_t value;
    bool has_value;
    bool started;
    bool deleted;
};

namespace {

/* Cubic Bezier from (0, 0) to (1, 1) with control points p1, p2: one coordinate at parameter
 * t, all on a 2^16 scale (the control points on 0..1024, the result on 1024 x 2^16). */
int64_t bezier_at(int64_t t, int64_t p1, int64_t p2) {
    int64_t u = 65536 - t;
    int64_t uut = ((u * u) >> 16) * t >> 16;
    int64_t utt = ((u * t) >> 16) * t >> 16;
    int64_t ttt = ((t * t) >> 16) * t >> 16;
    return 3 * uut * p1 + 3 * utt * p2 + ttt * 1024;
}

int32_t cubic_bezier(int32_t x, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    if (x <= 0) return 0;
    if (x >= 1024) return 1024;
    /* x(t) rises with t for control x on 0..1024: find t by halving. */
    int64_t target = (int64_t)x << 16, lo = 0, hi = 65536;
    while (hi - lo > 1) {
        int64_t mid = (lo + hi) / 2;
        if (bezier_at(mid, x1, x2) < target) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    int64_t y = bezier_at(hi, y1, y2);
    return (int32_t)((y + (1 << 15)) >> 16);
}

int32_t value_at(const UiAnim* a, int32_t from, int32_t to, uint32_t elapsed, uint32_t length) {
    if (length == 0 || elapsed >= length) return to;
    int32_t t = (int32_t)((uint64_t)elapsed * UI_ANIM_RESOLUTION / length);
    int32_t p = ui_anim_path_progress(a->config.path, a->config.bezier, t);
    /* Floor, also for falling values, so a step lands on the same value both ways. */
    return from + (int32_t)(((int64_t)(to - from) * p) >> 10);
}

void exec(UiAnim* a, int32_t value) {
    if (a->has_value && a->value == value) return;
    a->value = value;
    a->has_value = true;
    if (a->config.custom_exec_cb) {
        a->config.custom_exec_cb(a, value);
    } else {
        a->config.exec_cb(a->config.var, value);
    }
}

uint32_t phase_length(const UiAnim* a) {
    switch (a->phase) {
        case Phase::Delay:
            return a->started ? a->config.repeat_delay : a->config.delay;
        case Phase::Forward:
            return a->config.duration;
        case Phase::Hold:
            return a->config.playback_delay;
        case Phase::Backward:
            return a->config.playback_duration;
    }
    return 0;
}

/* Takes a finished or deleted animation out of the list. Its memory stays until the walk that
 * may still hold it is over (retired animations are freed by sweep). */
void retire(UiAnim* a) {
    UiGlobal* g = ui_g();
    a->deleted = true;
    auto it = std::find(g->anims.begin(), g->anims.end(), a);
    if (it != g->anims.end()) *it = nullptr;
    g->anim_graveyard.push_back(a);
}

void sweep() {
    UiGlobal* g = ui_g();
    if (g->anim_walks) return;
    g->anims.erase(std::remove(g->anims.begin(), g->anims.end(), nullptr), g->anims.end());
    for (void* a : g->anim_graveyard) free(a);
    g->anim_graveyard.clear();
}

/* Moves the animation to the tick `now`, through every phase that has ended, calling the
 * callbacks on the way. False when it has finished (and left the list). */
bool advance(UiAnim* a, uint32_t now) {
    for (;;) {
        uint32_t elapsed = now - a->phase_start, length = phase_length(a);
        if (a->phase == Phase::Forward && !a->started) {
            a->started = true;
            if (a->config.start_cb) a->config.start_cb(a);
            if (a->deleted) return false;
        }
        if (elapsed < length) {
            if (a->phase == Phase::Forward) {
                exec(a, value_at(a, a->config.start_value, a->config.end_value, elapsed, length));
            } else if (a->phase == Phase::Backward) {
                exec(a, value_at(a, a->config.end_value, a->config.start_value, elapsed, length));
            }
            return !a->deleted;
        }
        /* The phase is over: its last value, then the next phase from its exact end. */
        a->phase_start += length;
        switch (a->phase) {
            case Phase::Delay:
                a->phase = Phase::Forward;
                exec(a, a->config.start_value);
                continue;
            case Phase::Forward:
                exec(a, a->config.end_value);
                if (a->deleted) return false;
                if (a->config.playback_duration) {
                    a->phase = Phase::Hold;
                    continue;
                }
                break;
            case Phase::Hold:
                a->phase = Phase::Backward;
                continue;
            case Phase::Backward:
                exec(a, a->config.start_value);
                if (a->deleted) return false;
                break;
        }
        /* One play is done. */
        if (a->plays_left != UI_ANIM_REPEAT_INFINITE) a->plays_left--;
        if (a->plays_left == 0) {
            retire(a);
            if (a->config.completed_cb) a->config.completed_cb(a);
            return false;
        }
        a->phase = Phase::Delay;
        if (a->deleted) return false;
    }
}

void anim_timer_cb(UiTimer* timer) {
    UiGlobal* g = ui_g();
    uint32_t now = ui_tick_get();
    g->anim_walks++;
    /* By index: callbacks may start animations (they run from the next call) or delete some. */
    size_t count = g->anims.size();
    for (size_t i = 0; i < count; i++) {
        UiAnim* a = g->anims[i];
        if (a && !a->deleted) advance(a, now);
    }
    g->anim_walks--;
    sweep();
    if (g->anims.empty()) ui_timer_pause(timer);
}

}  // namespace

int32_t ui_anim_path_progress(UiAnimPath path, const int32_t bezier[4], int32_t t) {
    switch (path) {
        case UiAnimPathLinear:
            return std::clamp(t, 0, UI_ANIM_RESOLUTION);
        case UiAnimPathEaseIn:
            return cubic_bezier(t, 430, 0, 1024, 1024);
        case UiAnimPathEaseOut:
            return cubic_bezier(t, 0, 0, 594, 1024);
        case UiAnimPathEaseInOut:
            return cubic_bezier(t, 430, 0, 594, 1024);
        case UiAnimPathBezier:
            vemi_check(bezier);
            return cubic_bezier(t, bezier[0], bezier[1], bezier[2], bezier[3]);
        case UiAnimPathMax:
            break;
    }
    vemi_crash("animation path");
}

void ui_anim_config_init(UiAnimConfig* config) {
    vemi_check(config);
    *config = {};
    config->end_value = 100;
    config->duration = 500;
    config->repeat_count = 1;
    config->early_apply = true;
    config->path = UiAnimPathLinear;
}

UiAnim* ui_anim_start(const UiAnimConfig* config) {
    vemi_check(config && config->var && (config->exec_cb || config->custom_exec_cb));
    vemi_check(config->path < UiAnimPathMax);
    if (config->path == UiAnimPathBezier) {
        vemi_check(config->bezier[0] >= 0 && config->bezier[0] <= 1024 && config->bezier[2] >= 0 &&
                       config->bezier[2] <= 1024,
                   "Bezier x outside 0..1024");
    }
    vemi_check(config->repeat_count != UI_ANIM_REPEAT_INFINITE ||
                   config->duration + config->playback_delay + config->playback_duration +
                           config->repeat_delay >
                       0,
               "endless animation of no length");
    UiGlobal* g = ui_g();
    if (config->exec_cb && !config->custom_exec_cb) ui_anim_delete(config->var, config->exec_cb);
    if (!g->anim_timer) {
        /* Runs at every handler call while animations run; paused when none do. */
        g->anim_timer = ui_timer_alloc(anim_timer_cb, 1, nullptr);
    }
    UiAnim* a = (UiAnim*)malloc(sizeof(UiAnim));
    a->config = *config;
    a->phase = Phase::Delay;
    a->phase_start = ui_tick_get();
    a->plays_left = config->repeat_count == 0 ? 1 : config->repeat_count;
    g->anims.push_back(a);
    ui_timer_resume(g->anim_timer);
    /* The callbacks may delete it: keep its memory until it is known. */
    g->anim_walks++;
    if (config->early_apply && config->delay > 0) exec(a, config->start_value);
    if (config->delay == 0) advance(a, a->phase_start);
    UiAnim* running = a->deleted ? nullptr : a;
    g->anim_walks--;
    sweep();
    return running;
}

bool ui_anim_delete(void* var, UiAnimExecCb exec_cb) {
    UiGlobal* g = ui_g();
    bool any = false;
    for (size_t i = 0; i < g->anims.size(); i++) {
        UiAnim* a = g->anims[i];
        if (!a || a->deleted || a->config.var != var) continue;
        if (exec_cb && a->config.exec_cb != exec_cb) continue;
        retire(a);
        any = true;
    }
    sweep();
    return any;
}

void ui_anim_delete_all_of(void* var) {
    if (ui_global) ui_anim_delete(var, nullptr);
}

void ui_anim_free_all() {
    UiGlobal* g = ui_g();
    for (UiAnim* a : g->anims) free(a);
    g->anims.clear();
    for (void* a : g->anim_graveyard) free(a);
    g->anim_graveyard.clear();
    g->anim_timer = nullptr; /* freed with the other timers */
}

UiAnim* ui_anim_get(void* var, UiAnimExecCb exec_cb) {
    for (UiAnim* a : ui_g()->anims) {
        if (!a || a->deleted || a->config.var != var) continue;
        if (!exec_cb || a->config.exec_cb == exec_cb) return a;
    }
    return nullptr;
}

uint32_t ui_anim_count_running(void) {
    uint32_t n = 0;
    for (UiAnim* a : ui_g()->anims) {
        if (a && !a->deleted) n++;
    }
    return n;
}

void* ui_anim_get_var(const UiAnim* anim) {
    vemi_check(anim);
    return anim->config.var;
}

void* ui_anim_get_user_data(const UiAnim* anim) {
    vemi_check(anim);
    return anim->config.user_data;
}

// Animations on the virtual clock: delay, playback, playback delay, plays counted in all,
// infinite runs, early apply, callbacks, paths, deletion, and the tick's wrap.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ui_device.h"

namespace {

struct Sample {
    uint32_t at;
    int32_t value;
};

// Collects what one animation does. t0 is the tick the animation's times are measured from. calls
// and last record each value applied. events holds the callback log. last starts at INT32_MIN, so
// a sample taken before the first apply shows it, as at 999 ms in the playback-delay test.
struct Recorder {
    uint32_t t0 = 0;
    std::vector<Sample> calls;
    int32_t last = INT32_MIN;
    std::vector<std::string> events;
};

// The exec callback: var is the Recorder itself. The time is stored relative to t0, so the run
// started at 0xFFFFFF00 in the first test expects the same times as the run started at 0.
void record(void* var, int32_t value) {
    auto* r = (Recorder*)var;
    r->calls.push_back({ui_tick_get() - r->t0, value});
    r->last = value;
}

// Reads the Recorder back through the animation's var and logs the time since t0, e.g.
// "start@500".
void on_start(UiAnim* a) {
    auto* r = (Recorder*)ui_anim_get_var(a);
    r->events.push_back("start@" + std::to_string(ui_tick_get() - r->t0));
}

void on_completed(UiAnim* a) {
    auto* r = (Recorder*)ui_anim_get_var(a);
    r->events.push_back("completed@" + std::to_string(ui_tick_get() - r->t0));
}

// An animation that records its values into r, timed from now.
UiAnimConfig recorded(Recorder* r, int32_t from, int32_t to, uint32_t duration) {
    // t0 is set here, so callers call ui_anim_start with no advance in between, and every expected
    // time counts from the start.
    r->t0 = ui_tick_get();
    UiAnimConfig a;
    // Starts from the init defaults, so any field not set below keeps them, early apply included.
    ui_anim_config_init(&a);
    a.var = r;
    a.exec_cb = record;
    a.start_value = from;
    a.end_value = to;
    a.duration = duration;
    return a;
}

UiAnimConfig blink(Recorder* r) {
    // The timer label's blink: opacity 255 -> 0 in 166 ms after 500 ms, back in 166 ms, three
    // times.
    UiAnimConfig a = recorded(r, 255, 0, 166);
    a.delay = 500;
    a.playback_duration = 166;
    // Plays are counted in all: each one is 166 down plus 166 back. 500 + 3 x 332 = 1496 is when
    // the completed callback fires.
    a.repeat_count = 3;
    a.start_cb = on_start;
    a.completed_cb = on_completed;
    return a;
}

// Advances to each time (ms after t0) and reads the value the animation last applied.
std::vector<int32_t> sample_at(Recorder& r, std::initializer_list<uint32_t> times) {
    // Each time must be later than the one before, because the advance is a uint32_t difference. A
    // time already passed would wrap it to a huge step.
    std::vector<int32_t> values;
    for (uint32_t t : times) {
        advance(t - (ui_tick_get() - r.t0));
        values.push_back(r.last);
    }
    return values;
}

TEST(UiAnim, DelayPlaybackAndPlaysSampledAtExactTimes) {
    for (uint32_t start : {0u, 0xFFFFFF00u}) {  // the second run crosses the tick's wrap
        UiRun run;
        run.start_tick = start;
        ui_device_run(
            [](UiDevice&) {
                Recorder r;
                UiAnimConfig a = blink(&r);
                ui_anim_start(&a);
                EXPECT_EQ(r.last, 255) << "early apply: the start value during the delay";
                EXPECT_TRUE(r.events.empty());
                // Play boundaries fall at 500 + 166 k. 666 is the bottom, 832 is back at 255 and
                // ends the first play, 998 is the second bottom, 1164 ends the second play, 1330
                // is the third bottom and 1496 ends the last. The value stays at 255 afterwards.
                std::vector<int32_t> values = sample_at(
                    r, {499, 500, 583, 665, 666, 749, 832, 915, 998, 1164, 1330, 1495, 1496, 2000});
                // Falling: 255 + floor(-255 x t / 1024) at t = 83/166 x 1024 = 512: 127.
                EXPECT_EQ(values, (std::vector<int32_t>{255, 255, 127, 1, 0, 127, 255, 127, 0, 255,
                                                        0, 253, 255, 255}));
                // The start callback fires when the delay ends, not at ui_anim_start.
                EXPECT_EQ(r.events, (std::vector<std::string>{"start@500", "completed@1496"}));
                // A finished animation no longer counts as running.
                EXPECT_EQ(ui_anim_count_running(), 0u);
            },
            run);
    }
}

TEST(UiAnim, PlaybackDelayHoldsTheEndAndARepeatDelayWaitsBetweenPlays) {
    ui_device_run([](UiDevice&) {
        // An overview colour: 0 -> 255 in 250 ms after 1000 ms, held 750 ms, back in 250 ms.
        Recorder r;
        UiAnimConfig a = recorded(&r, 0, 255, 250);
        a.delay = 1000;
        a.playback_delay = 750;
        a.playback_duration = 250;
        // Without early apply the exec callback first runs at 1000 ms.
        a.early_apply = false;
        a.completed_cb = on_completed;
        ui_anim_start(&a);
        EXPECT_TRUE(r.calls.empty()) << "without early apply nothing happens during the delay";
        // Forward runs 1000..1250. The end value is held through the 750 ms playback delay until
        // 2000, then goes back down by 2250 = 1000 + 250 + 750 + 250.
        EXPECT_EQ(sample_at(r, {999, 1000, 1250, 1999, 2000, 2125, 2250, 3000}),
                  (std::vector<int32_t>{INT32_MIN, 0, 255, 255, 255, 127, 0, 0}));
        EXPECT_EQ(r.events, std::vector<std::string>{"completed@2250"});

        // Two plays with 100 ms between them.
        Recorder q;
        // recorded returns a freshly initialised config, so the delay, playback and completed
        // callback from above do not carry over.
        a = recorded(&q, 0, 100, 100);
        a.repeat_count = 2;
        a.repeat_delay = 100;
        ui_anim_start(&a);
        // Play 1 ends at 100. The value is held at 100 through the repeat delay and jumps to the
        // start value at 200 when play 2 begins. Play 2 reaches 100 at 300.
        EXPECT_EQ(sample_at(q, {50, 100, 150, 200, 250, 300}),
                  (std::vector<int32_t>{50, 100, 100, 0, 50, 100}));
        EXPECT_EQ(ui_anim_count_running(), 0u);
    });
}

TEST(UiAnim, InfiniteRunsStayInPhaseThroughALateHandler) {
    ui_device_run([](UiDevice&) {
        // The progress view's blink: 0 -> 255 in 1000 ms after 700, back in 1000, for ever.
        Recorder r;
        UiAnimConfig a = recorded(&r, 0, 255, 1000);
        a.delay = 700;
        a.playback_duration = 1000;
        a.repeat_count = UI_ANIM_REPEAT_INFINITE;
        a.path = UiAnimPathEaseInOut;
        ui_anim_start(&a);
        // An hour later, in one step, then exactly at the top of the next cycle.
        advance(3600 * 1000);
        // (3600000 - 700) % 2000 = 1300. Advancing a further 700 lands at 700 + 1800 x 2000, the
        // start of a cycle, where the value is 0.
        uint32_t into_cycle = (3600 * 1000 - 700) % 2000;
        advance(2000 - into_cycle);
        EXPECT_EQ(r.last, 0);
        advance(1000);
        EXPECT_EQ(r.last, 255);
        advance(500);
        EXPECT_EQ(r.last, 127) << "half way back along ease-in-out";
        advance(250);
        EXPECT_LT(r.last, 64) << "ease-in-out is past its steep middle three quarters through";
        EXPECT_EQ(ui_anim_count_running(), 1u);
        // Returns true when a matching animation was removed. nullptr matches any exec callback,
        // as delete_own_target relies on. Nothing is left here, so the second call returns false.
        EXPECT_TRUE(ui_anim_delete(&r, record));
        EXPECT_FALSE(ui_anim_delete(&r, nullptr));
    });
}

// A reference Bezier in doubles: x(t) solved by bisection, then y(t).
double reference_bezier(double x, double x1, double y1, double x2, double y2) {
    // One coordinate of a cubic Bezier with its ends fixed at 0 and 1 and control values p1 and
    // p2.
    auto at = [](double t, double p1, double p2) {
        double u = 1 - t;
        return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
    };
    // 60 halvings of [0, 1] go below double precision. This relies on x(t) rising, which holds
    // here because every x control lies in 0..1024.
    double lo = 0, hi = 1;
    for (int i = 0; i < 60; i++) {
        double mid = (lo + hi) / 2;
        (at(mid, x1, x2) < x ? lo : hi) = mid;
    }
    return at(hi, y1, y2);
}

TEST(UiAnim, PathsFollowTheirCurves) {
    ui_device_run([](UiDevice&) {
        struct Case {
            UiAnimPath path;
            int32_t bezier[4];
        };
        // Control points in 1024ths, ordered x1, y1, x2, y2. A y2 above 1024 makes the curve rise
        // past the end before settling.
        const Case cases[] = {
            {UiAnimPathEaseIn, {430, 0, 1024, 1024}},
            {UiAnimPathEaseOut, {0, 0, 594, 1024}},
            {UiAnimPathEaseInOut, {430, 0, 594, 1024}},
            {UiAnimPathBezier, {307, 0, 307, 1024}},  // the timer indicator
            {UiAnimPathBezier, {378, 0, 307, 1822}},  // the progress view: overshoots
            {UiAnimPathBezier, {614, 0, 307, 3072}},  // the pause overlay: overshoots more
        };
        for (const Case& c : cases) {
            int32_t highest = 0;
            // 129 samples, each within 3/1024 of the reference.
            for (int32_t t = 0; t <= 1024; t += 8) {
                int32_t got = ui_anim_path_progress(c.path, c.bezier, t);
                double want =
                    1024 * reference_bezier(t / 1024.0, c.bezier[0] / 1024.0, c.bezier[1] / 1024.0,
                                            c.bezier[2] / 1024.0, c.bezier[3] / 1024.0);
                EXPECT_NEAR(got, want, 3.0) << "path " << c.path << " t " << t;
                highest = std::max(highest, got);
            }
            EXPECT_EQ(ui_anim_path_progress(c.path, c.bezier, 0), 0);
            EXPECT_EQ(ui_anim_path_progress(c.path, c.bezier, 1024), 1024);
            // Across these cases, the sampled maximum exceeds 1024 exactly when y2 > 1024.
            EXPECT_EQ(highest > 1024, c.bezier[3] > 1024) << "overshoot of path " << c.path;
        }
        // Named paths accept a null bezier. Linear returns t unchanged.
        EXPECT_EQ(ui_anim_path_progress(UiAnimPathLinear, nullptr, 300), 300);
        EXPECT_LT(ui_anim_path_progress(UiAnimPathEaseIn, nullptr, 512), 400);
        EXPECT_GT(ui_anim_path_progress(UiAnimPathEaseOut, nullptr, 512), 624);
        EXPECT_NEAR(ui_anim_path_progress(UiAnimPathEaseInOut, nullptr, 512), 512, 1);
    });
}

void delete_own_target(void* var, int32_t value) {
    record(var, value);
    // Deletes its own animation from inside its exec callback once the value reaches 50. No
    // further value and no completed callback follow.
    if (value >= 50) ui_anim_delete(var, nullptr);
}

void restart_on_completion(UiAnim* a) {
    auto* r = (Recorder*)ui_anim_get_var(a);
    r->events.push_back("completed");
    // Each completion starts a new 10 ms animation until three completions are logged. Starting an
    // animation from inside the completion callback must work.
    if (r->events.size() < 3) {
        UiAnimConfig again;
        ui_anim_config_init(&again);
        again.var = r;
        again.exec_cb = record;
        again.duration = 10;
        again.completed_cb = restart_on_completion;
        ui_anim_start(&again);
    }
}

TEST(UiAnim, CallbacksMayDeleteAndStartAnimations) {
    ui_device_run([](UiDevice&) {
        Recorder r;
        UiAnimConfig a;
        // Only var and callbacks are set. The expected 59 at 300 ms comes from the init defaults.
        ui_anim_config_init(&a);
        a.var = &r;
        a.exec_cb = delete_own_target;
        a.completed_cb = on_completed;
        ui_anim_start(&a);
        advance(300);
        EXPECT_EQ(r.last, 59) << "t = 300/500 of 1024 steps: 614, so 100 x 614 / 1024";
        EXPECT_EQ(ui_anim_count_running(), 0u);
        EXPECT_TRUE(r.events.empty()) << "deleting is not completing";

        Recorder chain;
        a.var = &chain;
        a.exec_cb = record;
        a.duration = 10;
        a.completed_cb = restart_on_completion;
        ui_anim_start(&a);
        // 48 ms in 8 ms steps covers three 10 ms animations started one after another.
        for (int i = 0; i < 6; i++) advance(8);
        EXPECT_EQ(chain.events.size(), 3u);
        EXPECT_EQ(ui_anim_count_running(), 0u);

        // A second animation of the same var and exec callback replaces the first.
        Recorder twice;
        // Re-initialising drops the 10 ms duration and the restart callback left over from the
        // chain.
        ui_anim_config_init(&a);
        a.var = &twice;
        a.exec_cb = record;
        ui_anim_start(&a);
        a.start_value = 1000;
        a.end_value = 2000;
        // Same var and same exec callback: the second start replaces the first, and its 1000 ->
        // 2000 range is what ends up applied.
        ui_anim_start(&a);
        EXPECT_EQ(ui_anim_count_running(), 1u);
        advance(500);
        EXPECT_EQ(twice.last, 2000);
    });
}

void set_y(void* var, int32_t value) {
    ui_obj_set_y((UiObj*)var, value);
}

TEST(UiAnim, AnimatedObjectsRedrawAsTheyMove) {
    ui_device_run([](UiDevice& d) {
        // The pause overlay's entrance: y -4 -> -1 in 333 ms after 83, overshooting on the way.
        UiObj* overlay = ui_obj_alloc(d.front_screen());
        ui_obj_set_size(overlay, 20, 6);
        ui_obj_set_style_bg_opa(overlay, UI_OPA_COVER, UiPartMain);
        UiAnimConfig a;
        ui_anim_config_init(&a);
        a.var = overlay;
        a.exec_cb = set_y;
        a.start_value = -4;
        a.end_value = -1;
        a.duration = 333;
        a.delay = 83;
        a.path = UiAnimPathBezier;
        // The pause overlay's curve from the paths test. A y2 of 3072 makes y rise past -1 before
        // settling.
        int32_t curve[4] = {614, 0, 307, 3072};
        std::copy(curve, curve + 4, a.bezier);
        ui_anim_start(&a);
        // y climbs from -4 towards -1, so the maximum reveals the overshoot. 60 x 8 = 480 ms
        // outlasts 83 + 333 = 416.
        int32_t lowest = INT32_MIN;
        for (int i = 0; i < 60; i++) {
            advance(8);
            lowest = std::max(lowest, ui_obj_get_style_y(overlay, UiPartMain));
        }
        EXPECT_GT(lowest, -1) << "the overshoot passes the end before it settles";
        EXPECT_EQ(ui_obj_get_style_y(overlay, UiPartMain), -1);
        EXPECT_GE(d.front_flushes, 6) << "a frame for each new position";
        EXPECT_EQ(d.mismatched_refreshes, 0);
    });
}

}  // namespace

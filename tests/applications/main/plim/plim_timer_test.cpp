// The focus timer engine through whole sessions on the virtual clock: a 25-minute interval
// takes no time, and every event is checked against the millisecond it must happen at.

#include <gtest/gtest.h>
#include <plim_timer.h>
#include <vemi/core/vemi_kernel.h>

#include <string>
#include <vector>

#include "firmware_run.h"

namespace {

// What the listener heard, each event stamped with its time since the recorder was reset.
struct Recorder {
    // Tick count at the last reset; every "@ms" stamp is measured from it.
    uint32_t origin = 0;
    std::vector<std::string> events;  // everything but ticks
    std::vector<std::string> ticks;   // "elapsed/remain@ms"

    void reset() {
        origin = vemi_get_tick();
        events.clear();
        ticks.clear();
    }
    std::string at() const { return "@" + std::to_string(vemi_get_tick() - origin); }
};

// Installed by Engine with its Recorder as context; ticks go to their own list so event checks
// stay short across thousands of ticks.
void listen(const PlimTimerEvent* e, void* context) {
    auto* r = static_cast<Recorder*>(context);
    switch (e->type) {
        case PlimTimerEventTypeTick:
            r->ticks.push_back(std::to_string(e->time.elapsed_s) + "/" +
                               std::to_string(e->time.remain_s) + r->at());
            return;
        case PlimTimerEventTypeModeChanged:
            r->events.push_back(std::string("mode ") + plim_timer_mode_names[e->mode] + r->at());
            return;
        case PlimTimerEventTypeStateChanged:
            r->events.push_back(std::string("state ") + plim_timer_state_names[e->state] + r->at());
            return;
        case PlimTimerEventTypeIntervalEnded:
            r->events.push_back(std::string("ended ") + (e->is_force_ended ? "forced" : "ran out") +
                                r->at());
            return;
        default:
            // Records a failure but lets the test go on.
            ADD_FAILURE() << "unknown event";
    }
}

// An engine with a listener, configured from the defaults.
struct Engine {
    // Allocated in the member initialiser so the constructor can read its defaults.
    PlimTimer* timer = plim_timer_alloc();
    Recorder rec;

    explicit Engine(void (*configure)(PlimTimerConfig&) = nullptr) {
        PlimTimerConfig c;
        plim_timer_get_config(timer, &c);
        // configure is a plain function pointer, so lambdas passed here cannot capture.
        if (configure) configure(c);
        plim_timer_set_config(timer, &c);
        plim_timer_set_callback(timer, listen, &rec);
        // Reset last, so the origin is the moment just before the test starts the engine and
        // Start's events stamp @0.
        rec.reset();
    }
    ~Engine() {
        // Removes the pointer to rec before the engine is freed.
        plim_timer_set_callback(timer, nullptr, nullptr);
        plim_timer_free(timer);
    }
    // Sleeps until `ms` after the recorder's origin. Tests wait for mid-second times: a tick due
    // at the same millisecond may run before or after the waiting test thread.
    void until(uint32_t ms) const { vemi_delay_tick(rec.origin + ms - vemi_get_tick()); }
    PlimTimerTime time() const {
        PlimTimerTime t;
        plim_timer_get_time(timer, &t);
        return t;
    }
    PlimTimerCycles cycles() const {
        PlimTimerCycles c;
        plim_timer_get_cycles(timer, &c);
        return c;
    }
};

using Strings = std::vector<std::string>;

}  // namespace

TEST(PlimTimer, DefaultsNamesAndDemoSteps) {
    EXPECT_EQ(plim_timer_config_default.mode, PlimTimerModeInterval);
    EXPECT_EQ(plim_timer_config_default.time_mn, 20u);
    EXPECT_EQ(plim_timer_config_default.work_time_mn, 20u);
    EXPECT_EQ(plim_timer_config_default.rest_time_mn, 5u);
    EXPECT_EQ(plim_timer_config_default.cycle_count, 3u);
    EXPECT_FALSE(plim_timer_config_default.enable_autostart);
    EXPECT_FALSE(plim_timer_config_default.enable_demo_mode);
    EXPECT_STREQ(plim_timer_get_mode_names()[0], "Off");
    EXPECT_STREQ(plim_timer_state_names[2], "Rest");

    // From 1200 s: steps of 60 until 60 remain, then 30, 15, 5, 5 and five steps of 1.
    std::vector<uint32_t> steps;
    // 19 steps of 60 take 1200 to 60, then 30 + 15 + 5 + 5 reach 5 and five steps of 1 reach 0: 28
    // steps.
    for (uint32_t remain = 1200; remain > 0;) {
        uint32_t d = plim_timer_calc_delta(remain, true);
        steps.push_back(d);
        remain -= d;
    }
    std::vector<uint32_t> expected(19, 60);
    for (uint32_t d : {30, 15, 5, 5, 1, 1, 1, 1, 1}) expected.push_back(d);
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(plim_timer_calc_delta(1200, false), 1u);
}

// Interval mode, three cycles, autostart: Work, Rest, Work, Rest, Work, then the end. Each
// interval ends one tick after the tick that reported 0, and every phase is fresh from its
// start: the whole session lands on its millisecond, with no drift.
TEST(PlimTimer, IntervalRunWithAutostart) {
    run_firmware([] {
        Engine e([](PlimTimerConfig& c) { c.enable_autostart = true; });
        plim_timer_start(e.timer);
        // The first tick comes inside Start, reporting 0 elapsed.
        EXPECT_EQ(e.rec.ticks.front(), "0/1200@0");
        // Work lasts 1201 s (ticks 0 to 1200, ending one tick later) and Rest 301 s, so the second
        // Work starts at 1502000; 150500 later is mid-second.
        e.until(1502000 + 150500);  // in the second Work
        EXPECT_EQ(e.cycles().done_count, 1u);
        EXPECT_EQ(e.cycles().total_count, 3u);
        // The second Work ends at 2703000; 100500 into that Rest is again mid-second.
        e.until(1201000 + 301000 + 1201000 + 100500);  // in the Rest after it
        EXPECT_EQ(e.cycles().done_count, 2u);
        // Three Works and two Rests: 3 * 1201000 + 2 * 301000 = 4205000, the expected end; 5000
        // later nothing more happens.
        e.until(3 * 1201000 + 2 * 301000 + 5000);
        EXPECT_EQ(e.rec.events, (Strings{"mode Interval@0", "state Work@0", "state Rest@1201000",
                                         "state Work@1502000", "state Rest@2703000",
                                         "state Work@3004000", "ended ran out@4205000"}));
        EXPECT_EQ(plim_timer_get_state(e.timer), PlimTimerStateIdle);
        EXPECT_EQ(e.cycles().done_count, 3u);
        // The same sum in ticks: 3603 + 602 = 4205, one per second of the session.
        EXPECT_EQ(e.rec.ticks.size(), 3u * 1201 + 2u * 301);
        EXPECT_EQ(e.rec.ticks[1199], "1199/1@1199000");
        EXPECT_EQ(e.rec.ticks[1200], "1200/0@1200000");
        EXPECT_EQ(e.rec.ticks[1201], "0/300@1201000") << "the Rest's first Tick";
        EXPECT_EQ(e.time().remain_s, 0u) << "the finished interval's time stays";
    });
}

TEST(PlimTimer, WithoutAutostartTheNextIntervalWaitsForStart) {
    run_firmware([] {
        Engine e;
        plim_timer_start(e.timer);
        // Work ends at 1201000; the 30 s after it pass without ticks since the Rest is loaded but
        // stopped.
        e.until(1201000 + 30000);
        EXPECT_EQ(e.rec.events,
                  (Strings{"mode Interval@0", "state Work@0", "ended ran out@1201000"}));
        EXPECT_EQ(plim_timer_get_state(e.timer), PlimTimerStateRest);
        EXPECT_EQ(e.time().remain_s, 300u) << "loaded, not counting";
        EXPECT_EQ(e.time().elapsed_s, 0u);
        size_t ticks = e.rec.ticks.size();
        // Start emits the Rest state and its first tick at once, both stamped with the Start time.
        plim_timer_start(e.timer);
        EXPECT_EQ(e.rec.events.back(), "state Rest@1231000");
        EXPECT_EQ(e.rec.ticks.size(), ticks + 1);
        EXPECT_EQ(e.rec.ticks.back(), "0/300@1231000");
        e.until(1231000 + 2500);
        // Ticks come at 1232000 and 1233000, counted from Start rather than from the old phase.
        EXPECT_EQ(e.rec.ticks.back(), "2/298@1233000") << "a fresh one-second phase from Start";
    });
}

TEST(PlimTimer, OneMinuteSimpleIntervalEndsSixtyOneTicksAfterStart) {
    run_firmware([] {
        Engine e([](PlimTimerConfig& c) {
            c.mode = PlimTimerModeSimple;
            c.time_mn = 1;
        });
        plim_timer_start(e.timer);
        // One minute is 60 s: ticks at 0 to 60000 make 61, and the end comes one tick later at
        // 61000.
        e.until(70000);
        ASSERT_EQ(e.rec.ticks.size(), 61u);
        EXPECT_EQ(e.rec.ticks[1], "1/59@1000");
        EXPECT_EQ(e.rec.ticks[60], "60/0@60000");
        EXPECT_EQ(e.rec.events, (Strings{"mode Simple@0", "state Work@0", "ended ran out@61000"}));
        EXPECT_EQ(plim_timer_get_state(e.timer), PlimTimerStateIdle);
    });
}

TEST(PlimTimer, DemoModeWalksTheIntervalInLargeSteps) {
    run_firmware([] {
        Engine e([](PlimTimerConfig& c) {
            c.mode = PlimTimerModeSimple;
            c.enable_demo_mode = true;
        });
        plim_timer_start(e.timer);
        e.until(40000);
        // 19 steps of 60 give 1140 at 19 s; 30, 15, 5 and 5 give 1195 at 23 s; five 1 s steps
        // reach 1200 at 28 s, and the end follows at 29000.
        EXPECT_EQ(e.rec.ticks[19], "1140/60@19000");
        EXPECT_EQ(e.rec.ticks[20], "1170/30@20000");
        EXPECT_EQ(e.rec.ticks.back(), "1200/0@28000");
        EXPECT_EQ(e.rec.events.back(), "ended ran out@29000");
    });
}

struct AddTimeCase {
    const char* name;
    uint32_t time_mn;  // Simple interval length
    uint32_t run_ms;   // when the request comes, after Start
    int32_t minutes;
    uint32_t remain_after;
    bool ticks;  // a Tick reports the new time
};

class PlimTimerAddTime : public testing::TestWithParam<AddTimeCase> {};

TEST_P(PlimTimerAddTime, RemainingTimeSnapsToWholeSteps) {
    const AddTimeCase c = GetParam();
    run_firmware([c] {
        // The config callback cannot capture, so the length reaches it through a static set just
        // before.
        static uint32_t length;
        length = c.time_mn;
        Engine e([](PlimTimerConfig& cfg) {
            cfg.mode = PlimTimerModeSimple;
            cfg.time_mn = length;
        });
        plim_timer_start(e.timer);
        // Example: 140500 ms into a 10 minute interval, 140 s have elapsed and 460 s (7m40)
        // remain.
        e.until(c.run_ms);
        size_t ticks = e.rec.ticks.size();
        // The cases expect remaining time to move to the next multiple of 300 s in the given
        // direction: 460 goes to 600 up or 300 down, 300 down stays, and the result is clamped to
        // 86400.
        plim_timer_add_time(e.timer, c.minutes);
        EXPECT_EQ(e.time().remain_s, c.remain_after);
        // Except in the no-op cases the request emits a Tick at once, even when the time stays the
        // same.
        EXPECT_EQ(e.rec.ticks.size(), ticks + (c.ticks ? 1 : 0));
        if (c.ticks) {
            // A fresh phase: the next tick comes a whole second after the request.
            e.until(c.run_ms + 1500);
            EXPECT_EQ(e.time().remain_s, c.remain_after - 1);
        }
    });
}

// Each name becomes the case's test suffix. A 5 minute interval at 1500 ms has 299 s left, under
// 300, so down is refused; at 300500 it has reported 0 but not yet ended, and up gives 300.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlimTimerAddTime,
    testing::Values(AddTimeCase{"UpFrom7m40", 10, 140500, 5, 600, true},
                    AddTimeCase{"DownFrom7m40", 10, 140500, -5, 300, true},
                    AddTimeCase{"UpFrom10m", 15, 300500, 5, 900, true},
                    AddTimeCase{"DownFrom10m", 15, 300500, -5, 300, true},
                    AddTimeCase{"DownBelow5mDoesNothing", 5, 1500, -5, 299, false},
                    AddTimeCase{"DownAt5mStaysAt5m", 10, 300500, -5, 300, true},
                    AddTimeCase{"UpAtZeroBeforeTheTransition", 5, 300500, 5, 300, true},
                    AddTimeCase{"NeverAbove24h", 1440, 120500, 5, 86400, true},
                    AddTimeCase{"HugeStepsAreClamped", 10, 500, 100000000, 86400, true},
                    AddTimeCase{"ZeroMinutesDoNothing", 10, 500, 0, 600, false}),
    [](const testing::TestParamInfo<AddTimeCase>& p) { return p.param.name; });

TEST(PlimTimer, AddTimeOnlyWhileCountingAndInfiniteBecomesSimple) {
    run_firmware([] {
        Engine e([](PlimTimerConfig& c) { c.mode = PlimTimerModeInfinite; });
        // Before Start the engine is stopped, so this has no effect and emits nothing.
        plim_timer_add_time(e.timer, 5);
        EXPECT_TRUE(e.rec.events.empty()) << "stopped: no effect";
        plim_timer_start(e.timer);
        // The open-ended mode appears as "mode Off" in events.
        EXPECT_EQ(e.rec.events, (Strings{"mode Off@0", "state Work@0"}));
        EXPECT_EQ(e.rec.ticks, (Strings{"0/1200@0"}));
        e.until(10000);
        EXPECT_EQ(e.rec.ticks.size(), 1u) << "the open-ended mode never ticks";
        // Subtracting from the open-ended mode does nothing; adding switches it to Simple with 300
        // s, emitting mode, state and a 0/300 tick.
        plim_timer_add_time(e.timer, -5);
        EXPECT_EQ(e.rec.events.size(), 2u);
        plim_timer_add_time(e.timer, 5);
        EXPECT_EQ(e.rec.events,
                  (Strings{"mode Off@0", "state Work@0", "mode Simple@10000", "state Work@10000"}));
        EXPECT_EQ(e.rec.ticks.back(), "0/300@10000");
        e.until(12500);
        // A fresh phase from 10000: ticks at 11000 and 12000.
        EXPECT_EQ(e.rec.ticks.back(), "2/298@12000");

        plim_timer_toggle(e.timer);  // paused
        // While paused, adding time changes nothing.
        plim_timer_add_time(e.timer, 5);
        EXPECT_EQ(e.time().remain_s, 298u);
        // Start re-reads the mode: the configuration still says open-ended.
        plim_timer_start(e.timer);
        EXPECT_EQ(e.rec.events.back(), "state Work@12500");
        EXPECT_EQ(e.rec.events[e.rec.events.size() - 2], "mode Off@12500");
    });
}

TEST(PlimTimer, SkipTogglePauseAndStop) {
    run_firmware([] {
        Engine e([](PlimTimerConfig& c) { c.cycle_count = 2; });
        plim_timer_start(e.timer);
        // Ticks at 1000 to 5000 leave 1195 when the pause comes.
        e.until(5500);
        plim_timer_toggle(e.timer);
        plim_timer_skip(e.timer);
        EXPECT_EQ(plim_timer_get_state(e.timer), PlimTimerStateWork)
            << "skip while paused: nothing";
        e.until(20000);
        EXPECT_EQ(e.time().remain_s, 1195u) << "paused: no ticks";
        plim_timer_toggle(e.timer);  // a fresh phase: the next tick at 21000
        e.until(21500);
        EXPECT_EQ(e.time().remain_s, 1194u);

        // Skip while counting changes state at once, without waiting for a tick.
        plim_timer_skip(e.timer);  // Work 1 -> Rest at once
        EXPECT_EQ(e.rec.events.back(), "state Rest@21500");
        plim_timer_skip(e.timer);  // Rest -> Work 2
        EXPECT_EQ(e.cycles().done_count, 1u);
        // With cycle_count 2 this Work is the last, so skipping it ends the run as forced, with
        // done_count 2.
        plim_timer_skip(e.timer);  // the last Work: the run ends, forced
        EXPECT_EQ(e.rec.events.back(), "ended forced@21500");
        EXPECT_EQ(plim_timer_get_state(e.timer), PlimTimerStateIdle);
        EXPECT_EQ(e.cycles().done_count, 2u);

        plim_timer_start(e.timer);  // a new run from Work 1
        EXPECT_EQ(e.cycles().done_count, 0u);
        // Nine ticks from 22500 to 30500 leave elapsed at 9 when Stop comes.
        e.until(31000);  // ticks from 22500 to 30500
        plim_timer_stop(e.timer);
        EXPECT_EQ(plim_timer_get_state(e.timer), PlimTimerStateIdle);
        size_t ticks = e.rec.ticks.size();
        e.until(40000);
        EXPECT_EQ(e.rec.ticks.size(), ticks) << "stopped: no ticks";
        EXPECT_EQ(e.time().elapsed_s, 9u) << "time is left as it was";
        plim_timer_start(e.timer);
        // Start after Stop begins from the full time rather than resuming.
        EXPECT_EQ(e.rec.ticks.back(), "0/1200@40000");
    });
}

TEST(PlimTimer, ConfigurationSentRightAfterAllocationIsKept) {
    run_firmware([] {
        PlimTimer* t = plim_timer_alloc();
        PlimTimerConfig c = plim_timer_config_default;
        c.cycle_count = 7;
        c.mode = PlimTimerModeSimple;
        plim_timer_set_config(t, &c);
        PlimTimerConfig back;
        plim_timer_get_config(t, &back);
        EXPECT_EQ(back.cycle_count, 7u);
        EXPECT_EQ(back.mode, PlimTimerModeSimple);
        EXPECT_EQ(plim_timer_get_state(t), PlimTimerStateIdle);
        plim_timer_free(t);
    });
}

TEST(PlimTimerDeathTest, NullEngineOrRecordIsMisuse) {
    // The threadsafe style runs the death check in a freshly started copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A null engine, and below a null output pointer, trips the library's check, which exits with
    // code 70 and that message.
    EXPECT_EXIT(run_firmware([] { plim_timer_start(nullptr); }), testing::ExitedWithCode(70),
                "vemi_check failed");
    EXPECT_EXIT(run_firmware([] {
                    PlimTimer* t = plim_timer_alloc();
                    plim_timer_get_time(t, nullptr);
                }),
                testing::ExitedWithCode(70), "vemi_check failed");
}

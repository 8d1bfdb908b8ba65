// Toolkit timers on the virtual clock: periods, pause and resume, new periods, repeat counts,
// deletion from a callback, and the tick's wrap.
#include <gtest/gtest.h>

#include <vector>

#include "ui_device.h"

namespace {

std::vector<uint32_t> fired;

void record(UiTimer* timer) {
    (void)timer;
    fired.push_back(ui_tick_get());
}

void delete_self(UiTimer* timer) {
    fired.push_back(ui_tick_get());
    ui_timer_free(timer);
}

// Runs the body with the tick starting at `start` and the timer list cleared of what the
// displays use, so the test sees only its own timers' times.
void run_from(uint32_t start, const std::function<void(uint32_t t0)>& body) {
    UiRun run;
    run.start_tick = start;
    ui_device_run(
        [&](UiDevice&) {
            fired.clear();
            body(ui_tick_get());
        },
        run);
}

TEST(UiTimer, RunsOncePerPeriodCountedFromItsLastRun) {
    for (uint32_t start : {0u, 0xFFFFFFF0u}) {  // also across the wrap of the tick
        run_from(start, [](uint32_t t0) {
            UiTimer* t = ui_timer_alloc(record, 100, nullptr);
            advance(99);
            EXPECT_TRUE(fired.empty());
            advance(1);
            advance(250);  // late: runs once, and counts from now
            advance(99);
            advance(1);
            EXPECT_EQ(fired, (std::vector<uint32_t>{t0 + 100, t0 + 350, t0 + 450}));
            ui_timer_free(t);
        });
    }
}

TEST(UiTimer, PauseKeepsThePhaseAndANewPeriodCountsFromNow) {
    run_from(0, [](uint32_t t0) {
        UiTimer* t = ui_timer_alloc(record, 100, nullptr);
        ui_timer_pause(t);
        EXPECT_TRUE(ui_timer_is_paused(t));
        advance(300);
        EXPECT_TRUE(fired.empty());
        ui_timer_resume(t);  // overdue: fires at the next handler call
        advance(1);
        EXPECT_EQ(fired, std::vector<uint32_t>{t0 + 301});
        ui_timer_set_period(t, 40);
        advance(39);
        advance(1);
        EXPECT_EQ(fired.back(), t0 + 341);
        ui_timer_ready(t);
        advance(1);
        EXPECT_EQ(fired.back(), t0 + 342);
        ui_timer_reset(t);
        advance(39);
        EXPECT_EQ(fired.size(), 3u);
        EXPECT_EQ(ui_timer_get_period(t), 40u);
        ui_timer_free(t);
    });
}

TEST(UiTimer, RepeatCountsAndDeletionFromTheCallback) {
    run_from(0, [](uint32_t t0) {
        UiTimer* counted = ui_timer_alloc(record, 10, nullptr);
        ui_timer_set_repeat_count(counted, 2);  // runs twice, then deletes itself
        ui_timer_alloc(delete_self, 15, nullptr);
        for (int i = 0; i < 10; i++) advance(5);
        EXPECT_EQ(fired, (std::vector<uint32_t>{t0 + 10, t0 + 15, t0 + 20}));
    });
}

TEST(UiTimer, TheHandlerSaysWhenTheNextTimerIsDue) {
    run_from(0, [](uint32_t) {
        UiTimer* t = ui_timer_alloc(record, 1000, nullptr);
        ui_unlock();
        uint32_t next = ui_timer_handler();
        ui_lock();
        EXPECT_EQ(next, 16u) << "the display refresh comes first";
        ui_timer_set_user_data(t, &next);
        EXPECT_EQ(ui_timer_get_user_data(t), &next);
        ui_timer_free(t);
    });
}

}  // namespace

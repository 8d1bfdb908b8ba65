// Software timers run by the timer-service task.

#include <gtest/gtest.h>
#include <kernel/kernel.h>

#include <vector>

#include "kernel_run.h"

namespace {

// Tick of each callback, and the task that ran the last one.
struct Fired {
    std::vector<KernelTick> ticks;
    KernelTask* task = nullptr;
};

void record(KernelTimer*, void* context) {
    auto* f = static_cast<Fired*>(context);
    f->ticks.push_back(kernel_tick());
    f->task = kernel_task_current();
}

}  // namespace

// Both timers start at tick 5: the one-shot fires at 35, the periodic at 5+25n. The service
// outranks the test task, so the firing at 105 comes before the stop issued at that tick.
TEST(Timer, OneShotAndAutoReloadFireOnTheirTicksInTheServiceTask) {
    Fired once, periodic;
    KernelTask* service = nullptr;
    run_on_kernel([&] {
        service = kernel_timer_task();
        KernelTimer* a = kernel_timer_create("once", 30, false, record, &once);
        KernelTimer* b = kernel_timer_create("tick", 25, true, record, &periodic);
        kernel_task_delay(5);
        ASSERT_TRUE(kernel_timer_start(a, 0));
        ASSERT_TRUE(kernel_timer_start(b, 0));
        kernel_task_delay(100);
        EXPECT_FALSE(kernel_timer_is_active(a));
        EXPECT_TRUE(kernel_timer_is_active(b));
        kernel_timer_stop(b, 0);
        kernel_task_delay(100);
        EXPECT_FALSE(kernel_timer_is_active(b));
        kernel_timer_delete(a, 0);
        kernel_timer_delete(b, 0);
        kernel_task_delay(1);
    });
    EXPECT_EQ(once.ticks, (std::vector<KernelTick>{35}));
    EXPECT_EQ(periodic.ticks, (std::vector<KernelTick>{30, 55, 80, 105}));
    EXPECT_EQ(periodic.task, service);
}

// Each start counts from its call: restarted at 8, due at 18. The period change at 28 also starts
// the timer, due at 28+4=32.
TEST(Timer, RestartAndPeriodChangeCountFromTheCall) {
    Fired f;
    run_on_kernel([&] {
        KernelTimer* t = kernel_timer_create("t", 10, false, record, &f);
        kernel_timer_start(t, 0);
        kernel_task_delay(8);
        kernel_timer_start(t, 0);  // restarted at 8: due at 18
        kernel_task_delay(20);
        kernel_timer_change_period(t, 4, 0);  // at 28, and starts it: due at 32
        EXPECT_EQ(kernel_timer_period(t), 4u) << "applied by the service before we continue";
        kernel_task_delay(10);
        kernel_timer_delete(t, 0);
        kernel_task_delay(1);
    });
    EXPECT_EQ(f.ticks, (std::vector<KernelTick>{18, 32}));
}

TEST(Timer, PendedCallRunsInTheServiceTaskAheadOfTheCaller) {
    KernelTask* ran_in = nullptr;
    uint32_t got = 0;
    run_on_kernel([&] {
        // Pointers to the results are passed as the void argument because the callback lambda
        // captures nothing.
        struct Ctx {
            KernelTask** ran_in;
            uint32_t* got;
        } ctx{&ran_in, &got};
        ASSERT_TRUE(kernel_timer_pend_call(
            [](void* a, uint32_t b) {
                auto* c = static_cast<Ctx*>(a);
                *c->ran_in = kernel_task_current();
                *c->got = b;
            },
            &ctx, 42, 0));
        // The service runs the pended call before pend_call returns to the caller.
        EXPECT_EQ(got, 42u) << "the service outranks every task";
        EXPECT_EQ(ran_in, kernel_timer_task());
    });
}

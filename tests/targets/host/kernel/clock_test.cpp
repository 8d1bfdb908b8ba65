// The board clock: tick arithmetic across the 2^32 wrap, virtual jumps, spin waits, model
// events and real-time pacing.

#include <gtest/gtest.h>
#include <kernel/board.h>
#include <kernel/kernel.h>

#include <chrono>
#include <string>
#include <vector>

#include "kernel_run.h"

// One run: the tick the kernel starts on, the delay in ticks, and the tick expected afterwards,
// counted modulo 2^32.
struct DelayCase {
    uint32_t start_tick;
    KernelTick delay;
    KernelTick expected_end;
};

class ClockDelay : public testing::TestWithParam<DelayCase> {};

TEST_P(ClockDelay, DelayEndsExactlyOnItsTick) {
    const DelayCase& c = GetParam();
    KernelTick before = 0, after = 0;
    run_on_kernel(
        [&] {
            before = kernel_tick();
            kernel_task_delay(c.delay);
            after = kernel_tick();
        },
        {.start_tick = c.start_tick});
    EXPECT_EQ(before, c.start_tick);
    EXPECT_EQ(after, c.expected_end);
}

// Across the wrap: 0xFFFFFFF0 + 16 is 2^32, which reads as 0, and + 40 reads as 24. In the last
// case, 0xFFFF0000 + 86,400,000 wraps to 86,400,000 − 0x10000.
INSTANTIATE_TEST_SUITE_P(
    Ticks, ClockDelay,
    testing::Values(DelayCase{0, 1, 1}, DelayCase{0, 25 * 60 * 1000, 25 * 60 * 1000},
                    DelayCase{0xFFFFFFF0u, 5, 0xFFFFFFF5u}, DelayCase{0xFFFFFFF0u, 16, 0},
                    DelayCase{0xFFFFFFF0u, 40, 24},
                    // A day on the virtual clock, across the wrap.
                    DelayCase{0xFFFF0000u, 86'400'000u, 86'400'000u - 0x10000u}),
    [](const testing::TestParamInfo<DelayCase>& p) {
        // Test names are built from the decimal values only, so they hold just letters, digits and
        // underscores.
        return "from_" + std::to_string(p.param.start_tick) + "_wait_" +
               std::to_string(p.param.delay);
    });

// Starting at 0xFFFFFFF8, the 10-tick receive time-out ends at 0xFFFFFFF8 + 10, which wraps to
// tick 2.
TEST(Clock, TimeOutsAcrossTheWrapAndMidTickStarts) {
    run_on_kernel(
        [] {
            KernelQueue* q = kernel_queue_create(1, 1);
            uint8_t b;
            KernelTick t0 = kernel_tick();
            EXPECT_EQ(kernel_queue_receive(q, &b, 10), KernelErrorTimeout);
            EXPECT_EQ(kernel_tick(), t0 + 10);
            EXPECT_EQ(kernel_tick(), 2u);

            // Part-way into a tick, a wait of n still ends when the counter has moved n.
            kernel_spin_us(400);
            EXPECT_EQ(kernel_time_us() % 1000, 400u);
            t0 = kernel_tick();
            kernel_task_delay(3);
            EXPECT_EQ(kernel_tick(), t0 + 3);
            EXPECT_EQ(kernel_time_us() % 1000, 0u);
            kernel_queue_delete(q);
        },
        {.start_tick = 0xFFFFFFF8u});
}

namespace {

// Collects the virtual time at which each event runs. model_event receives the Model through its
// context pointer.
struct Model {
    std::vector<uint64_t> fired_at;
};

void model_event(void* context) {
    static_cast<Model*>(context)->fired_at.push_back(kernel_time_us());
}

}  // namespace

TEST(Clock, SpinAdvancesVirtualTimeAndServesModelEvents) {
    Model m;
    bool cancelled = false;
    run_on_kernel([&] {
        uint64_t t0 = kernel_time_us();
        // The run starts at time 0, so events are set for 150, 200 and 2500 µs. The one at 200 is
        // cancelled before any of them is due.
        board_clock_call_at(t0 + 150, model_event, &m);
        uint64_t gone = board_clock_call_at(t0 + 200, model_event, &m);
        board_clock_call_at(t0 + 2500, model_event, &m);
        cancelled = board_clock_cancel(gone);
        kernel_spin_us(1000);
        EXPECT_EQ(kernel_time_us(), t0 + 1000);
        // The 1000 µs spin passes only the 150 µs event; the 5-tick delay that follows carries the
        // clock past 2500 µs, where the last event fires.
        EXPECT_EQ(m.fired_at.size(), 1u) << "fired during the spin";
        kernel_task_delay(5);
    });
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(m.fired_at, (std::vector<uint64_t>{150, 2500}));
}

TEST(Clock, VirtualTimeStandsStillWhileTasksRun) {
    run_on_kernel([] {
        uint64_t t0 = kernel_time_us();
        // `volatile` keeps the loop from being optimised away. The loop shows that virtual time
        // moves only on waits and spins, never with work done.
        volatile uint64_t x = 0;
        for (int i = 0; i < 1'000'000; i++) x = x + 1;
        EXPECT_EQ(kernel_time_us(), t0);
    });
}

// Real mode follows the host's clock: checked loosely (lower bounds only), as the host may be
// slow but is never early.
TEST(Clock, RealModeIsPacedByTheHostClockAndItsScale) {
    // At scale 10, the 100 ticks take about 10 ms of host time.
    for (double scale : {1.0, 10.0}) {
        KernelTick ticks = 0;
        auto start = std::chrono::steady_clock::now();
        run_on_kernel(
            [&] {
                KernelTick t0 = kernel_tick();
                kernel_task_delay(100);
                ticks = kernel_tick() - t0;
            },
            {.clock = BoardClockReal, .time_scale = scale});
        auto host_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        EXPECT_GE(ticks, 100u);
        EXPECT_LT(ticks, 1000u) << "a delay ends on its tick, not an order later";
        // The bound is 100 / scale ms, less 1 to allow for duration_cast truncating toward zero.
        EXPECT_GE(host_ms, int64_t(100 / scale) - 1) << "scale " << scale;
    }
}

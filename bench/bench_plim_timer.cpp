// Cost of one focus-timer tick: a counting engine with a listener, on the virtual clock, so
// that each tick is the engine's own work plus the CPU's jump to the next second.

#include <benchmark/benchmark.h>
#include <plim_timer.h>
#include <vemi/core/vemi_kernel.h>

#include <chrono>

#include "firmware_run.h"

namespace {

void count(const PlimTimerEvent* e, void* ticks) {
    if (e->type == PlimTimerEventTypeTick) ++*static_cast<int64_t*>(ticks);
}

void BM_PlimTimerTick(benchmark::State& state) {
    const int64_t seconds = state.range(0);
    for (auto _ : state) {
        double elapsed = 0;
        int64_t ticks = 0;
        run_firmware(
            [&] {
                PlimTimer* t = plim_timer_alloc();
                PlimTimerConfig c = plim_timer_config_default;
                c.mode = PlimTimerModeSimple;
                c.time_mn = 1440;
                plim_timer_set_config(t, &c);
                plim_timer_set_callback(t, count, &ticks);
                plim_timer_start(t);
                auto t0 = std::chrono::steady_clock::now();
                vemi_delay_tick(uint32_t(seconds * 1000));
                elapsed =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                plim_timer_set_callback(t, nullptr, nullptr);
                plim_timer_free(t);
            },
            {.thread_name = "bench", .capture_log = false});
        state.SetIterationTime(elapsed);
        if (ticks < seconds) state.SkipWithError("ticks missing");
    }
    state.SetItemsProcessed(state.iterations() * seconds);
    state.SetLabel("items = engine ticks");
}
BENCHMARK(BM_PlimTimerTick)->Arg(3600)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

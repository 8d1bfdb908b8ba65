// Costs of the core runtime: an API-lock round trip to a service thread, the firmware heap
// against the host allocator, a log line to a handler that drops it, and the event loop's
// dispatch of a queue message and of a timer. Each runs on a booted core runtime (virtual
// clock) and times only its own work.

#include <benchmark/benchmark.h>
#include <kernel/kernel.h>
#include <vemi/core/api_lock.h>
#include <vemi/core/event_loop.h>
#include <vemi/core/log.h>
#include <vemi/core/memmgr.h>
#include <vemi/core/message_queue.h>
#include <vemi/core/thread.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "firmware_run.h"

namespace {

// Boots the core runtime, runs fn in a firmware thread and returns the seconds fn took.
double on_firmware(const std::function<void()>& fn) {
    double seconds = 0;
    run_firmware(
        [&] {
            auto t0 = std::chrono::steady_clock::now();
            fn();
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        },
        {.thread_name = "bench", .capture_log = false});
    return seconds;
}

// Runs body on a fresh boot once per benchmark iteration; each run counts range(0) x per_run
// items.
void time_on_firmware(benchmark::State& state, const std::function<void()>& body,
                      int64_t per_run = 1) {
    for (auto _ : state) state.SetIterationTime(on_firmware(body));
    state.SetItemsProcessed(state.iterations() * state.range(0) * per_run);
}

struct Request {
    VemiApiLock lock;
    int value;
};

int32_t echo_service(void* queue) {
    for (;;) {
        Request r;
        vemi_message_queue_get(static_cast<VemiMessageQueue*>(queue), &r, VemiWaitForever);
        vemi_api_done(r.lock);
    }
}

void BM_ApiLockRoundTrip(benchmark::State& state) {
    time_on_firmware(state, [&] {
        VemiMessageQueue* q = vemi_message_queue_alloc(4, sizeof(Request));
        VemiThread* svc = vemi_thread_alloc_service("EchoSrv", 2048, echo_service, q);
        vemi_thread_start(svc);
        for (int64_t i = 0; i < state.range(0); i++) {
            Request r{nullptr, int(i)};
            vemi_api_call(q, &r, &r.lock);
        }
    });
}
BENCHMARK(BM_ApiLockRoundTrip)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FirmwareHeapSmallBlocks(benchmark::State& state) {
    time_on_firmware(
        state,
        [&] {
            void* blocks[64];
            for (int64_t round = 0; round < state.range(0); round++) {
                for (int i = 0; i < 64; i++) blocks[i] = memmgr_malloc(size_t(16 + (i % 8) * 8));
                for (int i = 0; i < 64; i++) memmgr_free(blocks[i]);
            }
        },
        64);
}
BENCHMARK(BM_FirmwareHeapSmallBlocks)->Arg(200)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HostHeapSmallBlocks(benchmark::State& state) {
    for (auto _ : state) {
        void* blocks[64];
        for (int64_t round = 0; round < state.range(0); round++) {
            for (int i = 0; i < 64; i++) {
                blocks[i] =
                    std::calloc(1, size_t(16 + (i % 8) * 8));  // zeroed, like the firmware's
                benchmark::DoNotOptimize(blocks[i]);
            }
            for (int i = 0; i < 64; i++) std::free(blocks[i]);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * 64);
}
BENCHMARK(BM_HostHeapSmallBlocks)->Arg(200)->Unit(benchmark::kMillisecond);

void drop(const uint8_t*, size_t, void*) {}

void BM_LogLineToNullHandler(benchmark::State& state) {
    time_on_firmware(state, [&] {
        vemi_log_add_handler({drop, nullptr});
        for (int64_t i = 0; i < state.range(0); i++)
            vemi_log_print_format(VemiLogLevelInfo, "Bench", "line %d of %s", int(i), "many");
        vemi_log_remove_handler({drop, nullptr});
    });
}
BENCHMARK(BM_LogLineToNullHandler)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// A queue message sent by the loop's own thread and dispatched to its callback.
void BM_EventLoopQueueDispatch(benchmark::State& state) {
    time_on_firmware(state, [&] {
        struct Ctx {
            VemiEventLoop* loop;
            int64_t left;
        } ctx{vemi_event_loop_alloc(), state.range(0)};
        VemiMessageQueue* q = vemi_message_queue_alloc(1, sizeof(int));
        vemi_event_loop_subscribe_message_queue(
            ctx.loop, q, VemiEventLoopEventIn,
            [](VemiEventLoopObject* object, void* c) {
                auto* x = static_cast<Ctx*>(c);
                int v;
                vemi_message_queue_get(static_cast<VemiMessageQueue*>(object), &v, 0);
                if (--x->left == 0)
                    vemi_event_loop_stop(x->loop);
                else
                    vemi_message_queue_put(static_cast<VemiMessageQueue*>(object), &v, 0);
            },
            &ctx);
        int v = 1;
        vemi_message_queue_put(q, &v, 0);
        vemi_event_loop_run(ctx.loop);
        vemi_event_loop_unsubscribe(ctx.loop, q);
        vemi_message_queue_free(q);
        vemi_event_loop_free(ctx.loop);
    });
}
BENCHMARK(BM_EventLoopQueueDispatch)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);

// A periodic 1-tick timer; the virtual clock jumps from one expiry to the next.
void BM_EventLoopTimerDispatch(benchmark::State& state) {
    time_on_firmware(state, [&] {
        struct Ctx {
            VemiEventLoop* loop;
            int64_t left;
        } ctx{vemi_event_loop_alloc(), state.range(0)};
        VemiEventLoopTimer* t = vemi_event_loop_timer_alloc(
            ctx.loop,
            [](void* c) {
                auto* x = static_cast<Ctx*>(c);
                if (--x->left == 0) vemi_event_loop_stop(x->loop);
            },
            VemiEventLoopTimerTypePeriodic, &ctx);
        vemi_event_loop_timer_start(t, 1);
        vemi_event_loop_run(ctx.loop);
        vemi_event_loop_timer_free(t);
        vemi_event_loop_free(ctx.loop);
    });
}
BENCHMARK(BM_EventLoopTimerDispatch)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

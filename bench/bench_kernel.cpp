// Costs of the one-CPU kernel port: a task switch (queue ping-pong between two tasks) against
// two free-running host threads doing the same hand-over with a mutex and condition variable,
// a task's host wait ended by a host thread (as a socket becoming readable ends the network
// port's poll) against the same exchange between two host threads, and the host CPU an idle
// kernel burns in real mode.

#include <benchmark/benchmark.h>
#include <kernel/board.h>
#include <kernel/kernel.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

struct PingPong {
    KernelQueue* ping;
    KernelQueue* pong;
    int64_t rounds;
};

void ponger(void* arg) {
    auto* p = static_cast<PingPong*>(arg);
    for (;;) {
        int v;
        kernel_queue_receive(p->ping, &v, KERNEL_WAIT_FOREVER);
        kernel_queue_send(p->pong, &v, KERNEL_WAIT_FOREVER);
    }
}

void pinger(void* arg) {
    auto* p = static_cast<PingPong*>(arg);
    for (int64_t i = 0; i < p->rounds; i++) {
        int v = int(i);
        kernel_queue_send(p->ping, &v, KERNEL_WAIT_FOREVER);
        kernel_queue_receive(p->pong, &v, KERNEL_WAIT_FOREVER);
    }
    kernel_stop(0);
}

// One round trip is two task switches.
void BM_KernelQueuePingPong(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        kernel_init();
        board_clock_configure(BoardClockVirtual, 1.0, 0);
        PingPong p{kernel_queue_create(1, sizeof(int)), kernel_queue_create(1, sizeof(int)),
                   state.range(0)};
        kernel_task_create("ponger", 1024, 10, ponger, &p);
        kernel_task_create("pinger", 1024, 9, pinger, &p);
        state.ResumeTiming();
        kernel_start();
        state.PauseTiming();
        kernel_queue_delete(p.ping);
        kernel_queue_delete(p.pong);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
    state.SetLabel("items = task switches");
}
BENCHMARK(BM_KernelQueuePingPong)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same hand-over between two free-running host threads.
void BM_HostThreadsPingPong(benchmark::State& state) {
    for (auto _ : state) {
        std::mutex m;
        std::condition_variable cv;
        int turn = 0;
        const int64_t rounds = state.range(0);
        std::thread other([&] {
            for (int64_t i = 0; i < rounds; i++) {
                std::unique_lock lk(m);
                cv.wait(lk, [&] { return turn == 1; });
                turn = 0;
                cv.notify_all();
            }
        });
        for (int64_t i = 0; i < rounds; i++) {
            std::unique_lock lk(m);
            turn = 1;
            cv.notify_all();
            cv.wait(lk, [&] { return turn == 0; });
        }
        other.join();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
    state.SetLabel("items = hand-overs");
}
BENCHMARK(BM_HostThreadsPingPong)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Round trips over two pipes: the far end is a host thread; the near end reads its pipe in a
// host wait when on_kernel is set (a task, on a CPU that idles meanwhile), else it is a plain
// host thread.
struct PipeTrip {
    int to_near[2];
    int to_far[2];
    int64_t rounds;
};

void near_end(PipeTrip* p, bool on_kernel) {
    char byte = 0;
    for (int64_t i = 0; i < p->rounds; i++) {
        if (on_kernel) kernel_host_wait_begin();
        ssize_t r = read(p->to_near[0], &byte, 1);
        if (on_kernel) kernel_host_wait_end();
        r = write(p->to_far[1], &byte, 1);
        (void)r;
    }
}

void far_end(PipeTrip* p) {
    char byte = 1;
    for (int64_t i = 0; i < p->rounds; i++) {
        ssize_t r = write(p->to_near[1], &byte, 1);
        r = read(p->to_far[0], &byte, 1);
        (void)r;
    }
}

void host_wait_task(void* arg) {
    near_end(static_cast<PipeTrip*>(arg), true);
    kernel_stop(0);
}

void BM_PipeRoundTrip(benchmark::State& state, bool on_kernel) {
    PipeTrip p{};
    p.rounds = state.range(0);
    if (pipe(p.to_near) != 0 || pipe(p.to_far) != 0) std::abort();
    for (auto _ : state) {
        std::thread far(far_end, &p);
        if (on_kernel) {
            kernel_init();
            board_clock_configure(BoardClockReal, 1.0, 0);
            kernel_task_create("near", 1024, 9, host_wait_task, &p);
            kernel_start();
        } else {
            near_end(&p, false);
        }
        far.join();
    }
    for (int fd : {p.to_near[0], p.to_near[1], p.to_far[0], p.to_far[1]}) close(fd);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetLabel("items = round trips");
}
BENCHMARK_CAPTURE(BM_PipeRoundTrip, task_in_host_wait, true)
    ->Arg(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PipeRoundTrip, host_threads, false)
    ->Arg(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

double process_cpu_seconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void sleeper(void* arg) {
    kernel_task_delay(*static_cast<KernelTick*>(arg));
    kernel_stop(0);
}

// Host CPU used while every task sleeps for 10 s on the real clock: should be close to zero.
void BM_IdleKernelRealClock(benchmark::State& state) {
    double cpu = 0;
    for (auto _ : state) {
        KernelTick ticks = 10'000;
        kernel_init();
        board_clock_configure(BoardClockReal, 1.0, 0);
        kernel_task_create("sleeper", 1024, 8, sleeper, &ticks);
        double before = process_cpu_seconds();
        kernel_start();
        cpu = process_cpu_seconds() - before;
    }
    state.counters["cpu_ms_per_10s"] = cpu * 1000;
    state.counters["cpu_percent"] = cpu / 10.0 * 100;
}
BENCHMARK(BM_IdleKernelRealClock)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

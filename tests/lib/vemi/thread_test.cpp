// Threads: life cycle and state callbacks, the reaper, join, appids, signals, flags, stdio,
// delays and the thread list.

#include <gtest/gtest.h>
#include <kernel/board.h>
#include <kernel/kernel.h>
#include <vemi/core/memmgr.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include <string>
#include <vector>

#include "firmware_run.h"
#include "firmware_stdio.h"

namespace {

// The two vectors grow together, so each entry in seen_in names the thread that delivered the
// state at the same index.
struct StateLog {
    std::vector<VemiThreadState> states;
    std::vector<std::string> seen_in;
};

// Records each state change and the name of the thread that is current while the callback runs, so
// the test can check which thread reports each transition.
void record_state(VemiThread*, VemiThreadState state, void* context) {
    auto* log = static_cast<StateLog*>(context);
    log->states.push_back(state);
    log->seen_in.push_back(vemi_thread_get_name(vemi_thread_get_current_id()));
}

}  // namespace

TEST(Thread, LifeCycleReturnCodeAndStateCallbackOrder) {
    StateLog log;
    int32_t code = -1;
    run_firmware([&] {
        VemiThread* t = vemi_thread_alloc_ex(
            "worker", 1024, [](void*) -> int32_t { return 5; }, nullptr);
        vemi_thread_set_state_callback(t, record_state);
        vemi_thread_set_state_context(t, &log);
        // A freshly allocated thread starts out Stopped, before any callback fires.
        EXPECT_EQ(vemi_thread_get_state(t), VemiThreadStateStopped);
        vemi_thread_start(t);
        EXPECT_TRUE(vemi_thread_join(t));
        code = vemi_thread_get_return_code(t);
        // Restarting after the join runs the thread a second time, which produces the other four
        // of the eight expected callbacks.
        vemi_thread_start(t);  // a stopped thread may run again
        vemi_thread_join(t);
        vemi_thread_free(t);
    });
    EXPECT_EQ(code, 5);
    // Asserted rather than expected so that the four-element slices below never read past the end.
    ASSERT_EQ(log.states.size(), 8u);
    EXPECT_EQ(std::vector<VemiThreadState>(log.states.begin(), log.states.begin() + 4),
              (std::vector<VemiThreadState>{VemiThreadStateStarting, VemiThreadStateRunning,
                                            VemiThreadStateStopping, VemiThreadStateStopped}));
    // The creator reports Starting and the worker reports Running and Stopping. Stopped arrives on
    // "Init", the kernel task that run_firmware creates to run vemi_thread_scrub.
    EXPECT_EQ(std::vector<std::string>(log.seen_in.begin(), log.seen_in.begin() + 4),
              (std::vector<std::string>{"test", "worker", "worker", "Init"}))
        << "Stopped comes from the reaper";
}

TEST(Thread, JoinerMayFreeTheThreadInTheStoppedCallback) {
    // The reaper calls the Stopped callback through pointers it read before publishing the
    // state; a callback that frees the thread is how hook threads end.
    int freed = 0;
    run_firmware([&] {
        // Three threads are started without any join, so only the Stopped callback can free them.
        for (int i = 0; i < 3; i++) {
            VemiThread* t = vemi_thread_alloc_ex(
                "hook", 1024, [](void*) -> int32_t { return 0; }, nullptr);
            vemi_thread_set_state_context(t, &freed);
            vemi_thread_set_state_callback(
                t, [](VemiThread* thread, VemiThreadState state, void* ctx) {
                    // Earlier states arrive while the thread is still in use, so freeing before
                    // Stopped would pull the thread out from under its own run.
                    if (state != VemiThreadStateStopped) return;
                    vemi_thread_free(thread);
                    ++*static_cast<int*>(ctx);
                });
            vemi_thread_start(t);
        }
        // The delay lets the reaper deliver all three Stopped callbacks before the body returns
        // and freed is checked.
        vemi_delay_ms(10);
    });
    EXPECT_EQ(freed, 3);
}

// The appid is never set on the new thread, yet it reports "plim", the appid of the body thread
// that created it. The idle task, created by the kernel, reports "system".
TEST(Thread, AppidsComeFromTheCreator) {
    std::string inherited;
    run_firmware(
        [&] {
            VemiThread* t = vemi_thread_alloc();
            vemi_thread_set_stack_size(t, 512);
            vemi_thread_set_callback(t, [](void* out) -> int32_t {
                *static_cast<std::string*>(out) =
                    vemi_thread_get_appid(vemi_thread_get_current_id());
                return 0;
            });
            vemi_thread_set_context(t, &inherited);
            vemi_thread_start(t);
            vemi_thread_join(t);
            vemi_thread_free(t);
            EXPECT_STREQ(vemi_thread_get_appid(kernel_idle_task()), "system");
        },
        {.appid = "plim"});
    EXPECT_EQ(inherited, "plim");
}

TEST(Thread, SignalsRunTheHandlerInTheCaller) {
    run_firmware([] {
        VemiThread* self = vemi_thread_get_current();
        // With no signal callback set, the signal is not handled and the call returns false.
        EXPECT_FALSE(vemi_thread_signal(self, VemiSignalExit, nullptr));
        std::string where;
        vemi_thread_set_signal_callback(
            self,
            [](uint32_t signal, void* arg, void* ctx) {
                *static_cast<std::string*>(ctx) =
                    std::to_string(signal) + ":" + static_cast<const char*>(arg);
                return true;
            },
            &where);
        // The handler has filled where before vemi_thread_signal returns, which shows that it runs
        // in the signalling thread, and its return value becomes the call's result.
        EXPECT_TRUE(vemi_thread_signal(self, VemiSignalCustom, const_cast<char*>("go")));
        EXPECT_EQ(where, "100:go");
        // The callback is cleared here because its context points at where, a local that ends with
        // this lambda.
        vemi_thread_set_signal_callback(self, nullptr, nullptr);
    });
}

TEST(ThreadFlags, ResultsWaitsAndPartialBits) {
    run_firmware([] {
        VemiThreadId self = vemi_thread_get_current_id();
        // With no flags set and a zero wait, the call reports a resource error rather than a
        // time-out.
        EXPECT_EQ(vemi_thread_flags_wait(0x1, VemiFlagWaitAny, 0), uint32_t(VemiFlagErrorResource));
        EXPECT_EQ(vemi_thread_flags_set(nullptr, 1), uint32_t(VemiFlagErrorParameter));
        // The top bit is rejected as a parameter error.
        EXPECT_EQ(vemi_thread_flags_set(self, 0x80000000u), uint32_t(VemiFlagErrorParameter));
        // Setting returns the flags afterwards: 0x2, then 0x2 | 0x8 = 0xA.
        EXPECT_EQ(vemi_thread_flags_set(self, 0x2), 0x2u);
        EXPECT_EQ(vemi_thread_flags_set(self, 0x8), 0xAu);

        // Only one of two bits: WaitAll keeps waiting and keeps it; the time-out covers it all.
        uint32_t t0 = vemi_get_tick();
        // The flags are 0xA, so of the mask 0x3 only 0x2 is set. WaitAll runs the full 10 ticks
        // and leaves all bits untouched.
        EXPECT_EQ(vemi_thread_flags_wait(0x3, VemiFlagWaitAll, 10), uint32_t(VemiFlagErrorTimeout));
        EXPECT_EQ(vemi_get_tick() - t0, 10u);
        EXPECT_EQ(vemi_thread_flags_get(), 0xAu);

        // The helper sets the missing bit 0x1 after 4 ticks. The wait then returns 0x3 at tick 4
        // and clears exactly the matched bits, leaving 0xA & ~0x3 = 0x8.
        VemiThread* helper = vemi_thread_alloc_ex(
            "setter", 1024,
            [](void* target) -> int32_t {
                vemi_delay_tick(4);
                vemi_thread_flags_set(target, 0x1);
                return 0;
            },
            self);
        vemi_thread_start(helper);
        t0 = vemi_get_tick();
        EXPECT_EQ(vemi_thread_flags_wait(0x3, VemiFlagWaitAll, 50), 0x3u);
        EXPECT_EQ(vemi_get_tick() - t0, 4u);
        EXPECT_EQ(vemi_thread_flags_get(), 0x8u) << "matched bits cleared, others kept";
        // NoClear leaves 0x8 in place, so the clear that follows still finds it and returns the
        // flags as they were before clearing.
        EXPECT_EQ(vemi_thread_flags_wait(0x8, VemiFlagNoClear, 0), 0x8u);
        EXPECT_EQ(vemi_thread_flags_clear(0x8), 0x8u);
        vemi_thread_join(helper);
        vemi_thread_free(helper);
    });
}

namespace {

struct Lines {
    std::vector<std::string> lines;
};

// Each flushed chunk becomes one entry, so the test can see where the buffer was cut.
void collect(const char* data, size_t size, void* context) {
    static_cast<Lines*>(context)->lines.emplace_back(data, size);
}

}  // namespace

// "abc" is held back until a newline arrives. "d\nef" flushes "abcd\n" and keeps "ef", and the
// firmware helpers' output joins that pending "ef". The final "tail", which has no newline, is
// flushed only when the thread ends.
TEST(ThreadStdio, OutputIsLineBufferedPerThreadAndFlushedAtTheEnd) {
    Lines out;
    run_firmware([&] {
        VemiThread* t = vemi_thread_alloc_ex(
            "printer", 2048,
            [](void* ctx) -> int32_t {
                // The callback is installed from inside the thread, since stdout handling is per
                // thread.
                vemi_thread_set_stdout_callback(collect, ctx);
                vemi_thread_stdout_write("abc", 3);
                EXPECT_TRUE(static_cast<Lines*>(ctx)->lines.empty()) << "no newline yet";
                vemi_thread_stdout_write("d\nef", 4);
                fw_print_greeting(3);
                fw_put_text("x");
                vemi_thread_stdout_write("tail", 4);
                return 0;
            },
            &out);
        vemi_thread_start(t);
        vemi_thread_join(t);
        vemi_thread_free(t);
    });
    EXPECT_EQ(out.lines, (std::vector<std::string>{"abcd\n", "efhello 3x\n", "!\n", "tail"}));
}

// Unread bytes are served first: "ab" fills two places and the callback supplies the other two as
// 'z', giving "abzz".
TEST(ThreadStdio, InputComesFromUnreadBytesThenTheCallback) {
    run_firmware([] {
        vemi_thread_set_stdin_callback(
            [](char* buffer, size_t size, VemiWait, void*) -> size_t {
                for (size_t i = 0; i < size; i++) buffer[i] = 'z';
                return size;
            },
            nullptr);
        vemi_thread_stdin_unread("ab", 2);
        char buf[4];
        EXPECT_EQ(vemi_thread_stdin_read(buf, 4, 0), 4u);
        EXPECT_EQ(std::string(buf, 4), "abzz");
        EXPECT_EQ(fw_read_char(), 'z');
        vemi_thread_set_stdin_callback(nullptr, nullptr);
        vemi_thread_stdin_unread("q", 1);
        // With the callback gone, a read returns only the one unread byte, not the four requested.
        EXPECT_EQ(vemi_thread_stdin_read(buf, 4, 0), 1u);
    });
}

TEST(Delay, MillisecondsNeverShortAndTicksExact) {
    run_firmware([] {
        uint32_t t0 = vemi_get_tick();
        // At 1000 ticks per second, a 1 ms delay takes 2 ticks, never less than the time asked
        // for. vemi_delay_tick(7), in contrast, takes exactly 7.
        vemi_delay_ms(1);
        EXPECT_EQ(vemi_get_tick() - t0, 2u);
        t0 = vemi_get_tick();
        vemi_delay_tick(7);
        EXPECT_EQ(vemi_get_tick() - t0, 7u);
        t0 = vemi_get_tick();
        // A zero delay adds no ticks, so the 3 ticks measured come from the 3000 µs spin alone.
        vemi_delay_ms(0);
        vemi_delay_us(3000);  // spins, the clock still moves
        EXPECT_EQ(vemi_get_tick() - t0, 3u);
        EXPECT_EQ(vemi_kernel_get_tick_frequency(), 1000u);
        EXPECT_TRUE(vemi_kernel_is_running());
        EXPECT_FALSE(vemi_kernel_is_irq_or_masked());
        // Inside a critical section the kernel reports itself masked; outside, in a plain thread,
        // it does not.
        VEMI_CRITICAL_ENTER();
        EXPECT_TRUE(vemi_kernel_is_irq_or_masked());
        VEMI_CRITICAL_EXIT();
    });
}

TEST(ThreadList, CpuSharesAndGoneThreads) {
    run_firmware([] {
        VemiThreadList* list = vemi_thread_list_alloc();
        // The keys are plain pointer values that are never dereferenced, and inserting an existing
        // key returns the same item.
        VemiThreadListItem* a = vemi_thread_list_get_or_insert(list, reinterpret_cast<void*>(1));
        VemiThreadListItem* b = vemi_thread_list_get_or_insert(list, reinterpret_cast<void*>(2));
        EXPECT_EQ(vemi_thread_list_get_or_insert(list, reinterpret_cast<void*>(1)), a);
        a->counter_previous = 100, a->counter_current = 350, a->tick = 7;
        b->counter_previous = 500, b->counter_current = 500, b->tick = 7;
        // a's counter moved 350 − 100 = 250 against a step of 1000, which the test expects to read
        // as 25% CPU. b's counter did not move, so it reads 0.
        vemi_thread_list_process(list, 1000, 7);
        vemi_thread_list_process(list, 2000, 7);
        EXPECT_FLOAT_EQ(a->cpu, 25.0f);
        EXPECT_FLOAT_EQ(b->cpu, 0.0f) << "a counter that did not move";
        // An item whose tick lags the snapshot tick passed to process (6 against 7) is removed on
        // the next pass.
        b->tick = 6;  // not in the latest snapshot: the thread has gone
        vemi_thread_list_process(list, 3000, 7);
        EXPECT_EQ(vemi_thread_list_size(list), 1u);
        EXPECT_EQ(vemi_thread_list_get_at(list, 0), a);
        vemi_thread_list_free(list);
    });
}

TEST(ThreadList, EnumerateSeesEveryTask) {
    run_firmware([] {
        VemiThreadList* list = vemi_thread_list_alloc();
        // Two enumerations with a delay between them, presumably so the counters have moved
        // between snapshots. The expected entries list the five tasks of a firmware run, in
        // enumeration order.
        ASSERT_TRUE(vemi_thread_enumerate(list));
        vemi_delay_ms(5);
        ASSERT_TRUE(vemi_thread_enumerate(list));
        std::vector<std::string> seen;
        for (size_t i = 0; i < vemi_thread_list_size(list); i++) {
            VemiThreadListItem* item = vemi_thread_list_get_at(list, i);
            seen.push_back(std::string(item->name) + "/" + item->app_id + "/" + item->state);
            // Every task has used some of its stack, so the least free space stays below the stack
            // size.
            EXPECT_GT(item->stack_size, item->stack_min_free);
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"Init/system/Blocked", "test/test/Running",
                                                  "driver/system/Blocked", "IDLE/system/Ready",
                                                  "Tmr Svc/system/Blocked"}));
        vemi_thread_list_free(list);
    });
}

class ThreadDeathTest : public testing::Test {
   protected:
    // The "threadsafe" style runs each death test in a freshly started copy of the test binary
    // instead of a fork of this process.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each misuse ends the device with exit code 70 and the message shown: a service thread that
// returns, a thread joining itself, renaming a running thread, a stack size of 1022, and priority
// 32.
TEST_F(ThreadDeathTest, MisuseStopsTheDevice) {
    EXPECT_EXIT(run_firmware([] {
                    VemiThread* t = vemi_thread_alloc_service(
                        "Svc", 1024, [](void*) -> int32_t { return 0; }, nullptr);
                    vemi_thread_start(t);
                    vemi_delay_ms(5);
                }),
                testing::ExitedWithCode(70), "\\[Svc\\] Service threads MUST NOT return");
    EXPECT_EXIT(run_firmware([] { vemi_thread_join(vemi_thread_get_current()); }),
                testing::ExitedWithCode(70), "a thread cannot join itself");
    EXPECT_EXIT(run_firmware([] { vemi_thread_set_name(vemi_thread_get_current(), "x"); }),
                testing::ExitedWithCode(70), "thread is not stopped");
    EXPECT_EXIT(run_firmware([] { vemi_thread_set_stack_size(vemi_thread_alloc(), 1022); }),
                testing::ExitedWithCode(70), "bad stack size");
    EXPECT_EXIT(
        run_firmware([] { vemi_thread_set_priority(vemi_thread_alloc(), VemiThreadPriority(32)); }),
        testing::ExitedWithCode(70), "thread priority out of range");
}

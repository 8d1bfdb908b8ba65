// The event loop on the virtual clock: dispatch order, level and edge subscriptions, timers,
// the tick, deferred calls, custom events and stopping; and the standalone timers.

#include <gtest/gtest.h>
#include <kernel/kernel.h>
#include <vemi/core/event_loop.h>
#include <vemi/core/thread.h>
#include <vemi/core/timer.h>
#include <vemi/core/vemi_kernel.h>

#include <string>
#include <vector>

#include "firmware_run.h"

namespace {

// A loop on the test thread, stopped after `ticks` by a one-shot timer.
struct Loop {
    // Allocated by the constructor on the creating thread. The death test below shows that use
    // from any other thread is fatal, so a Loop is built inside the firmware body.
    VemiEventLoop* loop = vemi_event_loop_alloc();
    std::vector<std::string> trace;
    VemiEventLoopTimer* stopper = nullptr;

    // Each run arms a fresh one-shot stopper, runs until it fires, then frees it, so no timer of
    // the loop is left when the Loop is destroyed.
    void run_for(uint32_t ticks) {
        stopper = vemi_event_loop_timer_alloc(
            loop, [](void* l) { vemi_event_loop_stop(static_cast<VemiEventLoop*>(l)); },
            VemiEventLoopTimerTypeOnce, loop);
        vemi_event_loop_timer_start(stopper, ticks);
        vemi_event_loop_run(loop);
        vemi_event_loop_timer_free(stopper);
    }
    // Entries read name@tick, e.g. a1@0.
    void note(const std::string& s) { trace.push_back(s + "@" + std::to_string(vemi_get_tick())); }
    // Subscriptions and timers must be gone before this runs.
    ~Loop() { vemi_event_loop_free(loop); }
};

struct Sub {
    Loop* l;
    const char* name;
    VemiMessageQueue* q;
};

// Takes exactly one value with a zero timeout, so each call shows one served readiness.
void take_one(VemiEventLoopObject* object, void* context) {
    auto* s = static_cast<Sub*>(context);
    int v;
    EXPECT_EQ(vemi_message_queue_get(static_cast<VemiMessageQueue*>(object), &v, 0), VemiStatusOk);
    s->l->note(std::string(s->name) + std::to_string(v));
}

VemiMessageQueue* queue_with(std::initializer_list<int> values) {
    // Room for 8 ints; the zero-timeout puts rely on the values fitting.
    VemiMessageQueue* q = vemi_message_queue_alloc(8, sizeof(int));
    for (int v : values) vemi_message_queue_put(q, &v, 0);
    return q;
}

}  // namespace

TEST(EventLoop, ReadySubscriptionsAreServedRoundRobinOneCallbackPerPass) {
    std::vector<std::string> trace;
    run_firmware([&] {
        Loop l;
        VemiMessageQueue* a = queue_with({1, 2, 3});  // already holds messages: no new put needed
        VemiMessageQueue* b = queue_with({9});
        Sub sa{&l, "a", a}, sb{&l, "b", b};
        vemi_event_loop_subscribe_message_queue(l.loop, a, VemiEventLoopEventIn, take_one, &sa);
        vemi_event_loop_subscribe_message_queue(l.loop, b, VemiEventLoopEventIn, take_one, &sb);
        EXPECT_TRUE(vemi_event_loop_is_subscribed(l.loop, a));
        // All four callbacks run at tick 0, one per ready subscription per pass, a before b. b is
        // empty after 9, so a alone serves 2 and 3, and the stopper ends the run at 5.
        l.run_for(5);
        vemi_event_loop_unsubscribe(l.loop, a);
        vemi_event_loop_unsubscribe(l.loop, b);
        EXPECT_FALSE(vemi_event_loop_is_subscribed(l.loop, a));
        vemi_message_queue_free(a);
        vemi_message_queue_free(b);
        trace = l.trace;
    });
    EXPECT_EQ(trace, (std::vector<std::string>{"a1@0", "b9@0", "a2@0", "a3@0"}));
}

TEST(EventLoop, MessagesFromAnotherThreadAndOutSubscriptions) {
    std::vector<std::string> trace;
    run_firmware([&] {
        Loop l;
        // Capacity 1, so each of the producer's waiting puts completes only once the loop has
        // taken the previous value.
        VemiMessageQueue* q = vemi_message_queue_alloc(1, sizeof(int));
        Sub s{&l, "q", q};
        vemi_event_loop_subscribe_message_queue(l.loop, q, VemiEventLoopEventIn, take_one, &s);
        VemiThread* producer = vemi_thread_alloc_ex(
            "producer", 1024,
            [](void* queue) -> int32_t {
                for (int i = 1; i <= 3; i++) {
                    // Values arrive at ticks 10, 20 and 30, each waking the loop at once.
                    vemi_delay_tick(10);
                    vemi_message_queue_put(static_cast<VemiMessageQueue*>(queue), &i,
                                           VemiWaitForever);
                }
                return 0;
            },
            q);
        vemi_thread_start(producer);
        // The three values are in by 30; the stopper ends this run at 50.
        l.run_for(50);
        vemi_event_loop_unsubscribe(l.loop, q);

        // Out: space available. A full queue is not ready; a get makes it ready.
        int v = 5;
        vemi_message_queue_put(q, &v, 0);
        vemi_event_loop_subscribe_message_queue(
            l.loop, q, VemiEventLoopEventOut,
            [](VemiEventLoopObject*, void* ctx) {
                auto* sub = static_cast<Sub*>(ctx);
                sub->l->note("space");
                vemi_event_loop_unsubscribe(sub->l->loop, sub->q);  // from its own callback
            },
            &s);
        // Runs on the first pass and empties the slot, which makes the Out subscription ready on
        // the same tick: space@50, as the previous run ended at 50.
        vemi_event_loop_pend_callback(
            l.loop,
            [](void* queue) {
                int w;
                vemi_message_queue_get(static_cast<VemiMessageQueue*>(queue), &w, 0);
            },
            q);
        l.run_for(5);
        EXPECT_FALSE(vemi_event_loop_is_subscribed(l.loop, q));
        // The producer returned after its third put, so the join does not wait.
        vemi_thread_join(producer);
        vemi_thread_free(producer);
        vemi_message_queue_free(q);
        trace = l.trace;
    });
    EXPECT_EQ(trace, (std::vector<std::string>{"q1@10", "q2@20", "q3@30", "space@50"}));
}

// A callback that refills its own queue notifies its item while it runs: the item must go back
// into the waiting list once, not twice.
TEST(EventLoop, CallbackThatRefillsItsOwnQueue) {
    int calls = 0;
    run_firmware([&] {
        Loop l;
        // One value to start; each call takes it and puts it back until the fifth, all within the
        // two-tick run, so calls counts each readiness exactly once.
        VemiMessageQueue* q = queue_with({0});
        struct Ctx {
            Loop* l;
            int* calls;
        } ctx{&l, &calls};
        vemi_event_loop_subscribe_message_queue(
            l.loop, q, VemiEventLoopEventIn,
            [](VemiEventLoopObject* object, void* c) {
                auto* x = static_cast<Ctx*>(c);
                auto* queue = static_cast<VemiMessageQueue*>(object);
                int v;
                vemi_message_queue_get(queue, &v, 0);
                if (++*x->calls < 5) vemi_message_queue_put(queue, &v, 0);
            },
            &ctx);
        l.run_for(2);
        vemi_event_loop_unsubscribe(l.loop, q);
        vemi_message_queue_free(q);
    });
    EXPECT_EQ(calls, 5);
}

TEST(EventLoop, EdgeSubscriptionFiresOncePerNotificationAndOnceFlagOnlyOnce) {
    int edge_calls = 0, once_calls = 0;
    run_firmware([&] {
        Loop l;
        VemiEventFlag* flag = vemi_event_flag_alloc();
        VemiSemaphore* sem = vemi_semaphore_alloc(5, 0);
        vemi_event_loop_subscribe_event_flag(
            l.loop, flag, VemiEventLoopEvent(VemiEventLoopEventIn | VemiEventLoopEventFlagEdge),
            [](VemiEventLoopObject*, void* n) { ++*static_cast<int*>(n); }, &edge_calls);
        vemi_event_loop_subscribe_semaphore(
            l.loop, sem, VemiEventLoopEvent(VemiEventLoopEventIn | VemiEventLoopEventFlagOnce),
            [](VemiEventLoopObject*, void* n) { ++*static_cast<int*>(n); }, &once_calls);
        vemi_event_flag_set(flag, 0x1);  // stays set: level mode would call for ever
        // Two releases make the semaphore ready twice, but Once removes the subscription after its
        // first call.
        vemi_semaphore_release(sem);
        vemi_semaphore_release(sem);
        l.run_for(3);
        EXPECT_EQ(edge_calls, 1);
        // A new set is a new notification, so the edge subscription fires a second time.
        vemi_event_flag_set(flag, 0x2);
        l.run_for(3);
        EXPECT_FALSE(vemi_event_loop_is_subscribed(l.loop, sem)) << "Once: gone after its call";
        vemi_event_loop_unsubscribe(l.loop, flag);
        vemi_event_flag_free(flag);
        vemi_semaphore_free(sem);
    });
    EXPECT_EQ(edge_calls, 2);
    EXPECT_EQ(once_calls, 1);
}

namespace {

struct TimerCase {
    Loop* l;
    const char* name;
    VemiEventLoopTimer* timer = nullptr;
    // When non-zero, the callback blocks this long on its first run and then clears it, standing
    // in for one slow callback.
    uint32_t block_ticks = 0;
};

void timer_fired(void* context) {
    auto* t = static_cast<TimerCase*>(context);
    t->l->note(t->name);
    if (t->block_ticks) {
        vemi_delay_tick(t->block_ticks);
        t->block_ticks = 0;
    }
}

}  // namespace

TEST(EventLoopTimer, OrderOfStartsAndIntervals) {
    std::vector<std::string> trace;
    run_firmware([&] {
        Loop l;
        TimerCase a{&l, "a"}, b{&l, "b"}, c{&l, "c"};
        for (TimerCase* t : {&a, &b, &c})
            t->timer =
                vemi_event_loop_timer_alloc(l.loop, timer_fired, VemiEventLoopTimerTypeOnce, t);
        vemi_event_loop_timer_start(a.timer, 100);
        // Same deadline as a: same-tick timers fire in the order they were started, a before b.
        vemi_event_loop_timer_start(b.timer, 100);
        vemi_event_loop_timer_start(c.timer, 50);
        // c is due at 50, before a and b at 100.
        l.run_for(200);
        // A one-shot keeps its interval after firing but is no longer running.
        EXPECT_EQ(vemi_event_loop_timer_get_interval(c.timer), 50u);
        EXPECT_FALSE(vemi_event_loop_timer_is_running(c.timer));
        for (TimerCase* t : {&a, &b, &c}) vemi_event_loop_timer_free(t->timer);
        trace = l.trace;
    });
    EXPECT_EQ(trace, (std::vector<std::string>{"c@50", "a@100", "b@100"}));
}

// One late fire and the phase kept: a periodic 100-tick timer whose callback blocked for 250
// ticks fires once late (at 350), then on its grid again (400), never three times in a row.
TEST(EventLoopTimer, PeriodicTimerSkipsMissedPeriodsAndKeepsItsPhase) {
    std::vector<std::string> trace;
    run_firmware([&] {
        Loop l;
        TimerCase p{&l, "p"};
        // Only the first call blocks, from 100 to 350.
        p.block_ticks = 250;
        p.timer =
            vemi_event_loop_timer_alloc(l.loop, timer_fired, VemiEventLoopTimerTypePeriodic, &p);
        vemi_event_loop_timer_start(p.timer, 100);
        // The stopper at 450 ends the run after p's on-grid fire at 400.
        l.run_for(450);
        vemi_event_loop_timer_free(p.timer);
        trace = l.trace;
    });
    EXPECT_EQ(trace, (std::vector<std::string>{"p@100", "p@350", "p@400"}));
}

TEST(EventLoopTimer, RequestsReplaceEachOtherAndZeroPeriodRunsEveryTick) {
    std::vector<std::string> trace;
    run_firmware([&] {
        Loop l;
        TimerCase a{&l, "a"}, z{&l, "z"};
        a.timer = vemi_event_loop_timer_alloc(l.loop, timer_fired, VemiEventLoopTimerTypeOnce, &a);
        vemi_event_loop_timer_start(a.timer, 10);
        vemi_event_loop_timer_start(a.timer, 30);  // the last request wins: armed once, at 30
        z.timer =
            vemi_event_loop_timer_alloc(l.loop, timer_fired, VemiEventLoopTimerTypePeriodic, &z);
        // Period 0 fires on every tick: at 1 and 2 before the stopper at 3.
        vemi_event_loop_timer_start(z.timer, 0);
        TimerCase s{&l, "s"};
        s.timer = vemi_event_loop_timer_alloc(
            l.loop,
            [](void* ctx) {
                auto* self = static_cast<TimerCase*>(ctx);
                self->l->note("s");
                vemi_event_loop_timer_start(self->timer, 5);  // start then stop: stays stopped
                vemi_event_loop_timer_stop(self->timer);
            },
            VemiEventLoopTimerTypeOnce, &s);
        vemi_event_loop_timer_start(s.timer, 2);
        l.run_for(3);
        // Armed for 30 at tick 0 and read at 3: 30 - 3 = 27.
        EXPECT_EQ(vemi_event_loop_timer_get_remaining_time(a.timer), 27u);
        vemi_event_loop_timer_stop(z.timer);
        // A fresh stopper from tick 3 ends this run at 43, after a fires at 30.
        l.run_for(40);
        for (TimerCase* t : {&a, &z, &s}) vemi_event_loop_timer_free(t->timer);
        trace = l.trace;
    });
    // At 2, "s" (started at 0) goes before "z" (re-armed at 1); at 3 the stopper ends the run.
    EXPECT_EQ(trace, (std::vector<std::string>{"z@1", "s@2", "z@2", "a@30"}));
}

TEST(EventLoop, TickRunsWhenNoTimerExpiresAndCatchesUpKeepingPhase) {
    std::vector<uint32_t> ticks;
    run_firmware([&] {
        Loop l;
        // Interval 10 from tick 0. Setting interval 0 with a null callback at the end clears the
        // tick, while interval 0 with a callback is fatal.
        vemi_event_loop_tick_set(
            l.loop, 10,
            [](void* out) {
                static_cast<std::vector<uint32_t>*>(out)->push_back(vemi_get_tick());
                if (vemi_get_tick() == 20) vemi_delay_tick(25);  // late: 30 and 40 are caught up
            },
            &ticks);
        // Trace: 10 and 20; the call at 20 blocks to 45, where the missed 30 and 40 each run once.
        // Then 50 and 60 follow on the original phase, and the stopper at 65 ends the run.
        l.run_for(65);
        vemi_event_loop_tick_set(l.loop, 0, nullptr, nullptr);
    });
    EXPECT_EQ(ticks, (std::vector<uint32_t>{10, 20, 45, 45, 50, 60}));
}

TEST(EventLoop, DeferredCallsRunInOrderIncludingOnesQueuedMeanwhile) {
    std::string order;
    run_firmware([&] {
        Loop l;
        struct Ctx {
            Loop* l;
            std::string* order;
        } ctx{&l, &order};
        vemi_event_loop_pend_callback(
            l.loop,
            [](void* c) {
                auto* x = static_cast<Ctx*>(c);
                *x->order += "1";
                // Pended from inside a pended callback, it runs after 2 in the same run, giving
                // 123.
                vemi_event_loop_pend_callback(
                    x->l->loop, [](void* c2) { *static_cast<Ctx*>(c2)->order += "3"; }, x);
            },
            &ctx);
        vemi_event_loop_pend_callback(
            l.loop, [](void* c) { *static_cast<Ctx*>(c)->order += "2"; }, &ctx);
        l.run_for(1);
    });
    EXPECT_EQ(order, "123");
}

TEST(EventLoop, CustomEventsAccumulateUntilAHandlerTakesThemAll) {
    std::vector<uint32_t> delivered;
    run_firmware([&] {
        Loop l;
        vemi_event_loop_set_custom_event(l.loop, 0x1);
        vemi_event_loop_set_custom_event(l.loop, 0x4);
        l.run_for(2);  // no handler yet: the bits wait
        vemi_event_loop_set_custom_event(l.loop, 0x10);
        // The first call gets 0x1 | 0x4 | 0x10 = 0x15 at once; the later 0x2 arrives in a call of
        // its own.
        vemi_event_loop_set_custom_event_callback(
            l.loop,
            [](uint32_t events, void* out) {
                static_cast<std::vector<uint32_t>*>(out)->push_back(events);
            },
            &delivered);
        l.run_for(2);
        vemi_event_loop_set_custom_event(l.loop, 0x2);
        l.run_for(2);
    });
    EXPECT_EQ(delivered, (std::vector<uint32_t>{0x15, 0x2}));
}

TEST(EventLoop, StopEndsTheLoopWithoutTheOtherPendingWorkAndExitSignalStopsIt) {
    bool pended_ran = false;
    run_firmware([&] {
        // A bare loop with no stopper timer, so only stop and the exit signal end its runs.
        VemiEventLoop* loop = vemi_event_loop_alloc();
        vemi_event_loop_pend_callback(
            loop, [](void* ran) { *static_cast<bool*>(ran) = true; }, &pended_ran);
        // Stop before run: run returns without serving the pending callback.
        vemi_event_loop_stop(loop);
        vemi_event_loop_run(loop);
        EXPECT_FALSE(pended_ran);

        // The loop answers the exit signal of its thread.
        EXPECT_TRUE(vemi_thread_signal(vemi_thread_get_current(), VemiSignalExit, nullptr));
        // Returns because of the exit signal sent above.
        vemi_event_loop_run(loop);
        vemi_event_loop_free(loop);
        // Once the loop is freed, the thread's signal callback is null again.
        EXPECT_EQ(vemi_thread_get_signal_callback(vemi_thread_get_current()), nullptr);
    });
}

TEST(Timer, StandaloneTimersRunInTheTimerThread) {
    std::vector<uint32_t> fired;
    run_firmware([&] {
        // A periodic 30-tick timer fired by the timer thread while this thread sleeps: it fires at
        // 30, 60 and 90, and the stop at 100 keeps the next 100 ticks silent.
        VemiTimer* t = vemi_timer_alloc(
            [](void* out) { static_cast<std::vector<uint32_t>*>(out)->push_back(vemi_get_tick()); },
            VemiTimerTypePeriodic, &fired);
        EXPECT_EQ(vemi_timer_start(t, 30), VemiStatusOk);
        EXPECT_TRUE(vemi_timer_is_running(t));
        vemi_delay_tick(100);
        EXPECT_EQ(vemi_timer_stop(t), VemiStatusOk);
        vemi_delay_tick(100);
        vemi_timer_free(t);
    });
    EXPECT_EQ(fired, (std::vector<uint32_t>{30, 60, 90}));
}

class EventLoopDeathTest : public testing::Test {
   protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EventLoopDeathTest, MisuseStopsTheDevice) {
    // A callback that does nothing; these cases check only the misuse.
    auto nothing = [](VemiEventLoopObject*, void*) {};
    EXPECT_EXIT(run_firmware([&] {
                    VemiEventLoop* loop = vemi_event_loop_alloc();
                    VemiMessageQueue* q = vemi_message_queue_alloc(1, 1);
                    vemi_event_loop_subscribe_message_queue(loop, q, VemiEventLoopEventIn, nothing,
                                                            nullptr);
                    // A second subscription of the same queue is fatal even for another event.
                    vemi_event_loop_subscribe_message_queue(loop, q, VemiEventLoopEventOut, nothing,
                                                            nullptr);
                }),
                testing::ExitedWithCode(70), "already subscribed");
    EXPECT_EXIT(run_firmware([&] {
                    VemiEventLoop* loop = vemi_event_loop_alloc();
                    VemiMessageQueue* q = vemi_message_queue_alloc(1, 1);
                    vemi_event_loop_subscribe_message_queue(loop, q, VemiEventLoopEventIn, nothing,
                                                            nullptr);
                    vemi_message_queue_free(q);
                }),
                testing::ExitedWithCode(70), "queue freed while subscribed");
    EXPECT_EXIT(run_firmware([] {
                    VemiEventLoop* loop = vemi_event_loop_alloc();
                    VemiEventLoopTimer* t = vemi_event_loop_timer_alloc(
                        loop, [](void*) {}, VemiEventLoopTimerTypeOnce, nullptr);
                    vemi_event_loop_timer_start(t, 5);
                    // The timer is still started when its loop is freed.
                    vemi_event_loop_free(loop);
                }),
                testing::ExitedWithCode(70), "freed with live timers");
    EXPECT_EXIT(run_firmware([] {
                    VemiEventLoop* loop = vemi_event_loop_alloc();
                    VemiEventLoopTimer* t = vemi_event_loop_timer_alloc(
                        loop, [](void*) {}, VemiEventLoopTimerTypeOnce, nullptr);
                    vemi_event_loop_timer_free(t);
                    // Starting a timer after its free is fatal.
                    vemi_event_loop_timer_start(t, 5);
                }),
                testing::ExitedWithCode(70), "timer already being freed");
    EXPECT_EXIT(run_firmware([] {
                    VemiEventLoop* loop = vemi_event_loop_alloc();
                    vemi_event_loop_tick_set(
                        loop, 0, [](void*) {}, nullptr);
                }),
                testing::ExitedWithCode(70), "tick with interval 0");
    EXPECT_EXIT(run_firmware([] {
                    // Static so the captureless thread function can reach the loop; the 2 ms delay
                    // lets the other thread run and call into it.
                    static VemiEventLoop* loop = vemi_event_loop_alloc();
                    VemiThread* other = vemi_thread_alloc_ex(
                        "other", 1024,
                        [](void*) -> int32_t {
                            vemi_event_loop_pend_callback(
                                loop, [](void*) {}, nullptr);
                            return 0;
                        },
                        nullptr);
                    vemi_thread_start(other);
                    vemi_delay_ms(2);
                }),
                testing::ExitedWithCode(70), "\\[other\\] event loop used from another thread");
    EXPECT_EXIT(run_firmware([] {
                    // Static so the callback can name its own timer; freeing it from inside the
                    // timer thread is fatal.
                    static VemiTimer* t = vemi_timer_alloc([](void*) { vemi_timer_free(t); },
                                                           VemiTimerTypeOnce, nullptr);
                    vemi_timer_start(t, 1);
                    vemi_delay_ms(5);
                }),
                testing::ExitedWithCode(70), "timer freed from the timer thread");
}

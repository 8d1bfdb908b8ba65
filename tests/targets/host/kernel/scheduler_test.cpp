// Who holds the CPU when: priorities, start-up order, inheritance, suspension, interrupts and
// host waits on the one-CPU kernel port.

#include <gtest/gtest.h>
#include <kernel/board.h>
#include <kernel/kernel.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kernel_run.h"

using Trace = std::vector<std::string>;

// Priority 12 outranks the test task, so spawning "high" runs it at once until it blocks on the
// empty semaphore. "low-equal" has the test task's priority of 8 and waits behind it. The give
// readies "high", which takes the CPU inside the give call, so "high runs" lands between "test
// gives" and "test continues".
TEST(Scheduler, HigherPriorityTaskMadeReadyPreemptsAtTheKernelCall) {
    Trace trace;
    run_on_kernel([&] {
        KernelSemaphore* sem = kernel_semaphore_create(1, 0);
        spawn("high", 12, [&] {
            trace.push_back("high waits");
            kernel_semaphore_take(sem, KERNEL_WAIT_FOREVER);
            trace.push_back("high runs");
        });
        spawn("low-equal", 8, [&] { trace.push_back("equal runs"); });
        trace.push_back("test gives");
        kernel_semaphore_give(sem);
        trace.push_back("test continues");
        // Giving up the CPU is the only point where "low-equal" runs, which is why "equal runs"
        // comes last.
        kernel_task_delay(1);
        kernel_semaphore_delete(sem);
    });
    EXPECT_EQ(trace,
              (Trace{"high waits", "test gives", "high runs", "test continues", "equal runs"}));
}

// Spawns at the test task's own priority do not preempt. Each yield moves the caller behind its
// equals: test→a0→b0→test again→a1→b1. The final delay lets a and b finish their second round.
TEST(Scheduler, EqualPrioritiesRunFirstComeFirstServedAndYieldRotates) {
    Trace trace;
    run_on_kernel([&] {
        for (const char* name : {"a", "b"})
            spawn(name, 8, [&trace, name] {
                for (int i = 0; i < 2; i++) {
                    trace.push_back(std::string(name) + std::to_string(i));
                    kernel_task_yield();
                }
            });
        trace.push_back("test");
        kernel_task_yield();
        trace.push_back("test again");
        kernel_task_delay(1);
    });
    EXPECT_EQ(trace, (Trace{"test", "a0", "b0", "test again", "a1", "b1"}));
}

// The firmware's start-up: a priority-4 Init task creates Normal-priority services one by one;
// each runs its set-up until it first blocks before Init creates the next.
TEST(Scheduler, StartUpSequenceRunsEachNewServiceUntilItBlocks) {
    Trace trace;
    // Init runs at 4 and each service at 16, so every spawn switches to the new service at once.
    // Control comes back only when that service blocks in its receive.
    run_on_kernel(
        [&] {
            // Nothing is ever sent to this queue, so each 5-tick receive times out. All three
            // start waiting at the same tick, and the trace expects them to wake in creation
            // order.
            KernelQueue* never = kernel_queue_create(1, 4);
            for (const char* name : {"StorageSrv", "InputSrv", "Gui"}) {
                trace.push_back(std::string("create ") + name);
                spawn(name, 16, [&trace, never, name] {
                    trace.push_back(std::string(name) + " set up");
                    uint32_t msg;
                    kernel_queue_receive(never, &msg, 5);
                    trace.push_back(std::string(name) + " loop");
                });
                trace.push_back(std::string("created ") + name);
            }
            trace.push_back("Startup complete");
            // Ten ticks outlast the 5-tick timeouts, so every "loop" entry is traced before the
            // queue is deleted.
            kernel_task_delay(10);
            kernel_queue_delete(never);
        },
        {.priority = 4});
    EXPECT_EQ(trace, (Trace{"create StorageSrv", "StorageSrv set up", "created StorageSrv",
                            "create InputSrv", "InputSrv set up", "created InputSrv", "create Gui",
                            "Gui set up", "created Gui", "Startup complete", "StorageSrv loop",
                            "InputSrv loop", "Gui loop"}));
}

// Low holds a mutex that High needs while Middle has the CPU: with inheritance Low outranks
// Middle until it lets go, so High is not held up by Middle; then Low is back below Middle.
TEST(Scheduler, PriorityInheritanceOverAMutex) {
    // Test at 2: low(3) takes the mutex and blocks on go_on. At tick 2 high(10) blocks on the
    // mutex, lifting low to 10. Middle(6) gives go_on, and low at 10 preempts it and releases.
    // High then runs to the end, middle resumes, and low, back at 3, finishes last.
    Trace trace;
    uint32_t low_priority_while_high_waits = 0;
    run_on_kernel(
        [&] {
            KernelMutex* mutex = kernel_mutex_create(false);
            KernelSemaphore* go_on = kernel_semaphore_create(1, 0);
            // The handle is kept so that middle can read low's priority while high waits.
            KernelTask* low = spawn("low", 3, [&] {
                kernel_mutex_take(mutex, KERNEL_WAIT_FOREVER);
                trace.push_back("low holds");
                kernel_semaphore_take(go_on, KERNEL_WAIT_FOREVER);
                trace.push_back("low releases");
                kernel_mutex_give(mutex);
                trace.push_back("low done at " + std::to_string(kernel_task_priority(nullptr)));
            });
            spawn("high", 10, [&] {
                // High and middle both wake at tick 2, and high runs first, so it already waits on
                // the mutex when middle reads low's priority.
                kernel_task_delay(2);
                trace.push_back("high wants");
                kernel_mutex_take(mutex, KERNEL_WAIT_FOREVER);
                trace.push_back("high holds");
                kernel_mutex_give(mutex);
            });
            spawn("middle", 6, [&] {
                kernel_task_delay(2);
                low_priority_while_high_waits = kernel_task_priority(low);
                trace.push_back("middle gives");
                kernel_semaphore_give(go_on);  // Low, lifted to 10, takes the CPU here
                trace.push_back("middle after give");
            });
            // Twenty ticks let all three tasks finish before the mutex is checked as unowned.
            kernel_task_delay(20);
            EXPECT_EQ(kernel_mutex_owner(mutex), nullptr);
            kernel_mutex_delete(mutex);
            kernel_semaphore_delete(go_on);
        },
        {.priority = 2});
    EXPECT_EQ(low_priority_while_high_waits, 10u);
    EXPECT_EQ(trace, (Trace{"low holds", "high wants", "middle gives", "low releases", "high holds",
                            "middle after give", "low done at 3"}));
}

// The test task takes the free mutex at once. "impatient" at 20 preempts at spawn and blocks for 3
// ticks, lifting the holder to 20. After its timeout the holder drops back to the test task's 8
// while still holding the mutex.
TEST(Scheduler, InheritedPriorityIsReturnedWhenTheWaiterGivesUp) {
    run_on_kernel([&] {
        KernelMutex* mutex = kernel_mutex_create(false);
        ASSERT_EQ(kernel_mutex_take(mutex, 0), KernelOk);
        spawn("impatient", 20, [&] { EXPECT_EQ(kernel_mutex_take(mutex, 3), KernelErrorTimeout); });
        EXPECT_EQ(kernel_task_priority(nullptr), 20u);
        kernel_task_delay(5);
        EXPECT_EQ(kernel_task_priority(nullptr), 8u);
        EXPECT_EQ(kernel_mutex_give(mutex), KernelOk);
        kernel_mutex_delete(mutex);
    });
}

// The give readies "high" but cannot switch while the scheduler is suspended. Suspends nest, so
// only the outer resume lets "high" run, before "resumed" is traced.
TEST(Scheduler, SuspensionKeepsTheCpuUntilResume) {
    Trace trace;
    run_on_kernel([&] {
        KernelSemaphore* sem = kernel_semaphore_create(1, 0);
        spawn("high", 20, [&] {
            kernel_semaphore_take(sem, KERNEL_WAIT_FOREVER);
            trace.push_back("high");
        });
        kernel_scheduler_suspend();
        kernel_semaphore_give(sem);
        trace.push_back("still suspended");
        kernel_scheduler_suspend();  // nests
        kernel_scheduler_resume();
        trace.push_back("inner resume");
        kernel_scheduler_resume();
        trace.push_back("resumed");
        kernel_semaphore_delete(sem);
    });
    EXPECT_EQ(trace, (Trace{"still suspended", "inner resume", "high", "resumed"}));
}

namespace {

// Filled by probe_handler: whether it ran as an interrupt, which line it served, the name of the
// task it cut into, and the queue it reports the tick on.
struct IrqProbe {
    KernelQueue* queue = nullptr;
    bool in_isr = false;
    int irq = -1;
    std::string interrupted;
};

// The send uses a zero timeout, since blocking inside a handler halts the kernel (see
// BlockingInAnInterruptIsFatal).
void probe_handler(void* context) {
    auto* p = static_cast<IrqProbe*>(context);
    p->in_isr = kernel_in_isr();
    p->irq = kernel_current_irq();
    p->interrupted = kernel_task_name(kernel_task_current());
    uint32_t value = kernel_tick();
    EXPECT_EQ(kernel_queue_send(p->queue, &value, 0), KernelOk);
}

void raise_irq7(void*) {
    board_irq_raise(7);
}

}  // namespace

// With the test task blocked forever, only IDLE can run while the virtual clock reaches the
// scheduled raise. The handler interrupts IDLE and queues the tick, waking the test. The
// expectations pair 10 000 µs with tick 10, so a tick here is 1 ms.
TEST(Scheduler, InterruptWhileIdleWakesATaskThroughAQueue) {
    IrqProbe probe;
    uint32_t received = 0;
    KernelTick woke_at = 0;
    run_on_kernel([&] {
        probe.queue = kernel_queue_create(2, sizeof(uint32_t));
        board_irq_attach(7, "UART7", 5, probe_handler, &probe);
        board_clock_call_at(kernel_time_us() + 10'000, raise_irq7, nullptr);
        ASSERT_EQ(kernel_queue_receive(probe.queue, &received, KERNEL_WAIT_FOREVER), KernelOk);
        woke_at = kernel_tick();
        EXPECT_STREQ(kernel_irq_name(7), "UART7");
        kernel_queue_delete(probe.queue);
    });
    EXPECT_TRUE(probe.in_isr);
    EXPECT_EQ(probe.irq, 7);
    EXPECT_EQ(probe.interrupted, "IDLE") << "the CPU was idle";
    EXPECT_EQ(received, 10u);
    EXPECT_EQ(woke_at, 10u);
}

// Inside the critical section the raised line stays pending, even across a yield. It is served at
// kernel_critical_exit, cutting into the test task.
TEST(Scheduler, MaskedInterruptsWaitForTheEndOfTheCriticalSection) {
    IrqProbe probe;
    run_on_kernel([&] {
        probe.queue = kernel_queue_create(2, sizeof(uint32_t));
        board_irq_attach(9, "GPIO", 1, probe_handler, &probe);
        kernel_critical_enter();
        EXPECT_TRUE(kernel_irq_masked());
        board_irq_raise(9);
        kernel_task_yield();  // a switch point, but interrupts are masked
        EXPECT_EQ(kernel_queue_count(probe.queue), 0u);
        kernel_critical_exit();
        EXPECT_FALSE(kernel_irq_masked());
        EXPECT_EQ(kernel_queue_count(probe.queue), 1u);
        kernel_queue_delete(probe.queue);
    });
    EXPECT_TRUE(probe.in_isr);
    EXPECT_EQ(probe.interrupted, "test");
}

namespace {

// A global, because note_irq gets a null context. It is cleared at the start of the test that uses
// it.
std::vector<int> served;

void note_irq(void*) {
    served.push_back(kernel_current_irq());
}

}  // namespace

// All six are pending when the mask lifts and are served by descending priority: 12→70, 9→10,
// 7→25, 5→90, 2→40, 1→60.
TEST(Scheduler, PendingInterruptsAreServedHighestPriorityFirst) {
    // Raised in an order that is neither their priority nor their number.
    struct Source {
        int irq;
        uint32_t priority;
    };
    const Source sources[] = {{40, 2}, {10, 9}, {90, 5}, {25, 7}, {60, 1}, {70, 12}};
    served.clear();
    run_on_kernel([&] {
        for (const Source& s : sources)
            board_irq_attach(s.irq, "probe", s.priority, note_irq, nullptr);
        kernel_critical_enter();
        for (const Source& s : sources) board_irq_raise(s.irq);
        EXPECT_TRUE(served.empty());
        kernel_critical_exit();
        for (const Source& s : sources) board_irq_detach(s.irq);
    });
    EXPECT_EQ(served, (std::vector<int>{70, 10, 25, 90, 40, 60}));
}

namespace {

// bits_in_handler starts at all ones, so reading 0 proves the handler did read the group and saw
// nothing set yet.
struct DeferredProbe {
    KernelEventGroup* group = nullptr;
    uint32_t bits_in_handler = 0xFFFFFFFF;
    int accepted = 0;
    int refused = 0;
};

// The call returns true once the set is queued for the timer service. The read right after still
// sees 0, because the service cannot run inside the handler.
void deferred_handler(void* context) {
    auto* p = static_cast<DeferredProbe*>(context);
    EXPECT_TRUE(kernel_event_group_set_from_isr(p->group, 0x5));
    p->bits_in_handler = kernel_event_group_get(p->group);
}

// The timer service cannot drain its queue during the handler, so of length+3 attempts exactly the
// queue length is accepted and 3 refused. i % 24 keeps the shifted bit within bits 0–23.
void flood_handler(void* context) {
    auto* p = static_cast<DeferredProbe*>(context);
    for (unsigned i = 0; i < KERNEL_TIMER_QUEUE_LENGTH + 3; i++)
        (kernel_event_group_set_from_isr(p->group, 1u << (i % 24)) ? p->accepted : p->refused)++;
}

}  // namespace

TEST(Scheduler, EventGroupSetFromAnInterruptIsDeferredToTheTimerService) {
    DeferredProbe probe;
    uint32_t seen = 0;
    run_on_kernel([&] {
        probe.group = kernel_event_group_create();
        board_irq_attach(3, "EXTI3", 2, deferred_handler, &probe);
        board_irq_raise(3);
        // The wait is satisfied once the service applies 0x5 and returns that value. Only the
        // waited 0x4 is cleared, leaving 0x1.
        seen = kernel_event_group_wait(probe.group, 0x4, true, false, 100);
        EXPECT_EQ(kernel_event_group_get(probe.group), 0x1u) << "only the waited bit is cleared";

        board_irq_attach(4, "EXTI4", 2, flood_handler, &probe);
        board_irq_raise(4);
        // One tick lets the timer service drain the flood before the group is deleted.
        kernel_task_delay(1);
        kernel_event_group_delete(probe.group);
    });
    EXPECT_EQ(probe.bits_in_handler, 0u) << "the set is not applied inside the handler";
    EXPECT_EQ(seen, 0x5u);
    EXPECT_EQ(probe.accepted, int(KERNEL_TIMER_QUEUE_LENGTH));
    EXPECT_EQ(probe.refused, 3) << "a full timer-service queue refuses the deferral";
}

// The helper at 3 is below the test task, yet the test's begin/end pair lets it run and fulfil the
// promise while the test blocks on the host future.
TEST(Scheduler, TaskInAHostWaitLetsOthersRun) {
    std::promise<void> released;
    bool other_ran_during_wait = false;
    run_on_kernel([&] {
        KernelTask* helper = spawn("helper", 3, [&] {
            other_ran_during_wait = true;
            released.set_value();
        });
        ASSERT_NE(helper, nullptr);
        kernel_host_wait_begin();
        // A blocking host call: only the lower-priority helper can end it.
        auto status = released.get_future().wait_for(std::chrono::seconds(10));
        kernel_host_wait_end();
        EXPECT_EQ(status, std::future_status::ready);
    });
    EXPECT_TRUE(other_ran_during_wait);
}

namespace {

// Holds the trace as a pointer, so the handler can log through its void context.
struct HostWaitProbe {
    KernelQueue* queue = nullptr;
    Trace* trace = nullptr;
};

// Zero timeout, as in any handler. The 4-slot queue holds a byte even if "high" has not drained it
// yet.
void host_wait_handler(void* context) {
    auto* p = static_cast<HostWaitProbe*>(context);
    p->trace->push_back("interrupt");
    uint8_t one = 1;
    kernel_queue_send(p->queue, &one, 0);
}

}  // namespace

// A task back from a host wait while the CPU idles takes the CPU at once, but what happened
// meanwhile comes first: the interrupt raised during the wait, and the higher-priority task it
// woke. The idle task keeps its work afterwards (the virtual clock still moves).
TEST(Scheduler, TaskBackFromAHostWaitOnAnIdleCpuRunsAfterWhatIsPending) {
    // In each round, IRQ 9 is raised from the host while the CPU idles. Its handler and the "high"
    // task it wakes (12) run before the test task's "back". Afterwards IDLE must be Ready, not
    // stuck, and three 5-tick delays must take exactly 15 ticks.
    Trace trace;
    HostWaitProbe probe{nullptr, &trace};
    KernelTaskState idle_state = KernelTaskStateInvalid;
    KernelTick delayed = 0;
    run_on_kernel([&] {
        probe.queue = kernel_queue_create(4, 1);
        board_irq_attach(9, "SPI9", 5, host_wait_handler, &probe);
        spawn("high", 12, [&] {
            for (int i = 0; i < 3; i++) {
                uint8_t v;
                kernel_queue_receive(probe.queue, &v, KERNEL_WAIT_FOREVER);
                trace.push_back("high");
            }
        });
        for (int i = 0; i < 3; i++) {
            kernel_host_wait_begin();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the CPU idles
            board_irq_raise(9);
            kernel_host_wait_end();
            trace.push_back("back");
        }
        idle_state = kernel_task_state(kernel_idle_task());
        KernelTick before = kernel_tick();
        for (int i = 0; i < 3; i++) kernel_task_delay(5);
        delayed = kernel_tick() - before;
        board_irq_detach(9);
        kernel_queue_delete(probe.queue);
    });
    EXPECT_EQ(trace, (Trace{"interrupt", "high", "back", "interrupt", "high", "back", "interrupt",
                            "high", "back"}));
    EXPECT_EQ(idle_state, KernelTaskStateReady);
    EXPECT_EQ(delayed, 15u);
}

// The task threads share one host CPU, the one their creator ran on, unless the board is told
// to leave them free.
TEST(Scheduler, TaskThreadsShareOneHostCpuUnlessLeftFree) {
    cpu_set_t process;
    ASSERT_EQ(sched_getaffinity(0, sizeof process, &process), 0);
    for (bool pin : {true, false}) {
        board_host_cpu_pin(pin);
        std::vector<cpu_set_t> seen;
        // -2 is neither a CPU index nor the -1 expected when unpinned, so an unset value fails
        // both branches.
        int chosen = -2;
        run_on_kernel([&] {
            auto look = [&seen] {
                cpu_set_t set;
                sched_getaffinity(0, sizeof set, &set);
                seen.push_back(set);
            };
            look();
            // "other" at 9 records its affinity from its own task thread, giving the second entry
            // of seen.
            spawn("other", 9, look);
            kernel_task_delay(1);
            chosen = board_host_cpu();
        });
        ASSERT_EQ(seen.size(), 2u);
        for (cpu_set_t& set : seen) {
            if (pin) {
                ASSERT_GE(chosen, 0);
                EXPECT_EQ(CPU_COUNT(&set), 1);
                EXPECT_TRUE(CPU_ISSET(chosen, &set));
                EXPECT_TRUE(CPU_ISSET(chosen, &process)) << "a CPU the process may use";
            } else {
                EXPECT_EQ(chosen, -1);
                EXPECT_TRUE(CPU_EQUAL(&set, &process));
            }
        }
    }
    // Leaves pinning on for the tests that follow.
    board_host_cpu_pin(true);
}

// Five tasks are expected: test, sleeper, parked, IDLE and "Tmr Svc". Both spawns (10) preempt and
// block or suspend before the busy loop. After "parked" is deleted and "sleeper" finishes its 50
// ticks inside the 60-tick delay, 3 remain.
TEST(Scheduler, SnapshotListsTasksWithStatesCountersAndStacks) {
    run_on_kernel([&] {
        spawn("sleeper", 10, [] { kernel_task_delay(50); });
        KernelTask* parked = spawn("parked", 10, [] { kernel_task_suspend(nullptr); });
        // volatile keeps the loop from being optimised away, so the test task builds up measurable
        // runtime.
        volatile uint64_t x = 0;
        for (int i = 0; i < 2'000'000; i++) x = x + uint64_t(i);  // burn some CPU
        std::vector<KernelTaskStatus> tasks(16);
        uint64_t total = 0;
        // Suspending around the snapshot keeps tasks from switching while it is copied.
        kernel_scheduler_suspend();
        size_t n = kernel_task_snapshot(tasks.data(), tasks.size(), &total);
        kernel_scheduler_resume();
        ASSERT_EQ(n, 5u);
        ASSERT_EQ(kernel_task_count(), 5u);
        auto find = [&](const std::string& name) -> const KernelTaskStatus& {
            for (size_t i = 0; i < n; i++)
                if (name == tasks[i].name) return tasks[i];
            ADD_FAILURE() << "no task " << name;
            // After the failure it still returns a valid reference so the checks can go on.
            return tasks[0];
        };
        EXPECT_EQ(find("test").state, KernelTaskStateRunning);
        EXPECT_EQ(find("sleeper").state, KernelTaskStateBlocked);
        EXPECT_EQ(find("parked").state, KernelTaskStateSuspended);
        EXPECT_EQ(find("IDLE").priority, 0u);
        EXPECT_EQ(find("Tmr Svc").priority, KERNEL_TIMER_TASK_PRIORITY);
        EXPECT_GT(find("test").runtime_us, 0u);
        EXPECT_GE(total, find("test").runtime_us);
        const KernelTaskStatus& t = find("test");
        EXPECT_GT(t.stack_end, t.stack_base);
        EXPECT_GT(t.stack_min_free, 0u);
        EXPECT_LT(t.stack_min_free, t.stack_end - t.stack_base);
        kernel_task_delete(parked);
        kernel_task_delay(60);
        EXPECT_EQ(kernel_task_count(), 3u);
    });
}

// nullptr selects the calling task, so slot 1 set that way reads back through the explicit handle;
// unset slot 0 reads null. "other" at 5 waits behind the test task until the priority change lifts
// it above 8, switching to it inside that call.
TEST(Scheduler, TaskLocalSlotsAndPriorityChanges) {
    run_on_kernel([&] {
        int marker = 0;
        kernel_task_slot_set(nullptr, 1, &marker);
        EXPECT_EQ(kernel_task_slot_get(kernel_task_current(), 1), &marker);
        EXPECT_EQ(kernel_task_slot_get(nullptr, 0), nullptr);

        bool ran = false;
        KernelTask* other = spawn("other", 5, [&] { ran = true; });
        kernel_task_set_priority(other, 9);  // now above us: it runs at once
        EXPECT_TRUE(ran);
    });
}

TEST(SchedulerDeathTest, BlockingInAnInterruptIsFatal) {
    // The threadsafe style re-runs the binary for the death test, which is needed with task
    // threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_on_kernel([] {
                    // Static so the captureless handler lambda can reach it.
                    static KernelQueue* q = kernel_queue_create(1, 1);
                    board_irq_attach(
                        1, "bad", 1,
                        [](void*) {
                            uint8_t b;
                            kernel_queue_receive(q, &b, 10);
                        },
                        nullptr);
                    board_irq_raise(1);
                    // The yield gives a switch point after the raise.
                    kernel_task_yield();
                }),
                testing::ExitedWithCode(KERNEL_HALT_EXIT_STATUS),
                "blocking kernel_queue_receive in an interrupt");
}

TEST(SchedulerDeathTest, BlockingWithTheSchedulerSuspendedIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_on_kernel([] {
                    kernel_scheduler_suspend();
                    kernel_task_delay(1);
                }),
                testing::ExitedWithCode(KERNEL_HALT_EXIT_STATUS),
                "blocking kernel_task_delay with the scheduler suspended");
}

// The test holds m and then blocks forever on an empty queue. "waiter" (3) then runs and blocks on
// m. The halt message must name the waiter, the mutex and its owner.
TEST(SchedulerDeathTest, DeadlockOnTheVirtualClockIsReportedWithTheWaitGraph) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_on_kernel([] {
                    static KernelMutex* m = kernel_mutex_create(false);
                    kernel_mutex_take(m, KERNEL_WAIT_FOREVER);
                    spawn("waiter", 3, [] { kernel_mutex_take(m, KERNEL_WAIT_FOREVER); });
                    uint8_t b;
                    KernelQueue* q = kernel_queue_create(1, 1);
                    kernel_queue_receive(q, &b, KERNEL_WAIT_FOREVER);
                }),
                testing::ExitedWithCode(KERNEL_HALT_EXIT_STATUS),
                "deadlock.*waiter .* on mutex owned by test");
}

// "waiter" (10) preempts and enters a host wait. It is deleted while blocked on the host future,
// so once released its kernel_host_wait_end must not return into the task body.
TEST(Scheduler, TaskDeletedWhileWaitingOnTheHostLeavesWhenItsCallReturns) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> returned_to_firmware{false};
    run_on_kernel([&] {
        KernelTask* waiter = spawn("waiter", 10, [&] {
            kernel_host_wait_begin();
            released.wait();
            kernel_host_wait_end();
            returned_to_firmware = true;  // never: the task was deleted meanwhile
        });
        kernel_task_delete(waiter);
        release.set_value();
        // The delay gives the released thread time to reach kernel_host_wait_end before the flag
        // is checked.
        kernel_task_delay(5);
    });
    EXPECT_FALSE(returned_to_firmware);
}

// Queues, semaphores, mutexes, event groups, stream buffers and notifications: their results,
// their waits and their time-outs on the virtual clock.

#include <gtest/gtest.h>
#include <kernel/kernel.h>

#include <cstring>
#include <string>

#include "kernel_run.h"

TEST(Queue, FullQueueRefusesAtOnceOrTimesOutToTheTick) {
    run_on_kernel([] {
        // Two ints fill the queue. A send that does not wait then gets KernelErrorFull with no
        // tick passing, and one that waits 10 ticks times out exactly 10 ticks later.
        KernelQueue* q = kernel_queue_create(2, sizeof(int));
        for (int v : {1, 2}) ASSERT_EQ(kernel_queue_send(q, &v, 0), KernelOk);
        int v = 3;
        KernelTick t0 = kernel_tick();
        EXPECT_EQ(kernel_queue_send(q, &v, 0), KernelErrorFull);
        EXPECT_EQ(kernel_tick(), t0);
        EXPECT_EQ(kernel_queue_send(q, &v, 10), KernelErrorTimeout);
        EXPECT_EQ(kernel_tick() - t0, 10u);
        EXPECT_EQ(kernel_queue_space(q), 0u);
        kernel_queue_delete(q);
    });
}

TEST(Queue, ItemsComeOutInOrderWithFrontSendsFirstAndPeekLeavesThem) {
    run_on_kernel([] {
        KernelQueue* q = kernel_queue_create(4, sizeof(int));
        for (int v : {1, 2}) kernel_queue_send(q, &v, 0);
        int front = 9;
        // Sending to the front puts 9 ahead of the 1 and 2 already queued.
        kernel_queue_send_to_front(q, &front, 0);
        int out = 0;
        EXPECT_EQ(kernel_queue_peek(q, &out, 0), KernelOk);
        EXPECT_EQ(out, 9);
        // Peek read the front item without removing it, so all three items are still in the queue.
        EXPECT_EQ(kernel_queue_count(q), 3u);
        std::string order;
        while (kernel_queue_receive(q, &out, 0) == KernelOk) order += std::to_string(out);
        EXPECT_EQ(order, "912");
        // The queue is now empty, so a 5-tick wait ends in a time-out.
        EXPECT_EQ(kernel_queue_receive(q, &out, 5), KernelErrorTimeout);
        kernel_queue_delete(q);
    });
}

TEST(Queue, BlockedSenderGetsInWhenSpaceFreesAndResetWakesSenders) {
    run_on_kernel([] {
        KernelQueue* q = kernel_queue_create(1, sizeof(int));
        int v = 1;
        kernel_queue_send(q, &v, 0);
        KernelResult blocked = KernelErrorFull;
        KernelTick sent_at = 0;
        // The queue is already full, so this send blocks for up to 100 ticks.
        spawn("sender", 10, [&] {
            int w = 2;
            blocked = kernel_queue_send(q, &w, 100);
            sent_at = kernel_tick();
        });
        // Lets the virtual clock reach tick 7 while the sender is still blocked.
        kernel_task_delay(7);
        int out = 0;
        kernel_queue_receive(q, &out, 0);  // the sender outranks us and refills at once
        EXPECT_EQ(blocked, KernelOk);
        // The sender got in on the tick its space was freed, not at its time-out.
        EXPECT_EQ(sent_at, 7u);
        kernel_queue_receive(q, &out, 0);
        EXPECT_EQ(out, 2);

        kernel_queue_send(q, &v, 0);
        // The queue had just been refilled with 1. The reset drops it, and the count shows the
        // queue is empty.
        kernel_queue_reset(q);
        EXPECT_EQ(kernel_queue_count(q), 0u);
        kernel_queue_delete(q);
    });
}

TEST(Semaphore, CountsUpToItsMaximum) {
    run_on_kernel([] {
        // The results below show a maximum of 2 and a starting count of 1: one give succeeds, the
        // next is refused, and the count reads 2.
        KernelSemaphore* s = kernel_semaphore_create(2, 1);
        EXPECT_EQ(kernel_semaphore_give(s), KernelOk);
        EXPECT_EQ(kernel_semaphore_give(s), KernelErrorFull);
        EXPECT_EQ(kernel_semaphore_count(s), 2u);
        EXPECT_EQ(kernel_semaphore_take(s, 0), KernelOk);
        EXPECT_EQ(kernel_semaphore_take(s, 0), KernelOk);
        // A take that does not wait on an empty semaphore returns KernelErrorFull, not
        // KernelErrorTimeout.
        EXPECT_EQ(kernel_semaphore_take(s, 0), KernelErrorFull);
        KernelTick t0 = kernel_tick();
        EXPECT_EQ(kernel_semaphore_take(s, 3), KernelErrorTimeout);
        EXPECT_EQ(kernel_tick() - t0, 3u);
        kernel_semaphore_delete(s);
    });
}

TEST(Semaphore, HighestPriorityWaiterIsServedFirst) {
    std::string order;
    run_on_kernel([&] {
        // The count starts at 0, so all three waiters block until the gives below.
        KernelSemaphore* s = kernel_semaphore_create(3, 0);
        const std::pair<const char*, uint32_t> waiters[] = {{"a", 10}, {"b", 12}, {"c", 10}};
        for (auto [name, prio] : waiters)
            spawn(name, prio, [&order, s, n = name] {
                kernel_semaphore_take(s, KERNEL_WAIT_FOREVER);
                order += n;
            });
        for (int i = 0; i < 3; i++) kernel_semaphore_give(s);
        kernel_semaphore_delete(s);
    });
    // Each give wakes the highest-priority waiter: b at 12 first. Between the two at 10, a goes
    // before c.
    EXPECT_EQ(order, "bac");
}

TEST(Mutex, RecursiveCountsNestingAndOnlyTheOwnerGives) {
    run_on_kernel([] {
        KernelMutex* r = kernel_mutex_create(true);
        EXPECT_EQ(kernel_mutex_take(r, 0), KernelOk);
        EXPECT_EQ(kernel_mutex_take(r, 0), KernelOk);
        KernelResult other_give = KernelOk;
        KernelResult other_take = KernelOk;
        // The checks just after spawn read this task's results, so it has already run both calls
        // by then. Each call fails because the mutex belongs to another task.
        spawn("other", 10, [&] {
            other_give = kernel_mutex_give(r);
            other_take = kernel_mutex_take(r, 0);
        });
        EXPECT_EQ(other_give, KernelErrorFull);
        EXPECT_EQ(other_take, KernelErrorFull);
        // Each give undoes one take: after the first the mutex is still held once, after the
        // second it has no owner, and a third give is refused.
        EXPECT_EQ(kernel_mutex_give(r), KernelOk);
        EXPECT_EQ(kernel_mutex_owner(r), kernel_task_current()) << "still held once";
        EXPECT_EQ(kernel_mutex_give(r), KernelOk);
        EXPECT_EQ(kernel_mutex_owner(r), nullptr);
        EXPECT_EQ(kernel_mutex_give(r), KernelErrorFull);

        KernelMutex* n = kernel_mutex_create(false);
        EXPECT_EQ(kernel_mutex_take(n, 0), KernelOk);
        EXPECT_EQ(kernel_mutex_take(n, 0), KernelErrorFull) << "a normal mutex does not nest";
        kernel_mutex_give(n);
        kernel_mutex_delete(n);
        kernel_mutex_delete(r);
    });
}

TEST(EventGroup, WaitAllKeepsWaitingOnPartialBitsAndAnyReturnsAtOnce) {
    run_on_kernel([] {
        KernelEventGroup* g = kernel_event_group_create();
        uint32_t seen = 0;
        KernelTick woke = 0;
        spawn("all", 10, [&] {
            // Waits until both bits 0x1 and 0x3's other bit are set, and the check at 708 shows
            // that 0x3 is cleared when the wait ends.
            seen = kernel_event_group_wait(g, 0x3, true, true, KERNEL_WAIT_FOREVER);
            woke = kernel_tick();
        });
        kernel_event_group_set(g, 0x1);
        EXPECT_EQ(seen, 0u) << "only one of the two bits";
        kernel_task_delay(4);
        // The waiter woke with 0xB set and took 0x3, so the set returns the 0x8 that is left.
        EXPECT_EQ(kernel_event_group_set(g, 0x2 | 0x8), 0x8u) << "the waiter took 0x3";
        EXPECT_EQ(seen, 0xBu);
        EXPECT_EQ(woke, 4u);

        // An any-bit wait for 0x18 returns at once because 0x8 is set. The next wait, for 0x10
        // alone, waits its 5 ticks and still returns the bits present.
        EXPECT_EQ(kernel_event_group_wait(g, 0x18, false, false, 0), 0x8u);
        EXPECT_EQ(kernel_event_group_wait(g, 0x10, false, false, 5), 0x8u) << "time-out";
        EXPECT_EQ(kernel_event_group_clear(g, 0x8), 0x8u);
        EXPECT_EQ(kernel_event_group_get(g), 0u);
        kernel_event_group_set(g, 0xFF000001);
        // The upper 8 bits are dropped, so 0xFF000001 reads back as 0x1.
        EXPECT_EQ(kernel_event_group_get(g), 0x1u) << "only 24 bits";
        kernel_event_group_delete(g);
    });
}

TEST(StreamBuffer, ReaderWakesAtTheTriggerLevelAndWriterFillsWhatFits) {
    run_on_kernel([] {
        // 8 bytes of room, with a trigger level of 4.
        KernelStreamBuffer* b = kernel_stream_buffer_create(8, 4);
        char got[16] = {};
        size_t n = 0;
        KernelTick read_at = 0;
        spawn("reader", 10, [&] {
            n = kernel_stream_buffer_receive(b, got, sizeof got, KERNEL_WAIT_FOREVER);
            read_at = kernel_tick();
        });
        EXPECT_EQ(kernel_stream_buffer_send(b, "ab", 2, 0), 2u);
        kernel_task_delay(3);
        EXPECT_EQ(n, 0u) << "below the trigger level";
        EXPECT_EQ(kernel_stream_buffer_send(b, "cd", 2, 0), 2u);
        // The second pair brings the buffer to the trigger level of 4, so the reader wakes at tick
        // 3 with all four bytes.
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(std::string(got, n), "abcd");
        EXPECT_EQ(read_at, 3u);

        // Only 8 bytes fit, and the send returns at once with the count it wrote.
        EXPECT_EQ(kernel_stream_buffer_send(b, "0123456789", 10, 0), 8u);
        EXPECT_EQ(kernel_stream_buffer_space(b), 0u);
        KernelTick t0 = kernel_tick();
        // With the buffer full, the send waits its full 6 ticks and writes nothing.
        EXPECT_EQ(kernel_stream_buffer_send(b, "x", 1, 6), 0u);
        EXPECT_EQ(kernel_tick() - t0, 6u);
        EXPECT_EQ(kernel_stream_buffer_receive(b, got, 3, 0), 3u);
        EXPECT_EQ(std::string(got, 3), "012");
        // 8 bytes minus the 3 read leaves 5.
        EXPECT_EQ(kernel_stream_buffer_available(b), 5u);
        kernel_stream_buffer_reset(b);
        // After the reset the buffer is empty, so this receive waits 2 ticks and returns 0.
        EXPECT_EQ(kernel_stream_buffer_receive(b, got, 3, 2), 0u);
        kernel_stream_buffer_delete(b);
    });
}

TEST(StreamBuffer, ReaderTimingOutTakesWhatIsThere) {
    run_on_kernel([] {
        KernelStreamBuffer* b = kernel_stream_buffer_create(8, 8);
        size_t n = 99;
        spawn("reader", 10, [&] {
            char got[8];
            // The trigger level is 8 but only 3 bytes arrive, so the 5-tick time-out ends the read
            // with those 3 bytes.
            n = kernel_stream_buffer_receive(b, got, sizeof got, 5);
        });
        kernel_stream_buffer_send(b, "abc", 3, 0);
        // 10 ticks outlast the reader's 5-tick time-out.
        kernel_task_delay(10);
        EXPECT_EQ(n, 3u);
        kernel_stream_buffer_delete(b);
    });
}

TEST(Notify, ActionsPendingStateAndClearing) {
    run_on_kernel([] {
        KernelTask* self = kernel_task_current();
        uint32_t value = 0;
        uint32_t previous = 0;
        EXPECT_FALSE(kernel_notify_wait(1, 0, 0, &value, 0)) << "nothing pending";

        kernel_notify(self, 1, 0x5, KernelNotifySetBits, &previous);
        kernel_notify(self, 1, 0x8, KernelNotifySetBits, &previous);
        // `previous` holds the value from before the second notification, the 0x5 from the first.
        EXPECT_EQ(previous, 0x5u);
        // A notification is still pending, so NoOverwrite is refused.
        EXPECT_FALSE(kernel_notify(self, 1, 0x1, KernelNotifyNoOverwrite, nullptr));
        EXPECT_TRUE(kernel_notify_wait(1, 0, 0x4, &value, 0));
        EXPECT_EQ(value, 0xDu);
        // The wait saw 0x5 | 0x8 = 0xD and cleared 0x4 on its way out, leaving 0x9. clear_bits
        // returns that value, and 0x9 with 0x1 cleared leaves 0x8.
        EXPECT_EQ(kernel_notify_clear_bits(self, 1, 0x1), 0x9u);

        kernel_notify(self, 2, 0, KernelNotifyIncrement, nullptr);
        kernel_notify(self, 2, 0, KernelNotifyIncrement, nullptr);
        // Two increments made the word 2 and left a notification pending. Clearing the state
        // returns true because something was pending.
        EXPECT_TRUE(kernel_notify_state_clear(self, 2));
        EXPECT_FALSE(kernel_notify_wait(2, 0, 0, &value, 0));
        EXPECT_EQ(value, 2u) << "the word keeps its value";
        EXPECT_TRUE(kernel_notify(self, 2, 7, KernelNotifyOverwrite, nullptr));
        // Overwrite succeeds even though a value is already there. This wait clears every bit on
        // its way out.
        EXPECT_TRUE(kernel_notify_wait(2, 0, 0xFFFFFFFF, &value, 0));
        EXPECT_EQ(value, 7u);
    });
}

TEST(Notify, WaiterWakesOnNotificationOrTimesOut) {
    run_on_kernel([] {
        KernelTask* self = kernel_task_current();
        spawn("notifier", 3,
              [self] { kernel_notify(self, 0, 0x40, KernelNotifySetBits, nullptr); });
        uint32_t value = 0;
        KernelTick t0 = kernel_tick();
        EXPECT_TRUE(kernel_notify_wait(0, 0, 0x40, &value, 50));
        EXPECT_EQ(value, 0x40u);
        // The wait ended on the tick it began, because the notifier at priority 3 ran once this
        // task blocked.
        EXPECT_EQ(kernel_tick(), t0) << "the notifier ran as soon as we blocked";
        EXPECT_FALSE(kernel_notify_wait(0, 0, 0, &value, 12));
        // No notification is pending now, so the wait takes its whole 12 ticks.
        EXPECT_EQ(kernel_tick() - t0, 12u);
    });
}

TEST(ObjectsDeathTest, DeletingAnObjectThatTasksWaitOnIsFatal) {
    // The threadsafe style re-executes the test binary to run the death test in a new process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must exit with KERNEL_HALT_EXIT_STATUS and print a message that matches the regex
    // below.
    EXPECT_EXIT(run_on_kernel([] {
                    KernelSemaphore* s = kernel_semaphore_create(1, 0);
                    spawn("waiter", 10, [s] { kernel_semaphore_take(s, KERNEL_WAIT_FOREVER); });
                    kernel_semaphore_delete(s);
                }),
                testing::ExitedWithCode(KERNEL_HALT_EXIT_STATUS),
                "deleting a semaphore that tasks wait on");
}

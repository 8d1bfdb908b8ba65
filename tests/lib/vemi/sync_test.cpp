// Queues, semaphores, mutexes, event flags and stream buffers through the core runtime's status
// codes, from threads and interrupts; and the API-lock round trip to a service thread.

#include <gtest/gtest.h>
#include <kernel/board.h>
#include <kernel/kernel.h>
#include <vemi/core/api_lock.h>
#include <vemi/core/message_queue.h>
#include <vemi/core/mutex.h>
#include <vemi/core/semaphore.h>
#include <vemi/core/stream_buffer.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include "firmware_run.h"

TEST(MessageQueue, FullQueueTimesOutToTheTickAndStatusesFromInterrupts) {
    run_firmware([] {
        VemiMessageQueue* q = vemi_message_queue_alloc(2, sizeof(uint32_t));
        uint32_t v = 1;
        EXPECT_EQ(vemi_message_queue_put(q, &v, 0), VemiStatusOk);
        EXPECT_EQ(vemi_message_queue_put(q, &v, 0), VemiStatusOk);
        // With a zero timeout a full queue fails at once with a resource error rather than a
        // timeout.
        EXPECT_EQ(vemi_message_queue_put(q, &v, 0), VemiStatusErrorResource);
        uint32_t t0 = vemi_get_tick();
        EXPECT_EQ(vemi_message_queue_put(q, &v, 10), VemiStatusErrorTimeout);
        // A 10-tick timeout advances the tick by exactly 10 before giving up.
        EXPECT_EQ(vemi_get_tick() - t0, 10u);
        EXPECT_EQ(vemi_message_queue_get_count(q), 2u);
        EXPECT_EQ(vemi_message_queue_get_space(q), 0u);
        // Emptying the queue makes room for the interrupt's put.
        EXPECT_EQ(vemi_message_queue_reset(q), VemiStatusOk);

        // Each field starts at a value that differs from its expected result, so every check
        // proves the handler wrote it.
        struct IsrResults {
            VemiMessageQueue* q;
            VemiStatus with_timeout, null_msg, ok, reset;
        } r{q, VemiStatusOk, VemiStatusOk, VemiStatusError, VemiStatusOk};
        board_irq_attach(
            20, "TIM2", 1,
            [](void* ctx) {
                auto* out = static_cast<IsrResults*>(ctx);
                uint32_t m = 9;
                // Inside an interrupt, a nonzero timeout or a null message is a parameter error,
                // and reset is refused with ErrorISR.
                out->with_timeout = vemi_message_queue_put(out->q, &m, 5);
                out->null_msg = vemi_message_queue_put(out->q, nullptr, 0);
                out->ok = vemi_message_queue_put(out->q, &m, 0);
                out->reset = vemi_message_queue_reset(out->q);
            },
            &r);
        board_irq_raise(20);
        // The yield lets the raised interrupt's handler run before its results are read.
        vemi_thread_yield();
        EXPECT_EQ(r.with_timeout, VemiStatusErrorParameter);
        EXPECT_EQ(r.null_msg, VemiStatusErrorParameter);
        EXPECT_EQ(r.ok, VemiStatusOk);
        EXPECT_EQ(r.reset, VemiStatusErrorISR);
        // Only the one successful put from the handler is queued, so it reads back 9.
        EXPECT_EQ(vemi_message_queue_get(q, &v, 0), VemiStatusOk);
        EXPECT_EQ(v, 9u);
        vemi_message_queue_free(q);
    });
}

TEST(Semaphore, CountsAndStatuses) {
    run_firmware([] {
        // Maximum count 2, initial count 1, so one release fits.
        VemiSemaphore* s = vemi_semaphore_alloc(2, 1);
        EXPECT_EQ(vemi_semaphore_get_space(s), 1u);
        EXPECT_EQ(vemi_semaphore_release(s), VemiStatusOk);
        // Releasing beyond the maximum count is a resource error.
        EXPECT_EQ(vemi_semaphore_release(s), VemiStatusErrorResource);
        EXPECT_EQ(vemi_semaphore_acquire(s, 0), VemiStatusOk);
        EXPECT_EQ(vemi_semaphore_acquire(s, 0), VemiStatusOk);
        EXPECT_EQ(vemi_semaphore_acquire(s, 0), VemiStatusErrorResource);
        // A nonzero timeout on an empty semaphore ends in a timeout rather than a resource error.
        EXPECT_EQ(vemi_semaphore_acquire(s, 4), VemiStatusErrorTimeout);
        EXPECT_EQ(vemi_semaphore_get_count(s), 0u);
        vemi_semaphore_free(s);
    });
}

TEST(Mutex, RecursionOwnershipAndStatuses) {
    run_firmware([] {
        VemiMutex* m = vemi_mutex_alloc(VemiMutexTypeRecursive);
        EXPECT_EQ(vemi_mutex_release(m), VemiStatusErrorResource) << "not held";
        EXPECT_EQ(vemi_mutex_acquire(m, 0), VemiStatusOk);
        // A recursive mutex lets its owner acquire again. Each acquire needs its own release.
        EXPECT_EQ(vemi_mutex_acquire(m, 0), VemiStatusOk);
        EXPECT_EQ(vemi_mutex_get_owner(m), vemi_thread_get_current_id());
        VemiThread* other = vemi_thread_alloc_ex(
            "other", 1024,
            [](void* mutex) -> int32_t {
                // A thread that does not own the mutex can neither release it nor acquire it
                // within 3 ticks.
                EXPECT_EQ(vemi_mutex_release(static_cast<VemiMutex*>(mutex)),
                          VemiStatusErrorResource);
                EXPECT_EQ(vemi_mutex_acquire(static_cast<VemiMutex*>(mutex), 3),
                          VemiStatusErrorTimeout);
                return 0;
            },
            m);
        vemi_thread_start(other);
        vemi_thread_join(other);
        vemi_thread_free(other);
        EXPECT_EQ(vemi_mutex_release(m), VemiStatusOk);
        EXPECT_EQ(vemi_mutex_release(m), VemiStatusOk);
        // After the second release the count reaches zero and the mutex has no owner.
        EXPECT_EQ(vemi_mutex_get_owner(m), nullptr);
        vemi_mutex_free(m);
    });
}

TEST(EventFlag, SetClearWaitAndTheDeferredSetFromInterrupts) {
    run_firmware([] {
        VemiEventFlag* f = vemi_event_flag_alloc();
        EXPECT_EQ(vemi_event_flag_set(f, 0x5), 0x5u);
        // Wait returns the whole flag word, 0x5, not only the requested bits. NoClear leaves it
        // unchanged.
        EXPECT_EQ(vemi_event_flag_wait(f, 0x4, VemiFlagWaitAny | VemiFlagNoClear, 0), 0x5u);
        // WaitAll for 0x6 fails because bit 0x2 is missing. Error codes come back cast into the
        // same uint32 result.
        EXPECT_EQ(vemi_event_flag_wait(f, 0x6, VemiFlagWaitAll, 0),
                  uint32_t(VemiFlagErrorResource));
        EXPECT_EQ(vemi_event_flag_wait(f, 0x6, VemiFlagWaitAll, 3), uint32_t(VemiFlagErrorTimeout));
        // Without NoClear only the awaited bit 0x4 is cleared, leaving 0x1.
        EXPECT_EQ(vemi_event_flag_wait(f, 0x4, VemiFlagWaitAny, 0), 0x5u);
        EXPECT_EQ(vemi_event_flag_get(f), 0x1u);
        // Clear returns the flags as they were before clearing.
        EXPECT_EQ(vemi_event_flag_clear(f, 0x1), 0x1u);

        // Static so the captureless handler, which must convert to a function pointer, can reach
        // it.
        static uint32_t from_isr;
        board_irq_attach(
            21, "EXTI", 1,
            [](void* flag) {
                from_isr = vemi_event_flag_set(static_cast<VemiEventFlag*>(flag), 0x30);
            },
            f);
        board_irq_raise(21);
        // The wait blocks until the deferred set from the interrupt takes effect, then returns
        // 0x30.
        EXPECT_EQ(vemi_event_flag_wait(f, 0x10, VemiFlagWaitAny, 20), 0x30u);
        EXPECT_EQ(from_isr, 0x30u) << "the requested bits";
        vemi_event_flag_free(f);
    });
}

TEST(StreamBuffer, TriggerLevelAndPartialWrites) {
    run_firmware([] {
        // Capacity 4 bytes, trigger level 2.
        VemiStreamBuffer* b = vemi_stream_buffer_alloc(4, 2);
        // With a zero timeout only the 4 bytes that fit are taken, and the rest of the 6 is
        // dropped.
        EXPECT_EQ(vemi_stream_buffer_send(b, "abcdef", 6, 0), 4u);
        EXPECT_EQ(vemi_stream_buffer_spaces_available(b), 0u);
        char out[8];
        EXPECT_EQ(vemi_stream_buffer_receive(b, out, sizeof out, 0), 4u);
        // On an empty buffer, a 5-tick timeout gives up and returns 0 bytes.
        EXPECT_EQ(vemi_stream_buffer_receive(b, out, sizeof out, 5), 0u);
        EXPECT_EQ(vemi_stream_buffer_reset(b), VemiStatusOk);
        vemi_stream_buffer_free(b);
    });
}

namespace {

// A miniature service: requests through a queue, each marked done on its API lock.
struct Request {
    // vemi_api_call and vemi_api_post fill this lock, and the service hands it back through
    // vemi_api_done.
    VemiApiLock lock;
    int a, b;
    int* result;
};

// Never returns. Each request is copied out of the queue, and result points into the caller's
// frame, which stays valid because the call waits for vemi_api_done.
int32_t adder_service(void* queue) {
    for (;;) {
        Request r;
        vemi_check(vemi_message_queue_get(static_cast<VemiMessageQueue*>(queue), &r,
                                          VemiWaitForever) == VemiStatusOk);
        *r.result = r.a + r.b;
        vemi_api_done(r.lock);
    }
}

}  // namespace

TEST(ApiLock, CallerWaitsUntilTheServiceHandledItsRequest) {
    run_firmware([] {
        VemiMessageQueue* q = vemi_message_queue_alloc(4, sizeof(Request));
        VemiThread* svc = vemi_thread_alloc_service("AdderSrv", 1024, adder_service, q);
        vemi_thread_set_priority(svc,
                                 VemiThreadPriorityLow);  // below us: it only runs while we wait
        vemi_thread_start(svc);
        int result = 0;
        // The lock starts null. vemi_api_call fills it, queues the request and blocks until the
        // service marks it done.
        Request r{nullptr, 20, 22, &result};
        vemi_api_call(q, &r, &r.lock);
        EXPECT_EQ(result, 42) << "the call returns once the service has answered";

        int posted = 0;
        Request fire{nullptr, 1, 2, &posted};
        vemi_api_post(q, &fire, &fire.lock);
        // A post fills no lock, so the request carries a null one to the service.
        EXPECT_EQ(fire.lock, nullptr);
        EXPECT_EQ(posted, 0) << "a post does not wait for the service";
        // The delay lets the low-priority service run and answer the posted request.
        vemi_delay_ms(1);
        EXPECT_EQ(posted, 3);
        EXPECT_EQ(vemi_message_queue_get_count(q), 0u);
    });
}

class SyncDeathTest : public testing::Test {
   protected:
    // Every death test in this fixture uses the re-executing threadsafe style.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SyncDeathTest, NullHandlesAndUnknownTypesStopTheDevice) {
    // A null queue handle and a zero-length queue both fail vemi_check. Mutex type 7 is not a
    // known type.
    EXPECT_EXIT(run_firmware([] { vemi_message_queue_put(nullptr, "x", 0); }),
                testing::ExitedWithCode(70), "vemi_check failed");
    EXPECT_EXIT(run_firmware([] { vemi_mutex_alloc(VemiMutexType(7)); }),
                testing::ExitedWithCode(70), "unknown mutex type");
    EXPECT_EXIT(run_firmware([] { vemi_message_queue_alloc(0, 4); }), testing::ExitedWithCode(70),
                "vemi_check failed");
}

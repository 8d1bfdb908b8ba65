/*
 * Wraps kernel timers so that each VemiTimer carries its own callback and context. The kernel
 * timer is created with the VemiTimer itself as its context, and trampoline uses that to call the
 * user callback in the timer-service thread. Starting, stopping and deleting are commands queued
 * to that thread and may not be issued from interrupts or with interrupts masked. Freeing deletes
 * the kernel timer and then flushes the queue, so the VemiTimer memory outlives every callback
 * that could still reach it.
 */
#include "timer.h"

#include <kernel/kernel.h>

#include "check.h"
#include "event_flag.h"
#include "vemi_kernel.h"

struct VemiTimer {
    KernelTimer* timer;
    VemiTimerCallback cb_func;
    void* cb_context;
};

namespace {

// Runs in the timer-service thread; the context is the VemiTimer given to kernel_timer_create, so
// that struct must stay allocated until the kernel timer is deleted and flushed.
void trampoline(KernelTimer*, void* context) {
    auto* t = static_cast<VemiTimer*>(context);
    t->cb_func(t->cb_context);
}

// The second argument of the pended call is not used; only bit 1 of the flag is set, which is the
// bit vemi_timer_flush waits for.
void flush_marker(void* flag, uint32_t) {
    vemi_event_flag_set(static_cast<VemiEventFlag*>(flag), 1);
}

}  // namespace

extern "C" {

VemiTimer* vemi_timer_alloc(VemiTimerCallback callback, VemiTimerType type, void* context) {
    vemi_check(!vemi_kernel_is_irq_or_masked());
    vemi_check(callback);
    auto* t = static_cast<VemiTimer*>(malloc(sizeof(VemiTimer)));
    t->cb_func = callback;
    t->cb_context = context;
    // The period of 1 is only a placeholder, because vemi_timer_start always sets the real period.
    // Only VemiTimerTypePeriodic makes the kernel timer auto-reload; any other type fires once.
    t->timer = kernel_timer_create(nullptr, 1, type == VemiTimerTypePeriodic, trampoline, t);
    return t;
}

void vemi_timer_free(VemiTimer* timer) {
    vemi_check(timer);
    vemi_check(!vemi_kernel_is_irq_or_masked());
    // The flush below waits for a call queued to the timer thread, so calling this from that
    // thread would wait on itself and never return.
    vemi_check(kernel_task_current() != kernel_timer_task(), "timer freed from the timer thread");
    // Deletion is only queued to the timer thread; the flush after it is what ensures no callback
    // for this timer is still pending before the memory is released.
    vemi_check(kernel_timer_delete(timer->timer, KERNEL_WAIT_FOREVER));
    vemi_timer_flush();
    free(timer);
}

VemiStatus vemi_timer_start(VemiTimer* timer, uint32_t ticks) {
    vemi_check(timer);
    vemi_check(!vemi_kernel_is_irq_or_masked());
    // Zero and the wait-forever value are refused as periods.
    vemi_check(ticks > 0 && ticks < VemiWaitForever, "bad timer period");
    // The period is changed with a zero wait, so a full command queue gives
    // VemiStatusErrorResource instead of blocking.
    return kernel_timer_change_period(timer->timer, ticks, 0) ? VemiStatusOk
                                                              : VemiStatusErrorResource;
}

VemiStatus vemi_timer_restart(VemiTimer* timer, uint32_t ticks) {
    // Behaves exactly like vemi_timer_start: setting the period again restarts the count.
    return vemi_timer_start(timer, ticks);
}

VemiStatus vemi_timer_stop(VemiTimer* timer) {
    vemi_check(timer);
    vemi_check(!vemi_kernel_is_irq_or_masked());
    vemi_check(kernel_timer_stop(timer->timer, KERNEL_WAIT_FOREVER));
    return VemiStatusOk;
}

bool vemi_timer_is_running(VemiTimer* timer) {
    vemi_check(timer);
    return kernel_timer_is_active(timer->timer);
}

void vemi_timer_flush(void) {
    vemi_check(kernel_task_current() != kernel_timer_task(), "timer flush from the timer thread");
    VemiEventFlag* done = vemi_event_flag_alloc();
    // The marker queues behind every command already sent, because the timer thread runs its
    // commands in order. Once the marker has run, all earlier commands have run too.
    vemi_check(kernel_timer_pend_call(flush_marker, done, 0, KERNEL_WAIT_FOREVER));
    vemi_check(vemi_event_flag_wait(done, 1, VemiFlagWaitAny, VemiWaitForever) == 1);
    vemi_event_flag_free(done);
}

}  // extern "C"

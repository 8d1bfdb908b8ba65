/*
 * Maps the firmware's kernel services to the kernel API: context checks, the tick counter, delays,
 * and critical sections. vemi_delay_ms sleeps in ticks when a thread may block, and otherwise
 * busy-waits one millisecond at a time. The critical-section pair masks interrupts in an ISR or
 * before the scheduler runs, and uses the kernel's critical section otherwise. The info from enter
 * tells exit which of the two to undo.
 */
#include "vemi_kernel.h"

#include <kernel/kernel.h>

#include "check.h"

extern "C" {

bool vemi_kernel_is_irq_or_masked(void) {
    return kernel_in_isr() || kernel_irq_masked();
}

bool vemi_kernel_is_running(void) {
    return kernel_is_running();
}

uint32_t vemi_kernel_get_tick_frequency(void) {
    return KERNEL_TICK_HZ;
}

uint32_t vemi_get_tick(void) {
    return kernel_tick();
}

uint32_t vemi_ms_to_ticks(uint32_t milliseconds) {
    // Returns the count unchanged, so here one tick is counted as one millisecond.
    return milliseconds;
}

void vemi_delay_tick(uint32_t ticks) {
    vemi_check(!vemi_kernel_is_irq_or_masked(), "delay in an interrupt or with interrupts masked");
    vemi_check(kernel_task_current() != kernel_idle_task(), "delay on the idle task");
    if (ticks == 0)
        kernel_task_yield();
    else
        kernel_task_delay(ticks);
}

void vemi_delay_ms(uint32_t milliseconds) {
    if (kernel_is_running() && !vemi_kernel_is_irq_or_masked()) {
        if (milliseconds == 0) {
            kernel_task_yield();
            return;
        }
        // The first tick may be about to end: one more makes the wait at least as long as asked.
        if (milliseconds < 0xFFFFFFFEu) milliseconds += 1;
        vemi_delay_tick(milliseconds);
        return;
    }
    while (milliseconds--) kernel_spin_us(1000);
}

void vemi_delay_us(uint32_t microseconds) {
    kernel_spin_us(microseconds);
}

__VemiCriticalInfo __vemi_critical_enter(void) {
    // isrm starts at 0 and is only filled on the interrupt-masking paths. The previous mask is
    // saved so that exit can restore it rather than blindly unmask.
    __VemiCriticalInfo info = {0, kernel_in_isr(), kernel_is_running()};
    if (info.from_isr)
        info.isrm = kernel_irq_mask();
    else if (info.kernel_running)
        kernel_critical_enter();
    else
        info.isrm = kernel_irq_mask();
    return info;
}

void __vemi_critical_exit(__VemiCriticalInfo info) {
    // This must receive the info from the matching enter. The macros keep that pairing by storing
    // it in one local variable within a single scope.
    if (info.from_isr || !info.kernel_running)
        kernel_irq_unmask(info.isrm);
    else
        kernel_critical_exit();
}

}  // extern "C"

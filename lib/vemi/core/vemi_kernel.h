/* Kernel state, ticks, delays and critical sections as the firmware sees them. */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True in an interrupt handler or with interrupts masked: no blocking calls there. */
bool vemi_kernel_is_irq_or_masked(void);
bool vemi_kernel_is_running(void);
uint32_t vemi_kernel_get_tick_frequency(void);

/* Milliseconds since boot, wrapping at 2^32. */
uint32_t vemi_get_tick(void);
uint32_t vemi_ms_to_ticks(uint32_t milliseconds);

/* Sleeps for ticks (0 yields). Not in interrupts, with interrupts masked or on the idle task. */
void vemi_delay_tick(uint32_t ticks);
/* Never shorter than asked: a thread sleeps ms + 1 ticks. Before the scheduler runs, in an
 * interrupt or with interrupts masked it spins instead. */
void vemi_delay_ms(uint32_t milliseconds);
void vemi_delay_us(uint32_t microseconds);

typedef struct {
    uint32_t isrm;
    bool from_isr;
    bool kernel_running;
} __VemiCriticalInfo;

__VemiCriticalInfo __vemi_critical_enter(void);
void __vemi_critical_exit(__VemiCriticalInfo info);

#define VEMI_CRITICAL_ENTER() __VemiCriticalInfo __vemi_critical_info = __vemi_critical_enter()
#define VEMI_CRITICAL_EXIT() __vemi_critical_exit(__vemi_critical_info)

#ifdef __cplusplus
}
#endif

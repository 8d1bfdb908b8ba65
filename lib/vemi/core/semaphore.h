/* Counting semaphores; a maximum of 1 makes a binary semaphore. */
#pragma once

#include "base.h"
#include "event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemiSemaphore VemiSemaphore;

/* max_count must be positive and initial_count no larger; not callable from interrupts. */
VemiSemaphore* vemi_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void vemi_semaphore_free(VemiSemaphore* sem);
/* From an interrupt only a zero timeout is accepted. */
VemiStatus vemi_semaphore_acquire(VemiSemaphore* sem, VemiWait timeout);
VemiStatus vemi_semaphore_release(VemiSemaphore* sem);
uint32_t vemi_semaphore_get_count(VemiSemaphore* sem);
uint32_t vemi_semaphore_get_space(VemiSemaphore* sem);

/* Event-loop hooks: In is ready while the count is above zero, Out while it is below the maximum. */
VemiEventLoopLink* vemi_semaphore_event_loop_get_link(void* sem);
bool vemi_semaphore_event_loop_get_level(void* sem, VemiEventLoopEvent event);

#ifdef __cplusplus
}
#endif

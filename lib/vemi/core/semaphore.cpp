/*
 * Wraps a kernel counting semaphore together with an event-loop link, so an event loop can watch
 * it for readiness. Acquire and release pass through to the kernel and convert its status. When
 * they succeed they notify the link: a take signals Out (room to release again) and a give signals
 * In (a count to take). The two event_loop functions let the loop find the link and poll the
 * level, which is count above zero for In and count below the maximum for Out. Allocation and
 * freeing are refused inside interrupts or masked sections, and freeing also requires that nothing
 * is subscribed to the link.
 */
#include "semaphore.h"

#include "check.h"
#include "core_internal.h"
#include "vemi_kernel.h"

struct VemiSemaphore {
    KernelSemaphore* sem;
    VemiEventLoopLink link;
};

extern "C" {

VemiSemaphore* vemi_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    vemi_check(!vemi_kernel_is_irq_or_masked());
    // The maximum must be at least 1 and the start count may not exceed it; for example (1, 0)
    // gives a binary semaphore that starts taken.
    vemi_check(max_count > 0 && initial_count <= max_count);
    auto* s = static_cast<VemiSemaphore*>(malloc(sizeof(VemiSemaphore)));
    s->sem = kernel_semaphore_create(max_count, initial_count);
    return s;
}

void vemi_semaphore_free(VemiSemaphore* sem) {
    vemi_check(sem);
    vemi_check(!vemi_kernel_is_irq_or_masked());
    vemi_check(!sem->link.item_in && !sem->link.item_out, "semaphore freed while subscribed");
    kernel_semaphore_delete(sem->sem);
    free(sem);
}

VemiStatus vemi_semaphore_acquire(VemiSemaphore* sem, VemiWait timeout) {
    vemi_check(sem);
    // An interrupt may only try without waiting, so any nonzero timeout returns ErrorParameter
    // before the kernel is asked.
    if (kernel_in_isr() && timeout != 0) return VemiStatusErrorParameter;
    VemiStatus status = vemi_status_from_kernel(kernel_semaphore_take(sem->sem, timeout));
    // A successful take frees one unit of space, so watchers waiting for Out are woken.
    if (status == VemiStatusOk) vemi_event_loop_link_notify(&sem->link, VemiEventLoopEventOut);
    return status;
}

VemiStatus vemi_semaphore_release(VemiSemaphore* sem) {
    vemi_check(sem);
    VemiStatus status = vemi_status_from_kernel(kernel_semaphore_give(sem->sem));
    // A successful give adds one to the count, so watchers waiting for In are woken.
    if (status == VemiStatusOk) vemi_event_loop_link_notify(&sem->link, VemiEventLoopEventIn);
    return status;
}

uint32_t vemi_semaphore_get_count(VemiSemaphore* sem) {
    return kernel_semaphore_count(sem->sem);
}

uint32_t vemi_semaphore_get_space(VemiSemaphore* sem) {
    // Space is the maximum minus the current count; for example, maximum 3 and count 1 gives 2.
    return kernel_semaphore_max(sem->sem) - kernel_semaphore_count(sem->sem);
}

VemiEventLoopLink* vemi_semaphore_event_loop_get_link(void* sem) {
    return &static_cast<VemiSemaphore*>(sem)->link;
}

bool vemi_semaphore_event_loop_get_level(void* sem, VemiEventLoopEvent event) {
    auto* s = static_cast<VemiSemaphore*>(sem);
    if (event == VemiEventLoopEventIn) return vemi_semaphore_get_count(s) > 0;
    if (event == VemiEventLoopEventOut) return vemi_semaphore_get_space(s) > 0;
    // Any event other than In or Out is fatal.
    vemi_crash("bad event-loop direction");
}

}  // extern "C"

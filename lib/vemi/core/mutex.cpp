/*
 * Wraps a kernel mutex, normal or recursive, with an event-loop link. A successful acquire
 * notifies the link's Out side and a successful release its In side. Both return
 * VemiStatusErrorISR in interrupt context, and free requires that no event-loop item remains
 * attached.
 */
#include "mutex.h"

#include "check.h"
#include "core_internal.h"
#include "vemi_kernel.h"

struct VemiMutex {
    KernelMutex* mutex;
    VemiEventLoopLink link;
};

extern "C" {

VemiMutex* vemi_mutex_alloc(VemiMutexType type) {
    vemi_check(!vemi_kernel_is_irq_or_masked());
    // Any other type stops the device here; the kernel is told only whether the mutex is
    // recursive.
    vemi_check(type == VemiMutexTypeNormal || type == VemiMutexTypeRecursive, "unknown mutex type");
    auto* m = static_cast<VemiMutex*>(malloc(sizeof(VemiMutex)));
    m->mutex = kernel_mutex_create(type == VemiMutexTypeRecursive);
    return m;
}

void vemi_mutex_free(VemiMutex* mutex) {
    vemi_check(mutex);
    vemi_check(!vemi_kernel_is_irq_or_masked());
    vemi_check(!mutex->link.item_in && !mutex->link.item_out, "mutex freed while subscribed");
    kernel_mutex_delete(mutex->mutex);
    free(mutex);
}

VemiStatus vemi_mutex_acquire(VemiMutex* mutex, VemiWait timeout) {
    vemi_check(mutex);
    if (kernel_in_isr()) return VemiStatusErrorISR;
    VemiStatus status = vemi_status_from_kernel(kernel_mutex_take(mutex->mutex, timeout));
    if (status == VemiStatusOk) vemi_event_loop_link_notify(&mutex->link, VemiEventLoopEventOut);
    return status;
}

VemiStatus vemi_mutex_release(VemiMutex* mutex) {
    vemi_check(mutex);
    if (kernel_in_isr()) return VemiStatusErrorISR;
    // The status comes from the kernel, so a failed release surfaces as the kernel's error and
    // notifies nobody.
    VemiStatus status = vemi_status_from_kernel(kernel_mutex_give(mutex->mutex));
    if (status == VemiStatusOk) vemi_event_loop_link_notify(&mutex->link, VemiEventLoopEventIn);
    return status;
}

void* vemi_mutex_get_owner(VemiMutex* mutex) {
    vemi_check(mutex);
    return kernel_mutex_owner(mutex->mutex);
}

VemiEventLoopLink* vemi_mutex_event_loop_get_link(void* mutex) {
    return &static_cast<VemiMutex*>(mutex)->link;
}

}  // extern "C"

/*
 * Wraps a kernel queue of fixed-size messages together with an event-loop link. Each successful
 * put notifies the link's In side, and each successful get or reset notifies its Out side, so a
 * subscribed event loop learns that data arrived or that space opened. The level function reports
 * the current state for those same two directions. Free insists that no event-loop item is still
 * attached.
 */
#include "message_queue.h"

#include <kernel/kernel.h>

#include "check.h"
#include "core_internal.h"
#include "vemi_kernel.h"

struct VemiMessageQueue {
    KernelQueue* queue;
    uint32_t msg_count;
    uint32_t msg_size;
    VemiEventLoopLink link;
};

namespace {

// Outside an interrupt every argument passes here. Inside one, the call must not block (timeout 0)
// and needs a message buffer; otherwise the caller gets VemiStatusErrorParameter before the kernel
// is touched.
bool isr_arguments_ok(const void* msg, VemiWait timeout) {
    return !kernel_in_isr() || (timeout == 0 && msg);
}

}  // namespace

extern "C" {

VemiMessageQueue* vemi_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    vemi_check(!vemi_kernel_is_irq_or_masked());
    vemi_check(msg_count > 0 && msg_size > 0);
    auto* q = static_cast<VemiMessageQueue*>(malloc(sizeof(VemiMessageQueue)));
    q->queue = kernel_queue_create(msg_count, msg_size);
    q->msg_count = msg_count;
    q->msg_size = msg_size;
    return q;
}

void vemi_message_queue_free(VemiMessageQueue* queue) {
    vemi_check(queue);
    vemi_check(!vemi_kernel_is_irq_or_masked());
    vemi_check(!queue->link.item_in && !queue->link.item_out, "queue freed while subscribed");
    kernel_queue_delete(queue->queue);
    free(queue);
}

VemiStatus vemi_message_queue_put(VemiMessageQueue* queue, const void* msg, VemiWait timeout) {
    vemi_check(queue);
    if (!isr_arguments_ok(msg, timeout)) return VemiStatusErrorParameter;
    VemiStatus status = vemi_status_from_kernel(kernel_queue_send(queue->queue, msg, timeout));
    // Only a message that actually entered the queue wakes In watchers, so a timeout or a full
    // queue notifies nobody.
    if (status == VemiStatusOk) vemi_event_loop_link_notify(&queue->link, VemiEventLoopEventIn);
    return status;
}

VemiStatus vemi_message_queue_get(VemiMessageQueue* queue, void* msg, VemiWait timeout) {
    vemi_check(queue);
    if (!isr_arguments_ok(msg, timeout)) return VemiStatusErrorParameter;
    VemiStatus status = vemi_status_from_kernel(kernel_queue_receive(queue->queue, msg, timeout));
    if (status == VemiStatusOk) vemi_event_loop_link_notify(&queue->link, VemiEventLoopEventOut);
    return status;
}

uint32_t vemi_message_queue_get_capacity(VemiMessageQueue* queue) {
    return queue->msg_count;
}
uint32_t vemi_message_queue_get_message_size(VemiMessageQueue* queue) {
    return queue->msg_size;
}
uint32_t vemi_message_queue_get_count(VemiMessageQueue* queue) {
    return kernel_queue_count(queue->queue);
}
uint32_t vemi_message_queue_get_space(VemiMessageQueue* queue) {
    return kernel_queue_space(queue->queue);
}

VemiStatus vemi_message_queue_reset(VemiMessageQueue* queue) {
    vemi_check(queue);
    if (kernel_in_isr()) return VemiStatusErrorISR;
    kernel_queue_reset(queue->queue);
    // Emptying the queue frees every slot, so watchers of free space are told, just as after a
    // get.
    vemi_event_loop_link_notify(&queue->link, VemiEventLoopEventOut);
    return VemiStatusOk;
}

VemiEventLoopLink* vemi_message_queue_event_loop_get_link(void* queue) {
    return &static_cast<VemiMessageQueue*>(queue)->link;
}

// In is ready when at least one message waits, and Out when a slot is free. Any other event value
// stops the device.
bool vemi_message_queue_event_loop_get_level(void* queue, VemiEventLoopEvent event) {
    auto* q = static_cast<VemiMessageQueue*>(queue);
    if (event == VemiEventLoopEventIn) return kernel_queue_count(q->queue) > 0;
    if (event == VemiEventLoopEventOut) return kernel_queue_space(q->queue) > 0;
    vemi_crash("bad event-loop direction");
}

}  // extern "C"

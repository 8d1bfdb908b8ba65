/* Message queues: a fixed number of fixed-size messages, copied in and out by value. */
#pragma once

#include "base.h"
#include "event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemiMessageQueue VemiMessageQueue;

VemiMessageQueue* vemi_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void vemi_message_queue_free(VemiMessageQueue* queue);
/* From interrupts only with timeout 0. Timeout: VemiStatusErrorTimeout; nothing to do with
 * timeout 0: VemiStatusErrorResource. */
VemiStatus vemi_message_queue_put(VemiMessageQueue* queue, const void* msg, VemiWait timeout);
VemiStatus vemi_message_queue_get(VemiMessageQueue* queue, void* msg, VemiWait timeout);
uint32_t vemi_message_queue_get_capacity(VemiMessageQueue* queue);
uint32_t vemi_message_queue_get_message_size(VemiMessageQueue* queue);
uint32_t vemi_message_queue_get_count(VemiMessageQueue* queue);
uint32_t vemi_message_queue_get_space(VemiMessageQueue* queue);
VemiStatus vemi_message_queue_reset(VemiMessageQueue* queue);

VemiEventLoopLink* vemi_message_queue_event_loop_get_link(void* queue);
bool vemi_message_queue_event_loop_get_level(void* queue, VemiEventLoopEvent event);

#ifdef __cplusplus
}
#endif

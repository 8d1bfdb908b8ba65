/* Stream buffers: a byte stream with a capacity and a trigger level (the bytes that must be
 * present before a waiting reader wakes). */
#pragma once

#include "base.h"
#include "event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemiStreamBuffer VemiStreamBuffer;

VemiStreamBuffer* vemi_stream_buffer_alloc(size_t size, size_t trigger_level);
void vemi_stream_buffer_free(VemiStreamBuffer* buffer);
/* Writes as much as fits within the time-out (from interrupts without waiting); returns the
 * bytes written. */
size_t vemi_stream_buffer_send(VemiStreamBuffer* buffer, const void* data, size_t length,
                               VemiWait timeout);
/* Reads up to length bytes, waiting up to the time-out while the buffer is empty. */
size_t vemi_stream_buffer_receive(VemiStreamBuffer* buffer, void* data, size_t length,
                                  VemiWait timeout);
size_t vemi_stream_buffer_bytes_available(VemiStreamBuffer* buffer);
size_t vemi_stream_buffer_spaces_available(VemiStreamBuffer* buffer);
VemiStatus vemi_stream_buffer_reset(VemiStreamBuffer* buffer);

VemiEventLoopLink* vemi_stream_buffer_event_loop_get_link(void* buffer);
bool vemi_stream_buffer_event_loop_get_level(void* buffer, VemiEventLoopEvent event);

#ifdef __cplusplus
}
#endif

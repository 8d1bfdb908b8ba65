/*
 * Wraps a kernel stream buffer with a trigger level and an event-loop link. Send and receive pass
 * through to the kernel, forcing a zero timeout inside interrupts. They notify the link: a send
 * signals In only once the stored bytes reach the trigger level, and a receive that got bytes
 * signals Out. Reset empties the buffer and signals Out. The level query reports In while any byte
 * is stored and Out while any space is free.
 */
#include "stream_buffer.h"

#include <kernel/kernel.h>

#include "check.h"
#include "vemi_kernel.h"

struct VemiStreamBuffer {
    KernelStreamBuffer* buffer;
    size_t trigger_level;
    VemiEventLoopLink link;
};

extern "C" {

VemiStreamBuffer* vemi_stream_buffer_alloc(size_t size, size_t trigger_level) {
    vemi_check(!vemi_kernel_is_irq_or_masked());
    vemi_check(size > 0);
    auto* b = static_cast<VemiStreamBuffer*>(malloc(sizeof(VemiStreamBuffer)));
    b->buffer = kernel_stream_buffer_create(size, trigger_level);
    // A trigger of 0 is kept as 1 here so In needs at least one stored byte; the kernel still
    // receives the value as given.
    b->trigger_level = trigger_level ? trigger_level : 1;
    return b;
}

void vemi_stream_buffer_free(VemiStreamBuffer* buffer) {
    vemi_check(buffer);
    vemi_check(!vemi_kernel_is_irq_or_masked());
    vemi_check(!buffer->link.item_in && !buffer->link.item_out,
               "stream buffer freed while subscribed");
    kernel_stream_buffer_delete(buffer->buffer);
    free(buffer);
}

size_t vemi_stream_buffer_send(VemiStreamBuffer* buffer, const void* data, size_t length,
                               VemiWait timeout) {
    vemi_check(buffer);
    // Interrupts cannot block, so any timeout becomes a single try rather than an error.
    if (kernel_in_isr()) timeout = 0;
    size_t sent = kernel_stream_buffer_send(buffer->buffer, data, length, timeout);
    // With trigger 4, sending 3 bytes into an empty buffer notifies nothing; a further byte makes
    // 4 available and signals In.
    if (sent && kernel_stream_buffer_available(buffer->buffer) >= buffer->trigger_level)
        vemi_event_loop_link_notify(&buffer->link, VemiEventLoopEventIn);
    return sent;
}

size_t vemi_stream_buffer_receive(VemiStreamBuffer* buffer, void* data, size_t length,
                                  VemiWait timeout) {
    vemi_check(buffer);
    if (kernel_in_isr()) timeout = 0;
    size_t got = kernel_stream_buffer_receive(buffer->buffer, data, length, timeout);
    // Bytes taken out free space, so writers waiting for Out are woken.
    if (got) vemi_event_loop_link_notify(&buffer->link, VemiEventLoopEventOut);
    return got;
}

size_t vemi_stream_buffer_bytes_available(VemiStreamBuffer* buffer) {
    return kernel_stream_buffer_available(buffer->buffer);
}

size_t vemi_stream_buffer_spaces_available(VemiStreamBuffer* buffer) {
    return kernel_stream_buffer_space(buffer->buffer);
}

VemiStatus vemi_stream_buffer_reset(VemiStreamBuffer* buffer) {
    vemi_check(buffer);
    // Reset is refused inside interrupts with ErrorISR and leaves the buffer untouched.
    if (kernel_in_isr()) return VemiStatusErrorISR;
    kernel_stream_buffer_reset(buffer->buffer);
    // An emptied buffer is all space, so writers waiting for Out are woken.
    vemi_event_loop_link_notify(&buffer->link, VemiEventLoopEventOut);
    return VemiStatusOk;
}

VemiEventLoopLink* vemi_stream_buffer_event_loop_get_link(void* buffer) {
    return &static_cast<VemiStreamBuffer*>(buffer)->link;
}

bool vemi_stream_buffer_event_loop_get_level(void* buffer, VemiEventLoopEvent event) {
    auto* b = static_cast<VemiStreamBuffer*>(buffer);
    if (event == VemiEventLoopEventIn) return vemi_stream_buffer_bytes_available(b) > 0;
    if (event == VemiEventLoopEventOut) return vemi_stream_buffer_spaces_available(b) > 0;
    // Any event other than In or Out is fatal.
    vemi_crash("bad event-loop direction");
}

}  // extern "C"

/*
 * Wraps a kernel event group as a 24-bit flag word and ties it to event loops through a link. The
 * link's In side is watched for any bit set, and its Out side for room to set one. Set and clear
 * run in a critical section and notify the link only when a requested bit really changed in the
 * watched way. A satisfied wait also notifies Out, because a clearing wait consumes bits. The two
 * event-loop hooks report the level that a loop checks when it subscribes and after each callback.
 */
#include "event_flag.h"

#include <kernel/kernel.h>

#include "check.h"
#include "vemi_kernel.h"

struct VemiEventFlag {
    KernelEventGroup* group;
    VemiEventLoopLink link;
};

extern "C" {

VemiEventFlag* vemi_event_flag_alloc(void) {
    vemi_check(!vemi_kernel_is_irq_or_masked());
    auto* f = static_cast<VemiEventFlag*>(malloc(sizeof(VemiEventFlag)));
    f->group = kernel_event_group_create();
    return f;
}

void vemi_event_flag_free(VemiEventFlag* flag) {
    vemi_check(flag);
    vemi_check(!vemi_kernel_is_irq_or_masked());
    vemi_check(!flag->link.item_in && !flag->link.item_out, "event flag freed while subscribed");
    kernel_event_group_delete(flag->group);
    free(flag);
}

uint32_t vemi_event_flag_set(VemiEventFlag* flag, uint32_t flags) {
    vemi_check(flag);
    vemi_check((flags & ~VEMI_EVENT_FLAG_BITS) == 0, "event flag value out of range");
    // In a critical section so that the returned word and the notification agree.
    VEMI_CRITICAL_ENTER();
    uint32_t result;
    if (kernel_in_isr()) {
        // From an interrupt the kernel defers the set, so the new word is unknown. The requested
        // bits are returned instead, or VemiFlagErrorResource if the deferral could not be queued.
        result = kernel_event_group_set_from_isr(flag->group, flags)
                     ? flags
                     : uint32_t(VemiFlagErrorResource);
    } else {
        result = kernel_event_group_set(flag->group, flags);
    }
    // Only a set that left a requested bit in the word wakes an In watcher. For example, setting
    // 0x4 returns a word containing 0x4, which notifies.
    if (result != VemiFlagErrorResource && (result & flags))
        vemi_event_loop_link_notify(&flag->link, VemiEventLoopEventIn);
    VEMI_CRITICAL_EXIT();
    return result;
}

uint32_t vemi_event_flag_clear(VemiEventFlag* flag, uint32_t flags) {
    vemi_check(flag);
    vemi_check((flags & ~VEMI_EVENT_FLAG_BITS) == 0, "event flag value out of range");
    VEMI_CRITICAL_ENTER();
    uint32_t before;
    if (kernel_in_isr()) {
        // The word is read before clearing here, because the deferred clear from an interrupt
        // returns no word.
        before = kernel_event_group_get(flag->group);
        if (!kernel_event_group_clear_from_isr(flag->group, flags)) before = VemiFlagErrorResource;
    } else {
        before = kernel_event_group_clear(flag->group, flags);
    }
    // Out is notified only if a bit being cleared was set, so clearing 0x2 from the word 0x1
    // notifies nobody.
    if (before != VemiFlagErrorResource && (before & flags))
        vemi_event_loop_link_notify(&flag->link, VemiEventLoopEventOut);
    VEMI_CRITICAL_EXIT();
    return before;
}

uint32_t vemi_event_flag_get(VemiEventFlag* flag) {
    vemi_check(flag);
    return kernel_event_group_get(flag->group);
}

uint32_t vemi_event_flag_wait(VemiEventFlag* flag, uint32_t flags, uint32_t options,
                              VemiWait timeout) {
    vemi_check(flag);
    // Waiting blocks, so an interrupt or masked code gets VemiFlagErrorISR instead of a wait.
    if (vemi_kernel_is_irq_or_masked()) return VemiFlagErrorISR;
    if (flags & ~VEMI_EVENT_FLAG_BITS) return VemiFlagErrorParameter;
    bool all = options & VemiFlagWaitAll;
    bool clear = !(options & VemiFlagNoClear);
    uint32_t seen = kernel_event_group_wait(flag->group, flags, clear, all, timeout);
    // With WaitAll every requested bit must be seen; with WaitAny one is enough. A miss with
    // timeout 0 is a poll and reports VemiFlagErrorResource; any other miss is a timeout.
    bool satisfied = all ? (seen & flags) == flags : (seen & flags) != 0;
    if (!satisfied) return timeout == 0 ? VemiFlagErrorResource : VemiFlagErrorTimeout;
    // A satisfied wait may have cleared bits, so Out watchers are told there may be room.
    vemi_event_loop_link_notify(&flag->link, VemiEventLoopEventOut);
    return seen;
}

VemiEventLoopLink* vemi_event_flag_event_loop_get_link(void* flag) {
    return &static_cast<VemiEventFlag*>(flag)->link;
}

bool vemi_event_flag_event_loop_get_level(void* flag, VemiEventLoopEvent event) {
    uint32_t word = vemi_event_flag_get(static_cast<VemiEventFlag*>(flag));
    // In is ready while any of the 24 bits is set; Out is ready while at least one of them is
    // still clear.
    if (event == VemiEventLoopEventIn) return (word & VEMI_EVENT_FLAG_BITS) != 0;
    if (event == VemiEventLoopEventOut)
        return (word & VEMI_EVENT_FLAG_BITS) != VEMI_EVENT_FLAG_BITS;
    vemi_crash("bad event-loop direction");
}

}  // extern "C"

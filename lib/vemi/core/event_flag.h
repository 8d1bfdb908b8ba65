/* Event flags: 24 flag bits (values below 0x1000000) that threads wait on. */
#pragma once

#include "base.h"
#include "event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemiEventFlag VemiEventFlag;

#define VEMI_EVENT_FLAG_BITS 0x00FFFFFFu

VemiEventFlag* vemi_event_flag_alloc(void);
void vemi_event_flag_free(VemiEventFlag* flag);
/* Returns the word after setting; from an interrupt the change is deferred and the requested
 * bits are returned (VemiFlagErrorResource if it could not be queued). */
uint32_t vemi_event_flag_set(VemiEventFlag* flag, uint32_t flags);
/* Returns the word before clearing. */
uint32_t vemi_event_flag_clear(VemiEventFlag* flag, uint32_t flags);
uint32_t vemi_event_flag_get(VemiEventFlag* flag);
/* Threads only. Options: VemiFlagWaitAny/WaitAll, VemiFlagNoClear. Returns the word seen, or
 * VemiFlagErrorTimeout (VemiFlagErrorResource with timeout 0). */
uint32_t vemi_event_flag_wait(VemiEventFlag* flag, uint32_t flags, uint32_t options,
                              VemiWait timeout);

VemiEventLoopLink* vemi_event_flag_event_loop_get_link(void* flag);
bool vemi_event_flag_event_loop_get_level(void* flag, VemiEventLoopEvent event);

#ifdef __cplusplus
}
#endif

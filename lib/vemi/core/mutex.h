/* Mutexes with priority inheritance, normal or recursive. Not for interrupts. */
#pragma once

#include "base.h"
#include "event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemiMutex VemiMutex;

typedef enum {
    VemiMutexTypeNormal = 0,
    VemiMutexTypeRecursive = 1,
} VemiMutexType;

VemiMutex* vemi_mutex_alloc(VemiMutexType type);
void vemi_mutex_free(VemiMutex* mutex);
VemiStatus vemi_mutex_acquire(VemiMutex* mutex, VemiWait timeout);
/* VemiStatusErrorResource when the caller does not hold it. */
VemiStatus vemi_mutex_release(VemiMutex* mutex);
/* The holding thread's id, or NULL. */
void* vemi_mutex_get_owner(VemiMutex* mutex);

VemiEventLoopLink* vemi_mutex_event_loop_get_link(void* mutex);

#ifdef __cplusplus
}
#endif

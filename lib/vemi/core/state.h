/*
 * State cells: an observable value of fixed size. Subscribers are called with the new value on
 * every change (in the changing thread, under the cell's lock) and once at subscription.
 */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemiState VemiState;
typedef struct VemiStateSub VemiStateSub;
typedef void (*VemiStateCallback)(const void* item, void* context);

VemiState* vemi_state_alloc(size_t item_size);
/* Only with no subscriber left. */
void vemi_state_free(VemiState* state);
void vemi_state_set(VemiState* state, const void* item);
void vemi_state_get(VemiState* state, void* item_out);
/* Locks the cell and returns the item for change in place; release notifies and unlocks. */
void* vemi_state_acquire(VemiState* state);
void vemi_state_release(VemiState* state);
VemiStateSub* vemi_state_subscribe(VemiState* state, VemiStateCallback callback, void* context);
void vemi_state_unsubscribe(VemiStateSub* sub);

#ifdef __cplusplus
}
#endif

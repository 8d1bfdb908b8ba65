/*
 * Holds an observable value of fixed size in a single allocation, alongside its mutex and a doubly
 * linked list of subscribers. Both write paths take the mutex, change the bytes, then call each
 * subscriber in subscription order before unlocking: set, or acquire followed by release.
 * Callbacks therefore run in the writer's thread while the cell is still locked. Subscribing
 * appends to the list and calls the new callback once with the current value under that same lock.
 * Any wait on the mutex longer than kLockTimeout is a fatal check.
 */
#include "state.h"

#include "check.h"
#include "mutex.h"
#include "thread.h"

// One list node: it keeps its cell so unsubscribe needs only the node, and it is linked both ways
// so removal from the middle costs nothing.
struct VemiStateSub {
    VemiState* state;
    VemiStateCallback callback;
    void* context;
    VemiStateSub* prev;
    VemiStateSub* next;
};

struct VemiState {
    VemiMutex* mutex;
    VemiStateSub* first;  // in subscription order
    VemiStateSub* last;
    size_t item_size;
    uint8_t* item;  // stored right after the cell, in the same allocation
};

namespace {

// The longest wait lock accepts on a cell's mutex before the check fails.
constexpr VemiWait kLockTimeout = 5000;

void lock(VemiState* s) {
    vemi_check(vemi_mutex_acquire(s->mutex, kLockTimeout) == VemiStatusOk,
               "state cell lock timed out");
}

void unlock(VemiState* s) {
    vemi_check(vemi_mutex_release(s->mutex) == VemiStatusOk);
}

void notify_all(VemiState* s) {
    // Runs with the cell locked, from first to last subscriber, each callback getting the stored
    // bytes and its own context.
    for (VemiStateSub* sub = s->first; sub; sub = sub->next) sub->callback(s->item, sub->context);
}

}  // namespace

extern "C" {

VemiState* vemi_state_alloc(size_t item_size) {
    vemi_check(item_size > 0);
    // The cell and its item share one block; for example, an item_size of 8 allocates
    // sizeof(VemiState) + 8 bytes, and item points just past the struct.
    auto* s = static_cast<VemiState*>(malloc(sizeof(VemiState) + item_size));
    s->mutex = vemi_mutex_alloc(VemiMutexTypeNormal);
    s->item_size = item_size;
    s->item = reinterpret_cast<uint8_t*>(s + 1);
    return s;
}

void vemi_state_free(VemiState* state) {
    vemi_check(state);
    // Every subscriber must be removed first, because nodes point back to the cell.
    vemi_check(!state->first, "state cell freed with subscribers");
    vemi_mutex_free(state->mutex);
    free(state);
}

void vemi_state_set(VemiState* state, const void* item) {
    vemi_check(state && item);
    lock(state);
    memcpy(state->item, item, state->item_size);
    notify_all(state);
    unlock(state);
}

void vemi_state_get(VemiState* state, void* item_out) {
    vemi_check(state && item_out);
    lock(state);
    memcpy(item_out, state->item, state->item_size);
    unlock(state);
}

void* vemi_state_acquire(VemiState* state) {
    vemi_check(state);
    lock(state);
    // Returns with the mutex still held; the same thread must call vemi_state_release, which
    // checks ownership.
    return state->item;
}

void vemi_state_release(VemiState* state) {
    vemi_check(state);
    vemi_check(vemi_mutex_get_owner(state->mutex) == vemi_thread_get_current_id(),
               "state cell released without being acquired");
    // Subscribers are told only now, after the in-place change, and still under the lock.
    notify_all(state);
    unlock(state);
}

VemiStateSub* vemi_state_subscribe(VemiState* state, VemiStateCallback callback, void* context) {
    vemi_check(state && callback);
    auto* sub = static_cast<VemiStateSub*>(malloc(sizeof(VemiStateSub)));
    sub->state = state;
    sub->callback = callback;
    sub->context = context;
    lock(state);
    // Appending at the tail keeps notification in subscription order.
    sub->prev = state->last;
    if (state->last)
        state->last->next = sub;
    else
        state->first = sub;
    state->last = sub;
    callback(state->item, context);  // the value current at subscription is never missed
    unlock(state);
    return sub;
}

void vemi_state_unsubscribe(VemiStateSub* sub) {
    vemi_check(sub);
    VemiState* state = sub->state;
    lock(state);
    // Unlinks the node, moving first or last when it is at an end; removing the only node leaves
    // both null.
    if (sub->prev)
        sub->prev->next = sub->next;
    else
        state->first = sub->next;
    if (sub->next)
        sub->next->prev = sub->prev;
    else
        state->last = sub->prev;
    unlock(state);
    // The node is freed after unlocking, since no other reference to it remains in the list.
    free(sub);
}

}  // extern "C"

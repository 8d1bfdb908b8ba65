/*
 * Keeps a channel's subscriptions in a singly linked list guarded by one normal mutex. Subscribe
 * pushes at the head and unsubscribe unlinks. Publish walks the list and calls each callback in
 * the publisher's thread while the mutex is held, so list changes from other threads wait until
 * that publish ends.
 */
#include "pubsub.h"

#include "check.h"
#include "mutex.h"

struct VemiPubSubSubscription {
    VemiPubSubCallback callback;
    void* callback_context;
    VemiPubSubSubscription* next;
};

struct VemiPubSub {
    VemiMutex* mutex;
    VemiPubSubSubscription* head;  // newest first
};

namespace {

// A failed acquire or release stops the device; callers never get a status back.
void lock(VemiPubSub* p) {
    vemi_check(vemi_mutex_acquire(p->mutex, VemiWaitForever) == VemiStatusOk);
}
void unlock(VemiPubSub* p) {
    vemi_check(vemi_mutex_release(p->mutex) == VemiStatusOk);
}

}  // namespace

extern "C" {

VemiPubSub* vemi_pubsub_alloc(void) {
    auto* p = static_cast<VemiPubSub*>(malloc(sizeof(VemiPubSub)));
    p->mutex = vemi_mutex_alloc(VemiMutexTypeNormal);
    return p;
}

void vemi_pubsub_free(VemiPubSub* pubsub) {
    vemi_check(pubsub);
    vemi_check(!pubsub->head, "channel freed with subscribers");
    vemi_mutex_free(pubsub->mutex);
    free(pubsub);
}

VemiPubSubSubscription* vemi_pubsub_subscribe(VemiPubSub* pubsub, VemiPubSubCallback callback,
                                              void* context) {
    vemi_check(pubsub);
    vemi_check(callback);
    // The node is allocated before locking, so the mutex is held only while the head link is
    // updated.
    auto* s = static_cast<VemiPubSubSubscription*>(malloc(sizeof(VemiPubSubSubscription)));
    s->callback = callback;
    s->callback_context = context;
    lock(pubsub);
    s->next = pubsub->head;
    pubsub->head = s;
    unlock(pubsub);
    return s;
}

void vemi_pubsub_unsubscribe(VemiPubSub* pubsub, VemiPubSubSubscription* subscription) {
    vemi_check(pubsub);
    vemi_check(subscription);
    lock(pubsub);
    // Walking pointers to the links lets the head and an inner node be unlinked the same way; a
    // subscription not in the list stops the device.
    VemiPubSubSubscription** p = &pubsub->head;
    while (*p && *p != subscription) p = &(*p)->next;
    vemi_check(*p, "unknown subscription");
    *p = subscription->next;
    unlock(pubsub);
    free(subscription);
}

void vemi_pubsub_publish(VemiPubSub* pubsub, void* message) {
    vemi_check(pubsub);
    lock(pubsub);
    for (VemiPubSubSubscription* s = pubsub->head; s; s = s->next)
        s->callback(message, s->callback_context);
    unlock(pubsub);
}

}  // extern "C"

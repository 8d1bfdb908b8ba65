/*
 * Publish/subscribe channels: a publisher hands a message pointer to every subscriber, newest
 * subscriber first, synchronously in the publisher's thread. Callbacks must be short and must
 * not subscribe, unsubscribe or publish on the same channel.
 */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemiPubSub VemiPubSub;
typedef struct VemiPubSubSubscription VemiPubSubSubscription;
typedef void (*VemiPubSubCallback)(const void* message, void* context);

VemiPubSub* vemi_pubsub_alloc(void);
/* Only with no subscriber left. */
void vemi_pubsub_free(VemiPubSub* pubsub);
VemiPubSubSubscription* vemi_pubsub_subscribe(VemiPubSub* pubsub, VemiPubSubCallback callback,
                                              void* context);
void vemi_pubsub_unsubscribe(VemiPubSub* pubsub, VemiPubSubSubscription* subscription);
void vemi_pubsub_publish(VemiPubSub* pubsub, void* message);

#ifdef __cplusplus
}
#endif

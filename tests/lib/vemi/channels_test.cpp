// Publish/subscribe channels and state cells.

#include <gtest/gtest.h>
#include <vemi/core/pubsub.h>
#include <vemi/core/state.h>

#include <string>

#include "firmware_run.h"

namespace {

// Context for hear: each call appends the tag and then the one-character message to *out, so the
// string records who heard what, in order.
struct Tagged {
    std::string* out;
    char tag;
};

void hear(const void* message, void* context) {
    auto* t = static_cast<Tagged*>(context);
    *t->out += t->tag;
    *t->out += *static_cast<const char*>(message);
}

}  // namespace

TEST(PubSub, NewestSubscriberHearsFirstAndUnsubscribedHearsNothing) {
    // Declared outside run_firmware so the result can be checked after the firmware has stopped.
    std::string heard;
    run_firmware([&] {
        VemiPubSub* p = vemi_pubsub_alloc();
        Tagged a{&heard, 'A'}, b{&heard, 'B'};
        VemiPubSubSubscription* sa = vemi_pubsub_subscribe(p, hear, &a);
        VemiPubSubSubscription* sb = vemi_pubsub_subscribe(p, hear, &b);
        char m = '1';
        // With A subscribed first and B second, this publish reaches B first: B1A1.
        vemi_pubsub_publish(p, &m);
        vemi_pubsub_unsubscribe(p, sb);
        m = '2';
        vemi_pubsub_publish(p, &m);
        vemi_pubsub_unsubscribe(p, sa);
        vemi_pubsub_free(p);
    });
    EXPECT_EQ(heard, "B1A1A2");
}

TEST(State, SubscribersSeeTheCurrentValueAtOnceAndEveryChange) {
    std::string heard;
    run_firmware([&] {
        VemiState* s = vemi_state_alloc(sizeof(char));
        char v = 'x';
        vemi_state_get(s, &v);
        EXPECT_EQ(v, 0) << "zero-filled";
        v = 'a';
        vemi_state_set(s, &v);
        Tagged t{&heard, 'S'};
        // Subscribing delivers the current value 'a' at once. 'b' by set and 'c' by the
        // acquire-modify-release below follow, and 'd' after unsubscribe is not heard.
        VemiStateSub* sub = vemi_state_subscribe(
            s,
            [](const void* item, void* ctx) {
                auto* tg = static_cast<Tagged*>(ctx);
                *tg->out += *static_cast<const char*>(item);
            },
            &t);
        v = 'b';
        vemi_state_set(s, &v);
        *static_cast<char*>(vemi_state_acquire(s)) = 'c';
        // The release is what delivers 'c', the change made through the acquired pointer.
        vemi_state_release(s);
        vemi_state_unsubscribe(sub);
        v = 'd';
        vemi_state_set(s, &v);
        vemi_state_free(s);
    });
    EXPECT_EQ(heard, "abc");
}

TEST(ChannelsDeathTest, UnknownSubscriptionAndUnlockedReleaseStopTheDevice) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_firmware([] {
                    VemiPubSub* p = vemi_pubsub_alloc();
                    VemiPubSubSubscription* s = vemi_pubsub_subscribe(
                        p, [](const void*, void*) {}, nullptr);
                    vemi_pubsub_unsubscribe(p, s);
                    // A second unsubscribe of the same subscription is fatal, with exit code 70.
                    vemi_pubsub_unsubscribe(p, s);
                }),
                testing::ExitedWithCode(70), "unknown subscription");
    EXPECT_EXIT(run_firmware([] { vemi_state_release(vemi_state_alloc(4)); }),
                testing::ExitedWithCode(70), "released without being acquired");
}

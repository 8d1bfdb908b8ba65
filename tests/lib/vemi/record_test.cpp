// Records: publishing, waiting openers, holders and destroy.

#include <gtest/gtest.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include <string>
#include <vector>

#include "firmware_run.h"

namespace {

// got is the object the open returned, and at is the tick when it returned.
struct Opener {
    const char* name;
    void* got = nullptr;
    uint32_t at = 0;
};

// Thread body: blocks in vemi_record_open until the record is created, then stamps the tick.
int32_t open_record(void* context) {
    auto* o = static_cast<Opener*>(context);
    o->got = vemi_record_open(o->name);
    o->at = vemi_get_tick();
    return 0;
}

}  // namespace

TEST(Record, OpenersWaitForTheCreatorAndHoldersBlockDestroy) {
    run_firmware([] {
        int storage = 7;
        Opener a{"storage"}, b{"storage"};
        VemiThread* ta = vemi_thread_alloc_ex("a", 1024, open_record, &a);
        VemiThread* tb = vemi_thread_alloc_ex("b", 1024, open_record, &b);
        vemi_thread_start(ta);
        vemi_thread_start(tb);
        // The 20 ms gives both threads time to start and park in their open.
        vemi_delay_ms(20);
        EXPECT_EQ(a.got, nullptr) << "still waiting";
        EXPECT_TRUE(vemi_record_exists("storage")) << "a pending open made the entry";
        // The two pending openers already count as holders, so destroy is refused even before
        // creation.
        EXPECT_FALSE(vemi_record_destroy("storage")) << "two holders wait";
        vemi_record_create("storage", &storage);
        vemi_thread_join(ta);
        vemi_thread_join(tb);
        EXPECT_EQ(a.got, &storage);
        EXPECT_EQ(b.got, &storage);
        // a's open returned only after the main thread's 20 ms delay, at tick 21.
        EXPECT_EQ(a.at, 21u);

        EXPECT_EQ(vemi_record_open("storage"), &storage) << "no wait once created";
        vemi_record_close("storage");
        vemi_record_close("storage");
        // Three opens are outstanding, two from the threads and one here. After two closes one
        // hold remains, so destroy is still refused.
        EXPECT_FALSE(vemi_record_destroy("storage"));
        vemi_record_close("storage");
        // The third close drops the last hold. Destroy then succeeds and removes the entry.
        EXPECT_TRUE(vemi_record_destroy("storage"));
        EXPECT_FALSE(vemi_record_exists("storage"));

        // After a destroy, a new open waits again and a new creation works.
        Opener c{"storage"};
        VemiThread* tc = vemi_thread_alloc_ex("c", 1024, open_record, &c);
        vemi_thread_start(tc);
        // The 5 ms lets c start and block in its open before the record is created again.
        vemi_delay_ms(5);
        EXPECT_EQ(c.got, nullptr);
        int second = 8;
        vemi_record_create("storage", &second);
        vemi_thread_join(tc);
        EXPECT_EQ(c.got, &second);
        // ta and tb were joined earlier and tc just now, so all three are finished before they are
        // freed.
        for (VemiThread* t : {ta, tb, tc}) vemi_thread_free(t);
    });
}

TEST(Record, NullObjectsAreRecordsToo) {
    run_firmware([] {
        // A null object is still a created record: open returns null at once instead of waiting.
        vemi_record_create("network", nullptr);
        EXPECT_EQ(vemi_record_open("network"), nullptr);
        vemi_record_close("network");
    });
}

// A record is held exactly while a guard holds it: destroy is refused while it is open.
TEST(RecordGuard, HoldsTheRecordForItsScopeAndMovesItsHold) {
    run_firmware([] {
        int storage = 7, loader = 8;
        vemi_record_create("storage", &storage);
        vemi_record_create("loader", &loader);
        {
            // The guard opens the record on construction and closes it on destruction. get() and
            // the implicit conversion both return the object.
            vemi::RecordGuard<int> guard{"storage"};
            EXPECT_EQ(guard.get(), &storage);
            int* as_pointer = guard;
            EXPECT_EQ(as_pointer, &storage);
            EXPECT_FALSE(vemi_record_destroy("storage")) << "held by the guard";
        }
        EXPECT_TRUE(vemi_record_destroy("storage")) << "closed on scope exit";

        vemi::RecordGuard<int> first{"loader"};
        {
            vemi::RecordGuard<int> second{std::move(first)};
            // Moving transfers the hold without closing it, and the source is left holding
            // nothing.
            EXPECT_EQ(first.get(), nullptr);
            EXPECT_EQ(second.get(), &loader);
            EXPECT_FALSE(vemi_record_destroy("loader"));
            first = std::move(second);
        }
        EXPECT_FALSE(vemi_record_destroy("loader")) << "the hold moved back, not closed";
        vemi_record_create("storage", &storage);
        // Assigning a new guard closes the old hold on "loader" before taking "storage".
        first = vemi::RecordGuard<int>{"storage"};
        EXPECT_TRUE(vemi_record_destroy("loader")) << "assignment closes the old hold";
        EXPECT_EQ(first.get(), &storage);
        // first still holds "storage" here and releases it when the lambda's scope ends.
        EXPECT_FALSE(vemi_record_destroy("storage"));
    });
}

// Each EXPECT_EXIT runs in its own child process, so the "gui" record made in one case does not
// exist in the next.
TEST(RecordDeathTest, MisuseStopsTheDevice) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int x = 0;
    EXPECT_EXIT(run_firmware([&] {
                    vemi_record_create("gui", &x);
                    vemi_record_create("gui", &x);
                }),
                testing::ExitedWithCode(70), "record created twice");
    EXPECT_EXIT(run_firmware([] { vemi_record_close("nothing"); }), testing::ExitedWithCode(70),
                "closing an unknown record");
    EXPECT_EXIT(run_firmware([&] {
                    vemi_record_create("gui", &x);
                    // A close with no matching open, even on a created record, is fatal.
                    vemi_record_close("gui");
                }),
                testing::ExitedWithCode(70), "closed more often than opened");
    EXPECT_EXIT(run_firmware([] { vemi_record_destroy("nothing"); }), testing::ExitedWithCode(70),
                "destroying an unknown record");
}

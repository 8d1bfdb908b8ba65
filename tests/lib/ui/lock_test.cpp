// The GUI lock: another thread builds and changes objects under it while the GUI thread runs
// the timer handler; whoever holds it finds the last whole frame in the buffers; the timed
// try; the operating-system hooks behind it.
#include <gtest/gtest.h>
#include <kernel/kernel.h>
#include <vemi/core/mutex.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include <atomic>

#include "ui_device.h"

namespace {

struct App {
    UiDevice* device;
    int rounds = 0;
    int frames_copied = 0;
    int torn_frames = 0;
    int refreshes_while_held = 0;
};

// An application thread: under the lock it checks that each display's buffer holds the frame
// last flushed (never one half drawn), then changes its widgets; between rounds it sleeps. Like
// the Lottie service, it also copies a frame into a canvas if it gets the lock within 16 ms.
int32_t app_thread(void* context) {
    App* app = (App*)context;
    UiDevice& d = *app->device;
    std::vector<uint8_t> frame(16 * 16 * 4);
    ui_lock();
    UiObj* label = ui_label_alloc(d.back_screen());
    UiObj* canvas = ui_canvas_alloc(d.front_screen());
    ui_canvas_set_buffer(canvas, frame.data(), 16, 16, UiCanvasFormatArgb8888Premultiplied);
    ui_obj_set_x(canvas, 56);
    ui_unlock();
    for (int i = 0; i < 40; i++) {
        ui_lock();
        if (!d.back_flushed.empty() &&
            memcmp(d.back_flushed.data(), d.back_pixels.data(), d.back_pixels.size()) != 0) {
            app->torn_frames++;
        }
        if (!d.front_flushed.empty() &&
            memcmp(d.front_flushed.data(), d.front_pixels.data(), d.front_pixels.size()) != 0) {
            app->torn_frames++;
        }
        ui_label_set_text_fmt(label, "round %d", i);
        ui_obj_set_pos(label, (i * 7) % 100, (i * 3) % 70);
        UiObj* dot = ui_obj_alloc(d.front_screen());
        ui_obj_set_size(dot, 3, 3);
        ui_obj_set_pos(dot, i % 50, i % 13);
        ui_obj_set_style_bg_opa(dot, UI_OPA_COVER, UiPartMain);
        if (i % 2) ui_obj_free(dot);
        app->rounds++;
        if (i % 10 == 0) {
            // Held over a sleep: the GUI thread's handler waits for it, nothing is drawn.
            int flushes = d.front_flushes + d.back_flushes;
            vemi_delay_tick(40);
            app->refreshes_while_held += d.front_flushes + d.back_flushes - flushes;
        }
        ui_unlock();
        vemi_delay_tick(5);
        if (ui_lock_try(16)) {
            for (size_t p = 0; p < frame.size(); p += 4) {
                frame[p] = frame[p + 3] = (uint8_t)(i * 6);  // blue, premultiplied
            }
            ui_obj_invalidate(canvas);
            app->frames_copied++;
            ui_unlock();
        }
        vemi_delay_tick(7);
    }
    ui_lock();
    ui_obj_free(label);
    ui_obj_free(canvas);
    ui_unlock();
    return 0;
}

TEST(UiLock, AnotherThreadWorksUnderTheLockWhileTheGuiThreadRefreshes) {
    ui_device_run([](UiDevice& d) {
        App app{&d};
        VemiThread* thread = vemi_thread_alloc_ex("App", 4096, app_thread, &app);
        vemi_thread_set_priority(thread, VemiThreadPriorityLow);
        vemi_thread_start(thread);
        // The GUI thread: the 8 ms tick; like the device's, it holds the lock only inside the
        // handler.
        ui_unlock();
        for (int i = 0; i < 100; i++) {
            vemi_delay_tick(8);
            ui_timer_handler();
        }
        vemi_thread_join(thread);
        vemi_thread_free(thread);
        ui_lock();
        EXPECT_EQ(app.rounds, 40);
        EXPECT_EQ(app.frames_copied, 40);
        EXPECT_EQ(app.torn_frames, 0);
        EXPECT_EQ(app.refreshes_while_held, 0);
        EXPECT_GT(d.back_flushes, 20);
        EXPECT_EQ(d.mismatched_refreshes, 0);
    });
}

int32_t hold_lock(void* context) {
    ui_lock();
    *(std::atomic<bool>*)context = true;
    vemi_delay_tick(100);
    ui_unlock();
    return 0;
}

TEST(UiLock, TheTimedTryGivesUp) {
    ui_device_run([](UiDevice&) {
        ui_unlock();
        std::atomic<bool> held{false};
        VemiThread* thread = vemi_thread_alloc_ex("Holder", 4096, hold_lock, &held);
        vemi_thread_start(thread);
        while (!held) vemi_delay_tick(1);
        uint32_t t0 = vemi_get_tick();
        EXPECT_FALSE(ui_lock_try(16));
        EXPECT_EQ(vemi_get_tick() - t0, 16u);
        EXPECT_TRUE(ui_lock_try(200)) << "given up by its holder";
        EXPECT_LE(vemi_get_tick() - t0, 101u);
        ui_unlock();
        vemi_thread_join(thread);
        vemi_thread_free(thread);
        ui_lock();
    });
}

int hook_locks = 0, hook_unlocks = 0;
void* counted_alloc() {
    return vemi_mutex_alloc(VemiMutexTypeNormal);
}
void counted_free(void* m) {
    vemi_mutex_free((VemiMutex*)m);
}
bool counted_lock(void* m, uint32_t timeout) {
    hook_locks++;
    return vemi_mutex_acquire((VemiMutex*)m,
                              timeout == UI_OS_WAIT_FOREVER ? VemiWaitForever : timeout) ==
           VemiStatusOk;
}
void counted_unlock(void* m) {
    hook_unlocks++;
    vemi_mutex_release((VemiMutex*)m);
}

TEST(UiLock, TheOwnersHooksMakeTheLock) {
    run_firmware([] {
        UiOsHooks hooks = {counted_alloc, counted_free, counted_lock, counted_unlock};
        ui_os_set_hooks(&hooks);
        ui_init();
        ui_lock();
        ui_unlock();
        ui_timer_handler();  // takes and gives the lock itself
        EXPECT_EQ(hook_locks, 2);
        EXPECT_EQ(hook_unlocks, 2);
        ui_deinit();
        ui_os_set_hooks(nullptr);
    });
}

TEST(UiLockDeathTest, ReleasingALockNotHeldStopsTheDevice) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ui_device_run([](UiDevice&) {
                    ui_unlock();
                    ui_unlock();
                }),
                testing::ExitedWithCode(KERNEL_HALT_EXIT_STATUS),
                "GUI lock released by a thread that does not hold it");
}

}  // namespace

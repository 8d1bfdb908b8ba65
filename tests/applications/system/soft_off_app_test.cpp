// The soft-off application's logic: what it shows, and that only its exit signal ends it.

#include <gtest/gtest.h>
#include <soft_off_app.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include <string>
#include <vector>

#include "firmware_run.h"

namespace {

// Records the soft-off view's calls in order. ended is set once soft_off_app_run has returned.
struct Screen {
    std::vector<std::string> calls;
    bool ended = false;
};

// The three lambdas capture nothing, so they convert to the view's plain function pointers. Their
// order in the view is: back sleep, back wake, then the front animation with its path.
SoftOffView view_of(Screen* screen) {
    return {
        [](void* c) { static_cast<Screen*>(c)->calls.push_back("back sleep"); },
        [](void* c) { static_cast<Screen*>(c)->calls.push_back("back wake"); },
        [](const char* path, void* c) {
            static_cast<Screen*>(c)->calls.push_back(std::string("front ") + path);
        },
        screen,
    };
}

// After 60 s of virtual time the application is still running, with the back asleep and the front
// animation shown. The exit signal ends it, and its only further call wakes the back, which makes
// three calls in all.
TEST(SoftOffApp, StaysOffUntilAskedToExit) {
    run_firmware([] {
        Screen screen;
        SoftOffView view = view_of(&screen);
        // Run is passed as the thread context. It and the locals it points at live in this body,
        // and the body joins the thread before returning.
        struct Run {
            SoftOffView* view;
            Screen* screen;
        } run{&view, &screen};
        VemiThread* app = vemi_thread_alloc_ex(
            "SoftOff", 2048,
            [](void* context) -> int32_t {
                auto* r = static_cast<Run*>(context);
                int32_t result = soft_off_app_run(r->view);
                r->screen->ended = true;
                return result;
            },
            &run);
        vemi_thread_start(app);
        vemi_delay_ms(60000);
        EXPECT_FALSE(screen.ended);
        EXPECT_EQ(
            screen.calls,
            (std::vector<std::string>{
                "back sleep", "front /ext/apps_assets/soft_off/animations/turn_off_72x16.anim"}));
        EXPECT_TRUE(vemi_thread_signal(app, VemiSignalExit, nullptr));
        vemi_thread_join(app);
        EXPECT_TRUE(screen.ended);
        ASSERT_EQ(screen.calls.size(), 3u);
        EXPECT_EQ(screen.calls.back(), "back wake");
        vemi_thread_free(app);
    });
}

}  // namespace

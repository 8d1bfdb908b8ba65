// The first-power-on application's logic on a booting device: the co-processor link, the card,
// the input and power services run for real; the test presses buttons, plugs USB and reads
// what the application showed, the card and the board's power.

#include <gtest/gtest.h>
#include <input/input.h>
#include <power/power.h>
#include <power_on_app.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include <filesystem>
#include <string>
#include <vector>

#include "control/board_controls.h"
#include "firmware_run.h"
#include "link_fixture.h"
#include "storage_service_run.h"

namespace {

// Records each call the application makes on its view, in order, as one text line. ended is set by
// the application thread only after power_on_app_run has returned.
struct Screen {
    std::vector<std::string> calls;
    bool ended = false;
};

// Keeps the view and the screen together so the thread context can reach both. The view's context
// points at this object's screen, so an AppRun must stay alive as long as its application thread
// runs.
struct AppRun {
    PowerOnView view;
    Screen screen;
};

void show_starting(void* c) {
    static_cast<Screen*>(c)->calls.push_back("starting");
}
// Records one line per animation, in array order, as "path first..last". Two animations therefore
// give the entries kFront and then kBack.
void play(const PowerOnAnimation* a, size_t count, void* c) {
    for (size_t i = 0; i < count; i++)
        static_cast<Screen*>(c)->calls.push_back(std::string(a[i].path) + " " +
                                                 std::to_string(a[i].first_frame) + ".." +
                                                 std::to_string(a[i].last_frame));
}
void clear(void* c) {
    static_cast<Screen*>(c)->calls.push_back("clear");
}

// These are the exact lines play writes for the front and back animations. The tests compare them
// against Screen::calls.
const std::string kFront = "/assets/animations/front_power_on_72x16.anim 90..329";
const std::string kBack = "/assets/animations/back_power_on_160x80.anim 90..329";

// Searches the whole firmware log collected so far, not just the recent lines.
bool log_has(const std::string& text) {
    return firmware_log().find(text) != std::string::npos;
}

// Fixture for the first-power-on tests. SetUp prepares the card under data_dir and resets the
// board controls. TearDown resets them again before the link fixture goes down, so button, USB and
// power state left by one test never reaches the next.
class PowerOnAppTest : public LinkTest {
   protected:
    void SetUp() override {
        LinkTest::SetUp();
        storage_card_setup(data_dir);
        board_controls_reset();
    }
    void TearDown() override {
        board_controls_reset();
        LinkTest::TearDown();
    }

    // The services up as at boot (the link not in sync yet), then body.
    void with_device(const std::function<void()>& body) {
        LinkOptions options;
        // With wait_up off, the body starts before the link is in sync. That is what lets a test
        // see "starting" before the animations.
        options.wait_up = false;
        with_link(
            [&](Link&) {
                storage_service_start();
                vemi_record_close(RECORD_STORAGE);
                struct Service {
                    const char* name;
                    const char* appid;
                    int32_t (*fn)(void*);
                };
                // Starts the input and power services, each in its own 2048-byte service thread.
                // Each thread gets its appid before it starts.
                for (const Service& s : {Service{"InputSrv", "input", input_srv},
                                         Service{"PowerSrv", "power_srv", power_srv}}) {
                    VemiThread* t = vemi_thread_alloc_service(s.name, 2048, s.fn, nullptr);
                    vemi_thread_set_appid(t, s.appid);
                    vemi_thread_start(t);
                }
                vemi_record_open(RECORD_POWER);  // waits until the service is up
                // Nothing is kept open here: the open only makes sure body never runs before the
                // power service can take requests.
                vemi_record_close(RECORD_POWER);
                body();
            },
            options);
    }

    // Starts the application as the loader would (appid "power_on").
    static VemiThread* start(AppRun& run) {
        // The view holds three callbacks, and its context is &run.screen. For that reason run must
        // outlive the thread until finish joins it.
        run.view = {show_starting, play, clear, &run.screen};
        // The lambda captures nothing and reaches the AppRun only through its context. It sets
        // ended after the run returns, so a true ended means the application has left
        // power_on_app_run.
        VemiThread* app = vemi_thread_alloc_ex(
            "PowerOn", 4096,
            [](void* context) -> int32_t {
                auto* r = static_cast<AppRun*>(context);
                int32_t result = power_on_app_run(&r->view);
                r->screen.ended = true;
                return result;
            },
            &run);
        // The appid is set before the thread starts, which puts the application's files in its own
        // folder. The done.txt path check relies on that.
        vemi_thread_set_appid(app, "power_on");
        vemi_thread_start(app);
        return app;
    }

    // Blocks until the application returns, and only then frees its thread.
    static void finish(VemiThread* app) {
        vemi_thread_join(app);
        vemi_thread_free(app);
    }

    // Walks all of data_dir recursively and collects every done.txt found. An empty result means
    // no confirmation was stored.
    std::vector<std::filesystem::path> done_files() const {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(data_dir))
            if (e.path().filename() == "done.txt") out.push_back(e.path());
        return out;
    }

    // Holds the button for hold_ms between press and release. The default of 50 ms is a short
    // press, and the tests use 600 ms as a long one. The 300 ms pause after release lets the input
    // service and the application react before the next step.
    static void click(BoardButton button, uint32_t hold_ms = 50) {
        board_button_press(button);
        vemi_delay_ms(hold_ms);
        board_button_release(button);
        vemi_delay_ms(300);
    }
};

// Covers the whole first start. Ok and a long Start are both ignored, and only a short Start
// confirms. Confirming ends the application, leaves one done.txt and never touches board power. A
// second start then sees the stored confirmation and only clears the screen.
TEST_F(PowerOnAppTest, FirstStartWaitsForTheLinkAndForConfirmation) {
    with_device([&] {
        AppRun first;
        VemiThread* app = start(first);
        vemi_delay_ms(5000);
        // "Starting..." until the link is in sync, then the animations until Start.
        EXPECT_EQ(first.screen.calls, (std::vector<std::string>{"starting", kFront, kBack}));
        EXPECT_FALSE(first.screen.ended);
        click(BoardButton::Ok);
        click(BoardButton::Start, 600);  // a long press is no confirmation
        EXPECT_FALSE(first.screen.ended);
        // The ignored presses must not have stored a confirmation yet.
        EXPECT_TRUE(done_files().empty());
        click(BoardButton::Start);
        finish(app);
        // Clearing the view is the application's final call on exit.
        EXPECT_EQ(first.screen.calls.back(), "clear");
        EXPECT_EQ(done_files().size(), 1u);
        EXPECT_NE(done_files()[0].string().find("power_on"), std::string::npos)
            << "in the application's own folder";

        // Confirmed once: the next start shows nothing and ends at once.
        AppRun second;
        app = start(second);
        finish(app);
        EXPECT_EQ(second.screen.calls, (std::vector<std::string>{"clear"}));
        EXPECT_TRUE(board_power_events().empty());
    });
}

TEST_F(PowerOnAppTest, RefusalOrSilenceTurnsTheDeviceOff) {
    struct Case {
        const char* name;
        bool hold_back;
        uint32_t off_after_ms;  // from the animations' start, when nobody presses anything
    };
    // Each case resets the board controls itself, because SetUp runs only once for both cases.
    for (const Case& c : {Case{"long press of Back", true, 0},
                          Case{"fifteen minutes", false, POWER_ON_APP_CONFIRM_TIMEOUT_MS}}) {
        SCOPED_TRACE(c.name);
        board_controls_reset();
        with_device([&] {
            board_power_catch(true);
            AppRun run;
            start(run);
            // Three calls means "starting" plus both animations, so the animations are running.
            // The timeout in the case is counted from this point.
            ASSERT_TRUE(wait_for([&] { return run.screen.calls.size() == 3; }, 10000));
            if (c.hold_back) {
                click(BoardButton::Back, 600);
                EXPECT_TRUE(wait_for([] { return !board_power_events().empty(); }, 1000));
            } else {
                // With T as the confirm timeout, the test checks that nothing happened at about T
                // - 1000 ms and that power-off happened by T + 1000 ms. Both are measured from the
                // animations' start.
                vemi_delay_ms(c.off_after_ms - 1000);
                EXPECT_TRUE(board_power_events().empty());
                vemi_delay_ms(2000);
            }
            // Either way the board sees exactly one ShipMode event, and no confirmation is stored.
            EXPECT_EQ(board_power_events(),
                      (std::vector<BoardPowerEvent>{BoardPowerEvent::ShipMode}));
            EXPECT_TRUE(done_files().empty());
        });
    }
}

// With USB plugged in before the start, a long Back press only logs a refusal. There is no power
// event and the application keeps running, so a short Start still confirms afterwards.
TEST_F(PowerOnAppTest, OnUsbPowerRefusalKeepsWaiting) {
    with_device([&] {
        board_power_catch(true);
        board_usb_plug(BoardCharger{});
        AppRun run;
        VemiThread* app = start(run);
        ASSERT_TRUE(wait_for([&] { return run.screen.calls.size() == 3; }, 10000));
        vemi_delay_ms(2000);
        click(BoardButton::Back, 600);
        EXPECT_TRUE(wait_for([] { return log_has("Cannot power off on USB power"); }, 1000));
        EXPECT_TRUE(board_power_events().empty());
        EXPECT_FALSE(run.screen.ended);
        click(BoardButton::Start);
        finish(app);
        EXPECT_EQ(done_files().size(), 1u);
    });
}

}  // namespace

// The first-power-on application's logic on its event loop: the link's sync event, the
// confirmation keys and the confirmation time-out all arrive as custom event bits.

#include "power_on_app.h"

#include <input/input.h>
#include <intercom/intercom.h>
#include <power/power.h>
#include <storage/storage.h>
#include <vemi/core/event_loop.h>
#include <vemi/core/log.h>
#include <vemi/core/record.h>

namespace {

// Custom event bits set from the intercom and input callbacks and read by on_events on the loop's
// thread; each has its own bit because several may be pending together.
constexpr uint32_t kEventInSync = 1u << 0;
constexpr uint32_t kEventConfirm = 1u << 1;
constexpr uint32_t kEventRefuse = 1u << 2;

// State shared by the callbacks and the run functions; waiting_sync and waiting_keys gate
// on_events so that a bit arriving in the wrong phase is ignored, and timeout is the one-shot
// confirmation timer.
struct App {
    VemiEventLoop* loop;
    const PowerOnView* view;
    bool waiting_sync = false;
    bool waiting_keys = false;
    VemiEventLoopTimer* timeout = nullptr;
};

// Only raises kEventInSync and leaves the decision to the loop's thread; a change to out of sync
// is dropped.
void on_intercom(const void* message, void* context) {
    const auto* event = static_cast<const IntercomEvent*>(message);
    if (event->type == IntercomEventTypeSyncStateChanged && event->is_in_sync)
        vemi_event_loop_set_custom_event(static_cast<App*>(context)->loop, kEventInSync);
}

// Only a short Start press confirms and only a long Back press refuses; other keys and press types
// set nothing.
void on_input(const void* message, void* context) {
    const auto* event = static_cast<const InputEvent*>(message);
    auto* app = static_cast<App*>(context);
    if (event->key == InputKeyStart && event->type == InputTypeShort)
        vemi_event_loop_set_custom_event(app->loop, kEventConfirm);
    if (event->key == InputKeyBack && event->type == InputTypeLong)
        vemi_event_loop_set_custom_event(app->loop, kEventRefuse);
}

void turn_off(App* app) {
    auto* power = static_cast<Power*>(vemi_record_open(RECORD_POWER));
    bool off = power_off(power);
    vemi_record_close(RECORD_POWER);
    if (off) return;  // the device goes off: nothing after this matters
    // On USB power the device cannot go off: the owner gets another 15 minutes.
    VEMI_LOG_W(POWER_ON_APP_TAG, "Cannot power off on USB power");
    vemi_event_loop_timer_start(app->timeout, POWER_ON_APP_CONFIRM_TIMEOUT_MS);
}

// Confirmation is marked by creating the done file, truncating any earlier one; first_start checks
// only that it exists. A failed open is only logged.
void remember_confirmation() {
    auto* storage = static_cast<Storage*>(vemi_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    if (!storage_file_open(file, POWER_ON_APP_DONE_FILE, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        VEMI_LOG_E(POWER_ON_APP_TAG, "Failed to create file");
    }
    storage_file_close(file);
    storage_file_free(file);
    vemi_record_close(RECORD_STORAGE);
}

// The sync bit is handled first and returns, so a confirm bit arriving in the same batch during
// the sync phase is dropped; confirmation wins over refusal when both bits are set.
void on_events(uint32_t events, void* context) {
    auto* app = static_cast<App*>(context);
    if (app->waiting_sync && (events & kEventInSync)) {
        app->waiting_sync = false;
        vemi_event_loop_stop(app->loop);
        return;
    }
    if (!app->waiting_keys) return;
    if (events & kEventConfirm) {
        // Stopped at once so that a pending time-out cannot also turn the device off.
        vemi_event_loop_timer_stop(app->timeout);
        remember_confirmation();
        app->waiting_keys = false;
        vemi_event_loop_stop(app->loop);
    } else if (events & kEventRefuse) {
        // Refusal keeps waiting_keys set: if power_off fails, the restarted timer and further keys
        // still count.
        turn_off(app);
    }
}

// Fires once after POWER_ON_APP_CONFIRM_TIMEOUT_MS, 900000 ms or 15 minutes, without a
// confirmation; turn_off may start it again.
void on_timeout(void* context) {
    auto* app = static_cast<App*>(context);
    VEMI_LOG_I(POWER_ON_APP_TAG, "Not confirmed: powering off");
    turn_off(app);
}

// Returns at once when the link is already in sync; otherwise shows "Starting..." and runs the
// loop until on_events stops it.
void wait_for_sync(App* app) {
    auto* intercom = static_cast<Intercom*>(vemi_record_open(RECORD_INTERCOM));
    VemiPubSub* events = intercom_get_pubsub(intercom);
    VemiPubSubSubscription* s = vemi_pubsub_subscribe(events, on_intercom, app);
    // Subscribed first: a sync that comes between the check and the wait is not missed.
    if (!intercom_is_in_sync(intercom)) {
        app->view->show_starting(app->view->context);
        app->waiting_sync = true;
        vemi_event_loop_run(app->loop);
    }
    vemi_pubsub_unsubscribe(events, s);
    vemi_record_close(RECORD_INTERCOM);
}

// The application is on its first start for as long as the done file does not exist.
bool first_start() {
    auto* storage = static_cast<Storage*>(vemi_record_open(RECORD_STORAGE));
    bool done = storage_file_exists(storage, POWER_ON_APP_DONE_FILE);
    vemi_record_close(RECORD_STORAGE);
    return !done;
}

// Subscribes before arming the timer and running the loop, so no key pressed once the animations
// play is lost; the timer is stopped again after the loop returns, whatever ended it.
void wait_for_confirmation(App* app) {
    auto* input = static_cast<VemiPubSub*>(vemi_record_open(RECORD_INPUT_EVENTS));
    VemiPubSubSubscription* s = vemi_pubsub_subscribe(input, on_input, app);
    app->view->play(power_on_animations, 2, app->view->context);
    app->waiting_keys = true;
    vemi_event_loop_timer_start(app->timeout, POWER_ON_APP_CONFIRM_TIMEOUT_MS);
    vemi_event_loop_run(app->loop);
    vemi_event_loop_timer_stop(app->timeout);
    vemi_pubsub_unsubscribe(input, s);
    vemi_record_close(RECORD_INPUT_EVENTS);
}

void nothing(void*) {}
void play_nothing(const PowerOnAnimation*, size_t, void*) {}

}  // namespace

extern "C" {

// Each entry gives a path and the frame range play loops within, here frames 90 to 329.
const PowerOnAnimation power_on_animations[2] = {
    {"/assets/animations/front_power_on_72x16.anim", 90, 329},
    {"/assets/animations/back_power_on_160x80.anim", 90, 329},
};

// The timer and the custom event callback are set up before either wait, and the one loop serves
// both: the sync wait always comes first, the confirmation wait only on a first start.
int32_t power_on_app_run(const PowerOnView* view) {
    App app{vemi_event_loop_alloc(), view};
    app.timeout =
        vemi_event_loop_timer_alloc(app.loop, on_timeout, VemiEventLoopTimerTypeOnce, &app);
    vemi_event_loop_set_custom_event_callback(app.loop, on_events, &app);
    wait_for_sync(&app);
    if (first_start()) wait_for_confirmation(&app);
    view->clear(view->context);
    vemi_event_loop_timer_free(app.timeout);
    vemi_event_loop_free(app.loop);
    return 0;
}

// Runs the logic with a view whose callbacks do nothing, so the application works without screens.
int32_t power_on_app(void* context) {
    (void)context;
    static const PowerOnView kNoScreens = {nothing, play_nothing, nothing, nullptr};
    return power_on_app_run(&kNoScreens);
}

}  // extern "C"

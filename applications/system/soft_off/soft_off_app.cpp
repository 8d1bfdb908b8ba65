// The soft-off application's logic: its event loop does nothing but wait for the exit signal.

#include "soft_off_app.h"

#include <vemi/core/event_loop.h>

namespace {

void nothing(void*) {}
void play_nothing(const char*, void*) {}

}  // namespace

extern "C" {

int32_t soft_off_app_run(const SoftOffView* view) {
    // Made first: an exit signal from here on ends the wait.
    VemiEventLoop* loop = vemi_event_loop_alloc();
    view->back_sleep(view->context);
    view->front_play_once(SOFT_OFF_APP_ANIMATION, view->context);
    vemi_event_loop_run(loop);
    view->back_wake(view->context);
    vemi_event_loop_free(loop);
    return 0;
}

int32_t soft_off_app(void* context) {
    (void)context;
    static const SoftOffView kNoScreens = {nothing, nothing, play_nothing, nullptr};
    return soft_off_app_run(&kNoScreens);
}

}  // extern "C"

/* Start and stop of the toolkit, the GUI lock, the tick source, the log hook and defaults. */
#include <vemi/core/vemi_kernel.h>

#include <cstdarg>
#include <cstdio>

#include "ui/fonts.h"
#include "ui/os.h"
#include "ui_private.h"

// Null while the toolkit is stopped: ui_init sets it, ui_deinit clears it, and ui_g stops with a
// fatal check while it is null.
UiGlobal* ui_global = nullptr;

namespace {

/* The core runtime's mutex behind the GUI lock, unless the owner sets other hooks. */
void* core_mutex_alloc() {
    return vemi_mutex_alloc(VemiMutexTypeNormal);
}

void core_mutex_free(void* mutex) {
    vemi_mutex_free((VemiMutex*)mutex);
}

bool core_mutex_lock(void* mutex, uint32_t timeout_ms) {
    // UI_OS_WAIT_FOREVER waits without limit; any other timeout is turned into kernel ticks, and
    // running out of time makes the call return false.
    VemiWait wait =
        timeout_ms == UI_OS_WAIT_FOREVER ? VemiWaitForever : vemi_ms_to_ticks(timeout_ms);
    return vemi_mutex_acquire((VemiMutex*)mutex, wait) == VemiStatusOk;
}

void core_mutex_unlock(void* mutex) {
    vemi_check(vemi_mutex_release((VemiMutex*)mutex) == VemiStatusOk,
               "GUI lock released by a thread that does not hold it");
}

const UiOsHooks core_hooks = {core_mutex_alloc, core_mutex_free, core_mutex_lock,
                              core_mutex_unlock};
// The hooks ui_init copies into the global state; ui_os_set_hooks replaces them.
UiOsHooks os_hooks = core_hooks;

}  // namespace

void ui_os_set_hooks(const UiOsHooks* hooks) {
    vemi_check(!ui_global, "OS hooks changed while the toolkit runs");
    if (hooks) {
        vemi_check(hooks->mutex_alloc && hooks->mutex_free && hooks->mutex_lock &&
                   hooks->mutex_unlock);
    }
    // Must come before ui_init, which takes its own copy; null puts back the core runtime's mutex,
    // and a set with any hook missing is a fatal check.
    os_hooks = hooks ? *hooks : core_hooks;
}

UiGlobal* ui_g() {
    vemi_check(ui_global, "GUI toolkit not started");
    return ui_global;
}

void ui_init(void) {
    vemi_check(!ui_global, "GUI toolkit started twice");
    ui_global = vemi_new<UiGlobal>();
    ui_global->os = os_hooks;
    ui_global->lock = ui_global->os.mutex_alloc();
    ui_global->tick_cb = vemi_get_tick;
    ui_global->default_font = &ui_font_tiny5_8;
}

void ui_deinit(void) {
    // Displays go first, each taking its refresh timer, screens and layers with it, then
    // animations and groups. Timers left after that are handed to ui_timer_free, and this loop
    // counts on that call taking each one out of g->timers; null slots are just popped. The lock
    // is freed last.
    UiGlobal* g = ui_g();
    while (!g->displays.empty()) ui_display_free(g->displays.back());
    ui_anim_free_all();
    ui_group_free_all();
    while (!g->timers.empty()) {
        if (g->timers.back()) {
            ui_timer_free(g->timers.back());
        } else {
            g->timers.pop_back();
        }
    }
    g->os.mutex_free(g->lock);
    vemi_delete(g);
    ui_global = nullptr;
}

bool ui_is_initialized(void) {
    return ui_global != nullptr;
}

/* ---- Lock ---- */

void ui_lock(void) {
    UiGlobal* g = ui_g();
    // Even an unlimited wait must succeed, so failing is a fatal check rather than a return value.
    vemi_check(g->os.mutex_lock(g->lock, UI_OS_WAIT_FOREVER), "GUI lock");
}

bool ui_lock_try(uint32_t timeout_ms) {
    UiGlobal* g = ui_g();
    return g->os.mutex_lock(g->lock, timeout_ms);
}

void ui_unlock(void) {
    UiGlobal* g = ui_g();
    g->os.mutex_unlock(g->lock);
}

/* ---- Time ---- */

void ui_tick_set_cb(UiTickCb cb) {
    vemi_check(cb);
    ui_g()->tick_cb = cb;
}

uint32_t ui_tick_get(void) {
    return ui_g()->tick_cb();
}

uint32_t ui_tick_elaps(uint32_t since) {
    // Unsigned subtraction stays right across wrap-around: since 0xFFFFFFF0 with the tick now at
    // 0x10 gives 32.
    return ui_tick_get() - since;
}

/* ---- Log ---- */

void ui_log_set_print_cb(UiLogPrintCb cb) {
    ui_g()->log_cb = cb;
}

void ui_log(UiLogLevel level, const char* format, ...) {
    UiLogPrintCb cb = ui_g()->log_cb;
    // Without a print hook nothing is formatted.
    if (!cb) return;
    char line[160];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line) - 1, format, args);
    va_end(args);
    // Room is kept for the newline and terminator: text longer than 158 characters is cut at 158,
    // the newline goes at 158 and the terminator at 159, and a formatting error leaves a line
    // holding only the newline.
    size_t end = n < 0 ? 0 : std::min((size_t)n, sizeof(line) - 2);
    line[end] = '\n';
    line[end + 1] = '\0';
    cb(level, line);
}

/* ---- Defaults ---- */

void ui_set_default_font(const UiFont* font) {
    vemi_check(font);
    ui_g()->default_font = font;
}

const UiFont* ui_get_default_font(void) {
    return ui_g()->default_font;
}

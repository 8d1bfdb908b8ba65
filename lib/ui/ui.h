/*
 * The GUI toolkit: a retained tree of objects with styles, themes and flex layout, drawn by
 * the renderer (draw.h) into the displays' frame buffers; labels, images, bars, canvases and
 * QR codes; animations, timers, focus groups and scrolling.
 *
 * One thread drives it (the GUI thread): it calls ui_timer_handler every few milliseconds,
 * which refreshes the displays and runs animations and timers. Every other thread holds the
 * GUI lock around every toolkit call. The lock is one normal mutex: taking it twice on one
 * thread blocks that thread for ever, so code never nests it.
 *
 * The toolkit's hooks into the system: the tick source (milliseconds, wrapping at 2^32;
 * the kernel tick by default), the log printer, the file-system drivers (fs.h) and the
 * operating-system hooks for its lock (os.h; the core runtime's mutex by default).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ui/anim.h"
#include "ui/bar.h"
#include "ui/canvas.h"
#include "ui/display.h"
#include "ui/fs.h"
#include "ui/group.h"
#include "ui/img.h"
#include "ui/label.h"
#include "ui/obj.h"
#include "ui/os.h"
#include "ui/qrcode.h"
#include "ui/style.h"
#include "ui/theme.h"
#include "ui/timer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the toolkit (once; again only after ui_deinit). Needs the kernel running. */
void ui_init(void);
/* Deletes every display (and its objects), timer, animation and group, and the lock. */
void ui_deinit(void);
bool ui_is_initialized(void);

/* ---- The GUI lock ---- */

/* Waits for ever. */
void ui_lock(void);
/* Waits at most timeout_ms; false if the lock stayed taken. */
bool ui_lock_try(uint32_t timeout_ms);
void ui_unlock(void);

/* ---- Time ---- */

typedef uint32_t (*UiTickCb)(void);
/* The millisecond tick the toolkit reads (the kernel's vemi_get_tick by default). */
void ui_tick_set_cb(UiTickCb cb);
uint32_t ui_tick_get(void);
/* Milliseconds from `since` to now, across the tick's wrap. */
uint32_t ui_tick_elaps(uint32_t since);

/* ---- Log ---- */

typedef enum {
    UiLogLevelTrace = 0,
    UiLogLevelInfo,
    UiLogLevelWarn,
    UiLogLevelError,
    UiLogLevelUser,
} UiLogLevel;

/* Receives every line the toolkit logs, ending in '\n'. Without one nothing is printed. */
typedef void (*UiLogPrintCb)(UiLogLevel level, const char* line);
void ui_log_set_print_cb(UiLogPrintCb cb);

/* ---- Defaults ---- */

/* The font of texts whose styles and ancestors name none (ui_font_tiny5_8 unless set). */
void ui_set_default_font(const UiFont* font);
const UiFont* ui_get_default_font(void);

#ifdef __cplusplus
}
#endif

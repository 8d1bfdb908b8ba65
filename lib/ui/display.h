/*
 * Displays: a frame buffer that the toolkit draws its objects into, and the flush callback
 * that hands finished frames to the display's driver.
 *
 * The buffer belongs to the caller and holds the whole frame ("direct mode"): the toolkit
 * redraws only the areas that changed, in place. Each display has a refresh timer (16 ms):
 * when it fires it lays out what changed and, if anything was invalidated, redraws those
 * areas, calls the flush callback once with the whole buffer and sends UiEventRefreshReady (a
 * refresh with nothing to draw sends nothing, so an idle display costs nothing). The flush
 * callback (or anyone after it) calls ui_display_flush_ready when the driver has taken its
 * copy; until then the display does not draw again, and the areas that change meanwhile wait
 * for the next refresh.
 *
 * Since refreshes run in ui_timer_handler, which holds the GUI lock, whoever holds the lock
 * sees a complete frame in the buffer: the last one rendered.
 *
 * Each display has four roots, drawn in this order: the bottom layer, the active screen, the
 * top layer and the system layer. The screen starts with the display; more screens are made
 * with ui_obj_alloc(NULL) on the default display.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ui/area.h"
#include "ui/buffer.h"
#include "ui/obj.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UiDisplay UiDisplay;
typedef struct UiTheme UiTheme;

/* Receives the whole frame (area = the whole display); must lead to ui_display_flush_ready. */
typedef void (*UiDisplayFlushCb)(UiDisplay* display, const UiArea* area, uint8_t* pixels);

#define UI_DISPLAY_REFRESH_PERIOD_MS 16

/* A display of that size and buffer format. The first one becomes the default display. Width
 * or height 0 is a fatal check. */
UiDisplay* ui_display_alloc(uint16_t width, uint16_t height, UiBufferFormat format);
/* Deletes its screens and layers (and their objects) and its refresh timer. */
void ui_display_free(UiDisplay* display);

/* The frame buffer: stride = width x bytes per pixel, size = stride x height (a smaller
 * buffer is a fatal check). The whole display is invalidated. */
void ui_display_set_buffer(UiDisplay* display, uint8_t* pixels, size_t size);
/* The buffer as the renderer sees it (null before ui_display_set_buffer). */
UiBuffer* ui_display_get_buffer(UiDisplay* display);

void ui_display_set_flush_cb(UiDisplay* display, UiDisplayFlushCb cb);
/* The driver has taken the frame: the display may draw into the buffer again. */
void ui_display_flush_ready(UiDisplay* display);

void ui_display_set_user_data(UiDisplay* display, void* user_data);
void* ui_display_get_user_data(const UiDisplay* display);

uint16_t ui_display_get_hor_res(const UiDisplay* display);
uint16_t ui_display_get_ver_res(const UiDisplay* display);
UiBufferFormat ui_display_get_format(const UiDisplay* display);

void ui_display_set_default(UiDisplay* display);
UiDisplay* ui_display_get_default(void);

/* The theme whose apply hook styles every object created on this display from now on. */
void ui_display_set_theme(UiDisplay* display, UiTheme* theme);
UiTheme* ui_display_get_theme(const UiDisplay* display);

UiObj* ui_display_get_screen_active(const UiDisplay* display);
/* Makes a screen of this display the active one (and redraws). */
void ui_display_load_screen(UiDisplay* display, UiObj* screen);
UiObj* ui_display_get_layer_bottom(const UiDisplay* display);
UiObj* ui_display_get_layer_top(const UiDisplay* display);
UiObj* ui_display_get_layer_sys(const UiDisplay* display);

/* Marks an area (display coordinates) for redrawing; null marks the whole display. */
void ui_display_invalidate(UiDisplay* display, const UiArea* area);

/* Event callbacks of the display (UiEventRefreshStart, UiEventRefreshReady,
 * UiEventScreenLoaded); the event's target is the display. */
void ui_display_add_event_cb(UiDisplay* display, UiEventCb cb, UiEventCode filter, void* user_data);
bool ui_display_remove_event_cb(UiDisplay* display, UiEventCb cb);

/* Runs the display's refresh now instead of waiting for its timer (with the lock held). */
void ui_display_refresh_now(UiDisplay* display);

/* Draws the whole display from scratch into another buffer of the display's size and format
 * (a snapshot, or a check of the display's own buffer). */
void ui_display_render_to(UiDisplay* display, UiBuffer* buffer);

#ifdef __cplusplus
}
#endif

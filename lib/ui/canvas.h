/*
 * Canvases: an object that shows a pixel buffer its owner draws into (animation frames, Lottie
 * frames, snapshots, drawings made through the HTTP API). The buffer belongs to the caller and
 * is RGB888 (blue, green, red), L8 (grey) or ARGB8888 with premultiplied colours (blue, green,
 * red, alpha, each colour already multiplied by alpha), rows `stride` bytes apart. The canvas
 * is sized to its buffer unless given a size, and draws it at its top-left with the image
 * styles (opacity, recolour, blend mode).
 *
 * After changing the pixels, the owner calls ui_obj_invalidate (or ui_canvas_draw_end) so the
 * display redraws the canvas.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ui/color.h"
#include "ui/draw.h"
#include "ui/obj.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    UiCanvasFormatRgb888 = 0,
    UiCanvasFormatL8,
    UiCanvasFormatArgb8888Premultiplied,
    UiCanvasFormatMax,
} UiCanvasFormat;

extern const UiObjClass ui_canvas_class;

UiObj* ui_canvas_alloc(UiObj* parent);

/* Bytes from one row to the next for a width, rows packed (RGB888 3 x w, L8 w, ARGB8888 4 x w). */
uint32_t ui_canvas_get_stride(UiCanvasFormat format, uint32_t width);
/* The buffer to show: width x height pixels, ui_canvas_get_stride bytes a row. Null data, a
 * zero size or an unknown format are fatal checks. */
void ui_canvas_set_buffer(UiObj* canvas, uint8_t* data, uint16_t width, uint16_t height,
                          UiCanvasFormat format);
uint8_t* ui_canvas_get_buffer(const UiObj* canvas);
UiCanvasFormat ui_canvas_get_format(const UiObj* canvas);

/* Writes one pixel as it is (no blending); outside the buffer nothing. ARGB8888 stores the
 * colour multiplied by opa and opa as alpha; the other formats ignore opa. */
void ui_canvas_set_px(UiObj* canvas, int32_t x, int32_t y, UiColor color, UiOpa opa);
/* The pixel's straight colour (and alpha in *opa when not null). Outside is a fatal check. */
UiColor ui_canvas_get_px(const UiObj* canvas, int32_t x, int32_t y, UiOpa* opa);
/* Every pixel set as by ui_canvas_set_px. */
void ui_canvas_fill_bg(UiObj* canvas, UiColor color, UiOpa opa);

/* A draw context over an RGB888 or L8 buffer, for the renderer's rectangles, borders, lines,
 * text and images; false (and nothing to draw with) for ARGB8888. ui_canvas_draw_end then
 * redraws the canvas on the display. */
bool ui_canvas_draw_begin(UiObj* canvas, UiDrawContext* context);
void ui_canvas_draw_end(UiObj* canvas);

#ifdef __cplusplus
}
#endif

/*
 * The renderer: puts rectangles, borders, images, text, QR codes, lines and pixels into a
 * display's buffer. Every call draws through a draw context: the target buffer, a clip area,
 * an opacity for everything drawn through it (the opacity of a whole object and its children),
 * and optionally a rounded clip (a parent that clips its children to its rounded corners).
 *
 * Coordinates are the buffer's. Every source (colours, every image format) blends into both
 * buffer formats; on the grey back display colours become grey first (ui_color_to_grey), and
 * the blend modes work on the grey levels.
 *
 * Corners are drawn without antialiasing: on a 72 x 16 LED matrix and a small grey panel a
 * crisp staircase reads better than half-lit pixels.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ui/area.h"
#include "ui/buffer.h"
#include "ui/color.h"
#include "ui/font.h"
#include "ui/image.h"
#include "ui/qr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How a drawn colour combines with what is already in the buffer (before opacity). */
typedef enum {
    UiBlendModeNormal = 0,      /* the drawn colour */
    UiBlendModeAdditive = 1,    /* sum, capped at white */
    UiBlendModeSubtractive = 2, /* buffer minus drawn colour, floored at black */
    UiBlendModeMultiply = 3,    /* product: white keeps the buffer, black gives black */
    UiBlendModeDifference = 4,  /* absolute difference */
    UiBlendModeMax = 5,
} UiBlendMode;

typedef struct {
    UiBuffer* buffer;
    UiArea clip; /* nothing is drawn outside; within the buffer */
    UiOpa opa;   /* multiplies every opacity drawn through this context */
    /* Rounded clip: when round_radius > 0, pixels outside the rounded rectangle round_area
     * with that corner radius are not drawn. */
    UiArea round_area;
    int32_t round_radius;
} UiDrawContext;

/* Whole buffer, full opacity, no rounded clip. */
void ui_draw_context_init(UiDrawContext* context, UiBuffer* buffer);
/* Narrows the clip to its common part with `area`; false when nothing is left. */
bool ui_draw_context_clip(UiDrawContext* context, const UiArea* area);

typedef enum {
    UiGradNone = 0,
    UiGradHorizontal = 1, /* from `color` at the left edge to `grad_color` at the right edge */
} UiGradDir;

typedef struct {
    UiColor color;
    UiColor grad_color;
    UiGradDir grad_dir;
    UiOpa opa;
    int32_t radius; /* corner radius, capped at half the shorter side */
    UiBlendMode blend_mode;
} UiDrawRectParams;

typedef struct {
    UiColor color;
    UiOpa opa;
    int32_t width; /* inward from the area's edge */
    int32_t radius;
    UiBlendMode blend_mode;
} UiDrawBorderParams;

typedef struct {
    UiOpa opa;
    UiColor recolor; /* also the colour of alpha-only images */
    UiOpa recolor_opa;
    UiBlendMode blend_mode;
} UiDrawImageParams;

typedef enum {
    UiTextAlignLeft = 0,
    UiTextAlignCenter = 1,
    UiTextAlignRight = 2,
    /* The text-align style's default: left, as the device has no right-to-left texts; the
     * renderer draws it as left. */
    UiTextAlignAuto = 3,
} UiTextAlign;

typedef struct {
    const UiFont* font;
    UiColor color;
    UiOpa opa;
    int32_t letter_space;
    int32_t line_space;
    UiTextAlign align;
    uint32_t flags; /* UiTextFlag */
    bool wrap;      /* break lines that are wider than the area */
    UiBlendMode blend_mode;
} UiDrawTextParams;

typedef struct {
    UiColor dark;
    UiColor light;
    UiOpa opa;
    uint32_t quiet_zone; /* light modules around the code on each side */
} UiDrawQrParams;

/* Default parameters: opaque white, no gradient, no radius, normal blending; text: no font,
 * left aligned, no wrapping; QR: black on white, no quiet zone. */
void ui_draw_rect_params_init(UiDrawRectParams* params);
void ui_draw_border_params_init(UiDrawBorderParams* params);
void ui_draw_image_params_init(UiDrawImageParams* params);
void ui_draw_text_params_init(UiDrawTextParams* params);
void ui_draw_qr_params_init(UiDrawQrParams* params);

/* Fills `area`, with rounded corners and a gradient as asked. */
void ui_draw_rect(const UiDrawContext* context, const UiArea* area, const UiDrawRectParams* params);

/* A border `width` pixels wide along the inside of `area`. */
void ui_draw_border(const UiDrawContext* context, const UiArea* area,
                    const UiDrawBorderParams* params);

/* Draws the image into `area`. An area of another size than the image stretches or shrinks it
 * by nearest neighbour (no smoothing): 72 x 16 into 144 x 32 doubles every pixel. */
void ui_draw_image(const UiDrawContext* context, const UiArea* area, const UiImage* image,
                   const UiDrawImageParams* params);

/* Draws the text from the top-left of `area`, line by line, each line aligned within the
 * area's width. The area only places and wraps: glyphs may reach past it (clip with the
 * context). A null font is a fatal check. */
void ui_draw_text(const UiDrawContext* context, const UiArea* area, const char* text,
                  const UiDrawTextParams* params);

/* Draws the code centred in `area`, with the largest whole number of pixels per module that
 * fits (the code and its quiet zone). False, and nothing drawn, when not even one pixel per
 * module fits. */
bool ui_draw_qr(const UiDrawContext* context, const UiArea* area, const UiQr* qr,
                const UiDrawQrParams* params);

/* One pixel, blended with opacity. */
void ui_draw_pixel(const UiDrawContext* context, int32_t x, int32_t y, UiColor color, UiOpa opa);

/* A one-pixel line from (x0, y0) to (x1, y1), both ends included (Bresenham). */
void ui_draw_line(const UiDrawContext* context, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                  UiColor color, UiOpa opa);

#ifdef __cplusplus
}
#endif

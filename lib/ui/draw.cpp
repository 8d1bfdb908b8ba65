/* Draw contexts, clipping spans, rectangles, borders, pixels and lines. */
#include "ui/draw.h"

#include <vemi/core/check.h>

#include <algorithm>
#include <cstdlib>

#include "pixel.h"

namespace ui_pixel {

// Counts the pixels a rounded corner trims from row k of the corner, k being 0 at the outer edge:
// column j stays once its centre lies within the circle, that is dx² + dy² ≤ (2r)². For radius 2,
// row 0 has dy 3 and limit 7; column 0 (dx 3, 9 > 7) is cut and column 1 (dx 1) is kept, so the
// inset is 1, while row 1 (limit 15) keeps column 0 and gets inset 0.
int32_t corner_inset(int32_t radius, int32_t k) {
    /* Doubled coordinates keep it in integers: the row's centre is 2r - 2k - 1 half-pixels
     * from the circle's centre, column j's is 2r - 2j - 1. */
    int32_t dy = 2 * radius - 2 * k - 1;
    int32_t limit = 4 * radius * radius - dy * dy;
    int32_t j = 0;
    while (j < radius) {
        int32_t dx = 2 * radius - 2 * j - 1;
        if (dx * dx <= limit) break;
        j++;
    }
    return j;
}

int32_t clamp_radius(const UiArea* area, int32_t radius) {
    int32_t shorter = std::min(ui_area_get_width(area), ui_area_get_height(area));
    // Never more than half the shorter side, never negative: a 20x9 area asked for radius 10 gets
    // 4.
    return std::clamp(radius, 0, shorter / 2);
}

bool rounded_span(const UiArea* area, int32_t radius, int32_t y, int32_t* xa, int32_t* xb) {
    if (y < area->y1 || y > area->y2 || ui_area_is_empty(area)) return false;
    int32_t inset = 0;
    if (radius > 0) {
        // k is the distance to the nearer top or bottom row; rows at least radius away from both
        // are full width.
        int32_t k = std::min(y - area->y1, area->y2 - y);
        if (k < radius) inset = corner_inset(radius, k);
    }
    *xa = area->x1 + inset;
    *xb = area->x2 - inset;
    // False for a row outside the area, for an empty area, or for a row the rounding leaves empty.
    return *xa <= *xb;
}

bool context_span(const UiDrawContext* context, int32_t y, int32_t* xa, int32_t* xb) {
    if (y < context->clip.y1 || y > context->clip.y2) return false;
    *xa = context->clip.x1;
    *xb = context->clip.x2;
    // With a rounded mask on the context, the clip row is narrowed to the mask's span at that row
    // too.
    if (context->round_radius > 0) {
        int32_t ra, rb;
        if (!rounded_span(&context->round_area, context->round_radius, y, &ra, &rb)) return false;
        *xa = std::max(*xa, ra);
        *xb = std::min(*xb, rb);
    }
    return *xa <= *xb;
}

void check_context(const UiDrawContext* context) {
    vemi_check(context && context->buffer && context->buffer->data);
    vemi_check(context->clip.x1 >= 0 && context->clip.y1 >= 0 &&
                   context->clip.x2 < context->buffer->width &&
                   context->clip.y2 < context->buffer->height,
               "draw clip outside the buffer");
}

}  // namespace ui_pixel

using namespace ui_pixel;

void ui_draw_context_init(UiDrawContext* context, UiBuffer* buffer) {
    vemi_check(context && buffer);
    context->buffer = buffer;
    // The clip starts as the whole buffer, unrounded, fully opaque.
    context->clip = ui_area_make(0, 0, buffer->width, buffer->height);
    context->opa = UI_OPA_COVER;
    context->round_area = context->clip;
    context->round_radius = 0;
}

bool ui_draw_context_clip(UiDrawContext* context, const UiArea* area) {
    vemi_check(context && area);
    // Only narrows the clip; false when the area and the clip do not overlap, and callers such as
    // render_area then draw nothing.
    return ui_area_intersect(&context->clip, &context->clip, area);
}

void ui_draw_rect_params_init(UiDrawRectParams* params) {
    vemi_check(params);
    *params = {};
    params->color = ui_color_hex(0xFFFFFF);
    params->grad_color = params->color;
    params->opa = UI_OPA_COVER;
}

void ui_draw_border_params_init(UiDrawBorderParams* params) {
    vemi_check(params);
    *params = {};
    params->color = ui_color_hex(0xFFFFFF);
    params->opa = UI_OPA_COVER;
    params->width = 1;
}

void ui_draw_image_params_init(UiDrawImageParams* params) {
    vemi_check(params);
    *params = {};
    params->opa = UI_OPA_COVER;
}

void ui_draw_text_params_init(UiDrawTextParams* params) {
    vemi_check(params);
    *params = {};
    params->color = ui_color_hex(0xFFFFFF);
    params->opa = UI_OPA_COVER;
}

void ui_draw_qr_params_init(UiDrawQrParams* params) {
    vemi_check(params);
    *params = {};
    params->dark = ui_color_hex(0x000000);
    params->light = ui_color_hex(0xFFFFFF);
    params->opa = UI_OPA_COVER;
}

static UiColor gradient_at(const UiArea* area, const UiDrawRectParams* params, int32_t x) {
    int32_t span = ui_area_get_width(area) - 1;
    // Only horizontal gradients are blended; anything else, or an area one pixel wide, gets the
    // plain colour.
    if (params->grad_dir != UiGradHorizontal || span <= 0) return params->color;
    int32_t t = x - area->x1;
    auto channel = [&](uint8_t a, uint8_t b) {
        // A rounded linear mix: t 0 gives the first colour and t span the second; with span 10 and
        // channels 0 and 255, t 5 gives (1275 + 5) / 10 = 128.
        return (uint8_t)((a * (span - t) + b * t + span / 2) / span);
    };
    return ui_color_make(channel(params->color.red, params->grad_color.red),
                         channel(params->color.green, params->grad_color.green),
                         channel(params->color.blue, params->grad_color.blue));
}

void ui_draw_rect(const UiDrawContext* context, const UiArea* area,
                  const UiDrawRectParams* params) {
    check_context(context);
    vemi_check(area && params && params->blend_mode < UiBlendModeMax);
    // The fill's opacity scaled by the context's: 127 over 255 gives 127, and 0 on either side
    // skips drawing.
    UiOpa opa = ui_opa_mul(params->opa, context->opa);
    UiArea rows;
    // rows is the part of the area inside the clip; only those rows are visited.
    if (opa == 0 || !ui_area_intersect(&rows, area, &context->clip)) return;
    int32_t radius = clamp_radius(area, params->radius);
    /* An opaque plain fill only writes: backgrounds and cards take most of a frame. */
    bool solid = opa == UI_OPA_COVER && params->blend_mode == UiBlendModeNormal &&
                 params->grad_dir == UiGradNone;
    with_target(context->buffer, [&]<typename T>() {
        for (int32_t y = rows.y1; y <= rows.y2; y++) {
            int32_t xa, xb, ca, cb;
            // A row is skipped where the fill's own rounding or the context's clip and mask leave
            // it empty.
            if (!rounded_span(area, radius, y, &xa, &xb) || !context_span(context, y, &ca, &cb)) {
                continue;
            }
            xa = std::max(xa, ca);
            xb = std::min(xb, cb);
            uint8_t* p = row_pointer(context->buffer, y) + (size_t)xa * T::size;
            if (solid) {
                // Fully opaque, so the colour is written without reading the pixel under it.
                T::fill(p, (size_t)(xb - xa + 1), params->color);
                continue;
            }
            for (int32_t x = xa; x <= xb; x++, p += T::size) {
                T::put(p, gradient_at(area, params, x), opa, params->blend_mode);
            }
        }
    });
}

void ui_draw_border(const UiDrawContext* context, const UiArea* area,
                    const UiDrawBorderParams* params) {
    check_context(context);
    vemi_check(area && params && params->blend_mode < UiBlendModeMax && params->width >= 0);
    UiOpa opa = ui_opa_mul(params->opa, context->opa);
    UiArea rows;
    if (opa == 0 || params->width == 0 || !ui_area_intersect(&rows, area, &context->clip)) return;
    int32_t radius = clamp_radius(area, params->radius);
    // The hole is the area inset by the border width on each side, with its radius shrunk by the
    // same width: a 20-pixel-wide area with width 2 and radius 5 leaves a hole from 2 to 17 with
    // radius 3.
    UiArea inner = {area->x1 + params->width, area->y1 + params->width, area->x2 - params->width,
                    area->y2 - params->width};
    int32_t inner_radius =
        ui_area_is_empty(&inner) ? 0 : clamp_radius(&inner, radius - params->width);
    with_target(context->buffer, [&]<typename T>() {
        for (int32_t y = rows.y1; y <= rows.y2; y++) {
            int32_t xa, xb, ca, cb;
            if (!rounded_span(area, radius, y, &xa, &xb) || !context_span(context, y, &ca, &cb)) {
                continue;
            }
            int32_t ia = xb + 1, ib = xb; /* the hole in this row, empty by default */
            // Rows above or below the hole, or where its rounding leaves nothing, paint their full
            // span.
            if (!ui_area_is_empty(&inner) && !rounded_span(&inner, inner_radius, y, &ia, &ib)) {
                ia = xb + 1;
                ib = xb;
            }
            uint8_t* row = row_pointer(context->buffer, y);
            for (int32_t x = std::max(xa, ca); x <= std::min(xb, cb); x++) {
                if (x >= ia && x <= ib) {
                    // Jumps to the hole's last column; the loop's increment then resumes at the
                    // first pixel past it.
                    x = ib;
                    continue;
                }
                T::put(row + (size_t)x * T::size, params->color, opa, params->blend_mode);
            }
        }
    });
}

void ui_draw_pixel(const UiDrawContext* context, int32_t x, int32_t y, UiColor color, UiOpa opa) {
    check_context(context);
    int32_t xa, xb;
    // The pixel must fall inside both the clip and any rounded mask of the context.
    if (!context_span(context, y, &xa, &xb) || x < xa || x > xb) return;
    opa = ui_opa_mul(opa, context->opa);
    with_target(context->buffer, [&]<typename T>() {
        T::put(row_pointer(context->buffer, y) + (size_t)x * T::size, color, opa,
               UiBlendModeNormal);
    });
}

void ui_draw_line(const UiDrawContext* context, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                  UiColor color, UiOpa opa) {
    check_context(context);
    // The int16 range keeps dx, dy and 2 x err far inside int32.
    for (int32_t v : {x0, y0, x1, y1}) vemi_check(v >= INT16_MIN && v <= INT16_MAX);
    // Integer line stepping for every direction: err tracks the offset from the true line, and
    // each step moves in x, in y or in both; both end points are drawn.
    int32_t dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    int32_t dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    int32_t err = dx + dy;
    for (;;) {
        // Each pixel is clipped on its own, so a line running mostly outside the clip still costs
        // its full length.
        ui_draw_pixel(context, x0, y0, color, opa);
        if (x0 == x1 && y0 == y1) break;
        int32_t e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

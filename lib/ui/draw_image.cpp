/* Image blits: every image format into both buffer formats, with stretching, opacity,
 * recolouring and blend modes. */
#include <vemi/core/check.h>

#include <algorithm>

#include "image_fetch.h"
#include "pixel.h"
#include "ui/draw.h"

using namespace ui_pixel;
using namespace ui_image_fetch;

void ui_draw_image(const UiDrawContext* context, const UiArea* area, const UiImage* image,
                   const UiDrawImageParams* params) {
    // Opacity is the image's opacity times the context's; when it is zero, or the area does not
    // meet the clip, nothing is drawn, and `rows` holds the visible part whose y range is walked.
    check_context(context);
    vemi_check(area && image && image->data && params && params->blend_mode < UiBlendModeMax);
    vemi_check(ui_image_format_get_bpp(image->format) != 0, "image format");
    UiOpa opa = ui_opa_mul(params->opa, context->opa);
    UiArea rows;
    if (opa == 0 || !ui_area_intersect(&rows, area, &context->clip)) return;
    int64_t dst_w = ui_area_get_width(area), dst_h = ui_area_get_height(area);
    // The buffer's pixel type T and the image format F are resolved once here, so the per-pixel
    // loop below runs specialised for that pair.
    with_target(context->buffer, [&]<typename T>() {
        with_format(image->format, [&]<UiImageFormat F>() {
            for (int32_t y = rows.y1; y <= rows.y2; y++) {
                int32_t xa, xb;
                // Rows whose drawable span context_span reports empty are skipped; the span is
                // then narrowed to the image's own area.
                if (!context_span(context, y, &xa, &xb)) continue;
                xa = std::max(xa, area->x1);
                xb = std::min(xb, area->x2);
                // Nearest source row, in 64 bits against overflow: drawing a 16-row image into 32
                // rows, y - y1 = 5 gives 5 * 16 / 32 = row 2.
                uint32_t sy = (uint32_t)((y - area->y1) * (int64_t)image->height / dst_h);
                const uint8_t* src_row = image->data + (size_t)sy * image->stride;
                uint8_t* p = row_pointer(context->buffer, y) + (size_t)xa * T::size;
                /* Nearest neighbour: source column (x - x1) * width / dst_w, stepped without
                 * a division per pixel. */
                int64_t t = (xa - area->x1) * (int64_t)image->width;
                uint32_t sx = (uint32_t)(t / dst_w);
                int64_t rem = t % dst_w;
                for (int32_t x = xa; x <= xb; x++, p += T::size) {
                    Pixel px = fetch_as<F>(image, src_row, sx);
                    // This keeps t = sx * dst_w + rem while adding width per pixel: 72 into 144
                    // adds 72, so sx moves on every second pixel. It runs before the transparency
                    // skip, so skipped pixels still step.
                    for (rem += image->width; rem >= dst_w; rem -= dst_w) sx++;
                    if (px.alpha == 0) continue;
                    UiColor c = px.color;
                    if constexpr (is_alpha_only(F)) {
                        c = params->recolor;
                    } else if (params->recolor_opa) {
                        c = ui_color_mix(params->recolor, c, params->recolor_opa);
                    }
                    // The pixel's alpha scales the combined opacity.
                    T::put(p, c, ui_opa_mul(px.alpha, opa), params->blend_mode);
                }
            }
        });
    });
}

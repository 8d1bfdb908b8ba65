/* Text: 1-bit glyphs blended into either buffer format. */
#include <vemi/core/check.h>

#include <algorithm>
#include <cstring>

#include "pixel.h"
#include "text_cursor.h"
#include "ui/draw.h"

using namespace ui_pixel;

namespace {

// Carries the context, the params and the combined opacity to the glyph drawers.
struct GlyphPen {
    const UiDrawContext* context;
    const UiDrawTextParams* params;
    UiOpa opa;
};

/* The glyph's box with its top-left corner at (x, y). */
template <typename T>
void draw_bitmap(const GlyphPen& pen, const UiGlyph* g, const uint8_t* bits, int32_t x, int32_t y,
                 UiColor color) {
    for (int32_t row = 0; row < g->box_h; row++) {
        int32_t xa, xb;
        if (!context_span(pen.context, y + row, &xa, &xb)) continue;
        uint8_t* line = row_pointer(pen.context->buffer, y + row);
        // Rows are continuous bits, so row r starts at bit r * box_w; bit 10 is byte 1, shifted
        // right by 7 - 2 = 5 (most significant bit first).
        uint32_t bit = (uint32_t)row * g->box_w;
        for (int32_t col = 0; col < g->box_w; col++, bit++) {
            if (!((bits[bit >> 3] >> (7 - (bit & 7))) & 1)) continue;
            int32_t px = x + col;
            // Each lit pixel is clipped on its own against the row's span, since a glyph may
            // straddle it.
            if (px < xa || px > xb) continue;
            T::put(line + (size_t)px * T::size, color, pen.opa, pen.params->blend_mode);
        }
    }
}

/* The checkered block that stands for a glyph the font lacks: unlike a hollow box it cannot be
 * taken for a '0' or a 'D' in the tiny fonts. */
template <typename T>
void draw_missing(const GlyphPen& pen, const UiGlyph& g, int32_t x, int32_t y, UiColor color) {
    for (int32_t row = 0; row < g.box_h; row++) {
        int32_t xa, xb;
        if (!context_span(pen.context, y + row, &xa, &xb)) continue;
        uint8_t* line = row_pointer(pen.context->buffer, y + row);
        for (int32_t col = 0; col < g.box_w; col++) {
            // Only cells where row + col is even are lit, so the top-left cell is always lit.
            if ((row + col) & 1) continue;
            int32_t px = x + col;
            if (px < xa || px > xb) continue;
            T::put(line + (size_t)px * T::size, color, pen.opa, pen.params->blend_mode);
        }
    }
}

}  // namespace

void ui_draw_text(const UiDrawContext* context, const UiArea* area, const char* text,
                  const UiDrawTextParams* params) {
    check_context(context);
    vemi_check(area && text && params && params->blend_mode < UiBlendModeMax);
    vemi_check(params->font, "text without a font");
    const UiFont* font = params->font;
    GlyphPen pen = {context, params, ui_opa_mul(params->opa, context->opa)};
    if (pen.opa == 0) return;
    int32_t area_w = ui_area_get_width(area);
    // When wrapping, a width below one counts as one, so a zero-width area still gives lines of
    // one code point each.
    int32_t max_width = params->wrap ? std::max(area_w, 1) : UI_TEXT_NO_WRAP;
    // Pixels from the line's top down to the baseline.
    int32_t baseline_from_top = font->line_height - font->base_line;
    UiGlyph missing = ui_font_get_missing_glyph(font);

    with_target(context->buffer, [&]<typename T>() {
        ui_text::Cursor c = ui_text::cursor_make(text, strlen(text), params->flags);
        int32_t line_top = area->y1;
        // Lines whose top is below the clip cannot show, so drawing stops there.
        while (c.pos < c.len && line_top <= context->clip.y2) {
            size_t drawn;
            // `n` is the bytes the line consumes, including its break; `drawn` leaves out a
            // trailing newline or breaking space.
            size_t n = ui_text::line_length(font, c, params->letter_space, max_width, &drawn);
            size_t line_end = c.pos + n, draw_end = c.pos + drawn;
            int32_t x = area->x1;
            if (params->align == UiTextAlignCenter || params->align == UiTextAlignRight) {
                // A line wider than the area gives a negative free width and shifts left. Area 40,
                // text 30: centre adds 5, right adds 10. Left and auto add nothing.
                int32_t free_w = area_w - ui_text::width(font, c, drawn, params->letter_space);
                x += params->align == UiTextAlignCenter ? free_w / 2 : free_w;
            }
            uint32_t cp;
            ui_text::Cursor limited = c;
            // Capping the length makes next() stop at the drawn bytes.
            limited.len = draw_end;
            while (ui_text::next(limited, &cp)) {
                UiColor color = limited.in_run ? limited.run_color : params->color;
                const UiGlyph* g = ui_font_get_glyph(font, cp);
                const UiGlyph* shown = g ? g : &missing;
                int32_t gx = x + shown->ofs_x;
                int32_t gy = line_top + baseline_from_top - shown->ofs_y - shown->box_h;
                // Glyphs fully left or right of the clip are skipped, but the pen still advances
                // for them.
                if (gx <= context->clip.x2 && gx + shown->box_w > context->clip.x1) {
                    if (g) {
                        draw_bitmap<T>(pen, g, font->bitmap + g->bitmap_offset, gx, gy, color);
                    } else {
                        draw_missing<T>(pen, missing, gx, gy, color);
                    }
                }
                x += shown->advance + params->letter_space;
            }
            /* Carry the recolour state over the line, including its break. */
            c.in_run = limited.in_run;
            c.run_color = limited.run_color;
            c.pos = limited.pos;
            // The undrawn bytes (break space or newline) are passed through next(), so a recolour
            // '#' among them still changes the run state.
            while (c.pos < line_end && ui_text::next(c, &cp)) {
            }
            // A line that consumes nothing would repeat forever.
            if (n == 0) break;
            line_top += font->line_height + params->line_space;
        }
    });
}

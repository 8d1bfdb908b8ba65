// font_sheet: draws every firmware font with the firmware's own renderer, for people to
// check that the glyphs are legible and consistent.
//
//   font_sheet OUT_DIR
//
// Writes OUT_DIR/specimen_<font>.png (every glyph on its line box, the baseline marked, then
// sample texts; 3x) and OUT_DIR/front_preview.png (a sample in each font on a 72 x 16 frame as
// the front LED matrix shows it, one frame per font in the firmware's font order).
#include <ui/draw.h>
#include <ui/fonts.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "png_io.h"

namespace {

// An RGB888 drawing surface. The buffer is handed pixels.data(), so it draws straight into this
// vector's storage, and the vector must keep that storage for as long as the buffer is used.
struct Canvas {
    std::vector<uint8_t> pixels;
    UiBuffer buffer;
    // Three bytes per pixel with a row stride of w * 3. The size_t cast keeps w * h * 3 from being
    // computed in int, where two 16-bit sizes can overflow.
    Canvas(uint16_t w, uint16_t h) : pixels((size_t)w * h * 3) {
        ui_buffer_init(&buffer, UiBufferFormatRgb888, w, h, (uint32_t)w * 3, pixels.data());
    }
};

// Turns each buffer pixel into a scale x scale block of opaque RGBA, where alpha stays at 255 from
// the assign. With a gap, the last gap columns and rows of each block are dark grey. For example,
// with scale 8 and gap 1, output columns where x % 8 == 7 form the grid lines between the LED
// dots.
PngImage to_png(const UiBuffer& b, uint32_t scale, uint32_t gap) {
    PngImage png;
    png.width = b.width * scale;
    png.height = b.height * scale;
    png.rgba.assign((size_t)png.width * png.height * 4, 255);
    for (uint32_t y = 0; y < png.height; y++) {
        for (uint32_t x = 0; x < png.width; x++) {
            // Integer division maps every output pixel in a block back to the same source pixel.
            UiColor c = ui_buffer_get_pixel(&b, (int32_t)(x / scale), (int32_t)(y / scale));
            bool in_gap = gap && (x % scale >= scale - gap || y % scale >= scale - gap);
            uint8_t* p = &png.rgba[4 * ((size_t)y * png.width + x)];
            if (in_gap) {
                p[0] = p[1] = p[2] = 20;
            } else {
                p[0] = c.red, p[1] = c.green, p[2] = c.blue;
            }
        }
    }
    return png;
}

void fill(UiDrawContext* ctx, UiArea area, uint32_t rgb) {
    UiDrawRectParams r;
    ui_draw_rect_params_init(&r);
    r.color = ui_color_hex(rgb);
    ui_draw_rect(ctx, &area, &r);
}

void text(UiDrawContext* ctx, const UiFont* font, int32_t x, int32_t y, int32_t w,
          const std::string& s, uint32_t rgb, bool recolor = false) {
    UiDrawTextParams t;
    ui_draw_text_params_init(&t);
    t.font = font;
    t.color = ui_color_hex(rgb);
    t.flags = recolor ? UiTextFlagRecolor : UiTextFlagNone;
    t.wrap = true;
    UiArea area = ui_area_make(x, y, w, 1000);
    ui_draw_text(ctx, &area, s.c_str(), &t);
}

// Encodes code points below 0x10000 in one to three bytes. For example, U+00E4 gives 0xC0 | (0xE4
// >> 6) = 0xC3, then 0x80 | 0x24 = 0xA4.
std::string utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += (char)cp;
    } else if (cp < 0x800) {
        s += (char)(0xC0 | (cp >> 6)), s += (char)(0x80 | (cp & 0x3F));
    } else {
        s += (char)(0xE0 | (cp >> 12)), s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    }
    return s;
}

// Mixed-case Latin, digits and time forms, accented and Cyrillic letters, arrows and symbols. The
// last line exercises the '#' markup that UiTextFlagRecolor interprets.
const char* const kSamples[] = {
    "The quick brown fox jumps over the lazy dog. 0123456789",
    "THE QUICK BROWN FOX: 25:00 1h 30m 3/4 42% -7 +3",
    "Ärger üöéèçñ Łódź Съешь же ещё этих",
    "← ↑ → ↓ ▲ ▶ ▼ ◀ ▵ ▹ ▿ ◃ ● ∞",
    "Recolour: #16A34A green# and #FF4040 red#, ## literal",
};

// Lists every code point the font's runs cover and lays them out 32 per row. Each cell is as wide
// as the widest advance plus 3 px, so 95 glyphs take (95 + 31) / 32 = 3 rows. The sheet is never
// narrower than 320 px.
void specimen(const UiFont* font, const std::string& dir) {
    std::vector<uint32_t> cps;
    for (uint16_t i = 0; i < font->run_count; i++) {
        for (uint32_t c = 0; c < font->runs[i].count; c++) cps.push_back(font->runs[i].first + c);
    }
    int32_t adv = 0;
    for (uint32_t cp : cps) adv = std::max(adv, ui_font_get_advance(font, cp));
    const int32_t cols = 32, cell_w = adv + 3, cell_h = font->line_height + 3;
    const int32_t rows = ((int32_t)cps.size() + cols - 1) / cols;
    const int32_t width = std::max(cols * cell_w + 8, 320);
    // Samples are measured with the same wrap width and flags used to draw them, so the canvas
    // height fits them exactly.
    int32_t sample_h = 0;
    for (const char* s : kSamples) {
        int32_t w, h;
        ui_text_get_size(font, s, 0, 1, width - 8, UiTextFlagRecolor, &w, &h);
        sample_h += h + 4;
    }
    // The 14 px title band, 6 px gap and 4 px bottom margin must match the y offsets used when
    // drawing below.
    const int32_t height = 14 + rows * cell_h + 6 + sample_h + 4;
    Canvas c((uint16_t)width, (uint16_t)height);
    UiDrawContext ctx;
    ui_draw_context_init(&ctx, &c.buffer);
    fill(&ctx, ui_area_make(0, 0, width, height), 0x000000);
    char title[96];
    std::snprintf(title, sizeof title, "%s  line %u  base %u  %zu glyphs", font->name,
                  font->line_height, font->base_line, cps.size());
    text(&ctx, &ui_font_tiny5_8, 4, 3, width, title, 0x8080FF);
    for (size_t i = 0; i < cps.size(); i++) {
        int32_t x = 4 + (int32_t)(i % cols) * cell_w, y = 14 + (int32_t)(i / cols) * cell_h;
        /* The line box in dark blue, the row under the baseline in dark red. */
        fill(&ctx, ui_area_make(x, y, ui_font_get_advance(font, cps[i]), font->line_height),
             0x14143C);
        // base_line counts up from the bottom of the line box. With line_height 10 and base_line
        // 2, the marked row is y + 8.
        fill(&ctx,
             ui_area_make(x, y + font->line_height - font->base_line,
                          ui_font_get_advance(font, cps[i]), 1),
             0x501414);
        // The cell width is the wrap width, so a single glyph is never split onto a second line.
        text(&ctx, font, x, y, cell_w, utf8(cps[i]), 0xFFFFFF);
    }
    int32_t y = 14 + rows * cell_h + 6;
    for (const char* s : kSamples) {
        int32_t w, h;
        ui_text_get_size(font, s, 0, 1, width - 8, UiTextFlagRecolor, &w, &h);
        UiDrawTextParams t;
        ui_draw_text_params_init(&t);
        t.font = font;
        t.flags = UiTextFlagRecolor;
        t.wrap = true;
        t.line_space = 1;
        UiArea area = ui_area_make(4, y, width - 8, h);
        ui_draw_text(&ctx, &area, s, &t);
        y += h + 4;
    }
    std::string error;
    // A failed write is reported, but the remaining fonts are still drawn.
    if (!png_write(dir + "/specimen_" + font->name + ".png", to_png(c.buffer, 3, 0), &error)) {
        std::fprintf(stderr, "font_sheet: %s\n", error.c_str());
    }
}

// What the front matrix typically shows in each font (two lines where two fit).
const char* front_sample(const UiFont* font) {
    // Known numeral fonts are matched by name. Any other font taller than 12 px gets one short
    // line, since a frame is only 16 px high.
    std::string n = font->name;
    if (n == "ark_numerals_regular_10") return "25:00 1h 30m";
    if (n == "ark_numerals_condensed_10") return "10:00\n3497-011";
    if (n == "ark_numerals_small_10" || n == "somybmp_7") return "59:08 3/4\n12:34";
    if (font->line_height > 12) return "Focus ▹";
    return "Focus ▹ 25m ∞\nWORK REST LEFT";
}

void front_preview(const std::string& dir) {
    const int32_t w = 72, h = 16, gap = 2;
    // Frames are stacked vertically, each 16 rows followed by a 2-row grey separator.
    Canvas c((uint16_t)w, (uint16_t)((h + gap) * UI_FONT_COUNT));
    UiDrawContext all;
    ui_draw_context_init(&all, &c.buffer);
    fill(&all, ui_area_make(0, 0, w, (h + gap) * UI_FONT_COUNT), 0x303030);
    for (int32_t i = 0; i < UI_FONT_COUNT; i++) {
        // Each frame clips on its own copy of the context, so text that overflows is cut at the
        // frame edge instead of spilling into the next frame.
        UiDrawContext frame = all;
        UiArea area = ui_area_make(0, i * (h + gap), w, h);
        ui_draw_context_clip(&frame, &area);
        fill(&frame, area, 0x000000);
        UiDrawTextParams t;
        ui_draw_text_params_init(&t);
        t.font = ui_fonts[i];
        t.color = ui_color_hex(0xFFD070);
        ui_draw_text(&frame, &area, front_sample(ui_fonts[i]), &t);
    }
    std::string error;
    // Scale 8 with a 1 px gap draws each matrix pixel as a separated dot.
    if (!png_write(dir + "/front_preview.png", to_png(c.buffer, 8, 1), &error)) {
        std::fprintf(stderr, "font_sheet: %s\n", error.c_str());
    }
}

}  // namespace

// A wrong argument count exits with 2. PNG write failures are only printed, and the program still
// returns 0.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: font_sheet OUT_DIR\n");
        return 2;
    }
    for (const UiFont* font : ui_fonts) specimen(font, argv[1]);
    front_preview(argv[1]);
    return 0;
}

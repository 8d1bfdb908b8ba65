/* Glyph lookup, UTF-8 decoding, recolour commands and text measurement. */
#include "ui/font.h"

#include <vemi/core/check.h>

#include <algorithm>
#include <cstring>

#include "text_cursor.h"

const UiGlyph* ui_font_get_glyph(const UiFont* font, uint32_t code_point) {
    vemi_check(font);
    const UiFontRun* begin = font->runs;
    const UiFontRun* end = font->runs + font->run_count;
    /* First run whose end lies beyond the code point. */
    const UiFontRun* run =
        std::upper_bound(begin, end, code_point,
                         [](uint32_t cp, const UiFontRun& r) { return cp < r.first + r.count; });
    if (run == end || code_point < run->first) return nullptr;
    // Glyphs of a run are stored in order from its glyph_index.
    return &font->glyphs[run->glyph_index + (code_point - run->first)];
}

UiGlyph ui_font_get_missing_glyph(const UiFont* font) {
    vemi_check(font);
    /* As tall as a capital where the font has one, a bit narrower than tall. */
    const UiGlyph* capital = ui_font_get_glyph(font, 'H');
    // The height is taken from the 'H' box, or else from line_height - base_line, and is at least
    // 3.
    int32_t height = capital ? capital->box_h : font->line_height - font->base_line;
    height = std::max(height, 3);
    // About three fifths of the height, rounded, at least 3: height 7 gives (21 + 2) / 5 = 4 wide,
    // with advance 5.
    int32_t width = std::max((height * 3 + 2) / 5, 3);
    UiGlyph g = {};
    g.box_w = (uint8_t)width;
    g.box_h = (uint8_t)height;
    g.advance = (uint8_t)(width + 1);
    return g;
}

int32_t ui_font_get_advance(const UiFont* font, uint32_t code_point) {
    const UiGlyph* g = ui_font_get_glyph(font, code_point);
    // A missing code point advances like the block drawn for it, so measuring and drawing agree.
    return g ? g->advance : ui_font_get_missing_glyph(font).advance;
}

uint32_t ui_utf8_next(const char* text, size_t len, size_t* pos) {
    vemi_check(text && pos && *pos < len);
    const uint8_t* s = (const uint8_t*)text + *pos;
    size_t left = len - *pos;
    uint8_t b = s[0];
    uint32_t cp, min;
    size_t n;
    // A single byte below 0x80 is its own code point.
    if (b < 0x80) {
        *pos += 1;
        return b;
    } else if ((b & 0xE0) == 0xC0) {
        // The lead byte fixes the length and the smallest code point that length may encode;
        // continuation bytes and stray bytes such as 0x80 or 0xF8 fall to the else branch.
        n = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4, cp = b & 0x07, min = 0x10000;
    } else {
        *pos += 1;
        return 0xFFFD;
    }
    // Every failure moves on by one byte only, so decoding picks up again at the next byte.
    if (left < n) {
        *pos += 1;
        return 0xFFFD;
    }
    for (size_t i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80) {
            *pos += 1;
            return 0xFFFD;
        }
        // E2 82 AC builds 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Rejects overlong forms (0xC0 0x80 for 0), values past U+10FFFF and surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        *pos += 1;
        return 0xFFFD;
    }
    *pos += n;
    return cp;
}

namespace ui_text {

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* "#RRGGBB " at pos: its colour. */
static bool read_run_start(const Cursor& c, UiColor* color) {
    // The caller has seen the '#'; this needs 8 bytes: '#', six hex digits and a space, as in
    // "#FF0000 ".
    if (c.len - c.pos < 8 || c.text[c.pos + 7] != ' ') return false;
    uint32_t rgb = 0;
    for (size_t i = 1; i <= 6; i++) {
        int d = hex_digit(c.text[c.pos + i]);
        if (d < 0) return false;
        rgb = (rgb << 4) | (uint32_t)d;
    }
    *color = ui_color_hex(rgb);
    return true;
}

bool next(Cursor& c, uint32_t* code_point) {
    while (c.pos < c.len) {
        // Order matters: "##" is a literal '#' even inside a run; otherwise a '#' inside a run
        // ends it, and outside one may start one. A '#' matching neither falls through and is
        // decoded as a literal.
        if (c.recolor && c.text[c.pos] == '#') {
            if (c.pos + 1 < c.len && c.text[c.pos + 1] == '#') {
                c.pos += 2;
                *code_point = '#';
                return true;
            }
            if (c.in_run) {
                c.in_run = false;
                c.pos += 1;
                continue;
            }
            if (read_run_start(c, &c.run_color)) {
                c.in_run = true;
                c.pos += 8;
                continue;
            }
        }
        *code_point = ui_utf8_next(c.text, c.len, &c.pos);
        // '\r' is consumed without being returned.
        if (*code_point == '\r') continue;
        return true;
    }
    return false;
}

// The cursor is taken by value, so the caller's position and run state are unchanged.
size_t line_length(const UiFont* font, Cursor c, int32_t letter_space, int32_t max_width,
                   size_t* drawn) {
    size_t start = c.pos;
    size_t after_space = 0; /* end of the last space that still fitted */
    int64_t w = 0;
    uint32_t glyphs = 0;
    for (;;) {
        size_t before = c.pos;
        uint32_t cp;
        if (!next(c, &cp)) {
            *drawn = c.pos - start;
            return c.pos - start;
        }
        if (cp == '\n') {
            *drawn = before - start;
            return c.pos - start;
        }
        // letter_space goes only between glyphs, so the first glyph adds its advance alone.
        int64_t wider = w + (glyphs ? letter_space : 0) + ui_font_get_advance(font, cp);
        // The first glyph is always taken, however wide, so every line holds at least one code
        // point.
        if (wider > max_width && glyphs > 0) {
            // A space that overflows ends the line: consumed, but not drawn.
            if (cp == ' ') {
                *drawn = before - start;
                return c.pos - start;
            }
            if (after_space) {
                *drawn = after_space - 1 - start;
                return after_space - start;
            }
            *drawn = before - start;
            return before - start;
        }
        w = wider;
        glyphs++;
        if (cp == ' ') after_space = c.pos;
    }
}

// Cursor by value: only the first `bytes` bytes are measured, and '\n' counts as an ordinary code
// point.
int32_t width(const UiFont* font, Cursor c, size_t bytes, int32_t letter_space) {
    size_t end = c.pos + bytes;
    Cursor limited = c;
    limited.len = end;
    int32_t w = 0;
    uint32_t glyphs = 0;
    uint32_t cp;
    while (next(limited, &cp)) {
        w += (glyphs ? letter_space : 0) + ui_font_get_advance(font, cp);
        glyphs++;
    }
    return w;
}

}  // namespace ui_text

int32_t ui_text_get_width(const UiFont* font, const char* text, size_t len, int32_t letter_space,
                          uint32_t flags) {
    vemi_check(font && text);
    return ui_text::width(font, ui_text::cursor_make(text, len, flags), len, letter_space);
}

size_t ui_text_get_next_line(const UiFont* font, const char* text, size_t len, int32_t letter_space,
                             int32_t max_width, uint32_t flags) {
    vemi_check(font && text);
    size_t drawn;
    // The drawn length is dropped; only the consumed bytes are returned.
    return ui_text::line_length(font, ui_text::cursor_make(text, len, flags), letter_space,
                                max_width, &drawn);
}

void ui_text_get_size(const UiFont* font, const char* text, int32_t letter_space,
                      int32_t line_space, int32_t max_width, uint32_t flags, int32_t* width,
                      int32_t* height) {
    vemi_check(font && text && width && height);
    ui_text::Cursor c = ui_text::cursor_make(text, strlen(text), flags);
    int32_t lines = 0, widest = 0;
    do {
        size_t drawn;
        // An empty text gives n = 0 on the first pass, so it counts one line of width 0.
        size_t n = ui_text::line_length(font, c, letter_space, max_width, &drawn);
        widest = std::max(widest, ui_text::width(font, c, drawn, letter_space));
        lines++;
        /* Move the cursor over the line so that recolour state carries on. */
        size_t end = c.pos + n;
        uint32_t cp;
        // Run through next() rather than jumped over, so a recolour command inside the line
        // carries into the next.
        while (c.pos < end && ui_text::next(c, &cp)) {
        }
        if (n == 0) break;
        /* A text ending in '\n' has an empty last line. */
        if (c.pos == c.len && end > 0 && c.text[end - 1] == '\n') lines++;
    } while (c.pos < c.len);
    *width = widest;
    *height = lines * font->line_height + (lines - 1) * line_space;
}

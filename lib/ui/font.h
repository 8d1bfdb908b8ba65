/*
 * Bitmap fonts and text measurement.
 *
 * A font is 1 bit per pixel glyphs compiled into the firmware. Geometry, in pixels:
 *   line_height  distance from one line's top to the next line's top (before line spacing);
 *   base_line    distance from the bottom of the line up to the baseline;
 *   per glyph    advance (pen movement), box width and height of the bitmap, and its offset
 *                from the pen position: ofs_x to the right, ofs_y from the baseline up to the
 *                bottom of the box (negative for descenders).
 * Bitmaps are rows of box_w bits, continuous from one row to the next, most significant bit
 * first, each glyph starting on a byte. Code points map to glyphs through sorted runs of
 * consecutive code points (a sparse map: a few runs cover ASCII, Latin-1, Cyrillic...).
 *
 * Text is UTF-8. A code point the font lacks, and a byte that is not valid UTF-8, are drawn
 * as a checkered block so the gap is visible. With recolouring on, "#RRGGBB text#" draws "text" in
 * that colour, "##" is one literal '#', and a '#' that starts neither is drawn as it is.
 * '\n' breaks the line; '\r' is ignored.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ui/color.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t bitmap_offset;
    uint8_t advance;
    uint8_t box_w;
    uint8_t box_h;
    int8_t ofs_x;
    int8_t ofs_y;
} UiGlyph;

typedef struct {
    uint32_t first;       /* first code point of the run */
    uint16_t count;       /* consecutive code points in the run */
    uint16_t glyph_index; /* glyph of `first`; the others follow in order */
} UiFontRun;

typedef struct {
    const char* name;
    uint8_t line_height;
    uint8_t base_line;
    uint16_t run_count;
    const UiFontRun* runs;
    const UiGlyph* glyphs;
    const uint8_t* bitmap;
} UiFont;

/* Glyph of a code point, or NULL when the font lacks it. */
const UiGlyph* ui_font_get_glyph(const UiFont* font, uint32_t code_point);

/* Advance of a code point, including the box drawn for a missing one. */
int32_t ui_font_get_advance(const UiFont* font, uint32_t code_point);

/* The checkered block drawn for a missing glyph: its advance and the box. */
UiGlyph ui_font_get_missing_glyph(const UiFont* font);

/* Decodes one code point at text[*pos] (at most `len` bytes) and moves *pos past it. A byte
 * that does not start valid UTF-8 gives U+FFFD and moves on by one byte. */
uint32_t ui_utf8_next(const char* text, size_t len, size_t* pos);

typedef enum {
    UiTextFlagNone = 0,
    UiTextFlagRecolor = 1, /* "#RRGGBB text#" runs */
} UiTextFlag;

/* Width of one line of text (up to its end or `len` bytes; '\n' is not special here): the
 * advances plus letter_space between glyphs. */
int32_t ui_text_get_width(const UiFont* font, const char* text, size_t len, int32_t letter_space,
                          uint32_t flags);

/* Bytes of the next line starting at `text`, breaking at '\n' (counted in the result), or
 * when `max_width` is exceeded: after the last space that fits, or else before the glyph that
 * does not fit (at least one code point per line). UI_TEXT_NO_WRAP never breaks on width. */
#define UI_TEXT_NO_WRAP INT32_MAX
size_t ui_text_get_next_line(const UiFont* font, const char* text, size_t len, int32_t letter_space,
                             int32_t max_width, uint32_t flags);

/* Size of a whole text when drawn with these settings: the widest line, and
 * lines x line_height + (lines - 1) x line_space. An empty text is one empty line. */
void ui_text_get_size(const UiFont* font, const char* text, int32_t letter_space,
                      int32_t line_space, int32_t max_width, uint32_t flags, int32_t* width,
                      int32_t* height);

#ifdef __cplusplus
}
#endif

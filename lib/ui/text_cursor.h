/* Walking through UTF-8 text glyph by glyph, past recolour commands. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ui/font.h"

namespace ui_text {

struct Cursor {
    const char* text;
    size_t len;
    size_t pos;
    bool recolor; /* recolour commands are read, not drawn */
    bool in_run;  /* inside "#RRGGBB ...#" */
    UiColor run_color;
};

inline Cursor cursor_make(const char* text, size_t len, uint32_t flags) {
    return Cursor{text, len, 0, (flags & UiTextFlagRecolor) != 0, false, {}};
}

/* The next code point to draw; false at the end. */
bool next(Cursor& cursor, uint32_t* code_point);

/* Bytes of the next line from the cursor's position (see ui_text_get_next_line), and in
 * *drawn the bytes of it that are drawn (without the '\n' or the space it was broken at). */
size_t line_length(const UiFont* font, Cursor cursor, int32_t letter_space, int32_t max_width,
                   size_t* drawn);

/* Width of the next `bytes` bytes from the cursor. */
int32_t width(const UiFont* font, Cursor cursor, size_t bytes, int32_t letter_space);

}  // namespace ui_text

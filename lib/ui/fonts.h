/*
 * The firmware's fonts, generated at build time from the font descriptions in tools/fonts
 * (Debian's public-domain misc-fixed fonts and glyphs of our own). Line heights in brackets.
 */
#pragma once

#include "ui/font.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const UiFont ui_font_ark_numerals_condensed_10; /* (7) digits, ':', '-', '.' */
extern const UiFont ui_font_ark_numerals_regular_10;   /* (7) digits, signs, d h m s */
extern const UiFont ui_font_ark_numerals_small_10;     /* (5) digits, ':' */
extern const UiFont ui_font_ark_regular_10;            /* (10) ASCII, arrows, shapes */
extern const UiFont ui_font_ark_regular_12;            /* (12) ASCII, Latin-1 */
extern const UiFont ui_font_ark_regular_20;            /* (20) ASCII, arrows, shapes */
extern const UiFont ui_font_bf_4x5;                    /* (8) Latin, Cyrillic, punctuation */
extern const UiFont ui_font_bf_5x7_condensed_numerals; /* (11) as bf_5x7, narrow digits */
extern const UiFont ui_font_bf_5x7;                    /* (11) Latin, Cyrillic, punctuation */
extern const UiFont ui_font_bf_7x10;                   /* (14) Latin, Cyrillic, punctuation */
extern const UiFont ui_font_cubic_12;                  /* (13) ASCII */
extern const UiFont ui_font_somybmp_7;                 /* (5) digits, '/' */
extern const UiFont ui_font_tiny_6;                    /* (5) ASCII */
extern const UiFont ui_font_tiny5_8;                   /* (7) ASCII, Latin-1, symbols */

/* All of them, in the order above, for tools and tests. */
#define UI_FONT_COUNT 14
extern const UiFont* const ui_fonts[UI_FONT_COUNT];

#ifdef __cplusplus
}
#endif

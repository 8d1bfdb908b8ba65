/*
 * Lists every compiled-in font in one table, in the order fonts.h declares them, for code that
 * walks all fonts.
 */
#include "ui/fonts.h"

const UiFont* const ui_fonts[UI_FONT_COUNT] = {
    &ui_font_ark_numerals_condensed_10,
    &ui_font_ark_numerals_regular_10,
    &ui_font_ark_numerals_small_10,
    &ui_font_ark_regular_10,
    &ui_font_ark_regular_12,
    &ui_font_ark_regular_20,
    &ui_font_bf_4x5,
    &ui_font_bf_5x7_condensed_numerals,
    &ui_font_bf_5x7,
    &ui_font_bf_7x10,
    &ui_font_cubic_12,
    &ui_font_somybmp_7,
    &ui_font_tiny_6,
    &ui_font_tiny5_8,
};

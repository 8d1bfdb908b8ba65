/*
 * Themes: the default look of a display's objects. A theme's apply hook runs on every object
 * created on its display, right after the object's constructors, and adds styles to it,
 * usually chosen by the object's exact class (ui_obj_has_class). Classes it does not know get
 * nothing. A theme also names three fonts that widgets ask it for.
 *
 * The theme record belongs to its maker and must outlive the display (the device makes one per
 * display at start and keeps it). A theme of the firmware's own may embed UiTheme as its first
 * member and keep its styles after it.
 */
#pragma once

#include "ui/font.h"
#include "ui/obj.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UiTheme UiTheme;

struct UiTheme {
    void (*apply_cb)(UiTheme* theme, UiObj* obj);
    const UiFont* font_small;
    const UiFont* font_normal;
    const UiFont* font_large;
    void* user_data;
};

/* The theme of the object's display (null when it has none). */
UiTheme* ui_theme_get_from_obj(const UiObj* obj);
/* The fonts of the object's display's theme, or the default font without a theme. */
const UiFont* ui_theme_get_font_small(const UiObj* obj);
const UiFont* ui_theme_get_font_normal(const UiObj* obj);
const UiFont* ui_theme_get_font_large(const UiObj* obj);

#ifdef __cplusplus
}
#endif

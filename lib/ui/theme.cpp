/* Themes as objects see them: the theme of their display and its fonts. */
#include "ui/theme.h"

#include "ui_private.h"

UiTheme* ui_theme_get_from_obj(const UiObj* obj) {
    vemi_check(obj);
    // The theme of the object's display, which can be null.
    return ui_display_get_theme(obj->display);
}

// The pointer to member selects which font. The default font is returned when the display has no
// theme or the theme leaves that font unset.
static const UiFont* theme_font(const UiObj* obj, const UiFont* UiTheme::*member) {
    UiTheme* theme = ui_theme_get_from_obj(obj);
    if (theme && theme->*member) return theme->*member;
    return ui_get_default_font();
}

const UiFont* ui_theme_get_font_small(const UiObj* obj) {
    return theme_font(obj, &UiTheme::font_small);
}

const UiFont* ui_theme_get_font_normal(const UiObj* obj) {
    return theme_font(obj, &UiTheme::font_normal);
}

const UiFont* ui_theme_get_font_large(const UiObj* obj) {
    return theme_font(obj, &UiTheme::font_large);
}

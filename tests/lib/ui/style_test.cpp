// Styles: the cascade (states, local values, order), parts, inheritance, defaults and themes.
#include <gtest/gtest.h>
#include <ui/fonts.h>

#include "ui_device.h"

namespace {

// Returns an initialised style with only the text colour set. Callers add more properties to it
// and must ui_style_reset it before the test ends.
UiStyle text_style(uint32_t rgb) {
    UiStyle s;
    ui_style_init(&s);
    ui_style_set_text_color(&s, ui_color_hex(rgb));
    return s;
}

uint32_t text_of(const UiObj* obj) {
    return ui_color_to_hex(ui_obj_get_style_text_color(obj, UiPartMain));
}

uint32_t bg_of(const UiObj* obj, UiPart part = UiPartMain) {
    return ui_color_to_hex(ui_obj_get_style_bg_color(obj, part));
}

// Traces of the case table. In the default state, the local text 0x666666 beats base. Focused:
// focused_later beats focused because it was added later, and both beat the local default; the bg
// comes from the local focused value. Focused plus edited: edited's text beats the focused ones,
// and "both" supplies the bg. Adding disabled lets its text win.
TEST(UiStyle, TheHighestStateWinsThenLocalThenTheLaterStyle) {
    ui_device_run([](UiDevice& d) {
        UiStyle base = text_style(0x111111), focused = text_style(0x222222),
                edited = text_style(0x333333), disabled = text_style(0x444444),
                focused_later = text_style(0x555555), both;
        ui_style_set_bg_color(&base, ui_color_hex(0x111111));
        ui_style_init(&both);
        ui_style_set_bg_color(&both, ui_color_hex(0x888888));

        UiObj* obj = ui_obj_alloc(d.front_screen());
        ui_obj_add_style(obj, &base, UiPartMain);
        ui_obj_add_style(obj, &focused, UiPartMain | UiStateFocused);
        ui_obj_add_style(obj, &edited, UiPartMain | UiStateEdited);
        ui_obj_add_style(obj, &disabled, UiPartMain | UiStateDisabled);
        ui_obj_add_style(obj, &focused_later, UiPartMain | UiStateFocused);
        ui_obj_add_style(obj, &both, UiPartMain | UiStateFocused | UiStateEdited);
        ui_obj_set_style_text_color(obj, ui_color_hex(0x666666), UiPartMain);
        ui_obj_set_style_bg_color(obj, ui_color_hex(0x777777), UiPartMain | UiStateFocused);

        struct Case {
            uint32_t state;
            uint32_t text;
            uint32_t bg;
        };
        const Case cases[] = {
            {UiStateDefault, 0x666666, 0x111111},  // local beats a style of the same state
            {UiStateChecked, 0x666666, 0x111111},  // no style for it: the default ones
            {UiStateFocused, 0x555555, 0x777777},  // a focused style beats the local default
            {UiStateEdited, 0x333333, 0x111111},
            {UiStateFocused | UiStateEdited, 0x333333, 0x888888},
            {UiStateFocused | UiStateEdited | UiStateDisabled, 0x444444, 0x888888},
        };
        for (const Case& c : cases) {
            // The state is cleared first so that bits from the previous case do not stay set.
            ui_obj_remove_state(obj, UiStateAny);
            ui_obj_add_state(obj, c.state);
            EXPECT_EQ(text_of(obj), c.text) << "state " << c.state;
            EXPECT_EQ(bg_of(obj), c.bg) << "state " << c.state;
        }

        // Taking the focused styles away leaves the local focused value.
        ui_obj_remove_style(obj, nullptr, UiPartMain | UiStateFocused);
        ui_obj_remove_state(obj, UiStateAny);
        ui_obj_add_state(obj, UiStateFocused);
        EXPECT_EQ(text_of(obj), 0x666666u);
        EXPECT_EQ(bg_of(obj), 0x777777u);
        // This returns true because a local bg was set for this selector. After it goes, the bg
        // falls back to base's 0x111111.
        EXPECT_TRUE(
            ui_obj_remove_local_style_prop(obj, UiStylePropBgColor, UiPartMain | UiStateFocused));
        EXPECT_EQ(bg_of(obj), 0x111111u);
        // This also clears local values: the text drops to the default black, not the local
        // 0x666666.
        ui_obj_remove_style_all(obj);
        EXPECT_EQ(text_of(obj), 0x000000u);
        // The styles are locals, so each is reset before the lambda returns.
        for (UiStyle* s : {&base, &focused, &edited, &disabled, &focused_later, &both}) {
            ui_style_reset(s);
        }
    });
}

TEST(UiStyle, PartsAreSeparate) {
    ui_device_run([](UiDevice& d) {
        UiObj* bar = ui_obj_alloc(d.back_screen());
        // Each value is set on one part only. The main part keeps the default white bg and content
        // width, as the checks below expect.
        ui_obj_set_style_bg_color(bar, ui_color_hex(0x123456), UiPartIndicator);
        ui_obj_set_style_width(bar, 3, UiPartScrollbar);
        EXPECT_EQ(bg_of(bar, UiPartIndicator), 0x123456u);
        EXPECT_EQ(bg_of(bar), 0xFFFFFFu);
        EXPECT_EQ(ui_obj_get_style_width(bar, UiPartScrollbar), 3);
        EXPECT_EQ(ui_obj_get_style_width(bar, UiPartMain), UI_SIZE_CONTENT);
    });
}

TEST(UiStyle, TextPropertiesComeFromTheParentsState) {
    ui_device_run([](UiDevice& d) {
        // A menu item turned "inverted" when focused: its plain child follows with black text.
        UiStyle normal = text_style(0xAAAAAA), inverted = text_style(0x000000);
        ui_style_set_bg_color(&inverted, ui_color_hex(0xFFFFFF));
        ui_style_set_text_letter_space(&normal, 1);
        UiObj* item = ui_obj_alloc(d.back_screen());
        ui_obj_add_style(item, &normal, UiPartMain);
        ui_obj_add_style(item, &inverted, UiPartMain | UiStateFocused);
        UiObj* row = ui_obj_alloc(item);
        UiObj* text = ui_obj_alloc(row);
        EXPECT_EQ(text_of(text), 0xAAAAAAu);
        EXPECT_EQ(ui_obj_get_style_text_letter_space(text, UiPartMain), 1);
        ui_obj_add_state(item, UiStateFocused);
        // Text colour is looked up on the ancestors with their current state, so focusing the item
        // turns the grandchild's text black.
        EXPECT_EQ(text_of(text), 0x000000u);
        EXPECT_EQ(bg_of(text), 0xFFFFFFu)
            << "the background is not inherited (white is the default)";
        // The bg is not inherited: text keeps the default white colour, and at this transparent
        // opacity it is not visible.
        EXPECT_EQ(ui_obj_get_style_bg_opa(text, UiPartMain), UI_OPA_TRANSP);
        // The nearest ancestor with a value gives it.
        ui_obj_set_style_text_color(row, ui_color_hex(0x16A34A), UiPartMain);
        EXPECT_EQ(text_of(text), 0x16A34Au);
        ui_style_reset(&normal);
        ui_style_reset(&inverted);
    });
}

TEST(UiStyle, Defaults) {
    ui_device_run([](UiDevice& d) {
        UiObj* obj = ui_obj_alloc(d.front_screen());
        EXPECT_EQ(bg_of(obj), 0xFFFFFFu);
        EXPECT_EQ(ui_obj_get_style_bg_opa(obj, UiPartMain), UI_OPA_TRANSP);
        EXPECT_EQ(text_of(obj), 0x000000u);
        for (UiStyleProp p : {UiStylePropOpa, UiStylePropTextOpa, UiStylePropImageOpa}) {
            // Every opacity property defaults to full cover, while the spacing, offset, grow,
            // recolour and duration properties below default to 0.
            EXPECT_EQ(ui_obj_get_style_prop(obj, UiPartMain, p).num, UI_OPA_COVER) << p;
        }
        for (UiStyleProp p : {UiStylePropPadTop, UiStylePropPadLeft, UiStylePropMarginRight,
                              UiStylePropRadius, UiStylePropTranslateY, UiStylePropFlexGrow,
                              UiStylePropImageRecolorOpa, UiStylePropAnimDuration}) {
            EXPECT_EQ(ui_obj_get_style_prop(obj, UiPartMain, p).num, 0) << p;
        }
        EXPECT_EQ(ui_obj_get_style_text_font(obj, UiPartMain), &ui_font_tiny5_8);
        // A new default font is seen by an object that already exists, because this object sets no
        // font of its own.
        ui_set_default_font(&ui_font_bf_5x7);
        EXPECT_EQ(ui_obj_get_style_text_font(obj, UiPartMain), &ui_font_bf_5x7);
        EXPECT_EQ(ui_obj_get_style_width(obj, UiPartMain), UI_SIZE_CONTENT);
        EXPECT_EQ(ui_obj_get_style_max_width(obj, UiPartMain), UI_COORD_MAX);
    });
}

// A theme that styles plain objects only (by exact class), as the device's themes do.
UiStyle themed_bg;
// ui_obj_has_class matches only the exact class, so objects of derived_class do not receive
// themed_bg.
void apply_plain_only(UiTheme*, UiObj* obj) {
    if (ui_obj_has_class(obj, &ui_obj_class)) ui_obj_add_style(obj, &themed_bg, UiPartMain);
}
const UiObjClass derived_class = {&ui_obj_class, nullptr, nullptr, nullptr, nullptr,
                                  nullptr,       0,       0,       0,       "derived"};

TEST(UiStyle, ThemesStyleNewObjectsByExactClass) {
    UiTheme theme = {apply_plain_only, &ui_font_tiny_6, &ui_font_tiny5_8, &ui_font_ark_regular_10,
                     nullptr};
    UiRun run;
    run.front_theme = &theme;
    ui_device_run(
        [&](UiDevice& d) {
            // themed_bg is a global because apply_plain_only gets no user data. It is initialised
            // here, before any object on the themed display is created.
            ui_style_init(&themed_bg);
            ui_style_set_bg_color(&themed_bg, ui_color_hex(0x0000FF));
            UiObj* plain = ui_obj_alloc(d.front_screen());
            UiObj* derived = ui_obj_alloc_class(&derived_class, d.front_screen());
            UiObj* on_back = ui_obj_alloc(d.back_screen());
            EXPECT_EQ(bg_of(plain), 0x0000FFu);
            EXPECT_EQ(bg_of(derived), 0xFFFFFFu);
            EXPECT_EQ(bg_of(on_back), 0xFFFFFFu) << "the back display has no theme here";
            // ui_theme_get_font_large is expected to return the theme's third font field.
            EXPECT_EQ(ui_theme_get_font_large(plain), &ui_font_ark_regular_10);
            EXPECT_EQ(ui_theme_get_font_small(on_back), &ui_font_tiny5_8) << "the default font";
            // A shared style changed later reaches its objects.
            ui_style_set_bg_color(&themed_bg, ui_color_hex(0x00FF00));
            // Changing a shared style is not enough on its own. The objects using it see the new
            // colour only after the change is reported.
            ui_style_report_change(&themed_bg);
            EXPECT_EQ(bg_of(plain), 0x00FF00u);
            // plain and derived are freed before themed_bg is reset, so no object still refers to
            // it afterwards.
            ui_obj_free(plain);
            ui_obj_free(derived);
            ui_style_reset(&themed_bg);
        },
        run);
}

}  // namespace

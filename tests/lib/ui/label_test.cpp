// Labels: every long mode over time on the virtual clock, the circular scroll's round, text
// sizes, recolouring, alignment, line spacing and UTF-8.
#include <gtest/gtest.h>
#include <ui/fonts.h>

#include <cstring>

#include "golden.h"
#include "ui_device.h"

namespace {

UiObj* label(UiObj* parent, const char* text, UiLabelLongMode mode, int32_t w, int32_t h) {
    UiObj* l = ui_label_alloc(parent);
    ui_label_set_text(l, text);
    ui_label_set_long_mode(l, mode);
    ui_obj_set_size(l, w, h);
    return l;
}

// The back display with a label in each mode, 70 pixels wide: at the start, after 1.5 s and
// after 3 s. Wrap and dots break the text; scroll rests a second, then moves; circular moves
// from the start and comes round; clip cuts.
TEST(UiLabel, EachLongModeOverTime) {
    ui_device_run([](UiDevice& d) {
        UiObj* screen = d.back_screen();
        ui_obj_set_style_text_color(screen, ui_color_hex(0xFFFFFF), UiPartMain);
        ui_obj_set_style_text_font(screen, &ui_font_tiny5_8, UiPartMain);
        const char* text = "Focus session ends at 12:30";
        UiObj* wrap = label(screen, text, UiLabelLongWrap, 70, UI_SIZE_CONTENT);
        UiObj* dots = label(screen, text, UiLabelLongDots, 70, 8);
        UiObj* scroll = label(screen, text, UiLabelLongScroll, 70, 8);
        UiObj* circular = label(screen, text, UiLabelLongScrollCircular, 70, 8);
        UiObj* clip = label(screen, text, UiLabelLongClip, 70, 8);
        ui_obj_set_pos(wrap, 2, 1);
        ui_obj_set_pos(dots, 80, 1);
        ui_obj_set_pos(scroll, 2, 30);
        ui_obj_set_pos(circular, 2, 45);
        ui_obj_set_pos(clip, 2, 60);
        ui_obj_set_style_anim_duration(scroll, 2000, UiPartMain);
        ui_obj_set_style_anim_duration(circular, 3000, UiPartMain);
        for (UiObj* l : {dots, scroll, circular, clip}) {
            ui_obj_set_style_bg_color(l, ui_color_hex(0x333333), UiPartMain);
            ui_obj_set_style_bg_opa(l, UI_OPA_COVER, UiPartMain);
        }
        FrameSheet sheet(d.back, 3);
        advance(16);
        sheet.add(d.back);
        EXPECT_EQ(ui_obj_get_height(wrap), 2 * 7) << "two lines of tiny5_8";
        advance_in_ticks(1500);
        sheet.add(d.back);
        advance_in_ticks(1500);
        sheet.add(d.back);
        expect_golden(sheet.buffer.get(), "label_modes_back");
        EXPECT_EQ(d.mismatched_refreshes, 0);
        EXPECT_EQ(ui_label_get_scroll_offset(clip), 0);
        EXPECT_EQ(ui_label_get_scroll_offset(wrap), 0);
    });
}

TEST(UiLabel, CircularScrollGoesRoundInItsDuration) {
    ui_device_run([](UiDevice& d) {
        UiObj* l = label(d.front_screen(), "25:00 WORK", UiLabelLongScrollCircular, 30, 7);
        ui_obj_set_style_text_font(l, &ui_font_ark_regular_10, UiPartMain);
        ui_obj_set_style_text_letter_space(l, 1, UiPartMain);
        // The canvas's rule for a rate in pixels a minute: (text width + 3 spaces) x 60000 /
        // rate, so the text moves at that rate.
        int32_t text_w = ui_text_get_width(&ui_font_ark_regular_10, "25:00 WORK", 10, 1, 0);
        int32_t round = text_w + 3 * ui_font_get_advance(&ui_font_ark_regular_10, ' ');
        uint32_t rate = 600;  // pixels a minute: 10 a second
        uint32_t duration = (uint32_t)round * 60000 / rate;
        ui_obj_set_style_anim_duration(l, duration, UiPartMain);
        advance(16);  // laid out: the scroll starts
        EXPECT_EQ(ui_label_get_scroll_offset(l), 0);
        advance(1000);
        EXPECT_EQ(ui_label_get_scroll_offset(l), -10);
        advance(duration - 1000);
        EXPECT_EQ(ui_label_get_scroll_offset(l), 0) << "round again";
        advance(duration / 2);
        EXPECT_NEAR(ui_label_get_scroll_offset(l), -round / 2, 1);

        // A text that fits stops moving; one that does not starts again.
        ui_label_set_text(l, "25");
        advance(16);
        EXPECT_EQ(ui_label_get_scroll_offset(l), 0);
        EXPECT_EQ(ui_anim_count_running(), 0u);
        ui_label_set_text(l, "25:00 REST");
        advance(500);
        EXPECT_LT(ui_label_get_scroll_offset(l), 0);
        ui_obj_free(l);
        EXPECT_EQ(ui_anim_count_running(), 0u) << "its animation went with it";
    });
}

TEST(UiLabel, SizesFollowTheText) {
    ui_device_run([](UiDevice& d) {
        UiObj* l = ui_label_alloc(d.back_screen());
        ui_obj_set_style_text_font(l, &ui_font_bf_5x7, UiPartMain);
        ui_label_set_text_fmt(l, "   %02d:%02d:%02d\n%02d-%02d-%04d", 9, 5, 7, 15, 12, 2026);
        EXPECT_STREQ(ui_label_get_text(l), "   09:05:07\n15-12-2026");
        ui_obj_set_style_text_line_space(l, 2, UiPartMain);
        ui_obj_set_style_pad_all(l, 1, UiPartMain);
        ui_obj_update_layout(l);
        EXPECT_EQ(ui_obj_get_width(l), 11 * 6 + 2);
        EXPECT_EQ(ui_obj_get_height(l), 11 + 2 + 11 + 2);

        // A fixed width wraps and the content height grows; a maximum width caps a content
        // width (the front sub-label's 26).
        ui_label_set_text(l, "Connect to the Wi-Fi first");
        ui_obj_set_width(l, 62);
        ui_obj_update_layout(l);
        EXPECT_EQ(ui_obj_get_height(l), 3 * 11 + 2 * 2 + 2);
        ui_obj_set_width(l, UI_SIZE_CONTENT);
        ui_obj_set_style_max_width(l, 26, UiPartMain);
        ui_label_set_long_mode(l, UiLabelLongClip);
        ui_obj_update_layout(l);
        EXPECT_EQ(ui_obj_get_width(l), 26);
        EXPECT_EQ(ui_obj_get_height(l), 11 + 2);

        // UTF-8 symbols count as one glyph each.
        ui_label_set_text(l, "\u25B9\u221E\u25C3");
        ui_obj_set_style_max_width(l, UI_COORD_MAX, UiPartMain);
        ui_obj_set_style_pad_all(l, 0, UiPartMain);
        ui_obj_set_style_text_font(l, &ui_font_tiny5_8, UiPartMain);
        ui_obj_update_layout(l);
        int32_t expected = 0;
        for (uint32_t cp : {0x25B9u, 0x221Eu, 0x25C3u}) {
            expected += ui_font_get_advance(&ui_font_tiny5_8, cp);
        }
        EXPECT_EQ(ui_obj_get_width(l), expected);
    });
}

// The front display: a navigation bar's breadcrumbs with the last place recoloured white, a
// centred two-line text with line spacing, and right-aligned symbols.
TEST(UiLabel, RecolourAlignmentAndSymbolsOnTheFront) {
    ui_device_run([](UiDevice& d) {
        UiObj* crumbs = ui_label_alloc(d.front_screen());
        ui_obj_set_style_text_font(crumbs, &ui_font_tiny_6, UiPartMain);
        ui_obj_set_style_text_color(crumbs, ui_color_hex(0x777777), UiPartMain);
        ui_label_set_recolor(crumbs, true);
        ui_label_set_text(crumbs, ">  Set  >  #FFFFFF Time #");
        ui_obj_set_pos(crumbs, 1, 0);

        UiObj* centred = ui_label_alloc(d.front_screen());
        ui_obj_set_style_text_font(centred, &ui_font_tiny_6, UiPartMain);
        ui_obj_set_style_text_color(centred, ui_color_hex(0x16A34A), UiPartMain);
        ui_obj_set_style_text_align(centred, UiTextAlignCenter, UiPartMain);
        ui_obj_set_style_text_line_space(centred, 1, UiPartMain);
        ui_label_set_text(centred, "ON\nAIR");
        ui_obj_set_size(centred, 24, UI_SIZE_CONTENT);
        ui_obj_set_pos(centred, 0, 5);

        UiObj* symbols = ui_label_alloc(d.front_screen());
        ui_obj_set_style_text_font(symbols, &ui_font_tiny5_8, UiPartMain);
        ui_obj_set_style_text_color(symbols, ui_color_hex(0xFFD070), UiPartMain);
        ui_obj_set_style_text_align(symbols, UiTextAlignRight, UiPartMain);
        ui_label_set_text(symbols, "\u25C3 \u221E \u25B9");
        ui_obj_set_size(symbols, 46, 8);
        ui_obj_set_pos(symbols, 25, 8);
        refresh_all();
        expect_display(d.front, "label_front");
    });
}

}  // namespace

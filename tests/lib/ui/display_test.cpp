// Displays: what a tree looks like on both panels, the 16 ms refresh, partial redraws (every
// refresh is compared with a full redraw by the test device), flushing and a slow driver.
#include <gtest/gtest.h>

#include "ui_device.h"

namespace {

UiObj* box(UiObj* parent, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t rgb) {
    UiObj* obj = ui_obj_alloc(parent);
    ui_obj_set_pos(obj, x, y);
    ui_obj_set_size(obj, w, h);
    ui_obj_set_style_bg_color(obj, ui_color_hex(rgb), UiPartMain);
    ui_obj_set_style_bg_opa(obj, UI_OPA_COVER, UiPartMain);
    return obj;
}

// One tree laid out by the display's size: a grey screen, a rounded card with a border whose
// corner clips a child, a gradient bar, a subtree at half opacity, an additive square, a
// hidden object and one on the top layer.
void build_tree(UiDisplay* display) {
    int32_t w = ui_display_get_hor_res(display), h = ui_display_get_ver_res(display);
    int32_t u = w / 12;
    UiObj* screen = ui_display_get_screen_active(display);
    ui_obj_set_style_bg_color(screen, ui_color_hex(0x202020), UiPartMain);
    ui_obj_set_style_bg_opa(screen, UI_OPA_COVER, UiPartMain);

    UiObj* card = box(screen, 1, 1, 4 * u, h - 2, 0x3050F0);
    ui_obj_set_style_radius(card, 4, UiPartMain);
    ui_obj_set_style_clip_corner(card, true, UiPartMain);
    ui_obj_set_style_border_width(card, 1, UiPartMain);
    ui_obj_set_style_border_color(card, ui_color_hex(0xFFFFFF), UiPartMain);
    box(card, -2, -2, 2 * u, h / 2, 0xFFD070);  // reaches past the card's rounded corner

    UiObj* bar = box(screen, 4 * u + 2, 1, 4 * u, h / 3, 0x104224);
    ui_obj_set_style_bg_grad_color(bar, ui_color_hex(0x16A34A), UiPartMain);
    ui_obj_set_style_bg_grad_dir(bar, UiGradHorizontal, UiPartMain);
    ui_obj_set_style_radius(bar, 3, UiPartMain);

    UiObj* faded = box(screen, 4 * u + 2, h / 3 + 2, 4 * u, h - h / 3 - 3, 0xE02020);
    ui_obj_set_style_opa(faded, UI_OPA_50, UiPartMain);
    box(faded, 2, 2, u, u, 0xFFFFFF);

    UiObj* add = box(screen, 8 * u + 4, 1, 3 * u, h - 2, 0x404040);
    ui_obj_set_style_blend_mode(add, UiBlendModeAdditive, UiPartMain);
    box(screen, 0, 0, w, h, 0xFF00FF)->flags |= UiObjFlagHidden;
    box(ui_display_get_layer_top(display), w - 3, h - 3, 3, 3, 0x00FFFF);
}

TEST(UiDisplay, ATreeOnBothPanels) {
    ui_device_run([](UiDevice& d) {
        build_tree(d.front);
        build_tree(d.back);
        refresh_all();
        expect_display(d.front, "tree_front");
        expect_display(d.back, "tree_back");
    });
}

void count_ready(UiEvent* e) {
    ++*(int*)e->user_data;
}

TEST(UiDisplay, RefreshesEvery16msWhileSomethingChanges) {
    ui_device_run([](UiDevice& d) {
        int ready = 0;
        ui_display_add_event_cb(d.front, count_ready, UiEventRefreshReady, &ready);
        advance_in_ticks(16);
        EXPECT_EQ(d.front_flushes, 1) << "the first frame";
        EXPECT_EQ(d.back_flushes, 1);
        advance_in_ticks(160);
        EXPECT_EQ(d.front_flushes, 1) << "nothing changed: nothing is drawn or sent";

        // Something moves at every 8 ms call: one frame every 16 ms.
        UiObj* dot = box(d.front_screen(), 0, 0, 2, 2, 0xFFFFFF);
        UiObj* other = box(d.front_screen(), 40, 4, 6, 6, 0x00FF00);
        for (int i = 0; i < 20; i++) {
            ui_obj_set_pos(dot, i * 3, i % 14);
            if (i == 5) ui_obj_add_flag(other, UiObjFlagHidden);
            if (i == 9) ui_obj_remove_flag(other, UiObjFlagHidden);
            if (i == 12) ui_obj_set_style_bg_color(other, ui_color_hex(0xFF0000), UiPartMain);
            if (i == 15) ui_obj_free(other);
            advance(8);
        }
        EXPECT_EQ(d.front_flushes, 11);
        EXPECT_EQ(ready, 11);
        EXPECT_EQ(d.back_flushes, 1);
        EXPECT_EQ(d.mismatched_refreshes, 0);
    });
}

TEST(UiDisplay, ASlowDriverHoldsTheNextFrameBack) {
    ui_device_run([](UiDevice& d) {
        advance(16);
        d.hold_flush = true;
        UiObj* dot = box(d.back_screen(), 0, 0, 4, 4, 0xFFFFFF);
        advance(16);
        EXPECT_EQ(d.back_flushes, 2);
        ui_obj_set_pos(dot, 50, 50);
        advance(16);
        advance(16);
        EXPECT_EQ(d.back_flushes, 2) << "the driver has not taken the last frame yet";
        EXPECT_EQ(d.back_pixels[0], 255) << "and the buffer still holds that frame";
        ui_display_flush_ready(d.back);
        advance(16);
        EXPECT_EQ(d.back_flushes, 3) << "the change made meanwhile is drawn now";
        EXPECT_EQ(d.back_pixels[0], 0);
        EXPECT_EQ(d.back_pixels[50 * 160 + 50], 255);
    });
}

TEST(UiDisplay, ScreensAndLayers) {
    ui_device_run([](UiDevice& d) {
        UiObj* first = d.front_screen();
        UiObj* second = ui_obj_alloc(nullptr);  // on the default display, the front
        EXPECT_EQ(ui_obj_get_display(second), d.front);
        EXPECT_EQ(ui_obj_get_parent(second), nullptr);
        box(second, 0, 0, 72, 16, 0x0000FF);
        box(ui_display_get_layer_bottom(d.front), 0, 0, 72, 16, 0xFF0000);
        refresh_all();
        EXPECT_EQ(d.front_pixels[0], 0x00) << "the bottom layer shows through an empty screen";
        EXPECT_EQ(d.front_pixels[2], 0xFF);
        ui_display_load_screen(d.front, second);
        refresh_all();
        EXPECT_EQ(d.front_pixels[0], 0xFF) << "blue, in blue-green-red order";
        EXPECT_EQ(d.front_pixels[2], 0x00);
        ui_obj_free(first);
    });
}

}  // namespace

// Bars, canvases over each buffer format, and QR-code objects.
#include <gtest/gtest.h>
#include <image_encode.h>
#include <kernel/kernel.h>

#include <list>
#include <string>
#include <vector>

#include "ui_device.h"

namespace {

// The battery of the status bar: an 8 x 18 outline image holding a bar of its size (padding
// 3 top, 2 bottom, 2 left and right, an opaque white indicator) with a charging mark on it.
struct Battery {
    // The encoded image that outline is decoded from; both are members, so they share the
    // Battery's lifetime.
    std::vector<uint8_t> file;
    UiImage outline;
    UiObj* bar;
    // Builds the outline pixel by pixel in white RGBA: a 4-pixel tip on row 0 at x 2 to 5, then
    // walls on rows 1 and 17 and on columns 0 and 7 below it. Every other pixel is fully
    // transparent.
    Battery(UiObj* parent) {
        PngImage png;
        png.width = 8;
        png.height = 18;
        for (uint32_t y = 0; y < 18; y++) {
            for (uint32_t x = 0; x < 8; x++) {
                bool tip = y == 0 && x >= 2 && x <= 5;
                // y >= 1 keeps row 0's corners out of the walls: (0,0) gets alpha 0, (3,0) gets
                // 255 as tip, and (4,9) gets 0 inside.
                bool wall = y >= 1 && (y == 1 || y == 17 || x == 0 || x == 7);
                uint8_t a = tip || wall ? 255 : 0;
                png.rgba.insert(png.rgba.end(), {255, 255, 255, a});
            }
        }
        std::string error;
        EXPECT_TRUE(image_encode(png, image_format_from_name("argb8888"), false, 0, &file, &error));
        EXPECT_EQ(ui_image_decode(file.data(), file.size(), &outline), UiImageStatusOk);
        UiObj* img = ui_img_alloc(parent);
        ui_img_set_src_image(img, &outline);
        // The bar is the image's child and takes its full 8 x 18, so its padding leaves an
        // indicator area of 8 - 2 - 2 = 4 by 18 - 3 - 2 = 13 pixels inside the walls.
        bar = ui_bar_alloc(img);
        ui_obj_set_size(bar, 8, 18);
        ui_obj_set_style_pad_top(bar, 3, UiPartMain);
        ui_obj_set_style_pad_bottom(bar, 2, UiPartMain);
        ui_obj_set_style_pad_left(bar, 2, UiPartMain);
        ui_obj_set_style_pad_right(bar, 2, UiPartMain);
        ui_obj_set_style_bg_opa(bar, UI_OPA_COVER, UiPartIndicator);
        ui_obj_align(img, UiAlignRightMid, -2, 0);
    }
};

// Builds a 4 px tall bar at 60 % of the parent's width with a horizontally graded green indicator.
// With range 0 to 16, value 10 fills ten sixteenths of it.
UiObj* slider(UiObj* parent, int32_t value, int32_t y) {
    UiObj* bar = ui_bar_alloc(parent);
    ui_obj_set_size(bar, UI_PCT(60), 4);
    ui_obj_set_pos(bar, 2, y);
    ui_obj_set_style_bg_color(bar, ui_color_hex(0x333333), UiPartMain);
    ui_obj_set_style_bg_opa(bar, UI_OPA_COVER, UiPartMain);
    ui_obj_set_style_radius(bar, 2, UiPartMain);
    ui_obj_set_style_bg_color(bar, ui_color_hex(0x104224), UiPartIndicator);
    ui_obj_set_style_bg_grad_color(bar, ui_color_hex(0x16A34A), UiPartIndicator);
    ui_obj_set_style_bg_grad_dir(bar, UiGradHorizontal, UiPartIndicator);
    ui_obj_set_style_bg_opa(bar, UI_OPA_COVER, UiPartIndicator);
    ui_obj_set_style_radius(bar, 2, UiPartIndicator);
    ui_bar_set_range(bar, 0, 16);
    ui_bar_set_value(bar, value);
    return bar;
}

TEST(UiBar, FillsAlongOrUpAndClampsItsValue) {
    ui_device_run([](UiDevice& d) {
        // A list rather than a vector: emplace_back never moves earlier Batteries, whose outline
        // addresses the image objects were given.
        std::list<Battery> batteries;  // the outline images live as long as the objects
        for (UiDisplay* display : {d.front, d.back}) {
            UiObj* screen = ui_display_get_screen_active(display);
            // Rows 1, 6 and 11 keep the 4 px bars one pixel apart; values 0, 10 and 16 give empty,
            // partial and full.
            slider(screen, 0, 1);
            slider(screen, 10, 6);
            slider(screen, 16, 11);
            ui_bar_set_value(batteries.emplace_back(screen).bar, 62);
        }
        refresh_all();
        expect_display(d.front, "bar_front");
        expect_display(d.back, "bar_back");

        UiObj* bar = ui_bar_alloc(d.back_screen());
        ui_bar_set_range(bar, -10, 10);
        // 25 lies above the range -10 to 10, so the stored value is clamped to 10.
        ui_bar_set_value(bar, 25);
        EXPECT_EQ(ui_bar_get_value(bar), 10);
        ui_bar_set_range(bar, 0, 5);
        EXPECT_EQ(ui_bar_get_value(bar), 5) << "a new range keeps the value inside it";
        EXPECT_EQ(ui_bar_get_min(bar), 0);
        EXPECT_EQ(ui_bar_get_max(bar), 5);
    });
}

// Three canvases, one per buffer format, over a striped ground: the RGB888 one drawn into
// with the renderer (a rounded rect and a line), the grey one a ramp, the premultiplied one
// a translucent disc whose edge lets the stripes through.
struct Canvases {
    // The canvases are given pointers into these vectors, so they are members kept for the whole
    // test.
    std::vector<uint8_t> rgb, grey, argb;
    Canvases(UiObj* screen, int32_t side) {
        // Eight 1 px full-width stripes at y 0, 2, ..., 14, leaving every other row of the 16 px
        // front screen uncovered.
        for (int32_t i = 0; i < 8; i++) {
            UiObj* stripe = ui_obj_alloc(screen);
            ui_obj_set_size(stripe, UI_PCT(100), 1);
            ui_obj_set_pos(stripe, 0, 2 * i);
            ui_obj_set_style_bg_color(stripe, ui_color_hex(0x3050F0), UiPartMain);
            ui_obj_set_style_bg_opa(stripe, UI_OPA_COVER, UiPartMain);
        }
        rgb.resize(ui_canvas_get_stride(UiCanvasFormatRgb888, side) * side);
        grey.resize(ui_canvas_get_stride(UiCanvasFormatL8, side) * side);
        argb.resize(ui_canvas_get_stride(UiCanvasFormatArgb8888Premultiplied, side) * side);

        UiObj* a = ui_canvas_alloc(screen);
        ui_canvas_set_buffer(a, rgb.data(), side, side, UiCanvasFormatRgb888);
        ui_canvas_fill_bg(a, ui_color_hex(0x202020), UI_OPA_COVER);
        UiDrawContext ctx;
        // Renderer calls work only between draw_begin and draw_end; for RGB888 begin succeeds,
        // unlike the premultiplied canvas below.
        EXPECT_TRUE(ui_canvas_draw_begin(a, &ctx));
        UiDrawRectParams r;
        ui_draw_rect_params_init(&r);
        r.color = ui_color_hex(0xE02020);
        r.radius = 3;
        // For side 16: a rounded rect from (1,1) to (14,8) and a white line from (0,15) up to
        // (15,8).
        UiArea area = ui_area_make(1, 1, side - 2, side / 2);
        ui_draw_rect(&ctx, &area, &r);
        ui_draw_line(&ctx, 0, side - 1, side - 1, side / 2, ui_color_hex(0xFFFFFF), UI_OPA_COVER);
        ui_canvas_draw_end(a);
        // Written after draw_end, so the yellow top-right pixel sits over what was rendered.
        ui_canvas_set_px(a, side - 1, 0, ui_color_hex(0xFFFF00), UI_OPA_COVER);

        UiObj* b = ui_canvas_alloc(screen);
        ui_canvas_set_buffer(b, grey.data(), side, side, UiCanvasFormatL8);
        for (int32_t y = 0; y < side; y++) {
            for (int32_t x = 0; x < side; x++) {
                // A horizontal ramp in integer math: x 0 gives 0, x 7 gives 1785 / 15 = 119, and x
                // 15 gives 255.
                uint8_t v = (uint8_t)(255 * x / (side - 1));
                ui_canvas_set_px(b, x, y, ui_color_make(v, v, v), UI_OPA_COVER);
            }
        }
        ui_obj_set_pos(b, side + 2, 0);

        UiObj* c = ui_canvas_alloc(screen);
        ui_canvas_set_buffer(c, argb.data(), side, side, UiCanvasFormatArgb8888Premultiplied);
        UiDrawContext none;
        // draw_begin refuses this format, so the disc below is set pixel by pixel.
        EXPECT_FALSE(ui_canvas_draw_begin(c, &none));
        // Fully transparent first, so pixels outside the disc let the stripes show.
        ui_canvas_fill_bg(c, ui_color_hex(0), UI_OPA_TRANSP);
        for (int32_t y = 0; y < side; y++) {
            for (int32_t x = 0; x < side; x++) {
                // Doubled offsets from the centre (side - 1) / 2 keep the math in integers: for
                // side 16, x 0 gives dx -15 and x 15 gives 15, and the disc keeps r2 <= 256. Pixel
                // (8,8) has r2 2 and is opaque; (1,8) has 169 + 1 = 170, above 128, so it is half
                // opaque; (0,0) has 450 and stays clear.
                int32_t dx = 2 * x - side + 1, dy = 2 * y - side + 1;
                int32_t r2 = dx * dx + dy * dy, edge = side * side;
                if (r2 > edge) continue;
                UiOpa opa = r2 > edge / 2 ? UI_OPA_50 : UI_OPA_COVER;
                ui_canvas_set_px(c, x, y, ui_color_hex(0xFFD070), opa);
            }
        }
        // Canvases of side 16 sit at x 0, 18 and 36, so the last ends at x 51 inside the 72 px
        // front.
        ui_obj_set_pos(c, 2 * side + 4, 0);
        ui_obj_invalidate(c);
    }
};

TEST(UiCanvas, EachBufferFormatOnBothDisplays) {
    ui_device_run([](UiDevice& d) {
        Canvases front(d.front_screen(), 16), back(d.back_screen(), 16);
        refresh_all();
        expect_display(d.front, "canvas_front");
        expect_display(d.back, "canvas_back");
    });
}

TEST(UiCanvas, PixelsGoInAsTheFormatStoresThem) {
    ui_device_run([](UiDevice& d) {
        // Strides here are width times bytes per pixel: 3 x 72, 1 x 160 and 4 x 33.
        EXPECT_EQ(ui_canvas_get_stride(UiCanvasFormatRgb888, 72), 216u);
        EXPECT_EQ(ui_canvas_get_stride(UiCanvasFormatL8, 160), 160u);
        EXPECT_EQ(ui_canvas_get_stride(UiCanvasFormatArgb8888Premultiplied, 33), 132u);
        uint8_t argb[4 * 2] = {};
        UiObj* c = ui_canvas_alloc(d.front_screen());
        ui_canvas_set_buffer(c, argb, 2, 1, UiCanvasFormatArgb8888Premultiplied);
        // Pixel 1 goes to bytes 4 to 7 as blue, green, red, alpha, with the colours premultiplied
        // by 128/255: 100 becomes 50 and 200 becomes 100.
        ui_canvas_set_px(c, 1, 0, ui_color_make(200, 100, 50), 128);
        EXPECT_EQ(argb[4], 25) << "blue 50 x 128 / 255";
        EXPECT_EQ(argb[5], 50);
        EXPECT_EQ(argb[6], 100);
        EXPECT_EQ(argb[7], 128);
        UiOpa opa;
        UiColor back = ui_canvas_get_px(c, 1, 0, &opa);
        EXPECT_EQ(opa, 128);
        // Undoing the premultiplication loses precision (25 x 255 / 128 is 49.8), hence the
        // tolerance of 1.
        EXPECT_NEAR(back.red, 200, 1);
        EXPECT_NEAR(back.blue, 50, 1);
        // x 2 is past the 2 px width; the check covers pixel 0's bytes, which stay zero.
        ui_canvas_set_px(c, 2, 0, ui_color_hex(0xFFFFFF), 255);  // outside: nothing
        EXPECT_EQ(argb[0] + argb[1] + argb[2] + argb[3], 0);
        ui_obj_update_layout(c);
        EXPECT_EQ(ui_obj_get_width(c), 2);
        EXPECT_EQ(ui_canvas_get_format(c), UiCanvasFormatArgb8888Premultiplied);
    });
}

TEST(UiQrCode, APairingCardOnTheBack) {
    ui_device_run([](UiDevice& d) {
        UiObj* card = ui_obj_alloc(d.back_screen());
        ui_obj_set_style_bg_color(card, ui_color_hex(0xFFFFFF), UiPartMain);
        ui_obj_set_style_bg_opa(card, UI_OPA_COVER, UiPartMain);
        ui_obj_set_style_radius(card, 4, UiPartMain);
        ui_obj_set_style_pad_all(card, 4, UiPartMain);
        ui_obj_align(card, UiAlignRightMid, -4, 0);
        UiObj* qr = ui_qrcode_alloc(card);
        EXPECT_EQ(ui_qrcode_get_modules(qr), 0u);
        EXPECT_TRUE(ui_qrcode_set_data(qr, "MT:Y.K9042C00KA0648G00"));
        // 25 modules is a version 2 symbol; the empty data below yields the smallest, version 1,
        // with 21.
        EXPECT_EQ(ui_qrcode_get_modules(qr), 25u);
        UiObj* help = ui_qrcode_alloc(d.back_screen());
        ui_qrcode_set_size(help, 33);
        // Dark and light are swapped: white modules on black.
        ui_qrcode_set_dark_color(help, ui_color_hex(0xFFFFFF));
        ui_qrcode_set_light_color(help, ui_color_hex(0x000000));
        EXPECT_TRUE(ui_qrcode_set_data(help, ""));
        EXPECT_EQ(ui_qrcode_get_modules(help), 21u) << "an empty code";
        ui_obj_align(help, UiAlignTopLeft, 3, 3);
        // 3000 bytes exceed what any QR symbol holds, so set_data fails.
        EXPECT_FALSE(ui_qrcode_set_data(help, std::string(3000, 'x').c_str()));
        EXPECT_EQ(ui_qrcode_get_modules(help), 21u) << "the code shown before stays";
        refresh_all();
        ui_obj_update_layout(card);
        EXPECT_EQ(ui_obj_get_width(card), 58);
        expect_display(d.back, "qrcode_back");
    });
}

TEST(UiWidgetDeathTest, MisuseStopsTheDevice) {
    // Threadsafe style runs each EXPECT_EXIT in a freshly re-executed child, as the firmware runs
    // its own threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<const char*, void (*)(UiDevice&)> cases[] = {
        {"bar range", [](UiDevice& d) { ui_bar_set_range(ui_bar_alloc(d.back_screen()), 5, 5); }},
        {"not a bar", [](UiDevice& d) { ui_bar_set_value(ui_label_alloc(d.back_screen()), 1); }},
        {"canvas without a buffer",
         [](UiDevice& d) {
             ui_canvas_set_px(ui_canvas_alloc(d.back_screen()), 0, 0, ui_color_hex(0), 255);
         }},
        {"not a label", [](UiDevice& d) { ui_label_set_text(ui_obj_alloc(d.back_screen()), ""); }},
    };
    // Each case must halt the device with KERNEL_HALT_EXIT_STATUS and print its message, matched
    // as a regex.
    for (const auto& [message, body] : cases) {
        EXPECT_EXIT(ui_device_run([&](UiDevice& d) { body(d); }),
                    testing::ExitedWithCode(KERNEL_HALT_EXIT_STATUS), message);
    }
}

}  // namespace

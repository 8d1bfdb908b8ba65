// Rectangles, borders, gradients, blend modes, clipping, lines and pixels on both displays.
#include <firmware_run.h>
#include <gtest/gtest.h>
#include <kernel/kernel.h>
#include <ui/draw.h>
#include <ui/fonts.h>

#include "golden.h"

namespace {

// Initialises the params first, so blend mode, gradient and the other fields not set here keep
// their init values.
UiDrawRectParams rect(uint32_t rgb, int32_t radius = 0, UiOpa opa = UI_OPA_COVER) {
    UiDrawRectParams p;
    ui_draw_rect_params_init(&p);
    p.color = ui_color_hex(rgb);
    p.radius = radius;
    p.opa = opa;
    return p;
}

// Takes the area by value so callers can pass ui_area_make results directly.
void fill(const UiDrawContext* ctx, UiArea area, const UiDrawRectParams& p) {
    ui_draw_rect(ctx, &area, &p);
}

// The same picture on either display, laid out by its size: plain and rounded rectangles
// (radius 0, 3, 4, 6), a half-transparent one over others, the progress bar's gradient, a
// border, and a rect drawn through a rounded clip.
void draw_shapes(UiBuffer* buffer) {
    UiDrawContext ctx;
    ui_draw_context_init(&ctx, buffer);
    // Everything is laid out in twelfths of the width, so one function draws the same picture on
    // either buffer size.
    int32_t w = buffer->width, h = buffer->height, u = w / 12;
    fill(&ctx, ui_area_make(0, 0, w, h), rect(0x202020));
    fill(&ctx, ui_area_make(0, 0, u, h), rect(0xFFFFFF));
    fill(&ctx, ui_area_make(u + 1, 0, u + 2, h), rect(0x16A34A, 3));
    fill(&ctx, ui_area_make(2 * u + 4, 0, u + 2, h), rect(0xE02020, 4));
    fill(&ctx, ui_area_make(3 * u + 7, 0, 2 * u - 2, h - 2), rect(0x3050F0, 6));
    // The half-opaque white overlaps the red and blue rectangles, showing blending over two
    // colours.
    fill(&ctx, ui_area_make(2 * u + 4, h / 4, 2 * u + 6, h / 2), rect(0xFFFFFF, 0, UI_OPA_50));

    UiDrawRectParams grad = rect(0x104224, 3);
    grad.grad_color = ui_color_hex(0x16A34A);
    grad.grad_dir = UiGradHorizontal;
    fill(&ctx, ui_area_make(6 * u, 1, 4 * u, h / 2 - 1), grad);

    UiDrawBorderParams border;
    ui_draw_border_params_init(&border);
    border.color = ui_color_hex(0xAAAAAA);
    // The border is two pixels wide on buffers at least 40 tall, one otherwise.
    border.width = h >= 40 ? 2 : 1;
    border.radius = 4;
    UiArea border_area = ui_area_make(6 * u, h / 2 + 1, 3 * u, h / 2 - 1);
    ui_draw_border(&ctx, &border_area, &border);

    // A copy of the context carries the rounded clip, leaving ctx unchanged. The fill extends past
    // the round area, so only the part inside its rounded corners is drawn.
    UiDrawContext rounded = ctx;
    rounded.round_area = ui_area_make(9 * u + 2, h / 2 + 1, 3 * u - 2, h / 2 - 1);
    rounded.round_radius = 4;
    fill(&rounded, ui_area_make(9 * u, h / 4, 3 * u, h), rect(0xFFD070));
}

TEST(UiDraw, ShapesOnBothDisplays) {
    TestBuffer front = front_buffer(), back = back_buffer();
    draw_shapes(front.get());
    draw_shapes(back.get());
    expect_golden(front.get(), "shapes_front");
    expect_golden(back.get(), "shapes_back");
}

// Bars of one colour in each blend mode over a black-to-white ramp, left half opaque, right
// half at 50 %.
void draw_blend_modes(UiBuffer* buffer) {
    UiDrawContext ctx;
    ui_draw_context_init(&ctx, buffer);
    // Each mode gets h / UiBlendModeMax rows, and each bar leaves its first row showing the ramp.
    int32_t w = buffer->width, h = buffer->height, bar = h / UiBlendModeMax;
    UiDrawRectParams ramp = rect(0x000000);
    ramp.grad_color = ui_color_hex(0xFFFFFF);
    ramp.grad_dir = UiGradHorizontal;
    fill(&ctx, ui_area_make(0, 0, w, h), ramp);
    // UiBlendModeMax is the count, not a mode; passing it is fatal, as the death test shows.
    for (int32_t m = 0; m < UiBlendModeMax; m++) {
        UiDrawRectParams p = rect(0xC08040);
        p.blend_mode = (UiBlendMode)m;
        fill(&ctx, ui_area_make(0, m * bar + 1, w / 2, bar - 1), p);
        p.opa = UI_OPA_50;
        fill(&ctx, ui_area_make(w / 2, m * bar + 1, w / 2, bar - 1), p);
    }
}

TEST(UiDraw, BlendModesOnBothDisplays) {
    TestBuffer front = front_buffer(), back = back_buffer();
    draw_blend_modes(front.get());
    draw_blend_modes(back.get());
    expect_golden(front.get(), "blend_front");
    expect_golden(back.get(), "blend_back");
}

TEST(UiDraw, BlendArithmeticPerMode) {
    struct Case {
        UiBlendMode mode;
        uint8_t src, dst;
        UiOpa opa, context_opa;
        uint8_t expected;
    };
    // Normal at opacity 128 mixes halfway: 100 + (200 - 100) / 2 = 150. Context opacity 128 gives
    // the same, so the two opacities combine. Additive clamps 300 to 255, and subtractive clamps
    // at 0. Multiply gives 128 x 128 / 255 = 64. Multiply of 0 at half opacity over 200 gives 100.
    const Case cases[] = {
        {UiBlendModeNormal, 200, 100, 255, 255, 200},
        {UiBlendModeNormal, 200, 100, 128, 255, 150},
        {UiBlendModeNormal, 200, 100, 255, 128, 150},  // a whole subtree at half opacity
        {UiBlendModeNormal, 200, 100, 0, 255, 100},
        {UiBlendModeAdditive, 200, 100, 255, 255, 255},
        {UiBlendModeAdditive, 20, 100, 255, 255, 120},
        {UiBlendModeSubtractive, 30, 100, 255, 255, 70},
        {UiBlendModeSubtractive, 200, 100, 255, 255, 0},
        {UiBlendModeMultiply, 128, 255, 255, 255, 128},
        {UiBlendModeMultiply, 128, 128, 255, 255, 64},
        {UiBlendModeMultiply, 0, 200, 128, 255, 100},
        {UiBlendModeDifference, 200, 100, 255, 255, 100},
        {UiBlendModeDifference, 50, 200, 255, 255, 150},
    };
    // The same arithmetic must hold in both buffer formats.
    for (UiBufferFormat format : {UiBufferFormatRgb888, UiBufferFormatL8}) {
        for (const Case& c : cases) {
            TestBuffer b(format, 1, 1);
            ui_buffer_fill(b.get(), ui_color_make(c.dst, c.dst, c.dst));
            UiDrawContext ctx;
            ui_draw_context_init(&ctx, b.get());
            ctx.opa = c.context_opa;
            UiDrawRectParams p = rect(0, 0, c.opa);
            p.color = ui_color_make(c.src, c.src, c.src);
            p.blend_mode = c.mode;
            fill(&ctx, ui_area_make(0, 0, 1, 1), p);
            UiColor got = ui_buffer_get_pixel(b.get(), 0, 0);
            EXPECT_EQ(got.red, c.expected) << "mode " << c.mode << " src " << (int)c.src << " dst "
                                           << (int)c.dst << " format " << format;
            // A grey source over a grey pixel must stay grey, with all three channels equal.
            EXPECT_TRUE(ui_color_equal(got, ui_color_make(got.blue, got.blue, got.blue)));
        }
    }
}

TEST(UiDraw, ColoursBecomeGreyOnTheBackDisplay) {
    // The pure red, green and blue results add up to 77 + 149 + 29 = 255, so white maps to 255.
    const std::pair<uint32_t, uint8_t> cases[] = {
        {0xFFFFFF, 255}, {0x000000, 0},  {0xAAAAAA, 170}, {0x444444, 68},
        {0x777777, 119}, {0xFF0000, 77}, {0x00FF00, 149}, {0x0000FF, 29},
    };
    TestBuffer back = back_buffer();
    UiDrawContext ctx;
    ui_draw_context_init(&ctx, back.get());
    for (auto [rgb, grey] : cases) {
        EXPECT_EQ(ui_color_to_grey(ui_color_hex(rgb)), grey) << std::hex << rgb;
        fill(&ctx, ui_area_make(3, 4, 1, 1), rect(rgb));
        // The back buffer holds one byte per pixel in rows of 160, so pixel (3, 4) is at 4 x 160 +
        // 3.
        EXPECT_EQ(back->data[4 * 160 + 3], grey) << std::hex << rgb;
    }
}

TEST(UiDraw, NothingLandsOutsideTheClip) {
    for (UiBufferFormat format : {UiBufferFormatRgb888, UiBufferFormatL8}) {
        TestBuffer b(format, 20, 10);
        UiDrawContext ctx;
        ui_draw_context_init(&ctx, b.get());
        UiArea clip = ui_area_make(5, 2, 6, 4);
        // Narrows the context's clip to the area and returns whether anything remains.
        ASSERT_TRUE(ui_draw_context_clip(&ctx, &clip));
        fill(&ctx, ui_area_make(-10, -10, 100, 100), rect(0xFFFFFF));
        ui_draw_line(&ctx, -50, 3, 50, 3, ui_color_hex(0xFF0000), UI_OPA_COVER);
        UiDrawTextParams t;
        ui_draw_text_params_init(&t);
        t.font = &ui_font_bf_7x10;
        UiArea text_area = ui_area_make(0, 0, 20, 10);
        ui_draw_text(&ctx, &text_area, "WWWW", &t);
        for (int32_t y = 0; y < 10; y++) {
            for (int32_t x = 0; x < 20; x++) {
                bool inside = ui_area_contains(&clip, x, y);
                UiColor c = ui_buffer_get_pixel(b.get(), x, y);
                // The white rect covers the whole clip, so every pixel inside must be non-black
                // and every pixel outside must stay black, whatever the line and the text drew.
                EXPECT_EQ(inside, !ui_color_equal(c, ui_color_hex(0)))
                    << x << "," << y << " format " << format;
            }
        }
        UiArea away = ui_area_make(15, 0, 3, 3);
        // The area at x 15..17 misses the clip at x 5..10 entirely.
        EXPECT_FALSE(ui_draw_context_clip(&ctx, &away));
    }
}

// A canvas's raw pixels and Bresenham lines: a fan of lines from one corner, a few set
// pixels, and a half-transparent line over a filled rect.
void draw_lines(UiBuffer* buffer) {
    UiDrawContext ctx;
    ui_draw_context_init(&ctx, buffer);
    int32_t w = buffer->width, h = buffer->height;
    // Five lines from the top-left corner, with endpoints moving from the bottom edge to the right
    // edge.
    for (int32_t i = 0; i <= 4; i++) {
        ui_draw_line(&ctx, 0, 0, w - 1 - i * w / 6, h - 1 - (4 - i) * h / 6, ui_color_hex(0x40C0FF),
                     UI_OPA_COVER);
    }
    fill(&ctx, ui_area_make(w - 12, 0, 12, h), rect(0xE02020));
    ui_draw_line(&ctx, w - 1, 0, w - 12, h - 1, ui_color_hex(0xFFFFFF), UI_OPA_50);
    ui_buffer_set_pixel(buffer, 2, h - 1, ui_color_hex(0xFFFF00));
    ui_buffer_set_pixel(buffer, w, 0, ui_color_hex(0xFFFF00));  // outside: nothing
    // Unlike ui_buffer_set_pixel, this goes through the context and blends at the given opacity.
    ui_draw_pixel(&ctx, 4, h - 1, ui_color_hex(0xFFFF00), UI_OPA_50);
}

TEST(UiDraw, LinesAndPixelsOnBothDisplays) {
    TestBuffer front = front_buffer(), back = back_buffer();
    draw_lines(front.get());
    draw_lines(back.get());
    expect_golden(front.get(), "lines_front");
    expect_golden(back.get(), "lines_back");
}

TEST(UiDraw, RoundedCornersLeaveOutTheCornerPixels) {
    // Pixels left out per row, from the edge inwards, for the radii the themes use.
    const std::pair<int32_t, std::vector<int32_t>> cases[] = {
        {3, {1, 0, 0}}, {4, {2, 1, 0, 0}}, {6, {4, 2, 1, 1, 0, 0}}};
    for (const auto& [radius, insets] : cases) {
        TestBuffer b(UiBufferFormatL8, 20, 20);
        UiDrawContext ctx;
        ui_draw_context_init(&ctx, b.get());
        fill(&ctx, ui_area_make(0, 0, 20, 20), rect(0xFFFFFF, radius));
        for (int32_t row = 0; row < radius; row++) {
            // Each row is checked at the top and the bottom and from both sides, so all four
            // corners must match.
            for (int32_t y : {row, 19 - row}) {
                const uint8_t* line = b->data + y * 20;
                int32_t left = 0, right = 0;
                while (left < 20 && !line[left]) left++;
                while (right < 20 && !line[19 - right]) right++;
                EXPECT_EQ(left, insets[row]) << "radius " << radius << " row " << y;
                EXPECT_EQ(right, insets[row]) << "radius " << radius << " row " << y;
            }
        }
    }
}

class UiDrawDeathTest : public testing::Test {
   protected:
    // The threadsafe style re-executes the test binary in the child, so the child starts from a
    // fresh process.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(UiDrawDeathTest, MisuseIsFatal) {
    // Each body runs under run_firmware and must halt with the kernel's exit status, printing
    // output that matches the message.
    const std::pair<const char*, void (*)()> cases[] = {
        {"text without a font",
         [] {
             TestBuffer b = front_buffer();
             UiDrawContext ctx;
             ui_draw_context_init(&ctx, b.get());
             UiDrawTextParams t;
             ui_draw_text_params_init(&t);
             UiArea a = ui_area_make(0, 0, 10, 10);
             ui_draw_text(&ctx, &a, "x", &t);
         }},
        {"draw clip outside the buffer",
         [] {
             TestBuffer b = front_buffer();
             UiDrawContext ctx;
             ui_draw_context_init(&ctx, b.get());
             // The clip is 73 pixels wide, too wide for the front buffer, and the draw halts.
             ctx.clip = ui_area_make(0, 0, 73, 16);
             fill(&ctx, ui_area_make(0, 0, 1, 1), rect(0));
         }},
        {"vemi_check failed",
         [] {
             TestBuffer b = back_buffer();
             UiDrawContext ctx;
             ui_draw_context_init(&ctx, b.get());
             UiDrawRectParams p = rect(0);
             p.blend_mode = UiBlendModeMax;
             fill(&ctx, ui_area_make(0, 0, 1, 1), p);
         }},
        {"vemi_check failed",
         [] {
             TestBuffer b = back_buffer();
             // Column 160 is one past the back buffer's last column.
             ui_buffer_get_pixel(b.get(), 160, 0);
         }},
    };
    for (const auto& [message, body] : cases) {
        EXPECT_EXIT(run_firmware(body), testing::ExitedWithCode(KERNEL_HALT_EXIT_STATUS), message);
    }
}

}  // namespace

// The image file reader and image blits: every colour format, bad files, opacity, recolour,
// blend modes and stretching, on both displays.
#include <gtest/gtest.h>
#include <image_encode.h>
#include <ui/draw.h>
#include <ui/image.h>

#include <algorithm>
#include <cstdlib>

#include "golden.h"

namespace {

struct Format {
    const char* name;
    // Only the four indexed formats have a non-zero value; it also picks how many colours
    // source_image uses.
    int bpp;  // of the index for palettes; 0 for direct colour
};
// The thirteen formats cover grey, indexed, alpha-only and direct colour.
const Format kFormats[] = {
    {"l8", 0}, {"i1", 1}, {"i2", 2},     {"i4", 4},       {"i8", 8},       {"a1", 0},     {"a2", 0},
    {"a4", 0}, {"a8", 0}, {"rgb888", 0}, {"argb8888", 0}, {"xrgb8888", 0}, {"rgb565", 0},
};

// Sixteen colours, some of them partly or fully transparent.
const uint8_t kPalette[16][4] = {
    {255, 255, 255, 255}, {0, 0, 0, 255},      {230, 40, 40, 255}, {40, 200, 60, 255},
    {40, 80, 230, 255},   {250, 210, 60, 255}, {0, 0, 0, 0},       {255, 255, 255, 128},
    {160, 60, 200, 255},  {20, 160, 160, 255}, {230, 40, 40, 64},  {128, 128, 128, 255},
    {255, 140, 0, 200},   {90, 50, 20, 255},   {40, 200, 60, 160}, {200, 200, 255, 255},
};

// A 12 x 8 test picture in as many colours as the format's palette holds (16 otherwise).
PngImage source_image(int palette_bpp) {
    // i1 uses 2 colours and i2 uses 4; every other format, including i4 and i8, uses all 16.
    int colours = palette_bpp == 1 ? 2 : palette_bpp == 2 ? 4 : 16;
    PngImage png;
    png.width = 12;
    png.height = 8;
    for (uint32_t y = 0; y < png.height; y++) {
        for (uint32_t x = 0; x < png.width; x++) {
            // Each colour covers two columns and shifts by three per row. For example, pixel (5,
            // 2) takes palette entry (2 + 6) % 16 = 8.
            const uint8_t* c = kPalette[(x / 2 + y * 3) % colours];
            png.rgba.insert(png.rgba.end(), c, c + 4);
        }
    }
    return png;
}

std::vector<uint8_t> encode(const PngImage& png, const char* format, bool premultiplied = false,
                            uint32_t stride = 0) {
    std::vector<uint8_t> bin;
    std::string error;
    // EXPECT rather than ASSERT is used here, so on failure the test goes on and the caller gets
    // whatever bin holds.
    EXPECT_TRUE(
        image_encode(png, image_format_from_name(format), premultiplied, stride, &bin, &error))
        << format << ": " << error;
    return bin;
}

void checkerboard(const UiDrawContext* ctx) {
    UiDrawRectParams p;
    ui_draw_rect_params_init(&p);
    for (int32_t y = 0; y < ctx->buffer->height; y += 4) {
        for (int32_t x = 0; x < ctx->buffer->width; x += 4) {
            // The square's grey depends on whether (x + y) / 4 is odd, which alternates the two
            // greys every 4 pixels.
            p.color = ui_color_hex(((x + y) / 4) % 2 ? 0x404040 : 0x707070);
            UiArea a = ui_area_make(x, y, 4, 4);
            ui_draw_rect(ctx, &a, &p);
        }
    }
}

// Every format in a grid, each image at twice its size over a checkerboard; alpha-only
// formats in the recolour colour.
void draw_formats(UiBuffer* buffer) {
    UiDrawContext ctx;
    ui_draw_context_init(&ctx, buffer);
    checkerboard(&ctx);
    int i = 0;
    for (const Format& f : kFormats) {
        std::vector<uint8_t> bin = encode(source_image(f.bpp), f.name);
        UiImage image;
        ASSERT_EQ(ui_image_decode(bin.data(), bin.size(), &image), UiImageStatusOk) << f.name;
        UiDrawImageParams p;
        ui_draw_image_params_init(&p);
        p.recolor = ui_color_hex(0x40E0FF);
        // The grid has five columns 31 pixels apart and rows 26 apart, so the 13 formats take
        // three rows. Each area is 24 x 16, twice the 12 x 8 picture.
        UiArea area = ui_area_make(4 + (i % 5) * 31, 2 + (i / 5) * 26, 24, 16);
        ui_draw_image(&ctx, &area, &image, &p);
        i++;
    }
}

TEST(UiImage, EveryFormatIntoBothBufferFormats) {
    // The RGB buffer is made the same 160 x 80 size as the back buffer, so both grids lay out
    // identically.
    TestBuffer rgb(UiBufferFormatRgb888, 160, 80), grey = back_buffer();
    draw_formats(rgb.get());
    draw_formats(grey.get());
    expect_golden(rgb.get(), "image_formats_rgb888");
    expect_golden(grey.get(), "image_formats_l8");
}

TEST(UiImage, ReadsBackWhatWasWrittenInEveryFormat) {
    for (const Format& f : kFormats) {
        for (bool premultiplied : {false, true}) {
            // The premultiplied encoding is exercised only for argb8888.
            if (premultiplied && std::string(f.name) != "argb8888") continue;
            for (uint32_t pad : {0u, 3u}) {
                PngImage src = source_image(f.bpp);
                int code = image_format_from_name(f.name);
                // With pad 3, each row gets three spare bytes beyond the minimum, which checks
                // that the decoder follows the stride it reads. A pad of 0 passes stride 0.
                uint32_t stride =
                    pad ? ui_image_format_get_min_stride((UiImageFormat)code, 12) + pad : 0;
                std::vector<uint8_t> bin = encode(src, f.name, premultiplied, stride);
                UiImage image;
                ASSERT_EQ(ui_image_decode(bin.data(), bin.size(), &image), UiImageStatusOk);
                ASSERT_EQ(image.width, 12);
                ASSERT_EQ(image.height, 8);
                std::string name = f.name;
                bool alpha_only = name[0] == 'a' && name != "argb8888";
                for (uint32_t y = 0; y < 8; y++) {
                    for (uint32_t x = 0; x < 12; x++) {
                        const uint8_t* e = &src.rgba[4 * (y * 12 + x)];
                        UiOpa alpha;
                        UiColor c = ui_image_get_pixel(&image, x, y, &alpha);
                        std::string where = name + (premultiplied ? " premultiplied" : "") +
                                            " at " + std::to_string(x) + "," + std::to_string(y);
                        if (alpha_only) {
                            // The digit after "a" is the bit depth, so a4 has 15 levels and a
                            // tolerance of 128 / 15 + 1 = 9, while a8 gets a tolerance of 1.
                            int levels = (1 << (name[1] - '0')) - 1;
                            EXPECT_NEAR(alpha, e[3], 128 / levels + 1) << where;
                            EXPECT_TRUE(ui_color_equal(c, ui_color_make(0, 0, 0))) << where;
                            continue;
                        }
                        // Indexed formats and argb8888 keep each pixel's alpha; the other formats
                        // must read back as fully opaque.
                        bool keeps_alpha = f.bpp || name == "argb8888";
                        EXPECT_EQ(alpha, keeps_alpha ? e[3] : 255) << where;
                        if (name == "l8") {
                            // l8 is checked against ui_color_to_grey of the source colour in every
                            // channel.
                            uint8_t grey = ui_color_to_grey(ui_color_make(e[0], e[1], e[2]));
                            EXPECT_TRUE(ui_color_equal(c, ui_color_make(grey, grey, grey)));
                            continue;
                        }
                        if (keeps_alpha && e[3] == 0) continue;  // no colour to keep
                        // rgb565 may be off by 4. Premultiplied colours lose precision as alpha
                        // falls: alpha 64 gives 255 / 64 + 1 = 4, and alpha 255 gives 2. Alpha 0
                        // never gets here, since premultiplied is only used with argb8888, which
                        // keeps alpha.
                        int tolerance = name == "rgb565" ? 4 : premultiplied ? 255 / e[3] + 1 : 0;
                        EXPECT_NEAR(c.red, e[0], tolerance) << where;
                        EXPECT_NEAR(c.green, e[1], tolerance) << where;
                        EXPECT_NEAR(c.blue, e[2], tolerance) << where;
                    }
                }
            }
        }
    }
}

TEST(UiImage, BadFilesAreRefusedWithAReason) {
    std::vector<uint8_t> good = encode(source_image(4), "i4");
    // with overwrites bytes at an offset in a copy of the good i4 file, changing one header field
    // per case.
    auto with = [&](size_t offset, std::initializer_list<uint8_t> bytes) {
        std::vector<uint8_t> v = good;
        std::copy(bytes.begin(), bytes.end(), v.begin() + offset);
        return v;
    };
    const std::pair<std::vector<uint8_t>, UiImageStatus> cases[] = {
        {{}, UiImageStatusErrorTruncated},
        {{0x19, 0x09, 0, 0, 12, 0, 8}, UiImageStatusErrorTruncated},
        {with(0, {0x12}), UiImageStatusErrorMagic},
        {with(1, {0x13}), UiImageStatusErrorFormat},  // RGB565 with a separate alpha plane
        {with(1, {0x05}), UiImageStatusErrorFormat},
        {with(1, {0xB7}), UiImageStatusErrorFormat},  // no such format: never an enum value
        {with(1, {0x00}), UiImageStatusErrorFormat},
        {with(2, {0x08}), UiImageStatusErrorCompressed},
        {with(4, {0, 0}), UiImageStatusErrorSize},
        {with(6, {0, 0}), UiImageStatusErrorSize},
        {with(8, {5, 0}), UiImageStatusErrorStride},  // 12 pixels of 4 bits need 6 bytes
        {with(4, {0xFF, 0xFF}), UiImageStatusErrorStride},
        {with(6, {9, 0}), UiImageStatusErrorTruncated},  // one row more than the file has
        {with(8, {0xFF, 0xFF}), UiImageStatusErrorTruncated},
        {std::vector<uint8_t>(good.begin(), good.end() - 1), UiImageStatusErrorTruncated},
        {with(2, {0x01, 0x01}), UiImageStatusOk},   // premultiplied and a user flag
        {with(10, {0xAB, 0xCD}), UiImageStatusOk},  // reserved bytes are not read
    };
    for (const auto& [bytes, status] : cases) {
        UiImage image;
        EXPECT_EQ(ui_image_decode(bytes.data(), bytes.size(), &image), status)
            << ui_image_status_get_text(status);
        // Every status, including Ok, must have a non-empty text.
        EXPECT_STRNE(ui_image_status_get_text(status), "");
    }
    EXPECT_STREQ(ui_image_status_get_text(UiImageStatusErrorCompressed),
                 "compressed images are not supported");
    // Every cut of a good file is refused, palette and pixel rows alike.
    for (size_t size = 0; size < good.size(); size++) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + (long)size);
        UiImage image;
        EXPECT_EQ(ui_image_decode(cut.data(), cut.size(), &image), UiImageStatusErrorTruncated)
            << size;
    }
}

// What widgets do with images: opacity, recolour, blend modes, an alpha-only icon in the
// theme colour, and stretching without smoothing.
void draw_effects(UiBuffer* buffer) {
    UiDrawContext ctx;
    ui_draw_context_init(&ctx, buffer);
    UiDrawRectParams bg;
    ui_draw_rect_params_init(&bg);
    bg.color = ui_color_hex(0x305070);
    UiArea all = ui_area_make(0, 0, buffer->width, buffer->height);
    ui_draw_rect(&ctx, &all, &bg);
    std::vector<uint8_t> argb = encode(source_image(0), "argb8888");
    std::vector<uint8_t> a4 = encode(source_image(0), "a4");
    UiImage color_image, alpha_image;
    ASSERT_EQ(ui_image_decode(argb.data(), argb.size(), &color_image), UiImageStatusOk);
    ASSERT_EQ(ui_image_decode(a4.data(), a4.size(), &alpha_image), UiImageStatusOk);
    // Laid out left to right, a new row when the display is full; twice the size on the back.
    int32_t scale = buffer->height / 40 + 1, x = 0, y = 0, row_h = 0;
    // p is taken by value, so each call can pass a changed copy. An image that would cross the
    // right edge starts a new row one pixel below the tallest image so far.
    auto draw = [&](const UiImage* image, UiDrawImageParams p, int32_t w = 12, int32_t h = 8) {
        if (x + w * scale > buffer->width) {
            x = 0;
            y += row_h + 1;
            row_h = 0;
        }
        UiArea a = ui_area_make(x, y, w * scale, h * scale);
        ui_draw_image(&ctx, &a, image, &p);
        x += w * scale + 1;
        row_h = std::max(row_h, h * scale);
    };
    UiDrawImageParams p;
    ui_draw_image_params_init(&p);
    draw(&color_image, p);
    UiDrawImageParams half = p;
    half.opa = UI_OPA_50;
    draw(&color_image, half);
    UiDrawImageParams recolored = p;
    recolored.recolor = ui_color_hex(0xFF0000);
    recolored.recolor_opa = UI_OPA_50;
    draw(&color_image, recolored);
    // This loops over every blend mode from additive up to, but not including, UiBlendModeMax.
    for (int32_t m = UiBlendModeAdditive; m < UiBlendModeMax; m++) {
        UiDrawImageParams blended = p;
        blended.blend_mode = (UiBlendMode)m;
        draw(&color_image, blended);
    }
    UiDrawImageParams icon = p;
    icon.recolor = ui_color_hex(0xAAAAAA);
    // The a4 image has no colour of its own, so it is drawn in the recolour grey.
    draw(&alpha_image, icon);
    draw(&color_image, p, 24, 8);  // twice as wide
    draw(&color_image, p, 6, 4);   // half the size
    draw(&color_image, p, 18, 8);  // one and a half times as wide
}

TEST(UiImage, OpacityRecolourBlendAndStretchOnBothDisplays) {
    TestBuffer front = front_buffer(), back = back_buffer();
    draw_effects(front.get());
    draw_effects(back.get());
    expect_golden(front.get(), "image_effects_front");
    expect_golden(back.get(), "image_effects_back");
}

TEST(UiImage, TheFrontFrameShowsOnTheBackAtTwiceItsSize) {
    TestBuffer front = front_buffer(), back = back_buffer();
    UiDrawContext front_ctx, back_ctx;
    ui_draw_context_init(&front_ctx, front.get());
    ui_draw_context_init(&back_ctx, back.get());
    UiDrawRectParams p;
    ui_draw_rect_params_init(&p);
    p.color = ui_color_hex(0x104224);
    p.grad_color = ui_color_hex(0x16A34A);
    p.grad_dir = UiGradHorizontal;
    p.radius = 4;
    UiArea bar = ui_area_make(2, 3, 68, 10);
    ui_draw_rect(&front_ctx, &bar, &p);
    ui_draw_line(&front_ctx, 0, 15, 71, 0, ui_color_hex(0xFF8000), UI_OPA_COVER);

    UiImage mirror;
    // The image shares the front buffer's layout: RGB888 with a stride of 72 * 3 = 216 bytes.
    ui_image_from_buffer(&mirror, front.get());
    EXPECT_EQ(mirror.format, UiImageFormatRgb888);
    EXPECT_EQ(mirror.stride, 216u);
    UiDrawImageParams ip;
    ui_draw_image_params_init(&ip);
    // The 144 x 32 area at (8, 24) is exactly twice the 72 x 16 front frame.
    UiArea area = ui_area_make(8, 24, 144, 32);
    ui_draw_image(&back_ctx, &area, &mirror, &ip);
    for (int32_t y = 0; y < 32; y++) {
        for (int32_t x = 0; x < 144; x++) {
            UiColor src = ui_buffer_get_pixel(front.get(), x / 2, y / 2);
            // Each back pixel must equal the grey of the front pixel at (x / 2, y / 2), a plain
            // doubling with no smoothing.
            ASSERT_EQ(back->data[(24 + y) * 160 + 8 + x], ui_color_to_grey(src)) << x << "," << y;
        }
    }
    expect_golden(back.get(), "mirror_back");
}

}  // namespace

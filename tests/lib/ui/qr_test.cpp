// QR codes: encoded, drawn into both buffer formats and read back with a real scanner.
#include <firmware_run.h>
#include <gtest/gtest.h>
#include <ui/draw.h>
#include <ui/qr.h>
#include <zbar.h>

#include <string>

#include "golden.h"

namespace {

using namespace zbar;

// The texts that zbar finds must equal this string exactly, byte for byte.
const char* const kPairing = "MT:Y.K9042C00KA0648G00";

// Scans a grey image with zbar; the texts of the QR codes found.
std::vector<std::string> scan(const UiBuffer* buffer) {
    // One grey byte per pixel, row by row, top to bottom. This is the 8-bit greyscale "Y800"
    // layout that the zbar image is declared with below.
    std::vector<uint8_t> grey;
    for (int32_t y = 0; y < buffer->height; y++) {
        for (int32_t x = 0; x < buffer->width; x++) {
            grey.push_back(ui_color_to_grey(ui_buffer_get_pixel(buffer, x, y)));
        }
    }
    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    // Every symbology is turned off and then QR alone is turned on, so no other barcode type can
    // add entries to the result.
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_t* image = zbar_image_create();
    zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image, buffer->width, buffer->height);
    // The nullptr cleanup handler leaves grey owned by the vector. grey lives until scan returns,
    // which is after the image is destroyed.
    zbar_image_set_data(image, grey.data(), grey.size(), nullptr);
    zbar_scan_image(scanner, image);
    std::vector<std::string> found;
    for (const zbar_symbol_t* s = zbar_image_first_symbol(image); s; s = zbar_symbol_next(s)) {
        // Texts are copied into std::string before zbar_image_destroy, which also releases the
        // symbols they point into.
        found.push_back(zbar_symbol_get_data(s));
    }
    zbar_image_destroy(image);
    zbar_image_scanner_destroy(scanner);
    return found;
}

// The pairing code view: a white card with 4 pixels of padding, the code 50 x 50 on it,
// here on a grey background (a scanner needs the light margin the card gives).
void draw_pairing(UiBuffer* buffer, const UiQr* qr, UiArea area) {
    UiDrawContext ctx;
    ui_draw_context_init(&ctx, buffer);
    UiDrawRectParams bg;
    ui_draw_rect_params_init(&bg);
    bg.color = ui_color_hex(0x444444);
    UiArea all = ui_area_make(0, 0, buffer->width, buffer->height);
    ui_draw_rect(&ctx, &all, &bg);
    UiDrawRectParams card;
    ui_draw_rect_params_init(&card);
    card.radius = 4;
    // The card extends 4 pixels beyond the code area on every side. This gives the scanner a light
    // margin against the dark 0x444444 background drawn first.
    UiArea card_area = {area.x1 - 4, area.y1 - 4, area.x2 + 4, area.y2 + 4};
    ui_draw_rect(&ctx, &card_area, &card);
    UiDrawQrParams p;
    ui_draw_qr_params_init(&p);
    // ui_draw_qr reports whether the code could be drawn into area. It returns false when the
    // modules do not fit, as the next test checks.
    EXPECT_TRUE(ui_draw_qr(&ctx, &area, qr, &p));
}

TEST(UiQr, APairingCodeScansFromBothBufferFormats) {
    run_firmware([] {
        UiQr* qr = ui_qr_alloc(kPairing);
        ASSERT_NE(qr, nullptr);
        // The 25 modules of this code scale to 2 pixels each in the 50-pixel square: 50 / 25 = 2.
        EXPECT_EQ(ui_qr_get_size(qr), 25u);  // version 2 at level M: two pixels a module in 50
        TestBuffer back = back_buffer();
        TestBuffer rgb(UiBufferFormatRgb888, 72, 64);
        // Both buffers get the same 50 x 50 code at different positions. The back buffer uses its
        // own format; the other is a 72 x 64 RGB888 buffer.
        draw_pairing(back.get(), qr, ui_area_make(100, 15, 50, 50));
        draw_pairing(rgb.get(), qr, ui_area_make(11, 7, 50, 50));
        EXPECT_EQ(scan(back.get()), std::vector<std::string>{kPairing});
        EXPECT_EQ(scan(rgb.get()), std::vector<std::string>{kPairing});
        expect_golden(back.get(), "qr_back");
        expect_golden(rgb.get(), "qr_rgb888");
        ui_qr_free(qr);
    });
}

TEST(UiQr, ModulesScaleByWholePixelsAndCentreWithTheirQuietZone) {
    run_firmware([] {
        UiQr* qr = ui_qr_alloc("https://example.org/help");
        ASSERT_NE(qr, nullptr);
        uint32_t n = ui_qr_get_size(qr);
        struct Case {
            int32_t side;
            uint32_t quiet_zone;
            int32_t module;  // 0: does not fit
        };
        // Modules scale only by whole pixels, and the quiet zone counts toward the fit. n fits at
        // 1 pixel. n + 7 with a quiet zone of 4 falls short of n + 8, so it is refused. 2n + 3
        // gives 2 pixels, and the 3 spare pixels are split for centring. n - 1 cannot fit at all.
        const Case cases[] = {{(int32_t)n, 0, 1},
                              {(int32_t)n + 7, 4, 0},
                              {(int32_t)n + 8, 4, 1},
                              {2 * (int32_t)n + 3, 0, 2},
                              {(int32_t)n - 1, 0, 0}};
        for (const Case& c : cases) {
            TestBuffer b(UiBufferFormatL8, 80, 80);
            UiDrawContext ctx;
            ui_draw_context_init(&ctx, b.get());
            UiDrawQrParams p;
            ui_draw_qr_params_init(&p);
            p.quiet_zone = c.quiet_zone;
            UiArea area = ui_area_make(2, 2, c.side, c.side);
            EXPECT_EQ(ui_draw_qr(&ctx, &area, qr, &p), c.module > 0) << c.side;
            if (c.module == 0) {
                // When the code is refused, nothing is drawn, so all 80 x 80 pixels keep their
                // initial 0.
                EXPECT_EQ(std::count(b.pixels.begin(), b.pixels.end(), 0), 80 * 80);
                continue;
            }
            // full is the side of the code plus its quiet zone in pixels. For side 2n + 3, quiet
            // zone 0 and module 2: full = 2n, x0 = 2 + 3 / 2 = 3, and origin = 3.
            int32_t full = (int32_t)(n + 2 * c.quiet_zone) * c.module;
            int32_t x0 = 2 + (c.side - full) / 2, origin = x0 + (int32_t)c.quiet_zone * c.module;
            for (uint32_t y = 0; y < n; y++) {
                for (uint32_t x = 0; x < n; x++) {
                    // Samples the top-left pixel of each module. A dark module must read 0, a
                    // light one anything else.
                    uint8_t px = b->data[(origin + y * c.module) * 80 + origin + x * c.module];
                    ASSERT_EQ(px == 0, ui_qr_get_module(qr, x, y)) << x << "," << y;
                }
            }
            if (c.quiet_zone) {
                // Pixel (x0, x0) is the first pixel of the quiet zone and must be light.
                EXPECT_EQ(b->data[x0 * 80 + x0], 255);  // the light margin
            }
            // The pixel diagonally before the drawn square stays 0. For side 2n + 3 this is (2,
            // 2), inside area but outside the code, so the space left over by centring is expected
            // to be left unpainted.
            EXPECT_EQ(b->data[(x0 - 1) * 80 + x0 - 1], 0);
        }
        ui_qr_free(qr);
    });
}

TEST(UiQr, TooLongTextIsRefusedAndEmptyTextGivesAnEmptyCode) {
    run_firmware([] {
        std::string huge(3000, 'x');
        // 3000 bytes is more than the code accepts, so allocation returns nullptr.
        EXPECT_EQ(ui_qr_alloc(huge.c_str()), nullptr);
        UiQr* qr = ui_qr_alloc("");
        ASSERT_NE(qr, nullptr);
        // Empty text still gives a valid code, the smallest at 21 modules per side.
        EXPECT_EQ(ui_qr_get_size(qr), 21u);
        ui_qr_free(qr);
    });
}

}  // namespace

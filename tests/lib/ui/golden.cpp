/*
 * Converts a drawn UiBuffer into an RGBA PNG image and compares it pixel by pixel with a PNG
 * fixture, failing the current gtest with the count and place of the differences. It also builds
 * owned test buffers in the two display shapes. When PLIM_UPDATE_GOLDEN is "1", the drawing is
 * written as the fixture and the check fails on purpose, so no comparison runs in that mode.
 */
#include "golden.h"

#include <gtest/gtest.h>
#include <png_io.h>

#include <cstdlib>

TestBuffer::TestBuffer(UiBufferFormat format, uint16_t width, uint16_t height)
    : pixels((size_t)width * height * ui_buffer_format_get_pixel_size(format)) {
    // The stride is exactly width times the pixel size, so rows are packed with no padding between
    // them.
    ui_buffer_init(&buffer, format, width, height, width * ui_buffer_format_get_pixel_size(format),
                   pixels.data());
}

TestBuffer front_buffer() {
    return TestBuffer(UiBufferFormatRgb888, 72, 16);
}
TestBuffer back_buffer() {
    return TestBuffer(UiBufferFormatL8, 160, 80);
}

// Every pixel is read through ui_buffer_get_pixel, so L8 and RGB888 buffers both become RGBA;
// alpha is always written as 255.
static PngImage to_png(const UiBuffer* buffer) {
    PngImage png;
    png.width = buffer->width;
    png.height = buffer->height;
    for (int32_t y = 0; y < buffer->height; y++) {
        for (int32_t x = 0; x < buffer->width; x++) {
            UiColor c = ui_buffer_get_pixel(buffer, x, y);
            png.rgba.insert(png.rgba.end(), {c.red, c.green, c.blue, 255});
        }
    }
    return png;
}

void expect_golden(const UiBuffer* buffer, const std::string& name) {
    expect_golden_in(UI_FIXTURE_DIR, buffer, name);
}

void expect_golden_in(const std::string& dir, const UiBuffer* buffer, const std::string& name) {
    std::string fixture = dir + "/" + name + ".png";
    PngImage actual = to_png(buffer);
    std::string error;
    const char* update = std::getenv("PLIM_UPDATE_GOLDEN");
    // Only the exact value "1" switches to update mode; any other value, or none, compares
    // normally.
    if (update && std::string(update) == "1") {
        ASSERT_TRUE(png_write(fixture, actual, &error)) << error;
        // A run that rewrote fixtures proves nothing: it fails, so that it is never taken for
        // a green one.
        ADD_FAILURE() << name << ": fixture rewritten from the drawing (PLIM_UPDATE_GOLDEN=1); "
                      << "look at " << fixture << ", then run again without it";
        return;
    }
    PngImage expected;
    ASSERT_TRUE(png_read(fixture, &expected, &error)) << error;
    ASSERT_EQ(expected.width, actual.width) << name;
    ASSERT_EQ(expected.height, actual.height) << name;
    size_t differing = 0, first = 0;
    // Only the three colour bytes of each pixel are compared (i up to, but not including, i + 3),
    // so alpha plays no part; the loop counts differing pixels and remembers the first one.
    for (size_t i = 0; i < actual.rgba.size(); i += 4) {
        if (std::equal(&actual.rgba[i], &actual.rgba[i + 3], &expected.rgba[i])) continue;
        // first is a pixel index, split below into x and y. For example, (150, 70) in a 160-wide
        // buffer is index 11350, reported back as 11350 % 160 and 11350 / 160.
        if (differing++ == 0) first = i / 4;
    }
    if (differing) {
        // This is written relative to the working directory, and its result is ignored, so a
        // failed write still reports the mismatch.
        png_write(name + ".actual.png", actual, &error);
        const uint8_t* a = &actual.rgba[first * 4];
        const uint8_t* e = &expected.rgba[first * 4];
        ADD_FAILURE() << name << ": " << differing << " pixels differ, the first at ("
                      << first % actual.width << ", " << first / actual.width << "): drawn "
                      << (int)a[0] << "," << (int)a[1] << "," << (int)a[2] << " expected "
                      << (int)e[0] << "," << (int)e[1] << "," << (int)e[2];
    }
}

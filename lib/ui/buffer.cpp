/*
 * Allocates, wraps and addresses pixel buffers in two formats: RGB888 stored blue, green, red, and
 * one grey byte for L8. ui_buffer_init only describes memory and clears owned; ui_buffer_alloc
 * calls it on its own packed rows, then sets owned so ui_buffer_free also releases the data. Pixel
 * writes outside the buffer are dropped, while reads outside it are fatal checks.
 */
#include "ui/buffer.h"

#include <vemi/core/check.h>

uint32_t ui_buffer_format_get_pixel_size(UiBufferFormat format) {
    // Every other format value is a fatal check, so stride arithmetic never sees an unknown pixel
    // size.
    vemi_check(format == UiBufferFormatRgb888 || format == UiBufferFormatL8);
    return format == UiBufferFormatRgb888 ? 3 : 1;
}

UiBuffer* ui_buffer_alloc(UiBufferFormat format, uint16_t width, uint16_t height) {
    vemi_check(width > 0 && height > 0);
    UiBuffer* buffer = (UiBuffer*)malloc(sizeof(UiBuffer));
    // Packed rows: RGB888 at width 72 gives 216 bytes a row, and 16 rows make 3456 bytes.
    uint32_t stride = ui_buffer_format_get_pixel_size(format) * width;
    ui_buffer_init(buffer, format, width, height, stride,
                   (uint8_t*)malloc((size_t)stride * height));
    // Set after init, which always resets owned to false.
    buffer->owned = true;
    return buffer;
}

void ui_buffer_free(UiBuffer* buffer) {
    vemi_check(buffer);
    if (buffer->owned) free(buffer->data);
    free(buffer);
}

void ui_buffer_init(UiBuffer* buffer, UiBufferFormat format, uint16_t width, uint16_t height,
                    uint32_t stride, uint8_t* data) {
    vemi_check(buffer && data);
    // Rows may be padded beyond width pixels but never be shorter.
    vemi_check(stride >= ui_buffer_format_get_pixel_size(format) * width);
    buffer->format = format;
    buffer->width = width;
    buffer->height = height;
    buffer->stride = stride;
    buffer->data = data;
    buffer->owned = false;
}

size_t ui_buffer_get_size(const UiBuffer* buffer) {
    vemi_check(buffer);
    return (size_t)buffer->stride * buffer->height;
}

void ui_buffer_set_pixel(UiBuffer* buffer, int32_t x, int32_t y, UiColor color) {
    vemi_check(buffer);
    if (x < 0 || y < 0 || x >= buffer->width || y >= buffer->height) return;
    uint8_t* p = buffer->data + (size_t)y * buffer->stride;
    if (buffer->format == UiBufferFormatRgb888) {
        p += (size_t)x * 3;
        p[0] = color.blue;
        p[1] = color.green;
        p[2] = color.red;
    } else {
        // L8 keeps only the grey value, so reading it back returns that grey on all three
        // channels.
        p[x] = ui_color_to_grey(color);
    }
}

UiColor ui_buffer_get_pixel(const UiBuffer* buffer, int32_t x, int32_t y) {
    vemi_check(buffer);
    vemi_check(x >= 0 && y >= 0 && x < buffer->width && y < buffer->height);
    const uint8_t* p = buffer->data + (size_t)y * buffer->stride;
    if (buffer->format == UiBufferFormatRgb888) {
        p += (size_t)x * 3;
        return ui_color_make(p[2], p[1], p[0]);
    }
    return ui_color_make(p[x], p[x], p[x]);
}

void ui_buffer_fill(UiBuffer* buffer, UiColor color) {
    vemi_check(buffer);
    for (int32_t y = 0; y < buffer->height; y++) {
        // Each pixel goes through ui_buffer_set_pixel, so row padding beyond width is left
        // untouched.
        for (int32_t x = 0; x < buffer->width; x++) ui_buffer_set_pixel(buffer, x, y, color);
    }
}

/*
 * Pixel buffers that the renderer draws into: the displays' frame buffers and canvases.
 *
 * Two formats: RGB888 (3 bytes a pixel in the order blue, green, red; the front LED matrix,
 * 72 x 16 = 3456 bytes) and L8 (1 grey byte a pixel; the back OLED, 160 x 80 = 12800 bytes).
 * Rows run top to bottom, `stride` bytes apart.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ui/color.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    UiBufferFormatRgb888 = 0,
    UiBufferFormatL8 = 1,
} UiBufferFormat;

typedef struct {
    UiBufferFormat format;
    uint16_t width;
    uint16_t height;
    uint32_t stride; /* bytes from one row to the next */
    uint8_t* data;
    bool owned; /* data came from ui_buffer_alloc and goes with ui_buffer_free */
} UiBuffer;

/* Bytes per pixel of a buffer format. */
uint32_t ui_buffer_format_get_pixel_size(UiBufferFormat format);

/* A buffer of its own memory, rows packed, all black. Width or height 0 is a fatal check. */
UiBuffer* ui_buffer_alloc(UiBufferFormat format, uint16_t width, uint16_t height);
void ui_buffer_free(UiBuffer* buffer);

/* Describes memory that someone else owns (at least stride x height bytes). */
void ui_buffer_init(UiBuffer* buffer, UiBufferFormat format, uint16_t width, uint16_t height,
                    uint32_t stride, uint8_t* data);

/* stride x height. */
size_t ui_buffer_get_size(const UiBuffer* buffer);

/* Writes one pixel as it is (no blending), as a canvas does; outside the buffer nothing. */
void ui_buffer_set_pixel(UiBuffer* buffer, int32_t x, int32_t y, UiColor color);
/* The pixel's colour (grey on all three channels for L8). Outside the buffer is a fatal
 * check. */
UiColor ui_buffer_get_pixel(const UiBuffer* buffer, int32_t x, int32_t y);

/* Fills the whole buffer with one colour. */
void ui_buffer_fill(UiBuffer* buffer, UiColor color);

#ifdef __cplusplus
}
#endif

/*
 * Still images: the binary image file (".bin") the device keeps its pictures in, and image
 * descriptors over pixels in memory (decoded files, canvases, a display's frame buffer).
 *
 * File layout, little-endian: a 12-byte header (u8 magic 0x19, u8 colour format, u16 flags,
 * u16 width, u16 height, u16 stride, u16 reserved), then for the indexed formats a palette of
 * 2^bpp entries of 4 bytes (blue, green, red, alpha), then `height` rows of `stride` bytes.
 * Pixels narrower than a byte are packed from the most significant bit.
 *
 * Decoding never copies: the descriptor points into the caller's bytes, which must outlive it.
 * A file that is short, inconsistent or in a format the device does not draw is refused with a
 * status; nothing outside the given bytes is ever read.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ui/buffer.h"
#include "ui/color.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UI_IMAGE_MAGIC 0x19u
#define UI_IMAGE_HEADER_SIZE 12u

typedef enum {
    UiImageFormatL8 = 0x06,
    UiImageFormatI1 = 0x07,
    UiImageFormatI2 = 0x08,
    UiImageFormatI4 = 0x09,
    UiImageFormatI8 = 0x0A,
    UiImageFormatA1 = 0x0B,
    UiImageFormatA2 = 0x0C,
    UiImageFormatA4 = 0x0D,
    UiImageFormatA8 = 0x0E,
    UiImageFormatRgb888 = 0x0F,
    UiImageFormatArgb8888 = 0x10,
    UiImageFormatXrgb8888 = 0x11,
    UiImageFormatRgb565 = 0x12,
} UiImageFormat;

typedef enum {
    UiImageFlagPremultiplied = 0x0001, /* colour channels already multiplied by alpha */
    UiImageFlagCompressed = 0x0008,    /* not supported: such files are refused */
} UiImageFlag;

typedef enum {
    UiImageStatusOk = 0,
    UiImageStatusErrorTruncated,  /* fewer bytes than the header promises */
    UiImageStatusErrorMagic,      /* not an image file */
    UiImageStatusErrorFormat,     /* a colour format the device does not draw */
    UiImageStatusErrorCompressed, /* compressed files are not supported */
    UiImageStatusErrorSize,       /* width or height 0 */
    UiImageStatusErrorStride,     /* stride too small for the width */
} UiImageStatus;

typedef struct {
    UiImageFormat format;
    uint16_t flags;
    uint16_t width;
    uint16_t height;
    uint32_t stride;
    const uint8_t* palette; /* indexed formats: 2^bpp entries of blue, green, red, alpha */
    const uint8_t* data;    /* first row */
} UiImage;

/* A text for users, e.g. "compressed images are not supported". */
const char* ui_image_status_get_text(UiImageStatus status);

/* Bits per pixel of a format; 0 for a value that is not a supported format. */
uint32_t ui_image_format_get_bpp(UiImageFormat format);
/* Smallest stride that holds `width` pixels of the format. */
uint32_t ui_image_format_get_min_stride(UiImageFormat format, uint32_t width);
/* Palette bytes that precede the pixels (0 for formats without a palette). */
uint32_t ui_image_format_get_palette_size(UiImageFormat format);

/* Checks a file's bytes and fills `image` with pointers into them. */
UiImageStatus ui_image_decode(const uint8_t* bytes, size_t size, UiImage* image);

/* An image over a buffer's pixels (RGB888 or L8), e.g. the front frame buffer shown again on
 * the back display at twice its size. */
void ui_image_from_buffer(UiImage* image, const UiBuffer* buffer);

/* The straight (not premultiplied) colour and alpha of one pixel. Alpha-only formats give
 * black; a point outside the image is a fatal check. */
UiColor ui_image_get_pixel(const UiImage* image, uint32_t x, uint32_t y, UiOpa* alpha);

#ifdef __cplusplus
}
#endif

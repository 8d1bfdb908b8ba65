/* The binary image file: header checks, format facts and reading single pixels. */
#include "ui/image.h"

#include <vemi/core/check.h>

#include "image_fetch.h"

const char* ui_image_status_get_text(UiImageStatus status) {
    switch (status) {
        case UiImageStatusOk:
            return "ok";
        case UiImageStatusErrorTruncated:
            return "image file is truncated";
        case UiImageStatusErrorMagic:
            return "not an image file (bad magic)";
        case UiImageStatusErrorFormat:
            return "unsupported image colour format";
        case UiImageStatusErrorCompressed:
            return "compressed images are not supported";
        case UiImageStatusErrorSize:
            return "image has no pixels";
        case UiImageStatusErrorStride:
            return "image stride is too small for its width";
    }
    // Reached for a value outside the enumeration, which no case matches.
    return "unknown image error";
}

uint32_t ui_image_format_get_bpp(UiImageFormat format) {
    switch (format) {
        case UiImageFormatI1:
        case UiImageFormatA1:
            return 1;
        case UiImageFormatI2:
        case UiImageFormatA2:
            return 2;
        case UiImageFormatI4:
        case UiImageFormatA4:
            return 4;
        case UiImageFormatL8:
        case UiImageFormatI8:
        case UiImageFormatA8:
            return 8;
        case UiImageFormatRgb565:
            return 16;
        case UiImageFormatRgb888:
            return 24;
        case UiImageFormatArgb8888:
        case UiImageFormatXrgb8888:
            return 32;
    }
    // 0 for any other value; ui_image_decode lets through only codes from L8 to Rgb565, and each
    // of those has a case.
    return 0;
}

uint32_t ui_image_format_get_min_stride(UiImageFormat format, uint32_t width) {
    // Bits rounded up to whole bytes. Example: 9 one-bit pixels give (9 + 7) / 8 = 2, the stride
    // of ui_image_load_error.
    return (width * ui_image_format_get_bpp(format) + 7) / 8;
}

uint32_t ui_image_format_get_palette_size(UiImageFormat format) {
    switch (format) {
        case UiImageFormatI1:
        case UiImageFormatI2:
        case UiImageFormatI4:
        case UiImageFormatI8:
            // Four bytes per entry for 2^bpp entries: I4 gives 4 << 4 = 64 bytes, I8 gives 1024.
            return 4u << ui_image_format_get_bpp(format);
        default:
            return 0;
    }
}

static uint16_t read_u16(const uint8_t* p) {
    // Little-endian: the low byte comes first.
    return (uint16_t)(p[0] | (p[1] << 8));
}

UiImageStatus ui_image_decode(const uint8_t* bytes, size_t size, UiImage* image) {
    vemi_check(image && (bytes || size == 0));
    // The header length is checked first, so the fixed header reads below stay inside the bytes.
    if (size < UI_IMAGE_HEADER_SIZE) return UiImageStatusErrorTruncated;
    if (bytes[0] != UI_IMAGE_MAGIC) return UiImageStatusErrorMagic;
    /* Only a known value may become a UiImageFormat. */
    uint8_t code = bytes[1];
    // The range check comes before the cast, so format is a listed enumerator by the time stride
    // and palette are computed from it.
    if (code < UiImageFormatL8 || code > UiImageFormatRgb565) return UiImageStatusErrorFormat;
    UiImageFormat format = (UiImageFormat)code;
    uint16_t flags = read_u16(bytes + 2);
    uint16_t width = read_u16(bytes + 4);
    uint16_t height = read_u16(bytes + 6);
    uint32_t stride = read_u16(bytes + 8);
    if (flags & UiImageFlagCompressed) return UiImageStatusErrorCompressed;
    if (width == 0 || height == 0) return UiImageStatusErrorSize;
    // This needs the checked format; the checks run in this order and the first one that fails
    // decides the status.
    if (stride < ui_image_format_get_min_stride(format, width)) return UiImageStatusErrorStride;
    size_t palette_size = ui_image_format_get_palette_size(format);
    // stride is widened to size_t before the multiply. Example: I4, width 10, height 3, stride 5
    // (the minimum, (40 + 7) / 8): needed = 12 + 64 + 15 = 91 bytes.
    size_t needed = UI_IMAGE_HEADER_SIZE + palette_size + (size_t)stride * height;
    if (size < needed) return UiImageStatusErrorTruncated;
    // image is written only after every check has passed; on any error it is left untouched.
    image->format = format;
    image->flags = flags;
    image->width = width;
    image->height = height;
    image->stride = stride;
    // palette and data point into bytes, so the bytes must outlive the descriptor.
    image->palette = palette_size ? bytes + UI_IMAGE_HEADER_SIZE : nullptr;
    image->data = bytes + UI_IMAGE_HEADER_SIZE + palette_size;
    return UiImageStatusOk;
}

void ui_image_from_buffer(UiImage* image, const UiBuffer* buffer) {
    vemi_check(image && buffer);
    // Any buffer format other than RGB888 is described as L8.
    image->format = buffer->format == UiBufferFormatRgb888 ? UiImageFormatRgb888 : UiImageFormatL8;
    image->flags = 0;
    image->width = buffer->width;
    image->height = buffer->height;
    image->stride = buffer->stride;
    image->palette = nullptr;
    image->data = buffer->data;
}

UiColor ui_image_get_pixel(const UiImage* image, uint32_t x, uint32_t y, UiOpa* alpha) {
    vemi_check(image && x < image->width && y < image->height);
    ui_image_fetch::Pixel px =
        ui_image_fetch::fetch(image, image->data + (size_t)y * image->stride, x);
    if (alpha) *alpha = px.alpha;
    return px.color;
}

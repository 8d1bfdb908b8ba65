/* Reading one pixel of an image in any supported format, as straight colour and alpha. */
#pragma once

#include <stdint.h>

#include "ui/image.h"

namespace ui_image_fetch {

// color is straight (never premultiplied); alpha 255 is opaque.
struct Pixel {
    UiColor color;
    uint8_t alpha;
};

constexpr bool is_alpha_only(UiImageFormat f) {
    return f == UiImageFormatA1 || f == UiImageFormatA2 || f == UiImageFormatA4 ||
           f == UiImageFormatA8;
}

/* The index or alpha value of x in a row of `bpp`-bit pixels packed from the top bit. */
template <uint32_t Bpp>
inline uint32_t packed(const uint8_t* row, uint32_t x) {
    uint32_t bit = x * Bpp;
    // Example Bpp = 2, x = 5: bit 10, byte 1, shift 8 - 2 - 2 = 4, mask 3, so bits 5..4 of the
    // second byte.
    return (row[bit >> 3] >> (8 - Bpp - (bit & 7))) & ((1u << Bpp) - 1);
}

/* Colour channels of a premultiplied pixel back to straight colour. */
inline UiColor unpremultiply(UiColor c, uint8_t alpha) {
    // An opaque pixel needs nothing, and alpha 0 would divide by zero, so both return the colour
    // as stored.
    if (alpha == 255 || alpha == 0) return c;
    auto ch = [alpha](uint8_t v) {
        // Rounded to nearest and clamped, since a stored channel larger than alpha would go past
        // 255. Example v = 64, alpha = 128: (16320 + 64) / 128 = 128.
        uint32_t s = ((uint32_t)v * 255 + alpha / 2) / alpha;
        return (uint8_t)(s > 255 ? 255 : s);
    };
    return ui_color_make(ch(c.red), ch(c.green), ch(c.blue));
}

inline Pixel from_bgra(const UiImage* image, const uint8_t* p) {
    // Bytes in blue, green, red, alpha order, the layout of both palette entries and ARGB8888
    // pixels.
    Pixel px = {ui_color_make(p[2], p[1], p[0]), p[3]};
    if (image->flags & UiImageFlagPremultiplied) px.color = unpremultiply(px.color, px.alpha);
    return px;
}

template <UiImageFormat F>
inline Pixel fetch_as(const UiImage* image, const uint8_t* row, uint32_t x) {
    if constexpr (F == UiImageFormatL8) {
        return {ui_color_make(row[x], row[x], row[x]), 255};
    } else if constexpr (F == UiImageFormatI1 || F == UiImageFormatI2 || F == UiImageFormatI4) {
        constexpr uint32_t bpp = F == UiImageFormatI1 ? 1 : F == UiImageFormatI2 ? 2 : 4;
        // Each palette entry is 4 bytes, so the index is scaled by 4.
        return from_bgra(image, image->palette + 4 * packed<bpp>(row, x));
    } else if constexpr (F == UiImageFormatI8) {
        return from_bgra(image, image->palette + 4 * row[x]);
    } else if constexpr (F == UiImageFormatA1 || F == UiImageFormatA2 || F == UiImageFormatA4) {
        constexpr uint32_t bpp = F == UiImageFormatA1 ? 1 : F == UiImageFormatA2 ? 2 : 4;
        // Scaled to 0..255: A2 value 2 gives 2 * 255 / 3 = 170; alpha-only pixels are black.
        return {ui_color_make(0, 0, 0), (uint8_t)(packed<bpp>(row, x) * 255 / ((1u << bpp) - 1))};
    } else if constexpr (F == UiImageFormatA8) {
        return {ui_color_make(0, 0, 0), row[x]};
    } else if constexpr (F == UiImageFormatRgb888) {
        const uint8_t* p = row + 3 * x;
        return {ui_color_make(p[2], p[1], p[0]), 255};
    } else if constexpr (F == UiImageFormatArgb8888) {
        return from_bgra(image, row + 4 * x);
    } else if constexpr (F == UiImageFormatXrgb8888) {
        const uint8_t* p = row + 4 * x;
        return {ui_color_make(p[2], p[1], p[0]), 255};
    } else {
        static_assert(F == UiImageFormatRgb565);
        // Two bytes per pixel, low byte first.
        uint32_t v = row[2 * x] | (row[2 * x + 1] << 8);
        uint32_t r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
        // The 5- and 6-bit channels widen by repeating their top bits, so full scale maps to 255:
        // red 31 gives 248 | 7 = 255, red 16 gives 128 | 4 = 132.
        return {ui_color_make((uint8_t)((r << 3) | (r >> 2)), (uint8_t)((g << 2) | (g >> 4)),
                              (uint8_t)((b << 3) | (b >> 2))),
                255};
    }
}

/* Calls body.template operator()<F>() with the image's format as a constant. */
template <typename Body>
inline void with_format(UiImageFormat format, Body&& body) {
    // Each case instantiates the body for one constant format; a value with no case calls nothing.
    switch (format) {
#define UI_IMAGE_FORMAT_CASE(f)        \
    case f:                            \
        body.template operator()<f>(); \
        return;
        UI_IMAGE_FORMAT_CASE(UiImageFormatL8)
        UI_IMAGE_FORMAT_CASE(UiImageFormatI1)
        UI_IMAGE_FORMAT_CASE(UiImageFormatI2)
        UI_IMAGE_FORMAT_CASE(UiImageFormatI4)
        UI_IMAGE_FORMAT_CASE(UiImageFormatI8)
        UI_IMAGE_FORMAT_CASE(UiImageFormatA1)
        UI_IMAGE_FORMAT_CASE(UiImageFormatA2)
        UI_IMAGE_FORMAT_CASE(UiImageFormatA4)
        UI_IMAGE_FORMAT_CASE(UiImageFormatA8)
        UI_IMAGE_FORMAT_CASE(UiImageFormatRgb888)
        UI_IMAGE_FORMAT_CASE(UiImageFormatArgb8888)
        UI_IMAGE_FORMAT_CASE(UiImageFormatXrgb8888)
        UI_IMAGE_FORMAT_CASE(UiImageFormatRgb565)
#undef UI_IMAGE_FORMAT_CASE
    }
}

inline Pixel fetch(const UiImage* image, const uint8_t* row, uint32_t x) {
    // Zero-initialised, so a format with no case yields black with alpha 0.
    Pixel px = {};
    with_format(image->format, [&]<UiImageFormat F>() { px = fetch_as<F>(image, row, x); });
    return px;
}

}  // namespace ui_image_fetch

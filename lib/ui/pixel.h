/* Blending of one pixel into either buffer format; shared by the renderer's sources. */
#pragma once

#include <stdint.h>
#include <string.h>

#include "ui/buffer.h"
#include "ui/color.h"
#include "ui/draw.h"

namespace ui_pixel {

/* v / 255 rounded, for v up to 255 x 255 + 127. */
inline uint32_t div255(uint32_t v) {
    v += 128;
    return (v + (v >> 8)) >> 8;
}

inline uint8_t blend_channel(UiBlendMode mode, uint8_t src, uint8_t dst) {
    switch (mode) {
        case UiBlendModeAdditive: {
            uint32_t sum = (uint32_t)src + dst;
            return (uint8_t)(sum > 255 ? 255 : sum);
        }
        case UiBlendModeSubtractive:
            return (uint8_t)(dst > src ? dst - src : 0);
        case UiBlendModeMultiply:
            return (uint8_t)div255((uint32_t)src * dst);
        case UiBlendModeDifference:
            return (uint8_t)(dst > src ? dst - src : src - dst);
        case UiBlendModeNormal:
        case UiBlendModeMax:
            break;
    }
    return src;
}

inline uint8_t mix_channel(uint8_t src, uint8_t dst, uint8_t alpha) {
    return (uint8_t)div255((uint32_t)src * alpha + (uint32_t)dst * (255u - alpha));
}

inline uint8_t put_channel(UiBlendMode mode, uint8_t src, uint8_t* dst, uint8_t alpha) {
    uint8_t value = mode == UiBlendModeNormal ? src : blend_channel(mode, src, *dst);
    *dst = alpha == 255 ? value : mix_channel(value, *dst, alpha);
    return *dst;
}

/* One target format: where pixel x of a row is, and how a colour goes into it. */
struct Rgb888 {
    static constexpr uint32_t size = 3;
    static void put(uint8_t* p, UiColor c, uint8_t alpha, UiBlendMode mode) {
        if (alpha == 0) return;
        put_channel(mode, c.blue, &p[0], alpha);
        put_channel(mode, c.green, &p[1], alpha);
        put_channel(mode, c.red, &p[2], alpha);
    }
    static void fill(uint8_t* p, size_t count, UiColor c) {
        for (size_t i = 0; i < count; i++, p += 3) {
            p[0] = c.blue;
            p[1] = c.green;
            p[2] = c.red;
        }
    }
};

struct L8 {
    static constexpr uint32_t size = 1;
    static void put(uint8_t* p, UiColor c, uint8_t alpha, UiBlendMode mode) {
        if (alpha == 0) return;
        put_channel(mode, ui_color_to_grey(c), p, alpha);
    }
    static void fill(uint8_t* p, size_t count, UiColor c) { memset(p, ui_color_to_grey(c), count); }
};

inline uint8_t* row_pointer(const UiBuffer* buffer, int32_t y) {
    return buffer->data + (size_t)y * buffer->stride;
}

/* Calls body.template operator()<Target>() for the buffer's format. */
template <typename Body>
inline void with_target(const UiBuffer* buffer, Body&& body) {
    if (buffer->format == UiBufferFormatRgb888) {
        body.template operator()<Rgb888>();
    } else {
        body.template operator()<L8>();
    }
}

/* Pixels to leave out at the side of a rounded corner of radius r, in the k-th row counted
 * from the top or bottom edge: a pixel is inside when its centre lies within the circle. */
int32_t corner_inset(int32_t radius, int32_t k);

/* The columns [*xa, *xb] of row y inside the rounded rectangle; false when none are. */
bool rounded_span(const UiArea* area, int32_t radius, int32_t y, int32_t* xa, int32_t* xb);

/* The columns of row y that the context lets through (clip and rounded clip); false when
 * none. */
bool context_span(const UiDrawContext* context, int32_t y, int32_t* xa, int32_t* xb);

/* Fatal check on a context without a buffer or with a clip outside its buffer. */
void check_context(const UiDrawContext* context);

/* Largest radius that fits the area. */
int32_t clamp_radius(const UiArea* area, int32_t radius);

}  // namespace ui_pixel

/*
 * Colours and opacity of the GUI toolkit.
 *
 * A colour is three 8-bit channels laid out blue, green, red, the byte order of the front
 * display's frame buffer. Opacity runs from 0 (transparent) to 255 (cover).
 *
 * The back display is a grey-level panel: colours reach it through ui_color_to_grey, which
 * weighs red, green and blue as 77/256, 150/256 and 29/256 (the luma weights of broadcast
 * video, rounded so that they add up to 256 and white stays 255). Greens therefore look
 * brightest and blues darkest, as they do to the eye.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
} UiColor;

typedef uint8_t UiOpa;

#define UI_OPA_TRANSP ((UiOpa)0)
#define UI_OPA_50 ((UiOpa)127)
#define UI_OPA_COVER ((UiOpa)255)

#define UI_GREY_WEIGHT_RED 77u
#define UI_GREY_WEIGHT_GREEN 150u
#define UI_GREY_WEIGHT_BLUE 29u

/* 0xRRGGBB to a colour. */
static inline UiColor ui_color_hex(uint32_t rgb) {
    UiColor c = {(uint8_t)(rgb & 0xFF), (uint8_t)((rgb >> 8) & 0xFF),
                 (uint8_t)((rgb >> 16) & 0xFF)};
    return c;
}

static inline UiColor ui_color_make(uint8_t red, uint8_t green, uint8_t blue) {
    UiColor c = {blue, green, red};
    return c;
}

static inline uint32_t ui_color_to_hex(UiColor c) {
    return ((uint32_t)c.red << 16) | ((uint32_t)c.green << 8) | c.blue;
}

/* The grey level the back display shows for a colour (weights above, rounded). */
static inline uint8_t ui_color_to_grey(UiColor c) {
    return (uint8_t)((UI_GREY_WEIGHT_RED * c.red + UI_GREY_WEIGHT_GREEN * c.green +
                      UI_GREY_WEIGHT_BLUE * c.blue + 128u) >>
                     8);
}

static inline bool ui_color_equal(UiColor a, UiColor b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

/* a x b / 255, rounded: the opacity of two opacities on top of each other. */
static inline UiOpa ui_opa_mul(UiOpa a, UiOpa b) {
    uint32_t v = (uint32_t)a * b + 128u;
    return (UiOpa)((v + (v >> 8)) >> 8);
}

/* `fg` over `bg` with opacity `opa`, rounded per channel. */
UiColor ui_color_mix(UiColor fg, UiColor bg, UiOpa opa);

#ifdef __cplusplus
}
#endif

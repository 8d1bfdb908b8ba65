/*
 * Rectangular areas in pixels, corners included on both ends (x2 = x1 + width - 1), as the
 * renderer clips and fills them. An area with x2 < x1 or y2 < y1 is empty.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int32_t x1;
    int32_t y1;
    int32_t x2;
    int32_t y2;
} UiArea;

/* The area of `width` x `height` pixels whose top-left corner is (x, y). */
static inline UiArea ui_area_make(int32_t x, int32_t y, int32_t width, int32_t height) {
    UiArea a = {x, y, x + width - 1, y + height - 1};
    return a;
}

static inline int32_t ui_area_get_width(const UiArea* area) {
    return area->x2 - area->x1 + 1;
}
static inline int32_t ui_area_get_height(const UiArea* area) {
    return area->y2 - area->y1 + 1;
}
static inline bool ui_area_is_empty(const UiArea* area) {
    return area->x2 < area->x1 || area->y2 < area->y1;
}

/* The common part of `a` and `b` into `out` (which may be either); false when it is empty. */
bool ui_area_intersect(UiArea* out, const UiArea* a, const UiArea* b);

/* Whether the point lies inside the area. */
static inline bool ui_area_contains(const UiArea* area, int32_t x, int32_t y) {
    return x >= area->x1 && x <= area->x2 && y >= area->y1 && y <= area->y2;
}

/* Moves the area by (dx, dy). */
static inline void ui_area_move(UiArea* area, int32_t dx, int32_t dy) {
    area->x1 += dx;
    area->x2 += dx;
    area->y1 += dy;
    area->y2 += dy;
}

#ifdef __cplusplus
}
#endif

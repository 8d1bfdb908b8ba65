/*
 * Bars: a filled share of a range (battery level, volume). The main part draws the trough; the
 * indicator part (UiPartIndicator styles: background colour, opacity, gradient, radius) the
 * filled share, inside the main part's padding. A bar wider than tall fills from the left; a
 * bar taller than wide fills from the bottom. Values change at once (no animation).
 */
#pragma once

#include <stdint.h>

#include "ui/obj.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const UiObjClass ui_bar_class;

/* A bar 0..100 at 0, 40 x 6 pixels unless sized. */
UiObj* ui_bar_alloc(UiObj* parent);
/* min must be below max (a fatal check); the value is kept inside the range. */
void ui_bar_set_range(UiObj* bar, int32_t min, int32_t max);
/* Clamped into the range. */
void ui_bar_set_value(UiObj* bar, int32_t value);
int32_t ui_bar_get_value(const UiObj* bar);
int32_t ui_bar_get_min(const UiObj* bar);
int32_t ui_bar_get_max(const UiObj* bar);

#ifdef __cplusplus
}
#endif

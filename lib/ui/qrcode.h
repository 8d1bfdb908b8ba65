/*
 * QR-code objects: a square of the given size showing the code of a text, dark modules on a
 * light ground (black on white unless set), as many whole pixels per module as fit, centred.
 * No quiet zone is drawn: a light card around the object gives it (the pairing card's padding).
 * An empty text shows a code that holds nothing.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ui/color.h"
#include "ui/obj.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const UiObjClass ui_qrcode_class;

/* 50 x 50 pixels, showing nothing until it has data. */
UiObj* ui_qrcode_alloc(UiObj* parent);
/* Width and height in pixels. */
void ui_qrcode_set_size(UiObj* qrcode, int32_t size);
/* Encodes the text (a copy is not kept); false, and the code shown so far is kept, when the
 * text does not fit into a QR code. A null text is a fatal check. */
bool ui_qrcode_set_data(UiObj* qrcode, const char* text);
void ui_qrcode_set_dark_color(UiObj* qrcode, UiColor color);
void ui_qrcode_set_light_color(UiObj* qrcode, UiColor color);
/* Modules per side of the code shown (0 without data). */
uint32_t ui_qrcode_get_modules(const UiObj* qrcode);

#ifdef __cplusplus
}
#endif

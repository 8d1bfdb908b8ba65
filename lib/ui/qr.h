/*
 * QR codes: the pairing payload and the help address shown on the back display.
 *
 * Codes use error correction level M (about 15% of the modules may be lost): a code stays
 * readable from a slightly dirty or glaring panel, while a pairing payload of about twenty
 * characters still fits version 2 (25 x 25 modules), which the 50-pixel code view draws with
 * two pixels per module. Text is encoded as 8-bit bytes.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UiQr UiQr;

/* Encodes the text; NULL when it does not fit into any QR code (too long). An empty text gives
 * a version-1 code that holds no data. A null text is a fatal check. */
UiQr* ui_qr_alloc(const char* text);
void ui_qr_free(UiQr* qr);

/* Modules per side (21 for version 1, 4 more for each version). */
uint32_t ui_qr_get_size(const UiQr* qr);
/* Whether the module at column x, row y is dark; outside the code is a fatal check. */
bool ui_qr_get_module(const UiQr* qr, uint32_t x, uint32_t y);

#ifdef __cplusplus
}
#endif

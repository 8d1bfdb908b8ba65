/* QR codes through libqrencode, kept as one bit per module. */
#include "ui/qr.h"

#include <qrencode.h>
#include <vemi/core/check.h>

#include <algorithm>

#include "pixel.h"
#include "ui/draw.h"

struct UiQr {
    uint32_t size;
    uint8_t* modules; /* size x size bits, row by row */
};

UiQr* ui_qr_alloc(const char* text) {
    vemi_check(text);
    /* Version 0: the smallest version that holds the text. An empty text gives a code that
     * holds nothing (a pairing window that did not open shows one). */
    QRinput* input = QRinput_new2(0, QR_ECLEVEL_M);
    vemi_check(input);
    size_t len = strlen(text);
    QRcode* code = nullptr;
    if (len == 0 || QRinput_append(input, QR_MODE_8, (int)len, (const unsigned char*)text) == 0) {
        code = QRcode_encodeInput(input);
    }
    QRinput_free(input);
    if (!code) return nullptr;
    uint32_t size = (uint32_t)code->width;
    UiQr* qr = (UiQr*)malloc(sizeof(UiQr));
    qr->size = size;
    qr->modules = (uint8_t*)malloc((size * size + 7) / 8);
    for (uint32_t i = 0; i < size * size; i++) {
        // Bit 0 of each libqrencode byte marks a dark module; module i is packed most significant
        // bit first into byte i / 8, bit 7 - i % 8, the same order ui_qr_get_module reads.
        if (code->data[i] & 1) qr->modules[i >> 3] |= (uint8_t)(0x80 >> (i & 7));
    }
    QRcode_free(code);
    return qr;
}

void ui_qr_free(UiQr* qr) {
    vemi_check(qr);
    free(qr->modules);
    free(qr);
}

uint32_t ui_qr_get_size(const UiQr* qr) {
    vemi_check(qr);
    return qr->size;
}

bool ui_qr_get_module(const UiQr* qr, uint32_t x, uint32_t y) {
    vemi_check(qr && x < qr->size && y < qr->size);
    // Modules are stored row by row.
    uint32_t i = y * qr->size + x;
    return (qr->modules[i >> 3] >> (7 - (i & 7))) & 1;
}

bool ui_draw_qr(const UiDrawContext* context, const UiArea* area, const UiQr* qr,
                const UiDrawQrParams* params) {
    ui_pixel::check_context(context);
    vemi_check(area && qr && params);
    // Scale is the largest whole number of pixels per module that fits the shorter side, quiet
    // zone included. Example: a 25-module code with quiet_zone 2 gives 29 modules; in a 60-pixel
    // square the scale is 2, full is 58, and the code sits 1 pixel in from each edge.
    int64_t modules = qr->size + 2 * (int64_t)params->quiet_zone;
    int64_t side = std::min(ui_area_get_width(area), ui_area_get_height(area));
    int32_t scale = (int32_t)(side / modules);
    // The area is too small for one pixel per module, so nothing is drawn.
    if (scale < 1) return false;
    int32_t full = (int32_t)(modules * scale);
    int32_t x0 = area->x1 + (ui_area_get_width(area) - full) / 2;
    int32_t y0 = area->y1 + (ui_area_get_height(area) - full) / 2;

    UiDrawRectParams rect;
    ui_draw_rect_params_init(&rect);
    rect.opa = params->opa;
    rect.color = params->light;
    UiArea whole = ui_area_make(x0, y0, full, full);
    // The light square is drawn first and covers the quiet zone; each dark module is then drawn
    // over it, so the two steps must stay in this order.
    ui_draw_rect(context, &whole, &rect);
    rect.color = params->dark;
    int32_t origin = (int32_t)params->quiet_zone * scale;
    for (uint32_t y = 0; y < qr->size; y++) {
        for (uint32_t x = 0; x < qr->size; x++) {
            if (!ui_qr_get_module(qr, x, y)) continue;
            UiArea module = ui_area_make(x0 + origin + (int32_t)x * scale,
                                         y0 + origin + (int32_t)y * scale, scale, scale);
            ui_draw_rect(context, &module, &rect);
        }
    }
    return true;
}

/* QR-code objects over the encoder (qr.h). */
#include "ui/qrcode.h"

#include "ui/draw.h"
#include "ui/qr.h"
#include "ui_private.h"

namespace {

// The instance begins with its base UiObj, so any object of this class can be cast to it. qr stays
// null until data is set, and dark and light are the module and ground colours handed to the
// drawer.
struct UiQrCode {
    UiObj obj;
    UiQr* qr;
    UiColor dark;
    UiColor light;
};

// Checks the class, subclasses included, before casting. const is cast away so that getters taking
// a const object can share this check.
UiQrCode* as_qrcode(const UiObj* obj) {
    vemi_check(obj && ui_obj_is_kind_of(obj, &ui_qrcode_class), "not a QR code");
    return (UiQrCode*)const_cast<UiObj*>(obj);
}

// Sets black-on-white defaults and turns scrolling off for the square.
void qrcode_constructor(const UiObjClass*, UiObj* obj) {
    UiQrCode* q = (UiQrCode*)obj;
    q->dark = ui_color_hex(0x000000);
    q->light = ui_color_hex(0xFFFFFF);
    ui_obj_remove_flag(obj, UiObjFlagScrollable);
}

// Clearing the pointer after the free keeps a second destructor call from freeing it again.
void qrcode_destructor(const UiObjClass*, UiObj* obj) {
    UiQrCode* q = (UiQrCode*)obj;
    if (q->qr) ui_qr_free(q->qr);
    q->qr = nullptr;
}

void qrcode_draw(UiObj* obj, const UiDrawContext* context) {
    UiQrCode* q = (UiQrCode*)obj;
    // Without data the class draws nothing of its own; the generic background from the refresh
    // code still applies.
    if (!q->qr) return;
    UiArea content;
    ui_layout_content_area(obj, &content);
    /* The light ground fills the whole square, also around a code that fits it unevenly. */
    UiDrawRectParams ground;
    ui_draw_rect_params_init(&ground);
    ground.color = q->light;
    ui_draw_rect(context, &content, &ground);
    UiDrawQrParams p;
    ui_draw_qr_params_init(&p);
    p.dark = q->dark;
    p.light = q->light;
    ui_draw_qr(context, &content, q->qr, &p);
}

}  // namespace

const UiObjClass ui_qrcode_class = {
    .base_class = &ui_obj_class,
    .constructor_cb = qrcode_constructor,
    .destructor_cb = qrcode_destructor,
    .event_cb = nullptr,
    .draw_cb = qrcode_draw,
    .content_size_cb = nullptr,
    .width_def = 50,
    .height_def = 50,
    .instance_size = sizeof(UiQrCode),
    .name = "qrcode",
};

UiObj* ui_qrcode_alloc(UiObj* parent) {
    return ui_obj_alloc_class(&ui_qrcode_class, parent);
}

void ui_qrcode_set_size(UiObj* obj, int32_t size) {
    // Called only for its class check. Passing one value for both sides keeps the object square.
    as_qrcode(obj);
    vemi_check(size > 0, "QR code size");
    ui_obj_set_size(obj, size, size);
}

bool ui_qrcode_set_data(UiObj* obj, const char* text) {
    UiQrCode* q = as_qrcode(obj);
    vemi_check(text);
    // The new code is encoded before the old one is freed, so a failed encode leaves the previous
    // code on screen, and nothing is invalidated.
    UiQr* qr = ui_qr_alloc(text);
    if (!qr) return false;
    if (q->qr) ui_qr_free(q->qr);
    q->qr = qr;
    ui_obj_invalidate(obj);
    return true;
}

void ui_qrcode_set_dark_color(UiObj* obj, UiColor color) {
    as_qrcode(obj)->dark = color;
    ui_obj_invalidate(obj);
}

void ui_qrcode_set_light_color(UiObj* obj, UiColor color) {
    as_qrcode(obj)->light = color;
    ui_obj_invalidate(obj);
}

uint32_t ui_qrcode_get_modules(const UiObj* obj) {
    UiQrCode* q = as_qrcode(obj);
    // Returns 0 when no data has been set.
    return q->qr ? ui_qr_get_size(q->qr) : 0;
}

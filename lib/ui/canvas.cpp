/* Canvases over caller-owned pixel buffers. */
#include "ui/canvas.h"

#include "ui/buffer.h"
#include "ui/image.h"
#include "ui_private.h"

namespace {

// data stays null until ui_canvas_set_buffer, which is what with_buffer checks; buffer is only
// filled in for RGB888 and L8, and format holds a UiCanvasFormat in one byte.
struct UiCanvas {
    UiObj obj;
    UiImage image;   /* how the buffer is drawn */
    UiBuffer buffer; /* how it is drawn into (RGB888 and L8) */
    uint8_t* data;
    uint8_t format;
};

UiCanvas* as_canvas(const UiObj* obj) {
    vemi_check(obj && ui_obj_is_kind_of(obj, &ui_canvas_class), "not a canvas");
    return (UiCanvas*)const_cast<UiObj*>(obj);
}

// For operations that touch pixels: using them before ui_canvas_set_buffer is a fatal check.
UiCanvas* with_buffer(const UiObj* obj) {
    UiCanvas* c = as_canvas(obj);
    vemi_check(c->data, "canvas without a buffer");
    return c;
}

// No bounds check, so callers clip first; for RGB888 at width 10 (stride 30), pixel (2, 1) is at 1
// * 30 + 2 * 3 = 36.
uint8_t* pixel_at(UiCanvas* c, int32_t x, int32_t y) {
    return c->data + (size_t)y * c->image.stride +
           (size_t)x * (c->format == UiCanvasFormatRgb888 ? 3
                        : c->format == UiCanvasFormatL8   ? 1
                                                          : 4);
}

void put(UiCanvas* c, uint8_t* p, UiColor color, UiOpa opa) {
    switch (c->format) {
        case UiCanvasFormatRgb888:
            p[0] = color.blue, p[1] = color.green, p[2] = color.red;
            break;
        case UiCanvasFormatL8:
            p[0] = ui_color_to_grey(color);
            break;
        // ARGB8888 mixes the colour with black by opa to store it premultiplied, with opa itself
        // as the fourth byte; the other formats drop opa.
        default: {
            UiColor pm = ui_color_mix(color, ui_color_hex(0), opa);
            p[0] = pm.blue, p[1] = pm.green, p[2] = pm.red, p[3] = opa;
            break;
        }
    }
}

// Without a buffer the content size is 0 x 0, so a content-sized canvas takes no room.
void canvas_content_size(UiObj* obj, int32_t, int32_t* w, int32_t* h) {
    UiCanvas* c = (UiCanvas*)obj;
    *w = c->data ? c->image.width : 0;
    *h = c->data ? c->image.height : 0;
}

// The buffer is drawn at its own pixel size from the content area's top-left, whatever size the
// object has.
void canvas_draw(UiObj* obj, const UiDrawContext* context) {
    UiCanvas* c = (UiCanvas*)obj;
    if (!c->data) return;
    UiArea content;
    ui_layout_content_area(obj, &content);
    UiArea area = ui_area_make(content.x1, content.y1, c->image.width, c->image.height);
    ui_refresh_draw_image(obj, context, &area, &c->image);
}

}  // namespace

const UiObjClass ui_canvas_class = {
    .base_class = &ui_obj_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .draw_cb = canvas_draw,
    .content_size_cb = canvas_content_size,
    .width_def = UI_SIZE_CONTENT,
    .height_def = UI_SIZE_CONTENT,
    .instance_size = sizeof(UiCanvas),
    .name = "canvas",
};

UiObj* ui_canvas_alloc(UiObj* parent) {
    return ui_obj_alloc_class(&ui_canvas_class, parent);
}

uint32_t ui_canvas_get_stride(UiCanvasFormat format, uint32_t width) {
    vemi_check(format < UiCanvasFormatMax);
    // Uses the same bytes per pixel as pixel_at, so offsets and strides agree.
    return width * (format == UiCanvasFormatRgb888 ? 3 : format == UiCanvasFormatL8 ? 1 : 4);
}

void ui_canvas_set_buffer(UiObj* obj, uint8_t* data, uint16_t width, uint16_t height,
                          UiCanvasFormat format) {
    UiCanvas* c = as_canvas(obj);
    vemi_check(data && width > 0 && height > 0 && format < UiCanvasFormatMax, "canvas buffer");
    // Invalidating before the change redraws the old area; marking the layout dirty afterwards
    // lets the content size follow the new buffer.
    ui_obj_invalidate(obj);
    c->data = data;
    c->format = (uint8_t)format;
    uint32_t stride = ui_canvas_get_stride(format, width);
    // Clearing first keeps no format or flags from an earlier buffer.
    c->image = {};
    c->image.width = width;
    c->image.height = height;
    c->image.stride = stride;
    c->image.data = data;
    // UiBuffer has no ARGB8888 format, so this format gets only the image, and
    // ui_canvas_draw_begin refuses it.
    if (format == UiCanvasFormatArgb8888Premultiplied) {
        c->image.format = UiImageFormatArgb8888;
        c->image.flags = UiImageFlagPremultiplied;
    } else {
        UiBufferFormat buffer_format =
            format == UiCanvasFormatRgb888 ? UiBufferFormatRgb888 : UiBufferFormatL8;
        c->image.format = format == UiCanvasFormatRgb888 ? UiImageFormatRgb888 : UiImageFormatL8;
        ui_buffer_init(&c->buffer, buffer_format, width, height, stride, data);
    }
    ui_obj_mark_layout_dirty(obj);
}

uint8_t* ui_canvas_get_buffer(const UiObj* obj) {
    return as_canvas(obj)->data;
}

UiCanvasFormat ui_canvas_get_format(const UiObj* obj) {
    return (UiCanvasFormat)with_buffer(obj)->format;
}

void ui_canvas_set_px(UiObj* obj, int32_t x, int32_t y, UiColor color, UiOpa opa) {
    UiCanvas* c = with_buffer(obj);
    // Out-of-range pixels are dropped, and no redraw is requested here; the owner invalidates
    // after its changes.
    if (x < 0 || y < 0 || x >= c->image.width || y >= c->image.height) return;
    put(c, pixel_at(c, x, y), color, opa);
}

UiColor ui_canvas_get_px(const UiObj* obj, int32_t x, int32_t y, UiOpa* opa) {
    UiCanvas* c = with_buffer(obj);
    // Reads through the image, so all three formats share one path; negative x or y become large
    // unsigned values.
    return ui_image_get_pixel(&c->image, (uint32_t)x, (uint32_t)y, opa);
}

void ui_canvas_fill_bg(UiObj* obj, UiColor color, UiOpa opa) {
    UiCanvas* c = with_buffer(obj);
    for (int32_t y = 0; y < c->image.height; y++) {
        for (int32_t x = 0; x < c->image.width; x++) put(c, pixel_at(c, x, y), color, opa);
    }
    // One invalidate for the whole fill rather than one per pixel.
    ui_obj_invalidate(obj);
}

bool ui_canvas_draw_begin(UiObj* obj, UiDrawContext* context) {
    UiCanvas* c = with_buffer(obj);
    vemi_check(context);
    // Returns before touching context, which stays unusable for ARGB8888.
    if (c->format == UiCanvasFormatArgb8888Premultiplied) return false;
    ui_draw_context_init(context, &c->buffer);
    return true;
}

void ui_canvas_draw_end(UiObj* obj) {
    // Goes through as_canvas rather than with_buffer, so it works even before a buffer is set.
    ui_obj_invalidate(&as_canvas(obj)->obj);
}

/* Bars. */
#include "ui/bar.h"

#include <algorithm>

#include "ui/draw.h"
#include "ui_private.h"

namespace {

// UiObj comes first so a UiObj* from the allocator can be cast to UiBar*; instance_size in the
// class makes room for the fields after it.
struct UiBar {
    UiObj obj;
    int32_t min;
    int32_t max;
    int32_t value;
};

// ui_obj_is_kind_of also accepts subclasses; the const_cast lets the const getters share this
// checked cast.
UiBar* as_bar(const UiObj* obj) {
    vemi_check(obj && ui_obj_is_kind_of(obj, &ui_bar_class), "not a bar");
    return (UiBar*)const_cast<UiObj*>(obj);
}

void bar_constructor(const UiObjClass*, UiObj* obj) {
    UiBar* bar = (UiBar*)obj;
    bar->min = 0;
    bar->max = 100;
    /* A bar is a picture of a value, not a container to scroll. */
    ui_obj_remove_flag(obj, UiObjFlagScrollable);
}

void bar_draw(UiObj* obj, const UiDrawContext* context) {
    UiBar* bar = (UiBar*)obj;
    UiArea inner;
    ui_layout_content_area(obj, &inner);
    int32_t w = ui_area_get_width(&inner), h = ui_area_get_height(&inner);
    if (w <= 0 || h <= 0) return;
    // 64-bit because max - min can exceed int32 (min -2^31, max 2^31-1); span is positive since
    // ui_bar_set_range requires min < max and the default range is 0..100.
    int64_t span = (int64_t)bar->max - bar->min, share = (int64_t)bar->value - bar->min;
    UiArea fill = inner;
    // The orientation follows the object's outer size, not the content area: a square bar fills
    // horizontally.
    if (ui_obj_get_width(obj) >= ui_obj_get_height(obj)) {
        // Width 40, range 0..100, value 25: x2 = x1 + 40 * 25 / 100 - 1 = x1 + 9, ten pixels;
        // value 0 gives x2 = x1 - 1, an empty fill.
        fill.x2 = inner.x1 + (int32_t)(w * share / span) - 1;
    } else {
        // Vertical bars grow upward from the bottom row, so y1 moves up by the filled height and
        // y2 stays.
        fill.y1 = inner.y2 - (int32_t)(h * share / span) + 1;
    }
    if (ui_area_is_empty(&fill)) return;
    UiOpa opa = ui_obj_get_style_bg_opa(obj, UiPartIndicator);
    if (opa == 0) return;
    UiDrawRectParams p;
    ui_draw_rect_params_init(&p);
    p.color = ui_obj_get_style_bg_color(obj, UiPartIndicator);
    p.grad_color = ui_obj_get_style_bg_grad_color(obj, UiPartIndicator);
    p.grad_dir = ui_obj_get_style_bg_grad_dir(obj, UiPartIndicator);
    p.radius = ui_obj_get_style_radius(obj, UiPartIndicator);
    p.opa = opa;
    // The blend mode comes from the main part, unlike the other fill styles, which come from the
    // indicator part.
    p.blend_mode = ui_obj_get_style_blend_mode(obj, UiPartMain);
    ui_draw_rect(context, &fill, &p);
}

}  // namespace

const UiObjClass ui_bar_class = {
    .base_class = &ui_obj_class,
    .constructor_cb = bar_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .draw_cb = bar_draw,
    .content_size_cb = nullptr,
    .width_def = 40,
    .height_def = 6,
    .instance_size = sizeof(UiBar),
    .name = "bar",
};

UiObj* ui_bar_alloc(UiObj* parent) {
    return ui_obj_alloc_class(&ui_bar_class, parent);
}

void ui_bar_set_range(UiObj* obj, int32_t min, int32_t max) {
    UiBar* bar = as_bar(obj);
    vemi_check(min < max, "bar range");
    bar->min = min;
    bar->max = max;
    // Clamps the old value into the new range; the invalidate below is still needed when the value
    // is unchanged, because the filled share moves with the range.
    ui_bar_set_value(obj, bar->value);
    ui_obj_invalidate(obj);
}

void ui_bar_set_value(UiObj* obj, int32_t value) {
    UiBar* bar = as_bar(obj);
    value = std::clamp(value, bar->min, bar->max);
    // Skipping the redraw for an unchanged clamped value keeps repeated sets of the same level
    // cheap.
    if (value == bar->value) return;
    bar->value = value;
    ui_obj_invalidate(obj);
}

int32_t ui_bar_get_value(const UiObj* obj) {
    return as_bar(obj)->value;
}

int32_t ui_bar_get_min(const UiObj* obj) {
    return as_bar(obj)->min;
}

int32_t ui_bar_get_max(const UiObj* obj) {
    return as_bar(obj)->max;
}

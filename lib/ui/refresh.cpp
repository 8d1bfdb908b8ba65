/* Drawing an object and its subtree: background, border, the class's content, the children
 * (clipped to the object, to its rounded corners with clip_corner) and the scrollbar. */
#include <algorithm>

#include "ui/draw.h"
#include "ui_private.h"

namespace {

// Shorthand for the cascaded value, which falls back to the property's default when no style sets
// it.
UiStyleValue prop(const UiObj* obj, UiPart part, UiStyleProp p) {
    return ui_obj_get_style_prop(obj, part, p);
}

// Paints the fill, then the border, of one part into area, both with the same radius. The blend
// mode is always read from the main part, even for the scrollbar. The fill is skipped at zero
// background opacity. The border needs both width and opacity above zero.
void draw_background(const UiObj* obj, UiPart part, const UiArea& area,
                     const UiDrawContext* context) {
    UiOpa bg_opa = (UiOpa)prop(obj, part, UiStylePropBgOpa).num;
    int32_t radius = prop(obj, part, UiStylePropRadius).num;
    UiBlendMode blend = (UiBlendMode)prop(obj, UiPartMain, UiStylePropBlendMode).num;
    if (bg_opa > 0) {
        UiDrawRectParams p;
        ui_draw_rect_params_init(&p);
        p.color = prop(obj, part, UiStylePropBgColor).color;
        p.grad_dir = (UiGradDir)prop(obj, part, UiStylePropBgGradDir).num;
        p.grad_color = prop(obj, part, UiStylePropBgGradColor).color;
        p.opa = bg_opa;
        p.radius = radius;
        p.blend_mode = blend;
        ui_draw_rect(context, &area, &p);
    }
    int32_t border_width = prop(obj, part, UiStylePropBorderWidth).num;
    UiOpa border_opa = (UiOpa)prop(obj, part, UiStylePropBorderOpa).num;
    if (border_width > 0 && border_opa > 0) {
        UiDrawBorderParams p;
        ui_draw_border_params_init(&p);
        p.color = prop(obj, part, UiStylePropBorderColor).color;
        p.opa = border_opa;
        p.width = border_width;
        p.radius = radius;
        p.blend_mode = blend;
        ui_draw_border(context, &area, &p);
    }
}

/* The vertical scrollbar along the right edge, its length the visible share of the content. */
void draw_scrollbar(const UiObj* obj, const UiDrawContext* context) {
    // Off and Active modes draw no bar here.
    if (obj->scrollbar_mode == UiScrollbarModeOff || obj->scrollbar_mode == UiScrollbarModeActive) {
        return;
    }
    UiStyleValue width;
    // The scrollbar part must set its width explicitly as a positive pixel count; a percentage or
    // content size hides the bar.
    if (!ui_obj_find_style_prop(obj, UiPartScrollbar, UiStylePropWidth, &width) ||
        ui_coord_is_pct(width.num) || width.num <= 0 || width.num == UI_SIZE_CONTENT) {
        return;
    }
    int32_t top, bottom;
    // top and bottom are the content heights hidden above and below the view, so range is the
    // whole scrollable distance.
    ui_layout_vertical_overflow(obj, &top, &bottom);
    int32_t range = top + bottom;
    // Only Auto hides the bar when nothing overflows; any other mode still draws it at full
    // length.
    if (range == 0 && obj->scrollbar_mode == UiScrollbarModeAuto) return;
    int32_t y1 = obj->coords.y1 + prop(obj, UiPartScrollbar, UiStylePropPadTop).num;
    int32_t y2 = obj->coords.y2 - prop(obj, UiPartScrollbar, UiStylePropPadBottom).num;
    int32_t track = y2 - y1 + 1;
    if (track <= 0) return;
    int32_t view = ui_obj_get_height(obj);
    // Example: with track 100, view 100 and range 300, the length is 100*100/400 = 25. It is never
    // under 4 px unless the track itself is shorter. The 64-bit product keeps the multiplication
    // from overflowing.
    int32_t length =
        std::clamp((int32_t)((int64_t)track * view / (view + range)), std::min(4, track), track);
    // Continuing the example with top 150: (100-25)*150/300 = 37 px down the track.
    int32_t offset = range ? (int32_t)((int64_t)(track - length) * top / range) : 0;
    int32_t x2 = obj->coords.x2 - prop(obj, UiPartScrollbar, UiStylePropPadRight).num;
    // The bar is width.num pixels wide, ending at the right padding.
    UiArea bar = {x2 - width.num + 1, y1 + offset, x2, y1 + offset + length - 1};
    draw_background(obj, UiPartScrollbar, bar, context);
}

}  // namespace

void ui_refresh_draw_image(const UiObj* obj, const UiDrawContext* context, const UiArea* area,
                           const UiImage* image) {
    UiDrawImageParams p;
    ui_draw_image_params_init(&p);
    p.opa = ui_obj_get_style_image_opa(obj, UiPartMain);
    p.recolor = ui_obj_get_style_image_recolor(obj, UiPartMain);
    p.recolor_opa = ui_obj_get_style_image_recolor_opa(obj, UiPartMain);
    p.blend_mode = ui_obj_get_style_blend_mode(obj, UiPartMain);
    ui_draw_image(context, area, image, &p);
}

// Recurses over the tree; a hidden object skips its whole subtree. An object outside the clip is
// still entered when its overflow is visible, because its children may reach into the clip.
void ui_refresh_draw_obj(UiObj* obj, const UiDrawContext* parent_context) {
    if (obj->flags & UiObjFlagHidden) return;
    bool overflow = obj->flags & UiObjFlagOverflowVisible;
    UiArea visible;
    bool touches = ui_area_intersect(&visible, &obj->coords, &parent_context->clip);
    if (!touches && !overflow) return;
    UiDrawContext context = *parent_context;
    UiOpa opa = (UiOpa)prop(obj, UiPartMain, UiStylePropOpa).num;
    // Opacity multiplies down the tree, so a zero at any level also hides every descendant.
    context.opa = ui_opa_mul(context.opa, opa);
    if (context.opa == 0) return;

    UiDrawContext own = context;
    // own is clipped to the object, and the background and class content are drawn only if some of
    // it is visible.
    bool own_visible = ui_draw_context_clip(&own, &obj->coords);
    if (own_visible) {
        draw_background(obj, UiPartMain, obj->coords, &own);
        const UiObjClass* c = ui_obj_class_with_draw(obj->class_p);
        if (c) c->draw_cb(obj, &own);
    }

    if (obj->child_count) {
        // With visible overflow, children get the parent's clip rather than the object's.
        // clip_corner with a positive radius also rounds their clip to the object's corners.
        UiDrawContext children = overflow ? context : own;
        if (overflow || own_visible) {
            int32_t radius = prop(obj, UiPartMain, UiStylePropRadius).num;
            if (prop(obj, UiPartMain, UiStylePropClipCorner).num && radius > 0) {
                children.round_area = obj->coords;
                children.round_radius = radius;
            }
            for (uint32_t i = 0; i < obj->child_count; i++) {
                ui_refresh_draw_obj(obj->children[i], &children);
            }
        }
    }
    // The scrollbar is drawn after the children, so it lies above them.
    if (own_visible) draw_scrollbar(obj, &own);
}

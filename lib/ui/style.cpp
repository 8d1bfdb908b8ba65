/* Style lists and the cascade that finds an object's value of a property. */
#include <vemi/core/check.h>

#include "ui/fonts.h"
#include "ui_private.h"

// Indexed by UiStyleProp. The leading false fills the Invalid slot, so the generated entries line
// up with the enum values that start at 1.
static const bool prop_inherited[UiStylePropMax] = {false,
#define UI_STYLE_PROP_INHERITED(name, Name, field, type, inherited) inherited,
                                                    UI_STYLE_PROPS(UI_STYLE_PROP_INHERITED)
#undef UI_STYLE_PROP_INHERITED
};

bool ui_style_prop_is_inherited(UiStyleProp prop) {
    vemi_check(prop > UiStylePropInvalid && prop < UiStylePropMax);
    return prop_inherited[prop];
}

void ui_style_init(UiStyle* style) {
    vemi_check(style);
    style->props = nullptr;
    style->count = 0;
}

void ui_style_reset(UiStyle* style) {
    vemi_check(style);
    // The style is freed, then emptied, so it can be filled again.
    free(style->props);
    ui_style_init(style);
}

void ui_style_set_prop(UiStyle* style, UiStyleProp prop, UiStyleValue value) {
    vemi_check(style && prop > UiStylePropInvalid && prop < UiStylePropMax);
    // A linear search replaces an existing value, so each property appears at most once. Otherwise
    // the list grows by exactly one entry per new property.
    for (uint16_t i = 0; i < style->count; i++) {
        if (style->props[i].prop == prop) {
            style->props[i].value = value;
            return;
        }
    }
    style->props =
        (UiStylePropValue*)realloc(style->props, sizeof(UiStylePropValue) * (style->count + 1u));
    style->props[style->count].prop = (uint16_t)prop;
    style->props[style->count].value = value;
    style->count++;
}

bool ui_style_get_prop(const UiStyle* style, UiStyleProp prop, UiStyleValue* value) {
    // Has no null check. Returning the first match is enough because the setter keeps properties
    // unique.
    for (uint16_t i = 0; i < style->count; i++) {
        if (style->props[i].prop == prop) {
            *value = style->props[i].value;
            return true;
        }
    }
    return false;
}

bool ui_style_remove_prop(UiStyle* style, UiStyleProp prop) {
    vemi_check(style);
    for (uint16_t i = 0; i < style->count; i++) {
        if (style->props[i].prop != prop) continue;
        // The last entry is moved into the hole, so property order is not kept. An emptied style
        // is reset, which frees its list.
        style->props[i] = style->props[style->count - 1];
        if (--style->count == 0) ui_style_reset(style);
        return true;
    }
    return false;
}

void ui_style_report_change(const UiStyle* style) {
    vemi_check(style);
    // The style itself is not examined: every display is laid out again and redrawn whole.
    for (UiDisplay* display : ui_g()->displays) {
        ui_display_mark_layout_dirty(display);
        ui_display_invalidate(display, nullptr);
    }
}

/* ---- On objects ---- */

/* Whether a property can move or size anything; colours and opacities only need a redraw,
 * which keeps an animated colour from laying the screen out at every frame. */
static bool affects_layout(UiStyleProp prop) {
    switch (prop) {
        case UiStylePropBgColor:
        case UiStylePropBgOpa:
        case UiStylePropBgGradColor:
        case UiStylePropBgGradDir:
        case UiStylePropBorderColor:
        case UiStylePropBorderOpa:
        case UiStylePropImageOpa:
        case UiStylePropImageRecolor:
        case UiStylePropImageRecolorOpa:
        case UiStylePropTextColor:
        case UiStylePropTextOpa:
        case UiStylePropTextAlign:
        case UiStylePropRadius:
        case UiStylePropClipCorner:
        case UiStylePropOpa:
        case UiStylePropBlendMode:
        case UiStylePropAnimDuration:
            return false;
        default:
            return true;
    }
}

static void style_changed(UiObj* obj, UiStyleProp prop = UiStylePropInvalid) {
    ui_obj_invalidate(obj);
    // Without a property, as when whole styles are added or removed, layout is always marked
    // dirty.
    if (prop == UiStylePropInvalid || affects_layout(prop)) ui_obj_mark_layout_dirty(obj);
}

void ui_obj_add_style(UiObj* obj, const UiStyle* style, UiSelector selector) {
    vemi_check(obj && style);
    // Appended at the end, so it wins ties against earlier styles in find_own.
    obj->styles = (UiObjStyle*)realloc(obj->styles, sizeof(UiObjStyle) * (obj->style_count + 1));
    obj->styles[obj->style_count++] = {const_cast<UiStyle*>(style), selector, false};
    style_changed(obj);
}

static void remove_style_at(UiObj* obj, uint32_t index) {
    UiObjStyle entry = obj->styles[index];
    // Local styles belong to the object and are freed; shared styles are only dropped. Shifting
    // the entries keeps their order, which decides ties.
    if (entry.local) {
        ui_style_reset(entry.style);
        free(entry.style);
    }
    for (uint32_t i = index + 1; i < obj->style_count; i++) obj->styles[i - 1] = obj->styles[i];
    if (--obj->style_count == 0) {
        free(obj->styles);
        obj->styles = nullptr;
    }
}

void ui_obj_remove_style(UiObj* obj, const UiStyle* style, UiSelector selector) {
    vemi_check(obj);
    // Walks backward so a removal at i does not move entries still to be visited. The part must
    // match exactly, UiStateAny matches every state, and local entries are never removed here.
    // Layout is dirtied even if nothing matched.
    for (uint32_t i = obj->style_count; i-- > 0;) {
        const UiObjStyle& e = obj->styles[i];
        if (e.local || (style && e.style != style)) continue;
        if (UI_SELECTOR_PART(e.selector) != UI_SELECTOR_PART(selector)) continue;
        if (UI_SELECTOR_STATE(selector) != UiStateAny &&
            UI_SELECTOR_STATE(e.selector) != UI_SELECTOR_STATE(selector)) {
            continue;
        }
        remove_style_at(obj, i);
    }
    style_changed(obj);
}

void ui_obj_remove_style_all(UiObj* obj) {
    vemi_check(obj);
    while (obj->style_count) remove_style_at(obj, obj->style_count - 1);
    style_changed(obj);
}

void ui_obj_set_local_style_prop(UiObj* obj, UiStyleProp prop, UiStyleValue value,
                                 UiSelector selector) {
    vemi_check(obj);
    UiStyle* local = nullptr;
    // There is at most one local style per exact selector. It is created on first use and
    // appended.
    for (uint32_t i = 0; i < obj->style_count; i++) {
        if (obj->styles[i].local && obj->styles[i].selector == selector) {
            local = obj->styles[i].style;
            break;
        }
    }
    if (!local) {
        local = (UiStyle*)malloc(sizeof(UiStyle));
        ui_style_init(local);
        obj->styles =
            (UiObjStyle*)realloc(obj->styles, sizeof(UiObjStyle) * (obj->style_count + 1));
        obj->styles[obj->style_count++] = {local, selector, true};
    }
    UiStyleValue old;
    // An unchanged value returns without invalidating. memcmp compares the whole union, so values
    // count as equal only when every byte matches.
    if (ui_style_get_prop(local, prop, &old) && memcmp(&old, &value, sizeof(value)) == 0) return;
    ui_style_set_prop(local, prop, value);
    style_changed(obj, prop);
}

bool ui_obj_remove_local_style_prop(UiObj* obj, UiStyleProp prop, UiSelector selector) {
    vemi_check(obj);
    for (uint32_t i = 0; i < obj->style_count; i++) {
        UiObjStyle& e = obj->styles[i];
        if (!e.local || e.selector != selector) continue;
        // The matching local style is the only one with this selector, so a miss there means no
        // value exists. An emptied local style, already reset by the remove, is then dropped from
        // the object and freed.
        if (!ui_style_remove_prop(e.style, prop)) return false;
        if (e.style->count == 0) remove_style_at(obj, i);
        style_changed(obj, prop);
        return true;
    }
    return false;
}

/* Step 1 of the cascade: the object's own styles. Later entries are looked at first, so that
 * at an equal weight the later-added style is the one kept. */
static bool find_own(const UiObj* obj, UiPart part, UiStyleProp prop, UiStyleValue* value) {
    // The weight is the selector's state bits shifted left, with the local bit at the bottom. A
    // focused added style weighs 4, a focused local one 5 and a pressed added one 16. The walk
    // runs backward and needs a strictly higher weight, so at an equal weight the later entry,
    // found first, is kept. A style lacking the property leaves best unchanged.
    int32_t best = -1;
    for (uint32_t i = obj->style_count; i-- > 0;) {
        const UiObjStyle& e = obj->styles[i];
        if (UI_SELECTOR_PART(e.selector) != part) continue;
        uint32_t state = UI_SELECTOR_STATE(e.selector);
        // Skips a style that requires any state the object is not in.
        if (state & ~(uint32_t)obj->state) continue;
        int32_t weight = (int32_t)(state << 1) | (e.local ? 1 : 0);
        if (weight <= best) continue;
        UiStyleValue v;
        if (!ui_style_get_prop(e.style, prop, &v)) continue;
        best = weight;
        *value = v;
    }
    return best >= 0;
}

bool ui_obj_find_style_prop(const UiObj* obj, UiPart part, UiStyleProp prop, UiStyleValue* value) {
    vemi_check(obj && value && prop > UiStylePropInvalid && prop < UiStylePropMax);
    if (find_own(obj, part, prop, value)) return true;
    // Only inherited properties look further. Each ancestor is searched for its main part only,
    // using its own styles and never a default.
    if (!prop_inherited[prop]) return false;
    for (const UiObj* p = obj->parent; p; p = p->parent) {
        if (find_own(p, UiPartMain, prop, value)) return true;
    }
    return false;
}

// The value used when the cascade finds nothing. Width and height come from the class, and the
// maximum sizes are UI_COORD_MAX, so sizes are uncapped by default.
static UiStyleValue default_value(const UiObj* obj, UiStyleProp prop) {
    UiStyleValue v;
    v.num = 0;
    switch (prop) {
        case UiStylePropWidth:
            v.num = ui_obj_class_width_def(obj->class_p);
            break;
        case UiStylePropHeight:
            v.num = ui_obj_class_height_def(obj->class_p);
            break;
        case UiStylePropMaxWidth:
        case UiStylePropMaxHeight:
            v.num = UI_COORD_MAX;
            break;
        case UiStylePropBgColor:
            v.color = ui_color_hex(0xFFFFFF);
            break;
        case UiStylePropOpa:
        case UiStylePropTextOpa:
        case UiStylePropImageOpa:
        case UiStylePropBorderOpa:
            v.num = UI_OPA_COVER;
            break;
        case UiStylePropTextFont:
            v.ptr = ui_get_default_font();
            break;
        case UiStylePropTextAlign:
            v.num = UiTextAlignAuto;
            break;
        default: /* black, transparent, 0, none, start, row, normal blending */
            v.color = ui_color_hex(0);
            break;
    }
    return v;
}

UiStyleValue ui_obj_get_style_prop(const UiObj* obj, UiPart part, UiStyleProp prop) {
    UiStyleValue v;
    if (ui_obj_find_style_prop(obj, part, prop, &v)) return v;
    return default_value(obj, prop);
}

/*
 * Styles: lists of property values that objects take their look and geometry from.
 *
 * A style is added to an object with a selector (a part of the object, ORed with a state):
 * it applies to that part while the object is in every state the selector names. The value of
 * a property for an object's part is found like this:
 *   1. among the styles added for that part whose states the object all has, the one with the
 *      highest state wins (default < checked < focused < edited < pressed < disabled, compared
 *      as numbers); at the same state a local value (set on the object itself) beats an added
 *      style, and a later-added style beats an earlier one;
 *   2. if no style has it and the property is inherited (the text properties), the parent's
 *      value for its main part, and so on up to the root;
 *   3. otherwise the property's default: background white but transparent, text black,
 *      opacities cover, paddings, margins and radius 0, the toolkit's default font; width and
 *      height come from the object's class.
 *
 * Styles are owned by whoever made them (a theme keeps its styles for ever); an object keeps a
 * pointer. A shared style changed after it was added must be reported with
 * ui_style_report_change so the displays redraw.
 *
 * The property list below (UI_STYLE_PROPS) generates for each property `name`:
 *   ui_style_set_<name>(style, value)                style setter
 *   ui_obj_set_style_<name>(obj, value, selector)    local value on one object
 *   ui_obj_get_style_<name>(obj, part)               the value after the cascade
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ui/color.h"
#include "ui/draw.h"
#include "ui/font.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UiObj UiObj;

/* ---- Coordinates with special values: content size and percentages ---- */

/* Sizes and positions are pixels, or one of these encodings (never a real pixel value). */
#define UI_COORD_SPECIAL_FLAG (1 << 29)
#define UI_COORD_MAX ((1 << 28) - 1)
/* Size to the content: children (with padding) or the object's own content (text, image). */
#define UI_SIZE_CONTENT (UI_COORD_SPECIAL_FLAG | 2001)
/* A percentage (0 to 1000) of the parent's content width or height. */
#define UI_PCT(v) (UI_COORD_SPECIAL_FLAG | ((v) < 0 ? 0 : (v) > 1000 ? 1000 : (v)))

/* Special values lie in [2^29, 2^30): above every real coordinate, and never negative. */
static inline bool ui_coord_is_pct(int32_t c) {
    return c >= UI_COORD_SPECIAL_FLAG && c <= (UI_COORD_SPECIAL_FLAG | 1000);
}
static inline int32_t ui_coord_get_pct(int32_t c) {
    return c & ~UI_COORD_SPECIAL_FLAG;
}

/* ---- Selectors: part | state ---- */

/* States and parts share one enumeration, so that a selector reads UiPartMain | UiStateFocused. */
enum {
    UiStateDefault = 0x00,
    UiStateChecked = 0x01,
    UiStateFocused = 0x02,
    UiStateEdited = 0x04,
    UiStatePressed = 0x08,
    UiStateDisabled = 0x10,
    UiStateAny = 0xFF,

    UiPartMain = 0x000,
    UiPartScrollbar = 0x100,
    UiPartIndicator = 0x200,
};
typedef uint32_t UiState;
typedef uint32_t UiPart;

/* A part ORed with states, e.g. UiPartIndicator | UiStateFocused. */
typedef uint32_t UiSelector;

#define UI_SELECTOR_PART(sel) ((UiPart)((sel)&0xFF00))
#define UI_SELECTOR_STATE(sel) ((uint32_t)((sel)&0xFF))

/* ---- Enumerated property values ---- */

/* Where an object sits in its parent's content area, or (Out...) around another object. */
typedef enum {
    UiAlignDefault = 0, /* top-left */
    UiAlignTopLeft,
    UiAlignTopMid,
    UiAlignTopRight,
    UiAlignBottomLeft,
    UiAlignBottomMid,
    UiAlignBottomRight,
    UiAlignLeftMid,
    UiAlignRightMid,
    UiAlignCenter,
    UiAlignOutTopLeft,
    UiAlignOutTopMid,
    UiAlignOutTopRight,
    UiAlignOutBottomLeft,
    UiAlignOutBottomMid,
    UiAlignOutBottomRight,
    UiAlignOutLeftTop,
    UiAlignOutLeftMid,
    UiAlignOutLeftBottom,
    UiAlignOutRightTop,
    UiAlignOutRightMid,
    UiAlignOutRightBottom,
    UiAlignMax,
} UiAlign;

typedef enum {
    UiLayoutNone = 0,
    UiLayoutFlex = 1,
} UiLayout;

typedef enum {
    UiFlexFlowRow = 0,
    UiFlexFlowColumn = 1,
    UiFlexFlowRowReverse = 2,    /* children in reverse order, still from the start */
    UiFlexFlowColumnReverse = 3, /* children in reverse order, still from the top */
} UiFlexFlow;

typedef enum {
    UiFlexAlignStart = 0,
    UiFlexAlignCenter,
    UiFlexAlignEnd,
    UiFlexAlignSpaceEvenly,
    UiFlexAlignSpaceAround,
    UiFlexAlignSpaceBetween,
} UiFlexAlign;

/* ---- Properties ---- */

/* P(name, Name, value field, C type, inherited) */
#define UI_STYLE_PROPS(P)                                        \
    P(width, Width, num, int32_t, false)                         \
    P(min_width, MinWidth, num, int32_t, false)                  \
    P(max_width, MaxWidth, num, int32_t, false)                  \
    P(height, Height, num, int32_t, false)                       \
    P(min_height, MinHeight, num, int32_t, false)                \
    P(max_height, MaxHeight, num, int32_t, false)                \
    P(x, X, num, int32_t, false)                                 \
    P(y, Y, num, int32_t, false)                                 \
    P(align, Align, num, UiAlign, false)                         \
    P(translate_x, TranslateX, num, int32_t, false)              \
    P(translate_y, TranslateY, num, int32_t, false)              \
    P(pad_top, PadTop, num, int32_t, false)                      \
    P(pad_bottom, PadBottom, num, int32_t, false)                \
    P(pad_left, PadLeft, num, int32_t, false)                    \
    P(pad_right, PadRight, num, int32_t, false)                  \
    P(pad_row, PadRow, num, int32_t, false)                      \
    P(pad_column, PadColumn, num, int32_t, false)                \
    P(margin_top, MarginTop, num, int32_t, false)                \
    P(margin_bottom, MarginBottom, num, int32_t, false)          \
    P(margin_left, MarginLeft, num, int32_t, false)              \
    P(margin_right, MarginRight, num, int32_t, false)            \
    P(bg_color, BgColor, color, UiColor, false)                  \
    P(bg_opa, BgOpa, num, UiOpa, false)                          \
    P(bg_grad_color, BgGradColor, color, UiColor, false)         \
    P(bg_grad_dir, BgGradDir, num, UiGradDir, false)             \
    P(border_color, BorderColor, color, UiColor, false)          \
    P(border_opa, BorderOpa, num, UiOpa, false)                  \
    P(border_width, BorderWidth, num, int32_t, false)            \
    P(image_opa, ImageOpa, num, UiOpa, false)                    \
    P(image_recolor, ImageRecolor, color, UiColor, false)        \
    P(image_recolor_opa, ImageRecolorOpa, num, UiOpa, false)     \
    P(text_color, TextColor, color, UiColor, true)               \
    P(text_opa, TextOpa, num, UiOpa, true)                       \
    P(text_font, TextFont, ptr, const UiFont*, true)             \
    P(text_letter_space, TextLetterSpace, num, int32_t, true)    \
    P(text_line_space, TextLineSpace, num, int32_t, true)        \
    P(text_align, TextAlign, num, UiTextAlign, true)             \
    P(radius, Radius, num, int32_t, false)                       \
    P(clip_corner, ClipCorner, num, bool, false)                 \
    P(opa, Opa, num, UiOpa, false)                               \
    P(blend_mode, BlendMode, num, UiBlendMode, false)            \
    P(anim_duration, AnimDuration, num, uint32_t, false)         \
    P(layout, Layout, num, UiLayout, false)                      \
    P(flex_flow, FlexFlow, num, UiFlexFlow, false)               \
    P(flex_main_place, FlexMainPlace, num, UiFlexAlign, false)   \
    P(flex_cross_place, FlexCrossPlace, num, UiFlexAlign, false) \
    P(flex_grow, FlexGrow, num, uint8_t, false)

typedef enum {
    UiStylePropInvalid = 0,
#define UI_STYLE_PROP_ENUM(name, Name, field, type, inherited) UiStyleProp##Name,
    UI_STYLE_PROPS(UI_STYLE_PROP_ENUM)
#undef UI_STYLE_PROP_ENUM
        UiStylePropMax,
} UiStyleProp;

typedef union {
    int32_t num;
    const void* ptr;
    UiColor color;
} UiStyleValue;

typedef struct {
    uint16_t prop; /* UiStyleProp */
    UiStyleValue value;
} UiStylePropValue;

typedef struct UiStyle {
    UiStylePropValue* props; /* heap, grown by the setters */
    uint16_t count;
} UiStyle;

/* An empty style; ui_style_reset frees its list (and empties it). */
void ui_style_init(UiStyle* style);
void ui_style_reset(UiStyle* style);

/* Sets (or replaces) one property; an invalid property is a fatal check. */
void ui_style_set_prop(UiStyle* style, UiStyleProp prop, UiStyleValue value);
/* Whether the style has the property, and its value. */
bool ui_style_get_prop(const UiStyle* style, UiStyleProp prop, UiStyleValue* value);
/* Removes a property; false if it was not there. */
bool ui_style_remove_prop(UiStyle* style, UiStyleProp prop);

/* Inherited properties take the parent's value when no style of the object sets them. */
bool ui_style_prop_is_inherited(UiStyleProp prop);

/* Tells every display that a style that objects already use has changed. */
void ui_style_report_change(const UiStyle* style);

/* ---- Styles on objects ---- */

/* Adds a style (kept by pointer) for a part and states. */
void ui_obj_add_style(UiObj* obj, const UiStyle* style, UiSelector selector);
/* Removes the style for that selector (UiStateAny | part... matches every state of the part;
 * a null style matches every style); local values stay. */
void ui_obj_remove_style(UiObj* obj, const UiStyle* style, UiSelector selector);
/* Removes every added style and every local value. */
void ui_obj_remove_style_all(UiObj* obj);

/* A local value of one object, for one selector. */
void ui_obj_set_local_style_prop(UiObj* obj, UiStyleProp prop, UiStyleValue value,
                                 UiSelector selector);
/* Removes a local value; false if there was none. */
bool ui_obj_remove_local_style_prop(UiObj* obj, UiStyleProp prop, UiSelector selector);

/* The value after the cascade (see the top of this file). */
UiStyleValue ui_obj_get_style_prop(const UiObj* obj, UiPart part, UiStyleProp prop);
/* Like ui_obj_get_style_prop but false, instead of a default, when neither the object's styles
 * nor (for inherited properties) its ancestors' set the property. */
bool ui_obj_find_style_prop(const UiObj* obj, UiPart part, UiStyleProp prop, UiStyleValue* value);

#define UI_STYLE_ACCESSORS(name, Name, field, type, inherited)                            \
    static inline void ui_style_set_##name(UiStyle* style, type v) {                      \
        UiStyleValue value;                                                               \
        value.ptr = NULL;                                                                 \
        value.field = v;                                                                  \
        ui_style_set_prop(style, UiStyleProp##Name, value);                               \
    }                                                                                     \
    static inline void ui_obj_set_style_##name(UiObj* obj, type v, UiSelector selector) { \
        UiStyleValue value;                                                               \
        value.ptr = NULL;                                                                 \
        value.field = v;                                                                  \
        ui_obj_set_local_style_prop(obj, UiStyleProp##Name, value, selector);             \
    }                                                                                     \
    static inline type ui_obj_get_style_##name(const UiObj* obj, UiPart part) {           \
        return (type)ui_obj_get_style_prop(obj, part, UiStyleProp##Name).field;           \
    }
UI_STYLE_PROPS(UI_STYLE_ACCESSORS)
#undef UI_STYLE_ACCESSORS

/* Shorthands over several properties. */
static inline void ui_style_set_pad_all(UiStyle* style, int32_t v) {
    ui_style_set_pad_top(style, v);
    ui_style_set_pad_bottom(style, v);
    ui_style_set_pad_left(style, v);
    ui_style_set_pad_right(style, v);
}
static inline void ui_style_set_pad_hor(UiStyle* style, int32_t v) {
    ui_style_set_pad_left(style, v);
    ui_style_set_pad_right(style, v);
}
static inline void ui_style_set_pad_ver(UiStyle* style, int32_t v) {
    ui_style_set_pad_top(style, v);
    ui_style_set_pad_bottom(style, v);
}
static inline void ui_style_set_pad_gap(UiStyle* style, int32_t v) {
    ui_style_set_pad_row(style, v);
    ui_style_set_pad_column(style, v);
}
static inline void ui_obj_set_style_pad_all(UiObj* obj, int32_t v, UiSelector selector) {
    ui_obj_set_style_pad_top(obj, v, selector);
    ui_obj_set_style_pad_bottom(obj, v, selector);
    ui_obj_set_style_pad_left(obj, v, selector);
    ui_obj_set_style_pad_right(obj, v, selector);
}
static inline void ui_obj_set_style_pad_gap(UiObj* obj, int32_t v, UiSelector selector) {
    ui_obj_set_style_pad_row(obj, v, selector);
    ui_obj_set_style_pad_column(obj, v, selector);
}

#ifdef __cplusplus
}
#endif

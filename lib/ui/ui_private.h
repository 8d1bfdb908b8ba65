/* What the toolkit's modules share behind the public headers. */
#pragma once

#include <vemi/core/check.h>
#include <vemi/core/cpp_alloc.h>
#include <vemi/core/mutex.h>

#include "ui/display.h"
#include "ui/fs.h"
#include "ui/obj.h"
#include "ui/os.h"
#include "ui/style.h"
#include "ui/theme.h"
#include "ui/timer.h"
#include "ui/ui.h"

/* One entry of an object's style list. Local values live in a style of their own that the
 * entry owns. */
struct UiObjStyle {
    UiStyle* style;
    UiSelector selector;
    bool local;
};

struct UiAnim;

struct UiGlobal {
    UiOsHooks os = {};
    void* lock = nullptr;
    UiTickCb tick_cb = nullptr;
    UiLogPrintCb log_cb = nullptr;
    const UiFont* default_font = nullptr;
    vemi::vector<UiDisplay*> displays;
    UiDisplay* default_display = nullptr;
    /* Timers in creation order; deleted ones are left as null while the handler walks them. */
    vemi::vector<UiTimer*> timers;
    uint32_t timer_walks = 0;
    bool timers_changed = false;
    /* Running animations, as the timers. */
    vemi::vector<UiAnim*> anims;
    vemi::vector<void*> anim_graveyard; /* taken out of the list, freed after the walk */
    uint32_t anim_walks = 0;
    UiTimer* anim_timer = nullptr;
    vemi::vector<UiGroup*> groups;
    vemi::vector<UiFsDriver*> fs_drivers;
    char fs_default_letter = 'C';
};

extern UiGlobal* ui_global;

/* A fatal check that the toolkit is up; returns it. */
UiGlobal* ui_g();

/* ---- log ---- */
void ui_log(UiLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* ---- objects ---- */
/* A root of a display (screen or layer), with no theme styles. */
UiObj* ui_obj_alloc_root(UiDisplay* display);
/* The nearest class in the chain with a draw or content-size hook. */
const UiObjClass* ui_obj_class_with_draw(const UiObjClass* class_p);
const UiObjClass* ui_obj_class_with_content_size(const UiObjClass* class_p);
/* Width and height defaults through the class chain. */
int32_t ui_obj_class_width_def(const UiObjClass* class_p);
int32_t ui_obj_class_height_def(const UiObjClass* class_p);

/* A screen made with a null parent, or a display's root, leaves its display's lists. */
void ui_obj_free_root(UiObj* root);

/* ---- layout (layout.cpp) ---- */
/* Lays out one root and everything below it; invalidates what moved and sends size-changed
 * events. */
void ui_layout_root(UiObj* root);
/* The area the children of obj are placed in (its coords inside the padding). */
void ui_layout_content_area(const UiObj* obj, UiArea* area);
/* The area the visible children of obj take, margins included; *any false when none. */
void ui_layout_children_extent(const UiObj* obj, UiArea* extent, bool* any);
/* How far the content reaches above and below the object (0 when it does not), as laid out. */
void ui_layout_vertical_overflow(const UiObj* obj, int32_t* top, int32_t* bottom);

/* ---- displays (display.cpp) ---- */
void ui_display_mark_layout_dirty(UiDisplay* display);
/* A screen made with ui_obj_alloc(NULL) joins (and on deletion leaves) its display. */
void ui_display_add_screen(UiDisplay* display, UiObj* screen);
void ui_display_remove_screen(UiDisplay* display, UiObj* screen);
/* Lays out the display's roots if something changed since the last pass. */
void ui_display_update_layout(UiDisplay* display);
/* Draws one object and its subtree (refresh.cpp). */
void ui_refresh_draw_obj(UiObj* obj, const UiDrawContext* context);
/* Draws an image into `area` with the object's image styles (opacity, recolour, blend mode). */
void ui_refresh_draw_image(const UiObj* obj, const UiDrawContext* context, const UiArea* area,
                           const UiImage* image);

/* ---- animations and groups ---- */
void ui_anim_delete_all_of(void* var);
void ui_anim_free_all();
void ui_group_remove_obj_internal(UiObj* obj);
void ui_group_free_all();

/* ---- small helpers ---- */
static inline UiObj* ui_obj_root_of(UiObj* obj) {
    while (obj->parent) obj = obj->parent;
    return obj;
}

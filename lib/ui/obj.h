/*
 * Objects: the retained tree that the displays draw.
 *
 * Every object has a class, a parent (none for a screen or a display layer), children in
 * creation order, styles (style.h), flags, states, event callbacks and a pointer of user data.
 * Its area on the display is worked out by the layout (sizes, alignment, flex) before each
 * refresh, or at once by ui_obj_update_layout.
 *
 * Classes are records chained to a base class. Creating an object allocates the most derived
 * class's instance size (zero-filled), runs the constructors from the base to the most derived
 * class, lets the display's theme add its styles, and tells the parent (UiEventChildCreated).
 * Deleting an object sends UiEventDelete, deletes its children, drops the animations that
 * target it and its place in a focus group, then runs the destructors from the most derived
 * class to the base.
 *
 * A class of the firmware's own embeds UiObj as the first member of its instance:
 *     typedef struct { UiObj obj; int32_t value; } Gauge;
 *     const UiObjClass gauge_class = {.base_class = &ui_obj_class, .constructor_cb = ...,
 *                                     .instance_size = sizeof(Gauge), .name = "gauge"};
 *     Gauge* g = (Gauge*)ui_obj_alloc_class(&gauge_class, parent);
 *
 * All calls are made with the GUI lock held (ui.h). Misuse (null objects, indexes out of
 * range) is a fatal check.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ui/area.h"
#include "ui/style.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UiObj UiObj;
typedef struct UiObjClass UiObjClass;
typedef struct UiDisplay UiDisplay;
typedef struct UiGroup UiGroup;

/* ---- Events ---- */

typedef enum {
    UiEventAll = 0, /* as a filter: every event */
    UiEventDelete,  /* the object is about to be deleted (children still there) */
    UiEventSizeChanged,
    UiEventChildCreated, /* param: the new child (after its theme styles) */
    UiEventChildDeleted, /* param: the child, already gone (do not touch it) */
    UiEventFocused,
    UiEventDefocused,
    UiEventScroll,       /* the object's scroll position changed */
    UiEventRefreshStart, /* display: a refresh begins */
    UiEventRefreshReady, /* display: a frame was rendered and flushed */
    UiEventScreenLoaded, /* display: param is the new active screen */
    UiEventMax,
} UiEventCode;

typedef struct UiEvent {
    UiEventCode code;
    void* target;    /* the UiObj (or UiDisplay for display events) the event is about */
    void* param;     /* see the codes */
    void* user_data; /* of the callback being called */
} UiEvent;

typedef void (*UiEventCb)(UiEvent* event);

typedef struct {
    UiEventCb cb;
    UiEventCode filter;
    void* user_data;
} UiEventHandler;

/* ---- Classes ---- */

struct UiObjClass {
    const UiObjClass* base_class;
    /* After the base class's constructor; may create children. */
    void (*constructor_cb)(const UiObjClass* class_p, UiObj* obj);
    /* Before the base class's destructor; frees what the constructor took. */
    void (*destructor_cb)(const UiObjClass* class_p, UiObj* obj);
    /* Every event of an object of this class or a derived one, after the object's own
     * callbacks; the most derived class first. */
    void (*event_cb)(const UiObjClass* class_p, UiEvent* event);
    /* Draws the class's content (text, image...) after the background; clip, opacity and blend
     * are set up in the context. The nearest class in the chain that has one is used. */
    void (*draw_cb)(UiObj* obj, const UiDrawContext* context);
    /* The size of the class's own content (text, image) for content-sized objects, given the
     * width available for it (for wrapping text); the nearest in the chain is used. */
    void (*content_size_cb)(UiObj* obj, int32_t available_width, int32_t* width, int32_t* height);
    /* Default width and height (pixels, UI_PCT(..) or UI_SIZE_CONTENT); 0 takes the base
     * class's. */
    int32_t width_def;
    int32_t height_def;
    uint32_t instance_size; /* 0 takes the base class's */
    const char* name;
};

/* The plain object (content-sized); screens and display layers are plain objects without a
 * parent. */
extern const UiObjClass ui_obj_class;

/* ---- Flags ---- */

typedef enum {
    UiObjFlagHidden = 1u << 0,          /* not drawn, skipped by layouts and focus moves */
    UiObjFlagScrollable = 1u << 1,      /* children can be scrolled (set by default) */
    UiObjFlagScrollOnFocus = 1u << 2,   /* focusing it scrolls it into view (set by default) */
    UiObjFlagIgnoreLayout = 1u << 3,    /* the parent's flex layout leaves it alone */
    UiObjFlagOverflowVisible = 1u << 4, /* children are not clipped to this object */
} UiObjFlag;

typedef enum {
    UiScrollbarModeOff = 0,
    UiScrollbarModeOn,     /* always shown */
    UiScrollbarModeActive, /* while being scrolled: never, as scrolling here is instant */
    UiScrollbarModeAuto,   /* when the content is taller than the object (the default) */
} UiScrollbarMode;

typedef enum {
    UiScrollSnapNone = 0,
    UiScrollSnapStart,
    UiScrollSnapEnd,
    UiScrollSnapCenter,
} UiScrollSnap;

/* An object. Its members belong to the toolkit: read and change them only through the
 * functions below. */
struct UiObj {
    const UiObjClass* class_p;
    UiObj* parent;
    UiDisplay* display;
    UiObj** children;
    uint32_t child_count;
    struct UiObjStyle* styles; /* added styles and local values, in the order added */
    uint32_t style_count;
    UiEventHandler* handlers;
    uint32_t handler_count;
    void* user_data;
    UiGroup* group;
    UiArea coords; /* on the display, after layout, scrolling and translation */
    int32_t scroll_x;
    int32_t scroll_y;
    uint32_t flags;
    uint8_t state;
    uint8_t scrollbar_mode;
    uint8_t snap_x;
    uint8_t snap_y;
    bool deleting;
    bool laid_out; /* has been through a layout pass (its size is known) */
};

/* ---- Creation and deletion ---- */

/* A plain object. A null parent makes a screen on the default display (ui_display_load_screen
 * shows it). */
UiObj* ui_obj_alloc(UiObj* parent);
/* An object of a class (see the top of this file). */
UiObj* ui_obj_alloc_class(const UiObjClass* class_p, UiObj* parent);
/* Deletes the object and everything below it. */
void ui_obj_free(UiObj* obj);
/* Deletes the children only. */
void ui_obj_clean(UiObj* obj);

/* ---- Classes ---- */

const UiObjClass* ui_obj_get_class(const UiObj* obj);
/* Exactly this class (themes pick their styles so). */
bool ui_obj_has_class(const UiObj* obj, const UiObjClass* class_p);
/* This class or one derived from it. */
bool ui_obj_is_kind_of(const UiObj* obj, const UiObjClass* class_p);

/* ---- Tree ---- */

UiObj* ui_obj_get_parent(const UiObj* obj);
uint32_t ui_obj_get_child_count(const UiObj* obj);
/* The child at index (creation order); negative indexes count from the end (-1 = last).
 * Out of range is a fatal check. */
UiObj* ui_obj_get_child(const UiObj* obj, int32_t index);
/* Position among its parent's children (0 for a root). */
uint32_t ui_obj_get_index(const UiObj* obj);
/* The root above the object (a screen or a display layer). */
UiObj* ui_obj_get_screen(const UiObj* obj);
UiDisplay* ui_obj_get_display(const UiObj* obj);

/* ---- Flags, states, user data ---- */

void ui_obj_add_flag(UiObj* obj, uint32_t flags);
void ui_obj_remove_flag(UiObj* obj, uint32_t flags);
/* Whether all of the flags are set. */
bool ui_obj_has_flag(const UiObj* obj, uint32_t flags);

void ui_obj_add_state(UiObj* obj, uint32_t states);
void ui_obj_remove_state(UiObj* obj, uint32_t states);
/* Whether all of the states are set. */
bool ui_obj_has_state(const UiObj* obj, uint32_t states);
uint32_t ui_obj_get_state(const UiObj* obj);

void ui_obj_set_user_data(UiObj* obj, void* user_data);
void* ui_obj_get_user_data(const UiObj* obj);

/* ---- Events ---- */

/* Calls cb(event) for every event of that code (UiEventAll: every event), in the order added.
 * Callbacks must not delete the object the event is sent to. */
void ui_obj_add_event_cb(UiObj* obj, UiEventCb cb, UiEventCode filter, void* user_data);
/* Removes the first registration of cb; false if there was none. */
bool ui_obj_remove_event_cb(UiObj* obj, UiEventCb cb);
/* Sends an event to the object's callbacks, then to its classes. */
void ui_obj_send_event(UiObj* obj, UiEventCode code, void* param);

/* ---- Position and size (local style values, UiStateDefault) ---- */

void ui_obj_set_pos(UiObj* obj, int32_t x, int32_t y);
void ui_obj_set_x(UiObj* obj, int32_t x);
void ui_obj_set_y(UiObj* obj, int32_t y);
/* Pixels, UI_PCT(..) or UI_SIZE_CONTENT. */
void ui_obj_set_size(UiObj* obj, int32_t width, int32_t height);
void ui_obj_set_width(UiObj* obj, int32_t width);
void ui_obj_set_height(UiObj* obj, int32_t height);
void ui_obj_set_align(UiObj* obj, UiAlign align);
/* Align plus offset. */
void ui_obj_align(UiObj* obj, UiAlign align, int32_t x_ofs, int32_t y_ofs);
/* Places the object once next to (or inside) another object: works out the position now and
 * stores it as x and y with top-left alignment, so a later ui_obj_set_x moves it from the
 * parent's content edge. */
void ui_obj_align_to(UiObj* obj, const UiObj* base, UiAlign align, int32_t x_ofs, int32_t y_ofs);

/* Runs the layout of the object's screen now, so that the getters below are current. */
void ui_obj_update_layout(UiObj* obj);

/* Results of the last layout. x and y are relative to the parent's content area. */
int32_t ui_obj_get_x(const UiObj* obj);
int32_t ui_obj_get_y(const UiObj* obj);
int32_t ui_obj_get_width(const UiObj* obj);
int32_t ui_obj_get_height(const UiObj* obj);
int32_t ui_obj_get_content_width(const UiObj* obj);
int32_t ui_obj_get_content_height(const UiObj* obj);
/* The area on the display. */
void ui_obj_get_coords(const UiObj* obj, UiArea* area);

/* Asks for a redraw of the object's area. */
void ui_obj_invalidate(const UiObj* obj);
/* The styles or the content changed: redraw, and lay the screen out again. */
void ui_obj_mark_layout_dirty(UiObj* obj);

/* ---- Scrolling (always instant: there are no scroll animations on this device) ---- */

void ui_obj_set_scrollbar_mode(UiObj* obj, UiScrollbarMode mode);
UiScrollbarMode ui_obj_get_scrollbar_mode(const UiObj* obj);
/* Where a child scrolled into view comes to rest. */
void ui_obj_set_scroll_snap_x(UiObj* obj, UiScrollSnap snap);
void ui_obj_set_scroll_snap_y(UiObj* obj, UiScrollSnap snap);
/* Moves the content by (dx, dy): a negative dy brings later (lower) content into view. */
void ui_obj_scroll_by(UiObj* obj, int32_t dx, int32_t dy);
/* As ui_obj_scroll_by, but no further than the content reaches. */
void ui_obj_scroll_by_bounded(UiObj* obj, int32_t dx, int32_t dy);
/* Scroll position: how far the content has moved left and up. */
void ui_obj_scroll_to(UiObj* obj, int32_t x, int32_t y);
int32_t ui_obj_get_scroll_x(const UiObj* obj);
int32_t ui_obj_get_scroll_y(const UiObj* obj);
/* How far the content can still scroll up (top) or down (bottom), after the last layout. */
int32_t ui_obj_get_scroll_top(UiObj* obj);
int32_t ui_obj_get_scroll_bottom(UiObj* obj);
/* Scrolls every scrollable ancestor so that the object comes into view (or to the ancestor's
 * snap point). */
void ui_obj_scroll_to_view(UiObj* obj);

#ifdef __cplusplus
}
#endif

/* The object tree: classes, creation and deletion, flags, states, events and geometry. */
#include "ui/obj.h"

#include <vemi/core/check.h>

#include <algorithm>

#include "ui_private.h"

// The base class of the chain: no callbacks, content-sized in both directions, and an instance
// exactly the size of an object.
const UiObjClass ui_obj_class = {
    .base_class = nullptr,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .draw_cb = nullptr,
    .content_size_cb = nullptr,
    .width_def = UI_SIZE_CONTENT,
    .height_def = UI_SIZE_CONTENT,
    .instance_size = sizeof(UiObj),
    .name = "obj",
};

/* ---- Classes ---- */

static uint32_t class_instance_size(const UiObjClass* c) {
    // An instance size of 0 means the class inherits the size of the nearest base class that sets
    // one.
    for (; c; c = c->base_class) {
        if (c->instance_size) return c->instance_size;
    }
    return sizeof(UiObj);
}

// A default size of 0 means the class inherits it from its base; with no class setting one,
// objects are content-sized.
int32_t ui_obj_class_width_def(const UiObjClass* c) {
    for (; c; c = c->base_class) {
        if (c->width_def) return c->width_def;
    }
    return UI_SIZE_CONTENT;
}

int32_t ui_obj_class_height_def(const UiObjClass* c) {
    for (; c; c = c->base_class) {
        if (c->height_def) return c->height_def;
    }
    return UI_SIZE_CONTENT;
}

// Returns the nearest class in the chain that has the callback, not the callback itself.
const UiObjClass* ui_obj_class_with_draw(const UiObjClass* c) {
    for (; c; c = c->base_class) {
        if (c->draw_cb) return c;
    }
    return nullptr;
}

const UiObjClass* ui_obj_class_with_content_size(const UiObjClass* c) {
    for (; c; c = c->base_class) {
        if (c->content_size_cb) return c;
    }
    return nullptr;
}

// Recursing before calling makes the base class's constructor run before the derived one's; each
// constructor gets its own class as c.
static void construct(const UiObjClass* c, UiObj* obj) {
    if (!c) return;
    construct(c->base_class, obj);
    if (c->constructor_cb) c->constructor_cb(c, obj);
}

/* ---- Creation ---- */

static UiObj* obj_alloc(const UiObjClass* class_p, UiObj* parent, UiDisplay* display) {
    // Every new object starts scrollable and scrolling on focus. The parent's child array grows by
    // one each time and the new object goes last, so the children are in creation order.
    uint32_t size = class_instance_size(class_p);
    vemi_check(size >= sizeof(UiObj), "instance smaller than an object");
    UiObj* obj = (UiObj*)malloc(size);
    obj->class_p = class_p;
    obj->parent = parent;
    obj->display = display;
    obj->flags = UiObjFlagScrollable | UiObjFlagScrollOnFocus;
    obj->scrollbar_mode = UiScrollbarModeAuto;
    if (parent) {
        parent->children =
            (UiObj**)realloc(parent->children, sizeof(UiObj*) * (parent->child_count + 1));
        parent->children[parent->child_count++] = obj;
    }
    return obj;
}

// A root gets no constructors, theme or screen entry; only the display's layout is marked dirty.
UiObj* ui_obj_alloc_root(UiDisplay* display) {
    vemi_check(display);
    UiObj* obj = obj_alloc(&ui_obj_class, nullptr, display);
    ui_display_mark_layout_dirty(display);
    return obj;
}

// Order: allocate and link to the parent, register a parentless object as a screen, run the
// constructors base-first, apply the theme after them, mark layout dirty, and last tell the parent
// with the new object as the event's parameter.
UiObj* ui_obj_alloc_class(const UiObjClass* class_p, UiObj* parent) {
    vemi_check(class_p);
    UiDisplay* display = parent ? parent->display : ui_display_get_default();
    vemi_check(display, "no display to create the object on");
    vemi_check(!parent || !parent->deleting, "child created under an object being deleted");
    UiObj* obj = obj_alloc(class_p, parent, display);
    if (!parent) ui_display_add_screen(display, obj);
    construct(class_p, obj);
    UiTheme* theme = ui_display_get_theme(display);
    if (theme && theme->apply_cb) theme->apply_cb(theme, obj);
    ui_obj_mark_layout_dirty(obj);
    if (parent) ui_obj_send_event(parent, UiEventChildCreated, obj);
    return obj;
}

UiObj* ui_obj_alloc(UiObj* parent) {
    return ui_obj_alloc_class(&ui_obj_class, parent);
}

/* ---- Deletion ---- */

static void destruct(UiObj* obj) {
    // Destructors run derived class first and base class last, the reverse of construct.
    for (const UiObjClass* c = obj->class_p; c; c = c->base_class) {
        if (c->destructor_cb) c->destructor_cb(c, obj);
    }
}

// Later siblings shift down one place, keeping the order of the others; the array is freed when
// its last child goes.
static void detach_from_parent(UiObj* obj) {
    UiObj* parent = obj->parent;
    if (!parent) return;
    uint32_t i = ui_obj_get_index(obj);
    for (; i + 1 < parent->child_count; i++) parent->children[i] = parent->children[i + 1];
    if (--parent->child_count == 0) {
        free(parent->children);
        parent->children = nullptr;
    }
}

// The deleting flag is set first: it stops new children being created under the object and stops
// its children reporting their deletion to it. The Delete event comes while children still exist;
// they are deleted from the last, then animations, group, destructors, parent link, styles and
// memory go, in that order.
static void delete_subtree(UiObj* obj) {
    obj->deleting = true;
    ui_obj_send_event(obj, UiEventDelete, nullptr);
    while (obj->child_count) {
        UiObj* child = obj->children[obj->child_count - 1];
        delete_subtree(child);
    }
    ui_anim_delete_all_of(obj);
    ui_group_remove_obj_internal(obj);
    destruct(obj);
    UiObj* parent = obj->parent;
    detach_from_parent(obj);
    // Only styles marked local belong to the object and are reset and freed; shared styles are
    // only unlinked.
    while (obj->style_count) {
        UiObjStyle& e = obj->styles[--obj->style_count];
        if (e.local) {
            ui_style_reset(e.style);
            free(e.style);
        }
    }
    free(obj->styles);
    free(obj->handlers);
    free(obj);
    if (parent && !parent->deleting) ui_obj_send_event(parent, UiEventChildDeleted, obj);
}

void ui_obj_free(UiObj* obj) {
    vemi_check(obj && !obj->deleting);
    UiDisplay* display = obj->display;
    // A screen cannot be freed while it is the active screen or one of the display's layers.
    if (!obj->parent) {
        vemi_check(ui_display_get_screen_active(display) != obj &&
                       ui_display_get_layer_top(display) != obj &&
                       ui_display_get_layer_sys(display) != obj &&
                       ui_display_get_layer_bottom(display) != obj,
                   "deleting a display's active screen or layer");
    }
    // The area is invalidated before the subtree is deleted, while its coords still exist, so the
    // display redraws what it covered.
    ui_obj_invalidate(obj);
    if (!obj->parent) ui_display_remove_screen(display, obj);
    delete_subtree(obj);
    ui_display_mark_layout_dirty(display);
}

// A root is freed without invalidating anything or marking the layout dirty.
void ui_obj_free_root(UiObj* root) {
    vemi_check(root && !root->parent);
    delete_subtree(root);
}

// Deletes every child from the last and keeps the object itself.
void ui_obj_clean(UiObj* obj) {
    vemi_check(obj);
    ui_obj_invalidate(obj);
    while (obj->child_count) delete_subtree(obj->children[obj->child_count - 1]);
    ui_display_mark_layout_dirty(obj->display);
}

/* ---- Classes and tree ---- */

const UiObjClass* ui_obj_get_class(const UiObj* obj) {
    vemi_check(obj);
    return obj->class_p;
}

bool ui_obj_has_class(const UiObj* obj, const UiObjClass* class_p) {
    vemi_check(obj);
    return obj->class_p == class_p;
}

bool ui_obj_is_kind_of(const UiObj* obj, const UiObjClass* class_p) {
    vemi_check(obj);
    for (const UiObjClass* c = obj->class_p; c; c = c->base_class) {
        if (c == class_p) return true;
    }
    return false;
}

UiObj* ui_obj_get_parent(const UiObj* obj) {
    vemi_check(obj);
    return obj->parent;
}

uint32_t ui_obj_get_child_count(const UiObj* obj) {
    vemi_check(obj);
    return obj->child_count;
}

UiObj* ui_obj_get_child(const UiObj* obj, int32_t index) {
    vemi_check(obj);
    // A negative index counts from the end: with 3 children, -1 gives 2 and -3 gives 0.
    int64_t i = index < 0 ? (int64_t)obj->child_count + index : index;
    vemi_check(i >= 0 && i < (int64_t)obj->child_count, "child index out of range");
    return obj->children[i];
}

// A linear search of the parent's children; a root always has index 0.
uint32_t ui_obj_get_index(const UiObj* obj) {
    vemi_check(obj);
    if (!obj->parent) return 0;
    for (uint32_t i = 0; i < obj->parent->child_count; i++) {
        if (obj->parent->children[i] == obj) return i;
    }
    vemi_crash("object missing from its parent");
}

UiObj* ui_obj_get_screen(const UiObj* obj) {
    vemi_check(obj);
    return ui_obj_root_of(const_cast<UiObj*>(obj));
}

UiDisplay* ui_obj_get_display(const UiObj* obj) {
    vemi_check(obj);
    return obj->display;
}

/* ---- Flags, states, user data ---- */

void ui_obj_add_flag(UiObj* obj, uint32_t flags) {
    vemi_check(obj);
    // Adding flags that are all set already does nothing. A hide is invalidated before the flag is
    // set, because ui_obj_invalidate draws nothing for a hidden object.
    if ((obj->flags & flags) == flags) return;
    if (flags & UiObjFlagHidden) ui_obj_invalidate(obj);
    obj->flags |= flags;
    ui_obj_mark_layout_dirty(obj);
}

void ui_obj_remove_flag(UiObj* obj, uint32_t flags) {
    vemi_check(obj);
    // Returns only when none of the flags is set. The invalidate comes after clearing, so an
    // object shown again is redrawn.
    if (!(obj->flags & flags)) return;
    obj->flags &= ~flags;
    ui_obj_invalidate(obj);
    ui_obj_mark_layout_dirty(obj);
}

bool ui_obj_has_flag(const UiObj* obj, uint32_t flags) {
    vemi_check(obj);
    return (obj->flags & flags) == flags;
}

static void set_state(UiObj* obj, uint32_t state) {
    // The state is stored in a byte, so only values up to 0xFF are accepted.
    vemi_check(state <= 0xFF);
    if (obj->state == state) return;
    obj->state = (uint8_t)state;
    /* Styles of another state may change anything, the children's inherited text too. */
    ui_obj_invalidate(obj);
    ui_obj_mark_layout_dirty(obj);
}

void ui_obj_add_state(UiObj* obj, uint32_t states) {
    vemi_check(obj);
    set_state(obj, obj->state | states);
}

void ui_obj_remove_state(UiObj* obj, uint32_t states) {
    vemi_check(obj);
    set_state(obj, obj->state & ~states);
}

bool ui_obj_has_state(const UiObj* obj, uint32_t states) {
    vemi_check(obj);
    return (obj->state & states) == states;
}

uint32_t ui_obj_get_state(const UiObj* obj) {
    vemi_check(obj);
    return obj->state;
}

void ui_obj_set_user_data(UiObj* obj, void* user_data) {
    vemi_check(obj);
    obj->user_data = user_data;
}

void* ui_obj_get_user_data(const UiObj* obj) {
    vemi_check(obj);
    return obj->user_data;
}

/* ---- Events ---- */

void ui_obj_add_event_cb(UiObj* obj, UiEventCb cb, UiEventCode filter, void* user_data) {
    // Handlers are appended, so they run in the order they were added; the same callback may be
    // added more than once.
    vemi_check(obj && cb && filter < UiEventMax);
    obj->handlers =
        (UiEventHandler*)realloc(obj->handlers, sizeof(UiEventHandler) * (obj->handler_count + 1));
    obj->handlers[obj->handler_count++] = {cb, filter, user_data};
}

// Removes only the first handler with this callback, whatever its filter or user data.
bool ui_obj_remove_event_cb(UiObj* obj, UiEventCb cb) {
    vemi_check(obj && cb);
    for (uint32_t i = 0; i < obj->handler_count; i++) {
        if (obj->handlers[i].cb != cb) continue;
        for (uint32_t j = i + 1; j < obj->handler_count; j++)
            obj->handlers[j - 1] = obj->handlers[j];
        obj->handler_count--;
        return true;
    }
    return false;
}

void ui_obj_send_event(UiObj* obj, UiEventCode code, void* param) {
    // UiEventAll is only a filter for handlers; it cannot be sent as an event.
    vemi_check(obj && code > UiEventAll && code < UiEventMax);
    UiEvent event = {code, obj, param, nullptr};
    /* By index: a callback may add callbacks (they see later events). */
    for (uint32_t i = 0; i < obj->handler_count; i++) {
        // The entry is copied, so the call does not read through the array, which adding a
        // callback can reallocate.
        UiEventHandler h = obj->handlers[i];
        if (h.filter != UiEventAll && h.filter != code) continue;
        event.user_data = h.user_data;
        h.cb(&event);
    }
    event.user_data = nullptr;
    // Class callbacks run after all the object's handlers, derived class first, with no user data.
    for (const UiObjClass* c = obj->class_p; c; c = c->base_class) {
        if (c->event_cb) c->event_cb(c, &event);
    }
}

/* ---- Position and size ---- */

void ui_obj_set_x(UiObj* obj, int32_t x) {
    // Positions and sizes are stored as styles; the next layout pass turns them into coords.
    ui_obj_set_style_x(obj, x, UiPartMain);
}

void ui_obj_set_y(UiObj* obj, int32_t y) {
    ui_obj_set_style_y(obj, y, UiPartMain);
}

void ui_obj_set_pos(UiObj* obj, int32_t x, int32_t y) {
    ui_obj_set_x(obj, x);
    ui_obj_set_y(obj, y);
}

void ui_obj_set_width(UiObj* obj, int32_t width) {
    ui_obj_set_style_width(obj, width, UiPartMain);
}

void ui_obj_set_height(UiObj* obj, int32_t height) {
    ui_obj_set_style_height(obj, height, UiPartMain);
}

void ui_obj_set_size(UiObj* obj, int32_t width, int32_t height) {
    ui_obj_set_width(obj, width);
    ui_obj_set_height(obj, height);
}

void ui_obj_set_align(UiObj* obj, UiAlign align) {
    vemi_check(align < UiAlignMax);
    ui_obj_set_style_align(obj, align, UiPartMain);
}

// Sets the alignment and, as offsets from the aligned place, x and y.
void ui_obj_align(UiObj* obj, UiAlign align, int32_t x_ofs, int32_t y_ofs) {
    ui_obj_set_align(obj, align);
    ui_obj_set_pos(obj, x_ofs, y_ofs);
}

int32_t ui_obj_get_x(const UiObj* obj) {
    vemi_check(obj);
    // A root's position is absolute. Others are measured from the parent's content origin with its
    // scroll added back, the inverse of layout_children's formula; a translation stays in the
    // result, as coords carry it.
    if (!obj->parent) return obj->coords.x1;
    UiArea content;
    ui_layout_content_area(obj->parent, &content);
    return obj->coords.x1 - content.x1 + obj->parent->scroll_x;
}

int32_t ui_obj_get_y(const UiObj* obj) {
    vemi_check(obj);
    if (!obj->parent) return obj->coords.y1;
    UiArea content;
    ui_layout_content_area(obj->parent, &content);
    return obj->coords.y1 - content.y1 + obj->parent->scroll_y;
}

int32_t ui_obj_get_width(const UiObj* obj) {
    vemi_check(obj);
    return ui_area_get_width(&obj->coords);
}

int32_t ui_obj_get_height(const UiObj* obj) {
    vemi_check(obj);
    return ui_area_get_height(&obj->coords);
}

int32_t ui_obj_get_content_width(const UiObj* obj) {
    vemi_check(obj);
    UiArea content;
    ui_layout_content_area(obj, &content);
    // The content width is 0 when the insets exceed the object's width.
    return std::max<int32_t>(0, ui_area_get_width(&content));
}

int32_t ui_obj_get_content_height(const UiObj* obj) {
    vemi_check(obj);
    UiArea content;
    ui_layout_content_area(obj, &content);
    return std::max<int32_t>(0, ui_area_get_height(&content));
}

void ui_obj_get_coords(const UiObj* obj, UiArea* area) {
    vemi_check(obj && area);
    *area = obj->coords;
}

void ui_obj_update_layout(UiObj* obj) {
    vemi_check(obj);
    // Brings the layout of the object's whole display up to date, not just this object's.
    ui_display_update_layout(obj->display);
}

void ui_obj_mark_layout_dirty(UiObj* obj) {
    vemi_check(obj);
    ui_display_mark_layout_dirty(obj->display);
}

void ui_obj_invalidate(const UiObj* obj) {
    vemi_check(obj);
    if (!obj->laid_out) return; /* never drawn: the layout pass invalidates its first area */
    /* Nothing of a hidden subtree is on the display; children are clipped to their parents. */
    UiArea area = obj->coords;
    // The area is cut by each ancestor that clips its children; a hidden ancestor, or an area cut
    // away entirely, means nothing needs redrawing.
    for (const UiObj* o = obj; o; o = o->parent) {
        if (o->flags & UiObjFlagHidden) return;
        if (o != obj && !(o->flags & UiObjFlagOverflowVisible) &&
            !ui_area_intersect(&area, &area, &o->coords)) {
            return;
        }
    }
    ui_display_invalidate(obj->display, &area);
}

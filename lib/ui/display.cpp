/* Displays: roots, invalid areas, the refresh timer, flushing and display events. */
#include "ui/display.h"

#include <algorithm>
#include <atomic>

#include "ui/draw.h"
#include "ui_private.h"

namespace {

/* More separate areas than this and the whole display is redrawn. */
constexpr size_t kMaxInvalidAreas = 16;
/* Layout passes a refresh may take while size-changed handlers keep changing styles. */
constexpr int kMaxLayoutPasses = 8;

}  // namespace

// One per display, listed in the global display list. It owns its four kinds of roots and its
// refresh timer; the pixel buffer stays the caller's.
struct UiDisplay {
    uint16_t hor_res;
    uint16_t ver_res;
    UiBufferFormat format;
    UiBuffer buffer;
    bool has_buffer;
    UiDisplayFlushCb flush_cb;
    // Atomic, so the clear may come from the driver's thread while a refresh reads the flag.
    std::atomic<bool> flushing; /* a frame is with the driver; ui_display_flush_ready clears */
    void* user_data;
    UiTheme* theme;
    UiObj* screen_active;
    // Every screen of the display, the active one included; layout walks all of them, and the
    // theme looks only at the front one.
    vemi::vector<UiObj*> screens;
    UiObj* layer_bottom;
    UiObj* layer_top;
    UiObj* layer_sys;
    // Areas waiting to be drawn: none lies inside another, and there are never more than
    // kMaxInvalidAreas of them.
    vemi::vector<UiArea> invalid;
    // While set, ui_display_invalidate drops every request.
    bool rendering;
    bool layout_dirty;
    // Guards ui_display_update_layout against re-entry from a handler it triggers.
    bool in_layout;
    UiTimer* refresh_timer;
    vemi::vector<UiEventHandler> handlers;
};

static void send_display_event(UiDisplay* display, UiEventCode code, void* param) {
    UiEvent event = {code, display, param, nullptr};
    /* By index: a callback may add callbacks. */
    for (size_t i = 0; i < display->handlers.size(); i++) {
        // Taken by value, since a callback that adds a handler may move the vector's storage;
        // handlers added during the loop are reached in the same pass if their filter matches.
        UiEventHandler h = display->handlers[i];
        if (h.filter != UiEventAll && h.filter != code) continue;
        event.user_data = h.user_data;
        h.cb(&event);
    }
}

static void refresh_timer_cb(UiTimer* timer) {
    ui_display_refresh_now((UiDisplay*)ui_timer_get_user_data(timer));
}

static UiObj* make_layer(UiDisplay* display) {
    UiObj* layer = ui_obj_alloc_root(display);
    /* Layers lie over the screen: they never scroll and show only what is put on them. */
    ui_obj_remove_flag(layer, UiObjFlagScrollable);
    return layer;
}

// The roots are made in draw order (bottom layer, screen, top layer, system layer), and the timer
// gets the display as user data, which refresh_timer_cb reads back.
UiDisplay* ui_display_alloc(uint16_t width, uint16_t height, UiBufferFormat format) {
    vemi_check(width > 0 && height > 0);
    vemi_check(format == UiBufferFormatRgb888 || format == UiBufferFormatL8);
    UiGlobal* g = ui_g();
    UiDisplay* d = vemi_new<UiDisplay>();
    d->hor_res = width;
    d->ver_res = height;
    d->format = format;
    g->displays.push_back(d);
    if (!g->default_display) g->default_display = d;
    d->layer_bottom = make_layer(d);
    d->screen_active = ui_obj_alloc_root(d);
    d->screens.push_back(d->screen_active);
    d->layer_top = make_layer(d);
    d->layer_sys = make_layer(d);
    d->refresh_timer = ui_timer_alloc(refresh_timer_cb, UI_DISPLAY_REFRESH_PERIOD_MS, d);
    return d;
}

void ui_display_free(UiDisplay* display) {
    vemi_check(display);
    UiGlobal* g = ui_g();
    // The timer goes first, so no refresh can run on a display being taken apart.
    ui_timer_free(display->refresh_timer);
    for (UiObj* root : {display->layer_sys, display->layer_top, display->layer_bottom}) {
        ui_obj_free_root(root);
    }
    while (!display->screens.empty()) {
        UiObj* screen = display->screens.back();
        // Popped before it is freed, so the list no longer holds the screen while ui_obj_free_root
        // runs.
        display->screens.pop_back();
        ui_obj_free_root(screen);
    }
    g->displays.erase(std::find(g->displays.begin(), g->displays.end(), display));
    if (g->default_display == display) {
        // The default passes to the first remaining display, or to null when none is left.
        g->default_display = g->displays.empty() ? nullptr : g->displays.front();
    }
    vemi_delete(display);
}

void ui_display_add_screen(UiDisplay* display, UiObj* screen) {
    // No duplicate check is made here.
    display->screens.push_back(screen);
}

void ui_display_remove_screen(UiDisplay* display, UiObj* screen) {
    auto it = std::find(display->screens.begin(), display->screens.end(), screen);
    // A screen that is not in the list is ignored.
    if (it != display->screens.end()) display->screens.erase(it);
}

void ui_display_set_buffer(UiDisplay* display, uint8_t* pixels, size_t size) {
    vemi_check(display && pixels);
    // With 128 pixels of 3 bytes each, stride is 384, and 64 rows need at least 24576 bytes.
    uint32_t stride = display->hor_res * ui_buffer_format_get_pixel_size(display->format);
    vemi_check(size >= (size_t)stride * display->ver_res, "display buffer too small");
    ui_buffer_init(&display->buffer, display->format, display->hor_res, display->ver_res, stride,
                   pixels);
    display->has_buffer = true;
    // The first refresh after this draws the whole frame.
    ui_display_invalidate(display, nullptr);
}

UiBuffer* ui_display_get_buffer(UiDisplay* display) {
    vemi_check(display);
    return display->has_buffer ? &display->buffer : nullptr;
}

void ui_display_set_flush_cb(UiDisplay* display, UiDisplayFlushCb cb) {
    vemi_check(display);
    display->flush_cb = cb;
}

void ui_display_flush_ready(UiDisplay* display) {
    vemi_check(display);
    display->flushing = false;
}

void ui_display_set_user_data(UiDisplay* display, void* user_data) {
    vemi_check(display);
    display->user_data = user_data;
}

void* ui_display_get_user_data(const UiDisplay* display) {
    vemi_check(display);
    return display->user_data;
}

uint16_t ui_display_get_hor_res(const UiDisplay* display) {
    vemi_check(display);
    return display->hor_res;
}

uint16_t ui_display_get_ver_res(const UiDisplay* display) {
    vemi_check(display);
    return display->ver_res;
}

UiBufferFormat ui_display_get_format(const UiDisplay* display) {
    vemi_check(display);
    return display->format;
}

void ui_display_set_default(UiDisplay* display) {
    vemi_check(display);
    ui_g()->default_display = display;
}

UiDisplay* ui_display_get_default(void) {
    return ui_g()->default_display;
}

void ui_display_set_theme(UiDisplay* display, UiTheme* theme) {
    vemi_check(display);
    display->theme = theme;
    /* The first screen was made with the display, before it had a theme: style it now, as a
     * screen made from here on would be. */
    UiObj* screen = display->screens.empty() ? nullptr : display->screens.front();
    // Styled only while the front screen is still untouched, with no children and no styles, so
    // anything the caller has already set up on it is left alone.
    if (theme && theme->apply_cb && screen && screen->child_count == 0 &&
        screen->style_count == 0) {
        theme->apply_cb(theme, screen);
    }
}

UiTheme* ui_display_get_theme(const UiDisplay* display) {
    vemi_check(display);
    return display->theme;
}

UiObj* ui_display_get_screen_active(const UiDisplay* display) {
    vemi_check(display);
    return display->screen_active;
}

void ui_display_load_screen(UiDisplay* display, UiObj* screen) {
    vemi_check(display && screen);
    vemi_check(std::find(display->screens.begin(), display->screens.end(), screen) !=
                   display->screens.end(),
               "not a screen of this display");
    // Loading the active screen again neither redraws nor sends UiEventScreenLoaded.
    if (display->screen_active == screen) return;
    display->screen_active = screen;
    // The new screen is laid out at the next refresh, before it is drawn.
    ui_display_mark_layout_dirty(display);
    ui_display_invalidate(display, nullptr);
    send_display_event(display, UiEventScreenLoaded, screen);
}

UiObj* ui_display_get_layer_bottom(const UiDisplay* display) {
    vemi_check(display);
    return display->layer_bottom;
}

UiObj* ui_display_get_layer_top(const UiDisplay* display) {
    vemi_check(display);
    return display->layer_top;
}

UiObj* ui_display_get_layer_sys(const UiDisplay* display) {
    vemi_check(display);
    return display->layer_sys;
}

/* ---- Invalid areas ---- */

static bool contains(const UiArea& outer, const UiArea& inner) {
    // Coordinates are inclusive, so an area equal to the other counts as contained.
    return inner.x1 >= outer.x1 && inner.y1 >= outer.y1 && inner.x2 <= outer.x2 &&
           inner.y2 <= outer.y2;
}

static int64_t size_of(const UiArea& a) {
    // In 64 bits, so that the product of two long sides cannot overflow.
    return (int64_t)ui_area_get_width(&a) * ui_area_get_height(&a);
}

void ui_display_invalidate(UiDisplay* display, const UiArea* area) {
    vemi_check(display);
    if (display->rendering) return; /* drawing never asks for more drawing */
    UiArea whole = ui_area_make(0, 0, display->hor_res, display->ver_res);
    UiArea a = whole;
    // An area wholly outside the display adds nothing; the rest is clipped to the display.
    if (area && !ui_area_intersect(&a, area, &whole)) return;
    vemi::vector<UiArea>& list = display->invalid;
    for (const UiArea& existing : list) {
        // Already covered by a waiting area: nothing changes.
        if (contains(existing, a)) return;
    }
    // Waiting areas the new one covers are dropped, which keeps the no-nesting rule.
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](const UiArea& e) { return contains(a, e); }),
        list.end());
    // With 16 separate areas already waiting, a 17th replaces them all with the whole display.
    if (list.size() >= kMaxInvalidAreas) {
        list.clear();
        a = whole;
    }
    list.push_back(a);
}

/* Joins areas whose bounding box costs no more pixels than the two apart. */
static void join_invalid(vemi::vector<UiArea>& list) {
    // Two 10x10 areas side by side at x 0 and x 10 give a 20x10 box of 200 pixels, no more than
    // 100 plus 100, so they become one; two placed diagonally give a 20x20 box of 400 and stay
    // apart. Each join restarts the scan, as indices shift and the bigger box may now join others;
    // the list shrinks on every join, so the loop ends.
    bool joined = true;
    while (joined) {
        joined = false;
        for (size_t i = 0; i < list.size() && !joined; i++) {
            for (size_t j = i + 1; j < list.size() && !joined; j++) {
                UiArea box = {std::min(list[i].x1, list[j].x1), std::min(list[i].y1, list[j].y1),
                              std::max(list[i].x2, list[j].x2), std::max(list[i].y2, list[j].y2)};
                // Overlapping areas often pass this test, since their box counts shared pixels
                // only once.
                if (size_of(box) > size_of(list[i]) + size_of(list[j])) continue;
                list[i] = box;
                list.erase(list.begin() + (ptrdiff_t)j);
                joined = true;
            }
        }
    }
}

/* ---- Layout and refresh ---- */

void ui_display_mark_layout_dirty(UiDisplay* display) {
    vemi_check(display);
    display->layout_dirty = true;
}

void ui_display_update_layout(UiDisplay* display) {
    vemi_check(display);
    // A nested call returns at once; the running loop sees the flag set again and takes another
    // pass.
    if (display->in_layout) return; /* asked from a size-changed handler: the loop goes on */
    display->in_layout = true;
    // Passes repeat while handlers keep marking layout dirty, at most kMaxLayoutPasses times; a
    // flag still set after that waits for the next refresh. All screens are laid out, not just the
    // active one.
    for (int pass = 0; display->layout_dirty && pass < kMaxLayoutPasses; pass++) {
        display->layout_dirty = false;
        ui_layout_root(display->layer_bottom);
        for (size_t i = 0; i < display->screens.size(); i++) ui_layout_root(display->screens[i]);
        ui_layout_root(display->layer_top);
        ui_layout_root(display->layer_sys);
    }
    display->in_layout = false;
}

static void render_area(UiDisplay* display, UiBuffer* buffer, const UiArea& area) {
    UiDrawContext context;
    ui_draw_context_init(&context, buffer);
    // An area outside the buffer draws nothing.
    if (!ui_draw_context_clip(&context, &area)) return;
    /* Under everything the panel is dark: black is "off" on both the LEDs and the OLED. */
    UiDrawRectParams black;
    ui_draw_rect_params_init(&black);
    black.color = ui_color_hex(0);
    ui_draw_rect(&context, &area, &black);
    for (UiObj* root :
         {display->layer_bottom, display->screen_active, display->layer_top, display->layer_sys}) {
        // Only the active screen is drawn; the other screens stay off the frame.
        ui_refresh_draw_obj(root, &context);
    }
}

void ui_display_refresh_now(UiDisplay* display) {
    vemi_check(display);
    // UiEventRefreshStart and layout happen on every refresh, even one that then has nothing to
    // draw.
    send_display_event(display, UiEventRefreshStart, nullptr);
    ui_display_update_layout(display);
    // While the driver holds the frame, the waiting areas are kept for a later refresh.
    if (!display->has_buffer || display->invalid.empty() || display->flushing) return;
    join_invalid(display->invalid);
    // Anything drawing invalidates meanwhile is dropped, so drawing cannot keep itself busy.
    display->rendering = true;
    for (const UiArea& area : display->invalid) render_area(display, &display->buffer, area);
    display->rendering = false;
    display->invalid.clear();
    if (display->flush_cb) {
        // Set before the callback, so a driver that calls ui_display_flush_ready inside it clears
        // the flag at once. Without a callback the flag stays clear and the next refresh may draw.
        display->flushing = true;
        UiArea whole = ui_area_make(0, 0, display->hor_res, display->ver_res);
        display->flush_cb(display, &whole, display->buffer.data);
    }
    send_display_event(display, UiEventRefreshReady, nullptr);
}

void ui_display_render_to(UiDisplay* display, UiBuffer* buffer) {
    vemi_check(display && buffer);
    vemi_check(buffer->width == display->hor_res && buffer->height == display->ver_res &&
                   buffer->format == display->format,
               "snapshot buffer of another size or format");
    ui_display_update_layout(display);
    // Saved and put back, so a call made inside a refresh leaves the refresh still marked as
    // rendering. The waiting areas and the flushing flag are left as they are: this draws even
    // while the driver holds the display's own buffer.
    bool was_rendering = display->rendering;
    display->rendering = true;
    render_area(display, buffer, ui_area_make(0, 0, display->hor_res, display->ver_res));
    display->rendering = was_rendering;
}

/* ---- Events ---- */

void ui_display_add_event_cb(UiDisplay* display, UiEventCb cb, UiEventCode filter,
                             void* user_data) {
    // Any filter up to UiEventMax is taken, UiEventAll included.
    vemi_check(display && cb && filter < UiEventMax);
    display->handlers.push_back({cb, filter, user_data});
}

bool ui_display_remove_event_cb(UiDisplay* display, UiEventCb cb) {
    vemi_check(display && cb);
    for (auto it = display->handlers.begin(); it != display->handlers.end(); ++it) {
        // Only the first handler with this callback goes, whatever its filter or user data; false
        // when there is none.
        if (it->cb != cb) continue;
        display->handlers.erase(it);
        return true;
    }
    return false;
}

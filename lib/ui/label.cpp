/* Labels: their text, its measure for the layout, drawing in each long mode, and the scroll
 * animations. */
#include "ui/label.h"

#include <algorithm>
#include <cstdarg>

#include "ui/anim.h"
#include "ui/draw.h"
#include "ui_private.h"

namespace {

// scroll_distance, scroll_duration and scroll_mode remember the running animation so update_scroll
// can tell when nothing changed; offset runs from 0 down to minus scroll_distance.
struct UiLabel {
    UiObj obj;
    char* text;
    uint8_t long_mode;
    bool recolor;
    int32_t offset;          /* horizontal scroll of the text now */
    int32_t scroll_distance; /* of the running scroll animation; 0 when none runs */
    uint32_t scroll_duration;
    uint8_t scroll_mode;
};

UiLabel* as_label(const UiObj* obj) {
    vemi_check(obj && ui_obj_is_kind_of(obj, &ui_label_class), "not a label");
    return (UiLabel*)const_cast<UiObj*>(obj);
}

// Wrapping is on only for Wrap and Dots; the scroll modes measure and draw a single unwrapped
// line. Auto alignment resolves to left.
UiDrawTextParams text_params(const UiLabel* l) {
    const UiObj* obj = &l->obj;
    UiDrawTextParams p;
    ui_draw_text_params_init(&p);
    p.font = ui_obj_get_style_text_font(obj, UiPartMain);
    p.color = ui_obj_get_style_text_color(obj, UiPartMain);
    p.opa = ui_obj_get_style_text_opa(obj, UiPartMain);
    p.letter_space = ui_obj_get_style_text_letter_space(obj, UiPartMain);
    p.line_space = ui_obj_get_style_text_line_space(obj, UiPartMain);
    UiTextAlign align = ui_obj_get_style_text_align(obj, UiPartMain);
    p.align = align == UiTextAlignAuto ? UiTextAlignLeft : align;
    p.flags = l->recolor ? UiTextFlagRecolor : UiTextFlagNone;
    p.wrap = l->long_mode == UiLabelLongWrap || l->long_mode == UiLabelLongDots;
    p.blend_mode = ui_obj_get_style_blend_mode(obj, UiPartMain);
    return p;
}

/* Width of the widest line, never wrapped. */
int32_t unwrapped_width(const UiLabel* l, const UiDrawTextParams& p) {
    int32_t w, h;
    ui_text_get_size(p.font, l->text, p.letter_space, p.line_space, UI_TEXT_NO_WRAP, p.flags, &w,
                     &h);
    return w;
}

// Animation callback: var is the label itself, and each new offset needs a redraw.
void set_offset(void* var, int32_t value) {
    UiLabel* l = (UiLabel*)var;
    l->offset = value;
    ui_obj_invalidate(&l->obj);
}

void stop_scroll(UiLabel* l) {
    // Deleted by the (label, set_offset) pair that update_scroll starts it with; distance 0 tells
    // label_draw not to scroll, and offset is reset only when it moved, to spare a redraw.
    ui_anim_delete(l, set_offset);
    l->scroll_distance = 0;
    if (l->offset != 0) set_offset(l, 0);
}

/* Starts, restarts or stops the scroll animation for the label's text, mode and size now. */
void update_scroll(UiLabel* l) {
    bool circular = l->long_mode == UiLabelLongScrollCircular;
    // Until the label has been laid out nothing is measured; label_event and label_draw call this
    // again later.
    if ((l->long_mode != UiLabelLongScroll && !circular) || !l->obj.laid_out) {
        stop_scroll(l);
        return;
    }
    UiDrawTextParams p = text_params(l);
    int32_t text_w = unwrapped_width(l, p);
    int32_t content_w = ui_obj_get_content_width(&l->obj);
    // Text that fits needs no scroll.
    if (text_w <= content_w) {
        stop_scroll(l);
        return;
    }
    // Circular: the text plus a gap of spaces, the spacing of the second copy in label_draw, so
    // one period ends where the next copy began. Otherwise just far enough for the text's end to
    // meet the content's right edge: text 150, content 100 gives 50.
    int32_t distance =
        circular ? text_w + UI_LABEL_CIRCULAR_GAP_SPACES * ui_font_get_advance(p.font, ' ')
                 : text_w - content_w;
    uint32_t duration = ui_obj_get_style_anim_duration(&l->obj, UiPartMain);
    // Without an animation-duration style the speed is fixed per pixel: 50 pixels take 50 times
    // UI_LABEL_SCROLL_MS_PER_PX ms.
    if (duration == 0) duration = (uint32_t)distance * UI_LABEL_SCROLL_MS_PER_PX;
    // label_draw calls this on every draw, so an unchanged animation must not restart, or the text
    // would jump back to 0 each frame.
    if (l->scroll_distance == distance && l->scroll_duration == duration &&
        l->scroll_mode == l->long_mode) {
        return; /* already running as it should */
    }
    UiAnimConfig a;
    ui_anim_config_init(&a);
    a.var = l;
    a.exec_cb = set_offset;
    a.start_value = 0;
    a.end_value = -distance;
    a.duration = duration;
    a.repeat_count = UI_ANIM_REPEAT_INFINITE;
    // The plain scroll plays back the same way and rests at each end; circular runs one way and
    // starts over at once, which the second copy hides.
    if (!circular) {
        a.delay = UI_LABEL_SCROLL_REST_MS;
        a.playback_duration = duration;
        a.playback_delay = UI_LABEL_SCROLL_REST_MS;
        a.repeat_delay = UI_LABEL_SCROLL_REST_MS;
    }
    l->scroll_distance = distance;
    l->scroll_duration = duration;
    l->scroll_mode = l->long_mode;
    ui_anim_start(&a);
}

/* The text cut to `max_lines` lines of `width`, the last one ending in "..." (heap). */
char* cut_with_dots(const char* text, const UiDrawTextParams& p, int32_t width, int32_t max_lines) {
    size_t len = strlen(text), pos = 0;
    // Skips max_lines - 1 wrapped lines; pos ends at the start of the last line (max_lines 1 skips
    // none).
    for (int32_t line = 0; line + 1 < max_lines && pos < len; line++) {
        pos += ui_text_get_next_line(p.font, text + pos, len - pos, p.letter_space, width, p.flags);
    }
    static const char dots[] = "...";
    int32_t dots_w = ui_text_get_width(p.font, dots, 3, p.letter_space, UiTextFlagNone);
    /* As many code points of the last line as leave room for the dots. */
    size_t end = pos, next = pos;
    // Grows the last line one UTF-8 code point at a time up to a newline, stopping once the text,
    // one letter space and the dots no longer fit.
    while (next < len && text[next] != '\n') {
        size_t after = next;
        ui_utf8_next(text, len, &after);
        int32_t w = ui_text_get_width(p.font, text + pos, after - pos, p.letter_space, p.flags);
        if (w + p.letter_space + dots_w > width) break;
        end = next = after;
    }
    // end bytes of text plus the dots with their NUL, which sizeof counts.
    char* cut = (char*)malloc(end + sizeof(dots));
    memcpy(cut, text, end);
    memcpy(cut + end, dots, sizeof(dots));
    return cut;
}

void label_constructor(const UiObjClass*, UiObj* obj) {
    UiLabel* l = (UiLabel*)obj;
    // Starts as an empty heap string, so strcmp and free always have a valid text.
    l->text = strdup("");
    l->long_mode = UiLabelLongWrap;
}

void label_destructor(const UiObjClass*, UiObj* obj) {
    UiLabel* l = (UiLabel*)obj;
    free(l->text);
    l->text = nullptr;
}

void label_event(const UiObjClass*, UiEvent* e) {
    // A new size can change whether the text fits and how far it scrolls.
    if (e->code == UiEventSizeChanged) update_scroll((UiLabel*)e->target);
}

void label_content_size(UiObj* obj, int32_t available_width, int32_t* w, int32_t* h) {
    UiLabel* l = (UiLabel*)obj;
    UiDrawTextParams p = text_params(l);
    int32_t max_width = UI_TEXT_NO_WRAP;
    // An unbounded available width measures unwrapped; a bounded one is taken as at least 1.
    if (p.wrap && available_width < UI_COORD_MAX) max_width = std::max(available_width, 1);
    ui_text_get_size(p.font, l->text, p.letter_space, p.line_space, max_width, p.flags, w, h);
}

void label_draw(UiObj* obj, const UiDrawContext* context) {
    UiLabel* l = (UiLabel*)obj;
    update_scroll(l); /* a style change (speed, font) may call for another animation */
    UiDrawTextParams p = text_params(l);
    UiArea content;
    ui_layout_content_area(obj, &content);
    UiDrawContext clipped = *context;
    // Clipped to the content horizontally only, so scrolled text stays out of the side padding
    // while vertical overflow up to the object's edge still shows.
    UiArea clip = {content.x1, obj->coords.y1, content.x2, obj->coords.y2};
    if (!ui_draw_context_clip(&clipped, &clip)) return;

    // A nonzero distance means an animation is running.
    if (l->scroll_distance) {
        int32_t text_w = unwrapped_width(l, p);
        UiArea area =
            ui_area_make(content.x1 + l->offset, content.y1, text_w, ui_area_get_height(&content));
        // Forced left because the area is sized to the text itself.
        p.align = UiTextAlignLeft;
        ui_draw_text(&clipped, &area, l->text, &p);
        if (l->long_mode == UiLabelLongScrollCircular) {
            // The second copy follows one distance to the right, so as the first scrolls out it
            // takes the first's place.
            ui_area_move(&area, l->scroll_distance, 0);
            ui_draw_text(&clipped, &area, l->text, &p);
        }
        return;
    }
    if (l->long_mode == UiLabelLongDots) {
        int32_t width = std::max(ui_area_get_width(&content), 1), w, h;
        ui_text_get_size(p.font, l->text, p.letter_space, p.line_space, width, p.flags, &w, &h);
        // Only text taller than the content is cut.
        if (h > ui_area_get_height(&content)) {
            int32_t line = p.font->line_height + p.line_space;
            // n lines need n * line - line_space pixels. Example: height 50, line height 16, space
            // 2: 52 / 18 = 2 lines; at least one.
            int32_t lines = std::max((ui_area_get_height(&content) + p.line_space) / line, 1);
            char* cut = cut_with_dots(l->text, p, width, lines);
            ui_draw_text(&clipped, &content, cut, &p);
            free(cut);
            return;
        }
    }
    ui_draw_text(&clipped, &content, l->text, &p);
}

}  // namespace

const UiObjClass ui_label_class = {
    .base_class = &ui_obj_class,
    .constructor_cb = label_constructor,
    .destructor_cb = label_destructor,
    .event_cb = label_event,
    .draw_cb = label_draw,
    .content_size_cb = label_content_size,
    .width_def = UI_SIZE_CONTENT,
    .height_def = UI_SIZE_CONTENT,
    .instance_size = sizeof(UiLabel),
    .name = "label",
};

UiObj* ui_label_alloc(UiObj* parent) {
    return ui_obj_alloc_class(&ui_label_class, parent);
}

static void text_changed(UiLabel* l) {
    ui_obj_invalidate(&l->obj);
    ui_obj_mark_layout_dirty(&l->obj);
    update_scroll(l);
}

void ui_label_set_text(UiObj* label, const char* text) {
    UiLabel* l = as_label(label);
    vemi_check(text);
    // Same text: no redraw, relayout or scroll restart.
    if (strcmp(l->text, text) == 0) return;
    // Copied before the old text is freed, so a text pointing into the current one is still
    // readable.
    char* copy = strdup(text);
    free(l->text);
    l->text = copy;
    text_changed(l);
}

void ui_label_set_text_fmt(UiObj* label, const char* format, ...) {
    UiLabel* l = as_label(label);
    vemi_check(format);
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf consumes args, so the second pass needs its own copy.
    va_copy(again, args);
    // The first pass only measures: the length without the NUL.
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    vemi_check(n >= 0, "label format");
    char* text = (char*)malloc((size_t)n + 1);
    vsnprintf(text, (size_t)n + 1, format, again);
    va_end(again);
    // No equality check here: every call redraws and relays out.
    free(l->text);
    l->text = text;
    text_changed(l);
}

const char* ui_label_get_text(const UiObj* label) {
    return as_label(label)->text;
}

void ui_label_set_long_mode(UiObj* label, UiLabelLongMode mode) {
    UiLabel* l = as_label(label);
    vemi_check(mode < UiLabelLongMax);
    if (l->long_mode == mode) return;
    l->long_mode = (uint8_t)mode;
    text_changed(l);
}

UiLabelLongMode ui_label_get_long_mode(const UiObj* label) {
    return (UiLabelLongMode)as_label(label)->long_mode;
}

void ui_label_set_recolor(UiObj* label, bool recolor) {
    UiLabel* l = as_label(label);
    if (l->recolor == recolor) return;
    l->recolor = recolor;
    text_changed(l);
}

int32_t ui_label_get_scroll_offset(const UiObj* label) {
    // 0 when not scrolling; during a scroll it goes down to minus the distance.
    return as_label(label)->offset;
}

/*
 * Labels: text objects. The label keeps its own copy of the text (UTF-8, '\n' breaks lines;
 * with recolouring on, "#RRGGBB text#" draws "text" in that colour). Font, colour, opacity,
 * letter and line spacing and alignment come from the text styles (inherited from the parents).
 * A label is sized to its text unless given a size.
 *
 * What happens to text that does not fit (the long mode):
 *   Wrap            lines break at spaces to the label's width; a content height grows with them
 *   Dots            as Wrap, but the lines that do not fit the height are cut and the last one
 *                   shown ends in "..."
 *   Scroll          one line (per '\n') wider than the label moves left and back again: each way
 *                   takes the anim_duration style (or 25 ms a pixel when that is 0), with a
 *                   second's rest at either end
 *   ScrollCircular  the line moves left for ever and comes round again after a gap of three
 *                   spaces: one round (text width plus the gap) takes anim_duration (or 25 ms a
 *                   pixel)
 *   Clip            one line per '\n', cut at the label's edge
 * Text that fits does not move. Text is clipped to the label's content area (inside padding)
 * left and right.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ui/obj.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    UiLabelLongWrap = 0,
    UiLabelLongDots,
    UiLabelLongScroll,
    UiLabelLongScrollCircular,
    UiLabelLongClip,
    UiLabelLongMax,
} UiLabelLongMode;

/* Pause at each end of a back-and-forth scroll, and the speed without anim_duration. */
#define UI_LABEL_SCROLL_REST_MS 1000
#define UI_LABEL_SCROLL_MS_PER_PX 25
/* Spaces between the end of a circling text and its start coming round again. */
#define UI_LABEL_CIRCULAR_GAP_SPACES 3

extern const UiObjClass ui_label_class;

/* A label with the text "" in Wrap mode, content-sized. */
UiObj* ui_label_alloc(UiObj* parent);

/* Copies the text; a null text is a fatal check. */
void ui_label_set_text(UiObj* label, const char* text);
/* printf into the label's own text. */
void ui_label_set_text_fmt(UiObj* label, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
const char* ui_label_get_text(const UiObj* label);

void ui_label_set_long_mode(UiObj* label, UiLabelLongMode mode);
UiLabelLongMode ui_label_get_long_mode(const UiObj* label);
void ui_label_set_recolor(UiObj* label, bool recolor);

/* The horizontal scroll of a scrolling label's text now (0 when it does not move). */
int32_t ui_label_get_scroll_offset(const UiObj* label);

#ifdef __cplusplus
}
#endif

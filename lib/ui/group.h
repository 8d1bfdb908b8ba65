/*
 * Focus groups: an ordered set of objects of which one has the focus (a menu's items).
 *
 * Focusing an object gives it UiStateFocused and sends it UiEventFocused (the one that had the
 * focus loses the state and gets UiEventDefocused first), and scrolls it into view at once when
 * it has UiObjFlagScrollOnFocus. Moving to the next or previous object skips hidden ones; with
 * wrap off (the default on this device) the focus stays at the ends. The first object added
 * gets the focus. Deleting an object takes it out of its group.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ui/obj.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UiGroup UiGroup;

UiGroup* ui_group_alloc(void);
/* Takes every object out (they keep their states) and frees the group. */
void ui_group_free(UiGroup* group);

/* Adds at the end; an object already in a group is a fatal check. */
void ui_group_add_obj(UiGroup* group, UiObj* obj);
/* Takes it out of its group (none: nothing); the next object gets the focus if it had it. */
void ui_group_remove_obj(UiObj* obj);
UiGroup* ui_obj_get_group(const UiObj* obj);

/* Focuses an object of the group (an object of another group is a fatal check). */
void ui_group_focus_obj(UiObj* obj);
/* The next (previous) visible object after (before) the focused one. */
void ui_group_focus_next(UiGroup* group);
void ui_group_focus_prev(UiGroup* group);
UiObj* ui_group_get_focused(const UiGroup* group);

void ui_group_set_wrap(UiGroup* group, bool wrap);
bool ui_group_get_wrap(const UiGroup* group);
uint32_t ui_group_get_obj_count(const UiGroup* group);
/* The object at index in adding order; out of range is a fatal check. */
UiObj* ui_group_get_obj(const UiGroup* group, uint32_t index);

#ifdef __cplusplus
}
#endif

/* Focus groups. */
#include "ui/group.h"

#include <algorithm>

#include "ui_private.h"

struct UiGroup {
    vemi::vector<UiObj*> objs;
    UiObj* focused;
    bool wrap;
};

UiGroup* ui_group_alloc(void) {
    UiGroup* group = vemi_new<UiGroup>();
    ui_g()->groups.push_back(group);
    return group;
}

// Object pointers are cleared without a defocus, so the focused object keeps UiStateFocused and
// gets no event; the group is also dropped from the global list.
void ui_group_free(UiGroup* group) {
    vemi_check(group);
    for (UiObj* obj : group->objs) obj->group = nullptr;
    UiGlobal* g = ui_g();
    g->groups.erase(std::find(g->groups.begin(), g->groups.end(), group));
    vemi_delete(group);
}

void ui_group_free_all() {
    // Takes back() each time because ui_group_free erases that group from this very list; a range
    // loop over it would be invalidated.
    UiGlobal* g = ui_g();
    while (!g->groups.empty()) ui_group_free(g->groups.back());
}

// focused is cleared before the state change and the event, so a handler running inside sees the
// group with no focus.
static void defocus(UiGroup* group) {
    UiObj* old = group->focused;
    if (!old) return;
    group->focused = nullptr;
    ui_obj_remove_state(old, UiStateFocused);
    ui_obj_send_event(old, UiEventDefocused, nullptr);
}

static void focus(UiGroup* group, UiObj* obj) {
    if (group->focused == obj) return;
    defocus(group);
    group->focused = obj;
    if (!obj) return;
    ui_obj_add_state(obj, UiStateFocused);
    ui_obj_send_event(obj, UiEventFocused, nullptr);
    // Re-checks the focus because the Focused event handler may have moved it elsewhere; only the
    // object still holding it is scrolled into view.
    if (group->focused == obj && (obj->flags & UiObjFlagScrollOnFocus)) {
        ui_obj_scroll_to_view(obj);
    }
}

void ui_group_add_obj(UiGroup* group, UiObj* obj) {
    vemi_check(group && obj);
    vemi_check(!obj->group, "object already in a focus group");
    obj->group = group;
    group->objs.push_back(obj);
    // Only an object added while nothing is focused takes the focus; later ones join unfocused.
    if (!group->focused) focus(group, obj);
}

void ui_group_remove_obj(UiObj* obj) {
    vemi_check(obj);
    UiGroup* group = obj->group;
    if (!group) return;
    auto it = std::find(group->objs.begin(), group->objs.end(), obj);
    // The index is kept so the focus passes to the object that slides into this slot. Example: [a,
    // b, c] with c focused and removed: index 2, size now 2, min(2, 1) = 1, so b gets it.
    size_t index = (size_t)(it - group->objs.begin());
    group->objs.erase(it);
    obj->group = nullptr;
    if (group->focused != obj) return;
    defocus(group);
    if (!group->objs.empty()) focus(group, group->objs[std::min(index, group->objs.size() - 1)]);
}

void ui_group_remove_obj_internal(UiObj* obj) {
    /* A deleted object gives no focus on: the group keeps no focus rather than send events
     * while the tree is being taken down. */
    UiGroup* group = obj->group;
    if (!group) return;
    group->objs.erase(std::find(group->objs.begin(), group->objs.end(), obj));
    // Unlike ui_group_remove_obj, no state change, no event and no successor.
    if (group->focused == obj) group->focused = nullptr;
    obj->group = nullptr;
}

UiGroup* ui_obj_get_group(const UiObj* obj) {
    vemi_check(obj);
    return obj->group;
}

void ui_group_focus_obj(UiObj* obj) {
    vemi_check(obj && obj->group, "object not in a focus group");
    focus(obj->group, obj);
}

static void focus_step(UiGroup* group, int step) {
    vemi_check(group);
    size_t n = group->objs.size();
    if (n == 0) return;
    auto it = std::find(group->objs.begin(), group->objs.end(), group->focused);
    // With no focused object in the list, the start is one before either end: stepping forward
    // from -1 lands on 0, stepping backward from n lands on n - 1.
    int64_t i = it == group->objs.end() ? (step > 0 ? -1 : (int64_t)n) : it - group->objs.begin();
    // At most n steps, so a group whose objects are all hidden leaves the focus as it is instead
    // of looping.
    for (size_t tries = 0; tries < n; tries++) {
        i += step;
        if (i < 0 || i >= (int64_t)n) {
            // Wrap off: stepping past an end returns with the focus unchanged. Example n = 3,
            // focused at 2, step +1: i = 3, which wrap on turns into 0.
            if (!group->wrap) return;
            i = i < 0 ? (int64_t)n - 1 : 0;
        }
        if (!(group->objs[i]->flags & UiObjFlagHidden)) {
            focus(group, group->objs[i]);
            return;
        }
    }
}

void ui_group_focus_next(UiGroup* group) {
    focus_step(group, 1);
}

void ui_group_focus_prev(UiGroup* group) {
    focus_step(group, -1);
}

UiObj* ui_group_get_focused(const UiGroup* group) {
    vemi_check(group);
    return group->focused;
}

void ui_group_set_wrap(UiGroup* group, bool wrap) {
    vemi_check(group);
    group->wrap = wrap;
}

bool ui_group_get_wrap(const UiGroup* group) {
    vemi_check(group);
    return group->wrap;
}

uint32_t ui_group_get_obj_count(const UiGroup* group) {
    vemi_check(group);
    return (uint32_t)group->objs.size();
}

UiObj* ui_group_get_obj(const UiGroup* group, uint32_t index) {
    vemi_check(group && index < group->objs.size(), "focus group index out of range");
    return group->objs[index];
}

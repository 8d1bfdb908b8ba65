// The object tree: classes, creation and deletion order, children, flags, states, events.
#include <gtest/gtest.h>
#include <kernel/kernel.h>

#include <string>
#include <vector>

#include "ui_device.h"

namespace {

// Collects, in call order, the names pushed by the tracing constructors, destructors, class event
// handler, theme and on_event. Each test clears it just before the step it checks and then
// compares the whole sequence, so an extra or reordered entry fails the test.
std::vector<std::string> trace;

// Event user data: the name to trace the event under.
void* tag(const char* name) {
    // Event user data is a plain void*, so the const is cast away only to store the name. on_event
    // reads it back as const char* and never writes through it.
    return const_cast<char*>(name);
}

// obj must stay the first member. gauge_ctor and the first test both cast between UiObj* and
// Gauge*, and those casts only land on value if the UiObj starts the struct.
struct Gauge {
    UiObj obj;
    int32_t value;
};

void base_ctor(const UiObjClass*, UiObj*) {
    trace.push_back("obj-ctor");
}
void base_dtor(const UiObjClass*, UiObj*) {
    trace.push_back("obj-dtor");
}
// Sets value to 42 so the first test can check that the gauge constructor ran on the memory of the
// object it returned.
void gauge_ctor(const UiObjClass*, UiObj* obj) {
    trace.push_back("gauge-ctor");
    ((Gauge*)obj)->value = 42;
}
void gauge_dtor(const UiObjClass*, UiObj*) {
    trace.push_back("gauge-dtor");
}
// Class-level handler that reacts only to child-created and delete. In the deletion trace it runs
// right after the gauge's own "gauge:delete" callback and before any child is deleted.
void gauge_event(const UiObjClass*, UiEvent* e) {
    if (e->code == UiEventChildCreated) trace.push_back("gauge-class-child-created");
    if (e->code == UiEventDelete) trace.push_back("gauge-class-delete");
}

// widget_class derives from ui_obj_class and gauge_class derives from widget_class. Creating a
// gauge therefore traces the base constructor "obj-ctor" before "gauge-ctor", and deleting it
// traces "gauge-dtor" before "obj-dtor". The gauge's own size fields are 0, and the first test
// expects it to take the widget's 100 %.
const UiObjClass widget_class = {&ui_obj_class, base_ctor,   base_dtor,   nullptr, nullptr,
                                 nullptr,       UI_PCT(100), UI_PCT(100), 0,       "widget"};
const UiObjClass gauge_class = {&widget_class, gauge_ctor, gauge_dtor, gauge_event,   nullptr,
                                nullptr,       0,          0,          sizeof(Gauge), "gauge"};

// Records the class name of each object the theme is applied to. In the first test this entry
// comes after both constructors and before the parent hears of the new child.
void theme_apply(UiTheme*, UiObj* obj) {
    trace.push_back(std::string("theme:") + ui_obj_get_class(obj)->name);
}
UiTheme tracing_theme = {theme_apply, nullptr, nullptr, nullptr, nullptr};

// names is indexed by event code, so its entries must follow the order of the UiEvent codes from 0
// up to UiEventScroll.
void on_event(UiEvent* e) {
    static const char* const names[] = {"all",           "delete",  "size",      "child-created",
                                        "child-deleted", "focused", "defocused", "scroll"};
    // Codes above UiEventScroll are dropped so that names is never read past its end.
    if (e->code <= UiEventScroll) {
        trace.push_back(std::string((const char*)e->user_data) + ":" + names[e->code]);
    }
}

TEST(UiObj, CreationRunsConstructorsThenThemeThenTellsTheParent) {
    UiRun run;
    run.front_theme = &tracing_theme;
    ui_device_run(
        [](UiDevice& d) {
            UiObj* parent = ui_obj_alloc(d.front_screen());
            ui_obj_add_event_cb(parent, on_event, UiEventChildCreated, tag("parent"));
            // Cleared after the parent exists, so any entries from creating the parent itself do
            // not count.
            trace.clear();
            Gauge* gauge = (Gauge*)ui_obj_alloc_class(&gauge_class, parent);
            EXPECT_EQ(trace, (std::vector<std::string>{"obj-ctor", "gauge-ctor", "theme:gauge",
                                                       "parent:child-created"}));
            EXPECT_EQ(gauge->value, 42);
            EXPECT_TRUE(ui_obj_has_class(&gauge->obj, &gauge_class));
            // has_class matches only the exact class. is_kind_of also accepts every base on the
            // chain, up to ui_obj_class. A plain object is not a widget.
            EXPECT_FALSE(ui_obj_has_class(&gauge->obj, &widget_class));
            EXPECT_TRUE(ui_obj_is_kind_of(&gauge->obj, &widget_class));
            EXPECT_TRUE(ui_obj_is_kind_of(&gauge->obj, &ui_obj_class));
            EXPECT_FALSE(ui_obj_is_kind_of(parent, &widget_class));

            // The class default size (100 %) counts where no style sets one.
            ui_obj_set_size(parent, 30, 10);
            // The layout must be updated before the gauge's width and height reflect its parent's
            // 30 x 10. The 100 % class default then resolves to exactly those sizes.
            ui_obj_update_layout(parent);
            EXPECT_EQ(ui_obj_get_width(&gauge->obj), 30);
            EXPECT_EQ(ui_obj_get_height(&gauge->obj), 10);

            UiObj* inner = ui_obj_alloc(&gauge->obj);
            ui_obj_add_event_cb(inner, on_event, UiEventDelete, tag("inner"));
            // UiEventAll subscribes the gauge to every code. In the deletion trace only its
            // "delete" entry appears.
            ui_obj_add_event_cb(&gauge->obj, on_event, UiEventAll, tag("gauge"));
            ui_obj_add_event_cb(parent, on_event, UiEventChildDeleted, tag("parent"));
            trace.clear();
            ui_obj_free(&gauge->obj);
            // The object hears of its deletion before its children go; destructors run from
            // the most derived class; the parent learns of it last.
            EXPECT_EQ(trace, (std::vector<std::string>{"gauge:delete", "gauge-class-delete",
                                                       "inner:delete", "gauge-dtor", "obj-dtor",
                                                       "parent:child-deleted"}));
        },
        run);
}

// ui_obj_get_child takes a signed index, and -1 counts from the end. The remaining siblings keep
// their order when one is freed and shift down to close the gap.
TEST(UiObj, ChildrenKeepCreationOrderThroughDeletions) {
    ui_device_run([](UiDevice& d) {
        UiObj* parent = ui_obj_alloc(d.back_screen());
        UiObj* kids[4];
        for (UiObj*& k : kids) k = ui_obj_alloc(parent);
        EXPECT_EQ(ui_obj_get_child_count(parent), 4u);
        EXPECT_EQ(ui_obj_get_child(parent, -1), kids[3]);
        ui_obj_free(kids[1]);
        EXPECT_EQ(ui_obj_get_child_count(parent), 3u);
        // After kids[1] is freed, kids[2] moves to index 1 and kids[3] to index 2.
        EXPECT_EQ(ui_obj_get_child(parent, 1), kids[2]);
        EXPECT_EQ(ui_obj_get_index(kids[3]), 2u);
        EXPECT_EQ(ui_obj_get_parent(kids[3]), parent);
        EXPECT_EQ(ui_obj_get_screen(kids[3]), d.back_screen());
        EXPECT_EQ(ui_obj_get_display(kids[3]), d.back);
        // Deletes every child but keeps the parent itself.
        ui_obj_clean(parent);
        EXPECT_EQ(ui_obj_get_child_count(parent), 0u);
    });
}

// Animation exec callback: var is the object to move, and v is the x coordinate the animation has
// reached.
void set_x_anim(void* var, int32_t v) {
    ui_obj_set_x((UiObj*)var, v);
}

TEST(UiObj, DeletingASubtreeTakesItsAnimationsAndFocusAlong) {
    ui_device_run([](UiDevice& d) {
        UiObj* menu = ui_obj_alloc(d.back_screen());
        UiGroup* group = ui_group_alloc();
        UiObj* items[3];
        for (UiObj*& item : items) {
            item = ui_obj_alloc(menu);
            ui_group_add_obj(group, item);
        }
        ui_group_focus_obj(items[1]);
        UiObj* other = ui_obj_alloc(d.back_screen());
        UiAnimConfig a;
        ui_anim_config_init(&a);
        a.exec_cb = set_x_anim;
        a.var = items[2];
        // The same config is started twice with only var changed between the calls. The test
        // expects two separate running animations, one per object.
        ui_anim_start(&a);
        a.var = other;
        ui_anim_start(&a);
        EXPECT_EQ(ui_anim_count_running(), 2u);

        // Freeing the menu also deletes its items. The test expects the animation on items[2] to
        // stop with it while the one on other keeps running, and the group to lose both its items
        // and its focus.
        ui_obj_free(menu);
        EXPECT_EQ(ui_anim_count_running(), 1u);
        EXPECT_EQ(ui_anim_get(other, nullptr) != nullptr, true);
        EXPECT_EQ(ui_group_get_obj_count(group), 0u);
        EXPECT_EQ(ui_group_get_focused(group), nullptr);
        // 600 is expected to outlast the duration that ui_anim_config_init leaves in the config.
        advance(600);  // the remaining animation runs to its end on its own object
        EXPECT_EQ(ui_anim_count_running(), 0u);
        // Deleting the grouped objects empties the group but does not free it, so it is freed
        // here.
        ui_group_free(group);
    });
}

TEST(UiObj, FlagsAndStates) {
    ui_device_run([](UiDevice& d) {
        UiObj* obj = ui_obj_alloc(d.front_screen());
        EXPECT_TRUE(ui_obj_has_flag(obj, UiObjFlagScrollable | UiObjFlagScrollOnFocus));
        EXPECT_FALSE(ui_obj_has_flag(obj, UiObjFlagHidden));
        ui_obj_add_flag(obj, UiObjFlagHidden | UiObjFlagIgnoreLayout);
        EXPECT_TRUE(ui_obj_has_flag(obj, UiObjFlagHidden | UiObjFlagIgnoreLayout));
        ui_obj_remove_flag(obj, UiObjFlagScrollable);
        EXPECT_FALSE(ui_obj_has_flag(obj, UiObjFlagScrollable));

        EXPECT_EQ(ui_obj_get_state(obj), (uint32_t)UiStateDefault);
        ui_obj_add_state(obj, UiStateFocused | UiStateEdited);
        EXPECT_TRUE(ui_obj_has_state(obj, UiStateFocused | UiStateEdited));
        ui_obj_remove_state(obj, UiStateFocused);
        EXPECT_EQ(ui_obj_get_state(obj), (uint32_t)UiStateEdited);

        int payload = 7;
        ui_obj_set_user_data(obj, &payload);
        EXPECT_EQ(ui_obj_get_user_data(obj), &payload);
        ui_obj_add_event_cb(obj, on_event, UiEventFocused, tag("a"));
        ui_obj_add_event_cb(obj, on_event, UiEventFocused, tag("b"));
        // Each call removes one registration of on_event and returns whether it found one. The
        // first call takes the "a" callback, which was added first, so only "b" still fires. The
        // third call finds none and returns false.
        EXPECT_TRUE(ui_obj_remove_event_cb(obj, on_event));
        trace.clear();
        ui_obj_send_event(obj, UiEventFocused, nullptr);
        EXPECT_EQ(trace, std::vector<std::string>{"b:focused"});
        EXPECT_TRUE(ui_obj_remove_event_cb(obj, on_event));
        EXPECT_FALSE(ui_obj_remove_event_cb(obj, on_event));
    });
}

TEST(UiObjDeathTest, MisuseStopsTheDevice) {
    // The "threadsafe" style re-runs the test binary for each death test instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<const char*, void (*)(UiDevice&)> cases[] = {
        {"child index out of range",
         [](UiDevice& d) { ui_obj_get_child(ui_obj_alloc(d.front_screen()), 0); }},
        {"deleting a display's active screen or layer",
         [](UiDevice& d) { ui_obj_free(d.front_screen()); }},
        {"object already in a focus group",
         [](UiDevice& d) {
             UiObj* obj = ui_obj_alloc(d.front_screen());
             ui_group_add_obj(ui_group_alloc(), obj);
             ui_group_add_obj(ui_group_alloc(), obj);
         }},
        {"GUI toolkit started twice", [](UiDevice&) { ui_init(); }},
    };
    // Each case must halt with KERNEL_HALT_EXIT_STATUS, and message is matched as a regular
    // expression against what the dying process writes to stderr. The last case halts because
    // ui_device_run has already started the toolkit before the body calls ui_init again.
    for (const auto& [message, body] : cases) {
        EXPECT_EXIT(ui_device_run([&](UiDevice& d) { body(d); }),
                    testing::ExitedWithCode(KERNEL_HALT_EXIT_STATUS), message);
    }
}

}  // namespace

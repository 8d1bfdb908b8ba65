// Focus groups and scrolling: a themed menu whose focus moves (the focused style visible,
// items scrolled into view at once, snapped to the centre on the front), group rules, bounded
// scrolling and the scrollbar.
#include <gtest/gtest.h>
#include <ui/fonts.h>

#include <string>
#include <vector>

#include "golden.h"
#include "ui_device.h"

namespace {

// A menu and its items as the firmware's view modules make them, styled by a theme by exact
// class, as the device's back and front themes do.
const UiObjClass menu_class = {&ui_obj_class, nullptr,     nullptr,     nullptr, nullptr,
                               nullptr,       UI_PCT(100), UI_PCT(100), 0,       "menu"};
// It differs from menu_class only in its content-sized slot and its name. apply matches each class
// exactly, so objects of any other class get no theme style.
const UiObjClass menu_item_class = {
    &ui_obj_class, nullptr,     nullptr,         nullptr, nullptr,
    nullptr,       UI_PCT(100), UI_SIZE_CONTENT, 0,       "menu_item"};

// base must stay the first member, because apply casts the UiTheme pointer it receives back to a
// TestTheme.
struct TestTheme {
    UiTheme base;
    UiStyle screen, normal, inverted, scrollbar, menu, menu_item;
};

// An object with no parent is taken to be a screen. Menus get a scrollbar-part style, and items
// get the inverted style only in the focused state, so the focus shows wherever the group moves
// it.
void apply(UiTheme* theme, UiObj* obj) {
    TestTheme* t = (TestTheme*)theme;
    if (!ui_obj_get_parent(obj)) {
        ui_obj_add_style(obj, &t->screen, UiPartMain);
    } else if (ui_obj_has_class(obj, &menu_class)) {
        ui_obj_add_style(obj, &t->menu, UiPartMain);
        ui_obj_add_style(obj, &t->scrollbar, UiPartScrollbar);
    } else if (ui_obj_has_class(obj, &menu_item_class)) {
        ui_obj_add_style(obj, &t->normal, UiPartMain);
        ui_obj_add_style(obj, &t->inverted, UiPartMain | UiStateFocused);
        ui_obj_add_style(obj, &t->menu_item, UiPartMain);
    }
}

// The back theme's look of menus.
void init_back_theme(TestTheme* t) {
    // The last field points back at the TestTheme itself, next to apply and the three fonts.
    t->base = {apply, &ui_font_tiny5_8, &ui_font_ark_regular_10, &ui_font_ark_regular_10, t};
    // Every style is initialised before any setter touches it; reset_theme clears the same six
    // styles.
    for (UiStyle* s :
         {&t->screen, &t->normal, &t->inverted, &t->scrollbar, &t->menu, &t->menu_item}) {
        ui_style_init(s);
    }
    ui_style_set_bg_color(&t->screen, ui_color_hex(0x000000));
    ui_style_set_bg_opa(&t->screen, UI_OPA_COVER);
    ui_style_set_text_color(&t->normal, ui_color_hex(0xAAAAAA));
    ui_style_set_text_font(&t->normal, &ui_font_ark_regular_10);
    ui_style_set_bg_color(&t->inverted, ui_color_hex(0xFFFFFF));
    ui_style_set_bg_opa(&t->inverted, UI_OPA_COVER);
    ui_style_set_text_color(&t->inverted, ui_color_hex(0x000000));
    ui_style_set_bg_color(&t->scrollbar, ui_color_hex(0xFFFFFF));
    ui_style_set_bg_opa(&t->scrollbar, UI_OPA_COVER);
    // The scrollbar width is 3; the front theme keeps this style but sets its width to 0.
    ui_style_set_width(&t->scrollbar, 3);
    ui_style_set_pad_left(&t->menu, 2);
    ui_style_set_pad_top(&t->menu, 2);
    ui_style_set_pad_right(&t->menu, 8);
    ui_style_set_pad_row(&t->menu, 2);
    ui_style_set_pad_hor(&t->menu_item, 3);
    ui_style_set_pad_top(&t->menu_item, 2);
    ui_style_set_pad_bottom(&t->menu_item, 1);
    ui_style_set_radius(&t->menu_item, 4);
    ui_style_set_layout(&t->menu_item, UiLayoutFlex);
    ui_style_set_flex_cross_place(&t->menu_item, UiFlexAlignCenter);
}

// The front theme's: white focused text, no scrollbar, no padding.
void init_front_theme(TestTheme* t) {
    // The front theme begins as a copy of the back one and then resets the menu, menu_item and
    // inverted styles. This drops the padding, the radius and the inverted background, while
    // screen and normal survive in modified form.
    init_back_theme(t);
    ui_style_reset(&t->menu);
    ui_style_reset(&t->menu_item);
    ui_style_set_text_color(&t->normal, ui_color_hex(0x666666));
    ui_style_set_text_font(&t->normal, &ui_font_tiny5_8);
    ui_style_reset(&t->inverted);
    ui_style_set_text_color(&t->inverted, ui_color_hex(0xFFFFFF));
    ui_style_set_width(&t->scrollbar, 0);
    // These two lines are needed again because menu_item was reset above, which cleared the layout
    // that init_back_theme had set.
    ui_style_set_layout(&t->menu_item, UiLayoutFlex);
    ui_style_set_flex_cross_place(&t->menu_item, UiFlexAlignCenter);
}

// This runs after ui_device_run returns, once no object uses these styles any more.
void reset_theme(TestTheme* t) {
    for (UiStyle* s :
         {&t->screen, &t->normal, &t->inverted, &t->scrollbar, &t->menu, &t->menu_item}) {
        ui_style_reset(s);
    }
}

// There are six items, so index 5 is the last one, where a group without wrap stops.
const char* const kItems[] = {"Timer", "Brightness", "Sound", "Wi-Fi", "Bluetooth", "About"};

// A column menu of labelled items in a focus group without wrap.
UiGroup* make_menu(UiObj* parent, UiObj** menu_out, std::vector<UiObj*>* items) {
    // Items are added to the group in order, so the first added, "Timer", is the one that starts
    // focused.
    UiObj* menu = ui_obj_alloc_class(&menu_class, parent);
    ui_obj_set_style_layout(menu, UiLayoutFlex, UiPartMain);
    ui_obj_set_style_flex_flow(menu, UiFlexFlowColumn, UiPartMain);
    UiGroup* group = ui_group_alloc();
    for (const char* text : kItems) {
        UiObj* item = ui_obj_alloc_class(&menu_item_class, menu);
        // Items are made non-scrollable, so scrolling into view moves the menu rather than an
        // item.
        ui_obj_remove_flag(item, UiObjFlagScrollable);
        UiObj* label = ui_label_alloc(item);
        ui_label_set_text(label, text);
        // A flex grow of 1 stretches the label across the item's flex row.
        ui_obj_set_style_flex_grow(label, 1, UiPartMain);
        ui_group_add_obj(group, item);
        items->push_back(item);
    }
    *menu_out = menu;
    return group;
}

TEST(UiGroup, AThemedMenuWhoseFocusMoves) {
    TestTheme back_theme, front_theme;
    init_back_theme(&back_theme);
    init_front_theme(&front_theme);
    UiRun run;
    run.back_theme = &back_theme.base;
    run.front_theme = &front_theme.base;
    ui_device_run(
        [](UiDevice& d) {
            // The back's Main root: 148 x 80, the status bar's column left free.
            UiObj* main_root = ui_obj_alloc(d.back_screen());
            // The back display is 160 pixels wide, so this leaves its right-hand 12 columns free.
            ui_obj_set_size(main_root, 148, 80);
            ui_obj_remove_flag(main_root, UiObjFlagScrollable);
            UiObj *back_menu, *front_menu;
            std::vector<UiObj*> back_items, front_items;
            UiGroup* back_group = make_menu(main_root, &back_menu, &back_items);
            UiGroup* front_group = make_menu(d.front_screen(), &front_menu, &front_items);
            // The front menu centres the focused item. Scrolling to the first item at once puts it
            // in place before the first frame is captured.
            ui_obj_set_scroll_snap_y(front_menu, UiScrollSnapCenter);
            ui_obj_scroll_to_view(front_items[0]);

            // Each sheet receives three frames from the three add calls below, taken after each 16
            // ms advance.
            FrameSheet back(d.back, 3), front(d.front, 3);
            advance(16);
            back.add(d.back);
            front.add(d.front);
            // Two steps move the focus from item 0 to item 2 in both menus.
            for (int i = 0; i < 2; i++) {
                ui_group_focus_next(back_group);
                ui_group_focus_next(front_group);
            }
            advance(16);
            back.add(d.back);
            front.add(d.front);
            // Five more steps would reach index 7, but the focus stays at 5, the last item.
            for (int i = 0; i < 5; i++) {  // past the end: wrap is off
                ui_group_focus_next(back_group);
                ui_group_focus_next(front_group);
            }
            advance(16);
            back.add(d.back);
            front.add(d.front);
            EXPECT_EQ(ui_group_get_focused(back_group), back_items[5]);
            EXPECT_GT(ui_obj_get_scroll_y(back_menu), 0) << "the last item scrolled into view";
            // A bottom scroll of 0 means the menu is scrolled fully to its end.
            EXPECT_EQ(ui_obj_get_scroll_bottom(back_menu), 0);
            expect_golden(back.buffer.get(), "menu_back");
            expect_golden(front.buffer.get(), "menu_front");
            EXPECT_EQ(d.mismatched_refreshes, 0);
            ui_group_free(back_group);
            ui_group_free(front_group);
        },
        run);
    reset_theme(&back_theme);
    reset_theme(&front_theme);
}

// The callback is a plain function and gets nullptr as user data, so it records into this global.
// Each entry is "-" or "+" followed by the target's index among its siblings.
std::vector<std::string> focus_trace;
void trace_focus(UiEvent* e) {
    if (e->code != UiEventFocused && e->code != UiEventDefocused) return;
    focus_trace.push_back(std::string(e->code == UiEventFocused ? "+" : "-") +
                          std::to_string(ui_obj_get_index((UiObj*)e->target)));
}

// Wrap is off by default, and a hidden object is skipped in both directions while still keeping
// its index in the group.
TEST(UiGroup, FocusMovesSkipHiddenObjectsAndStopAtTheEnds) {
    ui_device_run([](UiDevice& d) {
        UiObj* list = ui_obj_alloc(d.back_screen());
        UiGroup* group = ui_group_alloc();
        UiObj* items[5];
        for (UiObj*& item : items) {
            item = ui_obj_alloc(list);
            ui_obj_add_event_cb(item, trace_focus, UiEventAll, nullptr);
            ui_group_add_obj(group, item);
        }
        EXPECT_EQ(ui_group_get_focused(group), items[0]) << "the first one added";
        EXPECT_TRUE(ui_obj_has_state(items[0], UiStateFocused));
        focus_trace.clear();
        // Once items[1] is hidden, next goes from 0 to 2, and the trace shows the defocus before
        // the focus.
        ui_obj_add_flag(items[1], UiObjFlagHidden);
        ui_group_focus_next(group);
        EXPECT_EQ(focus_trace, (std::vector<std::string>{"-0", "+2"}));
        EXPECT_FALSE(ui_obj_has_state(items[0], UiStateFocused));
        // Going back from 2 skips the hidden item 1 and lands on 0.
        ui_group_focus_prev(group);
        EXPECT_EQ(ui_group_get_focused(group), items[0]);
        ui_group_focus_prev(group);
        EXPECT_EQ(ui_group_get_focused(group), items[0]) << "wrap is off";
        ui_group_set_wrap(group, true);
        ui_group_focus_prev(group);
        EXPECT_EQ(ui_group_get_focused(group), items[4]);
        // Focusing works through the object alone; the group is found from it.
        ui_group_focus_obj(items[3]);
        // The hidden item still counts, so index 3 is still items[3].
        EXPECT_EQ(ui_group_get_obj(group, 3), items[3]);
        // Removing the focused object hands the focus to the following one, items[4].
        ui_group_remove_obj(items[3]);
        EXPECT_EQ(ui_group_get_focused(group), items[4]) << "the next one takes the focus";
        EXPECT_FALSE(ui_obj_has_state(items[3], UiStateFocused));
        // Freeing an object also removes it from its group: the count falls from 5 to 3 (items 3
        // and 4 are gone), and nothing is focused.
        ui_obj_free(items[4]);
        EXPECT_EQ(ui_group_get_obj_count(group), 3u);
        EXPECT_EQ(ui_group_get_focused(group), nullptr);
        ui_group_free(group);
    });
}

TEST(UiScroll, DefaultKeyScrollIsBoundedToTheContent) {
    ui_device_run([](UiDevice& d) {
        // A 100-pixel column in a 60-pixel window with 4 pixels of padding.
        UiObj* window = ui_obj_alloc(d.back_screen());
        ui_obj_set_size(window, 80, 60);
        ui_obj_set_style_pad_all(window, 4, UiPartMain);
        UiObj* content = ui_obj_alloc(window);
        ui_obj_set_size(content, 40, 100);
        // The window's inner height is 60 - 2 * 4 = 52. The 100-pixel content therefore leaves 100
        // - 52 = 48 pixels to scroll at the bottom.
        ui_obj_update_layout(window);
        EXPECT_EQ(ui_obj_get_scroll_top(window), 0);
        EXPECT_EQ(ui_obj_get_scroll_bottom(window), 48);
        // The step is 80 / 8 = 10 pixels. Six steps of -10 would reach 60, but the bounded scroll
        // stops at 48.
        int32_t step = ui_display_get_ver_res(d.back) / 8;
        for (int i = 0; i < 6; i++) ui_obj_scroll_by_bounded(window, 0, -step);  // Up, Up...
        EXPECT_EQ(ui_obj_get_scroll_y(window), 48) << "no further than the content reaches";
        ui_obj_scroll_by_bounded(window, 0, step);
        // One step back gives 48 - 10 = 38.
        EXPECT_EQ(ui_obj_get_scroll_y(window), 38);
        ui_obj_update_layout(window);
        UiArea a;
        ui_obj_get_coords(content, &a);
        // The content's top is the top padding of 4 minus the scroll of 38, which is -34.
        EXPECT_EQ(a.y1, 4 - 38);
        ui_obj_scroll_to(window, 0, 0);
        EXPECT_EQ(ui_obj_get_scroll_top(window), 0);

        // Into view, without snapping, only as far as needed; an item below comes up to the
        // bottom edge, one above down to the top edge.
        UiObj* lower = ui_obj_alloc(content);
        ui_obj_set_size(lower, 10, 10);
        ui_obj_set_pos(lower, 0, 80);
        ui_obj_scroll_to_view(lower);
        // lower spans 80 to 90 in the content. With 52 visible pixels, its bottom edge meets the
        // window's bottom at a scroll of 90 - 52 = 38.
        EXPECT_EQ(ui_obj_get_scroll_y(window), 80 + 10 - 52);
        UiObj* upper = ui_obj_alloc(content);
        ui_obj_set_size(upper, 10, 10);
        ui_obj_set_pos(upper, 0, 20);
        ui_obj_scroll_to_view(upper);
        // upper, at 20 to 30, lies above the current view, so the scroll drops to its top, 20.
        EXPECT_EQ(ui_obj_get_scroll_y(window), 20);
        ui_obj_set_scroll_snap_y(window, UiScrollSnapCenter);
        ui_obj_scroll_to_view(upper);
        // With centre snapping, the item's middle (20 + 5) is aligned with half the inner height
        // (26), giving -1, just past the top.
        EXPECT_EQ(ui_obj_get_scroll_y(window), 20 + 5 - 26);
    });
}

TEST(UiScroll, ScrollbarModes) {
    ui_device_run([](UiDevice& d) {
        UiStyle bar;
        ui_style_init(&bar);
        ui_style_set_bg_color(&bar, ui_color_hex(0xFFFFFF));
        ui_style_set_bg_opa(&bar, UI_OPA_COVER);
        ui_style_set_width(&bar, 3);
        struct Case {
            UiScrollbarMode mode;
            bool overflowing;
            bool shown;
        };
        const Case cases[] = {
            {UiScrollbarModeAuto, false, false}, {UiScrollbarModeAuto, true, true},
            {UiScrollbarModeOn, false, true},    {UiScrollbarModeOn, true, true},
            {UiScrollbarModeOff, true, false},   {UiScrollbarModeActive, true, false},
        };
        // Each case builds its own 40 x 40 window and frees it afterwards, so no case sees
        // another's bar.
        for (const Case& c : cases) {
            UiObj* window = ui_obj_alloc(d.back_screen());
            ui_obj_set_size(window, 40, 40);
            ui_obj_add_style(window, &bar, UiPartScrollbar);
            ui_obj_set_scrollbar_mode(window, c.mode);
            UiObj* content = ui_obj_alloc(window);
            ui_obj_set_size(content, 10, c.overflowing ? 80 : 20);
            refresh_all();
            // Index 39 is pixel (39, 0) of the L8 back buffer, the window's right-hand column in
            // its top row. It is white (255) only when the bar is drawn.
            EXPECT_EQ(d.back_pixels[39], c.shown ? 255 : 0) << c.mode << " " << c.overflowing;
            ui_obj_free(window);
        }
        // Scrolled to the end, the bar is at the bottom of the track, half as long.
        UiObj* window = ui_obj_alloc(d.back_screen());
        ui_obj_set_size(window, 40, 40);
        ui_obj_add_style(window, &bar, UiPartScrollbar);
        UiObj* content = ui_obj_alloc(window);
        ui_obj_set_size(content, 10, 80);
        // Scrolling by -100 is bounded to 80 - 40 = 40. The visible half of the content gives a
        // bar of 20 rows on the 40-row track, sitting at rows 20 to 39.
        ui_obj_scroll_by_bounded(window, 0, -100);
        refresh_all();
        for (int32_t y = 0; y < 40; y++) {
            // Rows of the back buffer are 160 bytes apart, so this walks down column 39.
            EXPECT_EQ(d.back_pixels[y * 160 + 39], y >= 20 ? 255 : 0) << y;
        }
        ui_obj_free(window);
        ui_style_reset(&bar);
    });
}

}  // namespace

// Layout without flex: sizes (pixels, percentages, content, limits), the alignments, alignment
// to another object, translation and margins.
#include <gtest/gtest.h>

#include "ui_device.h"

namespace {

// Returns the object's absolute area on its display.
UiArea coords(const UiObj* obj) {
    UiArea a;
    ui_obj_get_coords(obj, &a);
    return a;
}

TEST(UiLayout, SizesInPixelsPercentagesAndContent) {
    ui_device_run([](UiDevice& d) {
        // A 100 x 60 box at (10, 5) with padding 4 left, 6 right, 2 top, 8 bottom: its content
        // area is 90 x 50.
        UiObj* box = ui_obj_alloc(d.back_screen());
        ui_obj_set_size(box, 100, 60);
        ui_obj_set_pos(box, 10, 5);
        ui_obj_set_style_pad_left(box, 4, UiPartMain);
        ui_obj_set_style_pad_right(box, 6, UiPartMain);
        ui_obj_set_style_pad_top(box, 2, UiPartMain);
        ui_obj_set_style_pad_bottom(box, 8, UiPartMain);
        struct Case {
            int32_t w_spec, h_spec, max_w;
            int32_t w, h;
        };
        // Percentages are of the box's 90 x 50 content area: 50% of 90 is 45, 20% of 90 is 18, and
        // 100% of 50 is 50.
        const Case cases[] = {
            {30, 12, UI_COORD_MAX, 30, 12},
            {UI_PCT(50), UI_PCT(100), UI_COORD_MAX, 45, 50},
            {UI_PCT(100), 7, 26, 26, 7},          // a maximum width caps it
            {UI_PCT(100), 7, UI_PCT(20), 18, 7},  // a maximum in percent of the content
            {UI_SIZE_CONTENT, UI_SIZE_CONTENT, UI_COORD_MAX, 0, 0},  // nothing inside
        };
        // Each child is freed before the next one is made, so the cases do not affect each other.
        // Every child sits at the content origin, (10 + 4, 5 + 2) = (14, 7).
        for (const Case& c : cases) {
            UiObj* child = ui_obj_alloc(box);
            ui_obj_set_size(child, c.w_spec, c.h_spec);
            ui_obj_set_style_max_width(child, c.max_w, UiPartMain);
            ui_obj_update_layout(child);
            EXPECT_EQ(ui_obj_get_width(child), c.w) << c.w_spec;
            EXPECT_EQ(ui_obj_get_height(child), c.h) << c.h_spec;
            EXPECT_EQ(coords(child).x1, 14);
            EXPECT_EQ(coords(child).y1, 7);
            ui_obj_free(child);
        }
        EXPECT_EQ(ui_obj_get_content_width(box), 90);
        EXPECT_EQ(ui_obj_get_content_height(box), 50);

        // A content-sized object wraps its children and its padding; a child sized in percent
        // of it is left out of the measure (the two would chase each other).
        UiObj* wrap = ui_obj_alloc(d.back_screen());
        ui_obj_set_style_pad_all(wrap, 2, UiPartMain);
        UiObj* a = ui_obj_alloc(wrap);
        ui_obj_set_size(a, 20, 10);
        ui_obj_set_pos(a, 5, 3);
        UiObj* b = ui_obj_alloc(wrap);
        ui_obj_set_size(b, 12, 30);
        ui_obj_set_style_margin_bottom(b, 4, UiPartMain);
        UiObj* pct = ui_obj_alloc(wrap);
        ui_obj_set_size(pct, UI_PCT(100), UI_PCT(50));
        UiObj* hidden = ui_obj_alloc(wrap);
        ui_obj_set_size(hidden, 150, 70);
        ui_obj_add_flag(hidden, UiObjFlagHidden);
        // Width: a reaches 5 + 20 = 25. Height: b reaches 30 plus its 4 bottom margin, which is
        // 34, beating a's 3 + 10 = 13. The hidden child adds nothing, and the padding of 2 is
        // added on each side.
        ui_obj_update_layout(wrap);
        EXPECT_EQ(ui_obj_get_width(wrap), 2 + 25 + 2);
        EXPECT_EQ(ui_obj_get_height(wrap), 2 + 34 + 2);
        EXPECT_EQ(ui_obj_get_width(pct), 25) << "then takes its share of the measured size";
        // 50% of the measured content height 34 gives 17.
        EXPECT_EQ(ui_obj_get_height(pct), 17);
    });
}

TEST(UiLayout, TheNineAlignmentsWithOffsets) {
    ui_device_run([](UiDevice& d) {
        UiObj* parent = ui_obj_alloc(d.back_screen());
        ui_obj_set_size(parent, 64, 24);
        ui_obj_set_pos(parent, 20, 10);
        ui_obj_set_style_pad_all(parent, 2, UiPartMain);  // content 60 x 20 at (22, 12)
        UiObj* child = ui_obj_alloc(parent);
        ui_obj_set_size(child, 10, 5);
        struct Case {
            UiAlign align;
            int32_t x, y;  // relative to the content area, before the offset (3, -1)
        };
        // For a 10 x 5 child in the 60 x 20 content area: middle x is (60 - 10) / 2 = 25 and right
        // is 50. Bottom is 15, and middle y is (20 - 5) / 2 = 7.5, which comes out as 8.
        const Case cases[] = {
            {UiAlignDefault, 0, 0},       {UiAlignTopLeft, 0, 0},     {UiAlignTopMid, 25, 0},
            {UiAlignTopRight, 50, 0},     {UiAlignBottomLeft, 0, 15}, {UiAlignBottomMid, 25, 15},
            {UiAlignBottomRight, 50, 15}, {UiAlignLeftMid, 0, 8},     {UiAlignRightMid, 50, 8},
            {UiAlignCenter, 25, 8},
        };
        for (const Case& c : cases) {
            ui_obj_align(child, c.align, 3, -1);
            ui_obj_update_layout(child);
            EXPECT_EQ(coords(child).x1, 22 + c.x + 3) << c.align;
            EXPECT_EQ(coords(child).y1, 12 + c.y - 1) << c.align;
            // ui_obj_get_x is relative to the parent's content area and includes the alignment
            // offset.
            EXPECT_EQ(ui_obj_get_x(child), c.x + 3) << c.align;
        }
    });
}

TEST(UiLayout, AlignToAnotherObjectIsAOneTimePlacement) {
    ui_device_run([](UiDevice& d) {
        // The timer bar: placed once outside-left-middle of a label, one pixel further right;
        // after that set_x places it from the parent's edge.
        UiObj* label = ui_obj_alloc(d.front_screen());
        ui_obj_set_size(label, 30, 7);
        ui_obj_align(label, UiAlignCenter, 0, 0);
        UiObj* bar = ui_obj_alloc(d.front_screen());
        ui_obj_set_size(bar, 8, 3);
        // The bar is outside-left of the label, ending at its left edge 21, so x1 is 21 - 8 + 1 =
        // 14. Vertically it is centred: 5 + (7 - 3) / 2 = 7.
        ui_obj_align_to(bar, label, UiAlignOutLeftMid, 1, 0);
        ui_obj_update_layout(bar);
        EXPECT_EQ(coords(label).x1, 21);
        EXPECT_EQ(coords(bar).x1, 21 - 8 + 1);
        EXPECT_EQ(coords(bar).y1, 5 + 2);
        ui_obj_set_x(label, 10);  // the label moves; the bar stays where it was put
        ui_obj_update_layout(bar);
        EXPECT_EQ(coords(bar).x1, 14);
        // From here the bar is placed from its parent; y keeps the 7 it was given by the
        // alignment.
        ui_obj_set_x(bar, 2);
        ui_obj_update_layout(bar);
        EXPECT_EQ(coords(bar).x1, 2);
        EXPECT_EQ(coords(bar).y1, 7);

        // Every side of the outside alignments.
        struct Case {
            UiAlign align;
            int32_t x, y;
        };
        ui_obj_set_x(label, 0);  // label at (21, 5), 30 x 7 (it is centred)
        // With the 8 x 3 bar against the label at (21, 5), 30 x 7: top sides use y = 5 - 3 = 2 and
        // bottom sides use y = 12. Mid x is 21 + 11 = 32 and right x is 51 - 8 = 43. Left sides
        // use x = 13 and right sides use x = 51, and a bottom-aligned side uses y = 12 - 3 = 9.
        const Case cases[] = {
            {UiAlignOutTopLeft, 21, 2},      {UiAlignOutTopMid, 32, 2},
            {UiAlignOutTopRight, 43, 2},     {UiAlignOutBottomLeft, 21, 12},
            {UiAlignOutBottomRight, 43, 12}, {UiAlignOutLeftTop, 13, 5},
            {UiAlignOutLeftBottom, 13, 9},   {UiAlignOutRightTop, 51, 5},
            {UiAlignOutRightMid, 51, 7},     {UiAlignOutRightBottom, 51, 9},
            {UiAlignCenter, 32, 7},
        };
        for (const Case& c : cases) {
            ui_obj_align_to(bar, label, c.align, 0, 0);
            ui_obj_update_layout(bar);
            EXPECT_EQ(coords(bar).x1, c.x) << c.align;
            EXPECT_EQ(coords(bar).y1, c.y) << c.align;
        }
    });
}

TEST(UiLayout, TranslationMovesTheSubtreeButNotItsSiblings) {
    ui_device_run([](UiDevice& d) {
        UiObj* card = ui_obj_alloc(d.back_screen());
        ui_obj_set_size(card, 40, 20);
        ui_obj_set_pos(card, 10, 10);
        ui_obj_set_style_translate_y(card, 2, UiPartMain);
        ui_obj_set_style_translate_x(card, -3, UiPartMain);
        UiObj* inside = ui_obj_alloc(card);
        ui_obj_set_size(inside, 5, 5);
        ui_obj_set_pos(inside, 1, 1);
        ui_obj_update_layout(card);
        // Translation is added after placement: (10 - 3, 10 + 2) = (7, 12). The child moves with
        // its parent to (8, 13).
        EXPECT_EQ(coords(card).x1, 7);
        EXPECT_EQ(coords(card).y1, 12);
        EXPECT_EQ(coords(inside).x1, 8);
        EXPECT_EQ(coords(inside).y1, 13);
        EXPECT_EQ(ui_obj_get_x(card), 7) << "getters report where it is drawn";
    });
}

// user_data is the vector to fill; it gets the target's width at each size-changed event.
void record_size(UiEvent* e) {
    auto* sizes = (std::vector<int32_t>*)e->user_data;
    sizes->push_back(ui_obj_get_width((UiObj*)e->target));
}

TEST(UiLayout, SizeChangedIsSentWhenTheLayoutChangesTheSize) {
    ui_device_run([](UiDevice& d) {
        std::vector<int32_t> sizes;
        UiObj* obj = ui_obj_alloc(d.front_screen());
        ui_obj_set_size(obj, UI_PCT(50), 4);
        ui_obj_add_event_cb(obj, record_size, UiEventSizeChanged, &sizes);
        refresh_all();
        // Half of the front screen's width gives 36, and the event is sent during the layout in
        // refresh_all.
        EXPECT_EQ(sizes, std::vector<int32_t>{36});
        ui_obj_set_x(obj, 3);  // a move is no size change
        refresh_all();
        EXPECT_EQ(sizes, std::vector<int32_t>{36});
        ui_obj_set_width(obj, UI_PCT(25));
        refresh_all();
        // A quarter of the same width gives 18.
        EXPECT_EQ(sizes, (std::vector<int32_t>{36, 18}));
    });
}

}  // namespace

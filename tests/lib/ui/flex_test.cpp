// Flex layout: rows, columns and their reverse, gaps, grow, placement on both axes, margins
// (negative ones too), hidden and ignore-layout children, content and percentage sizes.
#include <gtest/gtest.h>

#include "ui_device.h"

namespace {

UiObj* block(UiObj* parent, int32_t w, int32_t h, uint32_t rgb) {
    UiObj* obj = ui_obj_alloc(parent);
    ui_obj_set_size(obj, w, h);
    ui_obj_set_style_bg_color(obj, ui_color_hex(rgb), UiPartMain);
    ui_obj_set_style_bg_opa(obj, UI_OPA_COVER, UiPartMain);
    return obj;
}

UiObj* flex(UiObj* parent, UiFlexFlow flow) {
    UiObj* obj = ui_obj_alloc(parent);
    ui_obj_set_style_layout(obj, UiLayoutFlex, UiPartMain);
    ui_obj_set_style_flex_flow(obj, flow, UiPartMain);
    return obj;
}

UiArea coords(UiObj* obj) {
    ui_obj_update_layout(obj);
    UiArea a;
    ui_obj_get_coords(obj, &a);
    return a;
}

// The back display: a column with a fixed header, a hidden child, a body that grows into the
// rest and a footer pulled up by a negative margin; beside it a row sharing its width among
// three growing columns, and a row of small blocks placed at the end and centred across.
TEST(UiFlex, AColumnWithGrowAndAHiddenChild) {
    ui_device_run([](UiDevice& d) {
        UiObj* column = flex(d.back_screen(), UiFlexFlowColumn);
        ui_obj_set_size(column, 50, 76);
        ui_obj_set_pos(column, 2, 2);
        ui_obj_set_style_pad_all(column, 2, UiPartMain);
        ui_obj_set_style_pad_row(column, 3, UiPartMain);
        ui_obj_set_style_bg_color(column, ui_color_hex(0x444444), UiPartMain);
        ui_obj_set_style_bg_opa(column, UI_OPA_COVER, UiPartMain);
        UiObj* header = block(column, UI_PCT(100), 10, 0xFFFFFF);
        UiObj* hidden = block(column, UI_PCT(100), 30, 0xFF0000);
        ui_obj_add_flag(hidden, UiObjFlagHidden);
        UiObj* body = block(column, UI_PCT(80), 5, 0xAAAAAA);
        ui_obj_set_style_flex_grow(body, 1, UiPartMain);
        UiObj* footer = block(column, 20, 8, 0x777777);
        ui_obj_set_style_margin_top(footer, -2, UiPartMain);
        EXPECT_EQ(coords(header).y1, 4);
        EXPECT_EQ(coords(body).y1, 4 + 10 + 3);
        // 72 of content: 10 + 8 fixed, two gaps of 3 and the footer's -2 margin leave 50.
        EXPECT_EQ(ui_obj_get_height(body), 50);
        EXPECT_EQ(ui_obj_get_width(body), 36);
        EXPECT_EQ(coords(footer).y1, 17 + 50 + 3 - 2);

        UiObj* row = flex(d.back_screen(), UiFlexFlowRow);
        ui_obj_set_size(row, 100, 40);
        ui_obj_set_pos(row, 56, 2);
        ui_obj_set_style_pad_column(row, 2, UiPartMain);
        UiObj* cols[3];
        for (int i = 0; i < 3; i++) {
            cols[i] = block(row, 4, UI_PCT(100), 0x333333 + 0x333333 * (uint32_t)i);
            ui_obj_set_style_flex_grow(cols[i], 1, UiPartMain);
        }
        ui_obj_update_layout(row);
        EXPECT_EQ(ui_obj_get_width(cols[0]) + ui_obj_get_width(cols[1]) + ui_obj_get_width(cols[2]),
                  96);
        EXPECT_EQ(ui_obj_get_width(cols[2]), 32);

        UiObj* end_row = flex(d.back_screen(), UiFlexFlowRow);
        ui_obj_set_size(end_row, 100, 30);
        ui_obj_set_pos(end_row, 56, 46);
        ui_obj_set_style_flex_main_place(end_row, UiFlexAlignEnd, UiPartMain);
        ui_obj_set_style_flex_cross_place(end_row, UiFlexAlignCenter, UiPartMain);
        ui_obj_set_style_pad_column(end_row, 4, UiPartMain);
        ui_obj_set_style_bg_color(end_row, ui_color_hex(0x222222), UiPartMain);
        ui_obj_set_style_bg_opa(end_row, UI_OPA_COVER, UiPartMain);
        block(end_row, 10, 10, 0xFFFFFF);
        block(end_row, 6, 20, 0xAAAAAA);
        UiObj* floating = block(end_row, 8, 8, 0x777777);
        ui_obj_add_flag(floating, UiObjFlagIgnoreLayout);
        ui_obj_align(floating, UiAlignBottomLeft, 1, -1);
        refresh_all();
        expect_display(d.back, "flex_back");

        // Showing the hidden child moves the rest down and shrinks the growing body; the
        // redraw covers everything that moved.
        ui_obj_remove_flag(hidden, UiObjFlagHidden);
        advance(16);
        EXPECT_EQ(ui_obj_get_height(body), 50 - 30 - 3);
        ui_obj_add_flag(hidden, UiObjFlagHidden);
        advance(16);
        EXPECT_EQ(d.mismatched_refreshes, 0);
    });
}

TEST(UiFlex, PlacementAlongAndAcross) {
    ui_device_run([](UiDevice& d) {
        // A row 60 x 20, content from (10, 10); three items 10 x 4, 6 x 8 and 4 x 2, gap 2:
        // 24 of 60 used.
        struct Case {
            UiFlexFlow flow;
            UiFlexAlign main, cross;
            int32_t x[3], y[3];
        };
        const Case cases[] = {
            {UiFlexFlowRow, UiFlexAlignStart, UiFlexAlignStart, {0, 12, 20}, {0, 0, 0}},
            {UiFlexFlowRow, UiFlexAlignCenter, UiFlexAlignCenter, {18, 30, 38}, {8, 6, 9}},
            {UiFlexFlowRow, UiFlexAlignEnd, UiFlexAlignEnd, {36, 48, 56}, {16, 12, 18}},
            {UiFlexFlowRow, UiFlexAlignSpaceBetween, UiFlexAlignStart, {0, 30, 56}, {0, 0, 0}},
            {UiFlexFlowRow, UiFlexAlignSpaceEvenly, UiFlexAlignStart, {9, 30, 47}, {0, 0, 0}},
            {UiFlexFlowRow, UiFlexAlignSpaceAround, UiFlexAlignStart, {6, 30, 50}, {0, 0, 0}},
            {UiFlexFlowRowReverse, UiFlexAlignStart, UiFlexAlignStart, {14, 6, 0}, {0, 0, 0}},
            // Columns: 4 + 8 + 2 and gaps of 2 = 18 of 20.
            {UiFlexFlowColumn, UiFlexAlignStart, UiFlexAlignCenter, {25, 27, 28}, {0, 6, 16}},
            {UiFlexFlowColumn, UiFlexAlignEnd, UiFlexAlignEnd, {50, 54, 56}, {2, 8, 18}},
            {UiFlexFlowColumnReverse, UiFlexAlignStart, UiFlexAlignStart, {0, 0, 0}, {14, 4, 0}},
        };
        for (const Case& c : cases) {
            UiObj* box = flex(d.back_screen(), c.flow);
            ui_obj_set_size(box, 60, 20);
            ui_obj_set_pos(box, 10, 10);
            ui_obj_set_style_pad_gap(box, 2, UiPartMain);
            ui_obj_set_style_flex_main_place(box, c.main, UiPartMain);
            ui_obj_set_style_flex_cross_place(box, c.cross, UiPartMain);
            UiObj* items[3] = {block(box, 10, 4, 0), block(box, 6, 8, 0), block(box, 4, 2, 0)};
            // x, y and alignment do not move a flex item; translation does.
            ui_obj_align(items[1], UiAlignBottomRight, 7, 7);
            ui_obj_set_style_translate_x(items[2], 1, UiPartMain);
            for (int i = 0; i < 3; i++) {
                UiArea a = coords(items[i]);
                EXPECT_EQ(a.x1 - 10 - (i == 2 ? 1 : 0), c.x[i])
                    << c.flow << " " << c.main << " item " << i;
                EXPECT_EQ(a.y1 - 10, c.y[i]) << c.flow << " " << c.main << " item " << i;
            }
            ui_obj_free(box);
        }
    });
}

TEST(UiFlex, ContentSizedContainersAndMargins) {
    ui_device_run([](UiDevice& d) {
        // A content-sized row: items, gaps, margins (a negative one too) and padding.
        UiObj* row = flex(d.back_screen(), UiFlexFlowRow);
        ui_obj_set_style_pad_left(row, 3, UiPartMain);
        ui_obj_set_style_pad_right(row, 3, UiPartMain);
        ui_obj_set_style_pad_top(row, 2, UiPartMain);
        ui_obj_set_style_pad_bottom(row, 1, UiPartMain);
        ui_obj_set_style_pad_column(row, 3, UiPartMain);
        ui_obj_set_style_flex_cross_place(row, UiFlexAlignCenter, UiPartMain);
        UiObj* icon = block(row, 8, 8, 0);
        ui_obj_set_style_margin_right(icon, 6, UiPartMain);
        UiObj* text = block(row, 30, 7, 0);
        UiObj* editor = block(row, 12, 10, 0);
        ui_obj_set_style_margin_left(editor, -3, UiPartMain);
        ui_obj_set_style_margin_top(editor, -2, UiPartMain);
        UiObj* pct = block(row, UI_PCT(50), UI_PCT(100), 0);  // of a content size: left out
        ui_obj_update_layout(row);
        EXPECT_EQ(ui_obj_get_width(row), 3 + 8 + 6 + 3 + 30 + 3 - 3 + 12 + 3 + 0 + 3);
        EXPECT_EQ(ui_obj_get_height(row), 2 + 10 - 2 + 1);
        EXPECT_EQ(coords(text).x1, 3 + 8 + 6 + 3);
        EXPECT_EQ(coords(editor).x1, 3 + 8 + 6 + 3 + 30 + 3 - 3);
        EXPECT_EQ(coords(editor).y1, 2 - 2 + (8 - 10 + 2) / 2);
        EXPECT_EQ(ui_obj_get_height(pct), 8);

        // A content-sized column is as wide as its widest item with its margins.
        UiObj* column = flex(d.back_screen(), UiFlexFlowColumn);
        block(column, 20, 5, 0);
        UiObj* wide = block(column, 30, 5, 0);
        ui_obj_set_style_margin_left(wide, 4, UiPartMain);
        ui_obj_set_style_pad_row(column, 1, UiPartMain);
        ui_obj_update_layout(column);
        EXPECT_EQ(ui_obj_get_width(column), 34);
        EXPECT_EQ(ui_obj_get_height(column), 11);
    });
}

}  // namespace

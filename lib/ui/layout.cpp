/*
 * Layout: sizes (pixels, percentages, content), alignment, flex rows and columns, translation
 * and scrolling, worked out for a whole root at a time.
 *
 * A pass goes down the tree. Each object's children get their widths first (percentages of the
 * object's content width; content widths measured bottom-up; flex-grow shares of a row), then
 * their heights (which may depend on the width: wrapped text), then their places: flex items by
 * the flex rules, the other children by alignment and x/y. Translation moves an object and its
 * children after all that and never moves a sibling.
 *
 * A content-sized object measures its own content (text, image) and its children; a child whose
 * size is a percentage of that unknown size is left out, so the two never chase each other.
 */
#include <vemi/core/check.h>

#include <algorithm>
#include <cstdlib>

#include "ui_private.h"

namespace {

// Reads the main part's value of a style property as an integer; every size, margin, gap,
// alignment and flex setting used by layout comes through here, so other parts of an object never
// affect layout.
int32_t num(const UiObj* obj, UiStyleProp prop) {
    return ui_obj_get_style_prop(obj, UiPartMain, prop).num;
}

// The insets between an object's outer edges and its content area; each side is that side's
// padding plus the single border width, so pad_left 4 with border 2 gives left 6.
struct Pad {
    int32_t left, right, top, bottom;
};

Pad padding(const UiObj* obj) {
    int32_t border = num(obj, UiStylePropBorderWidth);
    return {num(obj, UiStylePropPadLeft) + border, num(obj, UiStylePropPadRight) + border,
            num(obj, UiStylePropPadTop) + border, num(obj, UiStylePropPadBottom) + border};
}

bool is_flex(const UiObj* obj) {
    return num(obj, UiStylePropLayout) == UiLayoutFlex;
}

// Only Row and RowReverse count as rows; any other flow value is treated as a column.
bool flex_is_row(const UiObj* obj) {
    int32_t flow = num(obj, UiStylePropFlexFlow);
    return flow == UiFlexFlowRow || flow == UiFlexFlowRowReverse;
}

// The reverse flows change only the order in which place_flex lays items out; measuring and
// flex-grow ignore it.
bool flex_is_reverse(const UiObj* obj) {
    int32_t flow = num(obj, UiStylePropFlexFlow);
    return flow == UiFlexFlowRowReverse || flow == UiFlexFlowColumnReverse;
}

bool visible(const UiObj* obj) {
    return !(obj->flags & UiObjFlagHidden);
}

/* Placed by its parent's flex layout. */
bool is_flex_item(const UiObj* child, bool parent_flex) {
    // A hidden child, or one flagged to ignore layout, is never a flex item, even in a flex
    // parent; layout_children then places it by alignment and x/y like the child of a plain
    // parent.
    return parent_flex && visible(child) && !(child->flags & UiObjFlagIgnoreLayout);
}

// Marks a base size that is not known yet, while a content-sized parent measures; real content
// sizes are clamped to at least 0, so they can never be mistaken for it.
constexpr int32_t kUnknown = -1;

/* A length: pixels, or a percentage of `base` (false when the base is unknown). */
bool resolve(int32_t spec, int32_t base, int32_t* out) {
    if (ui_coord_is_pct(spec)) {
        // A percentage of an unknown base cannot be resolved. Otherwise the product is taken in 64
        // bits before dividing: 50% of 300 gives 150, and a large base times the percentage cannot
        // overflow.
        if (base == kUnknown) return false;
        *out = (int32_t)((int64_t)base * ui_coord_get_pct(spec) / 100);
        return true;
    }
    *out = spec;
    return true;
}

// The maximum is applied first and the minimum second, so a minimum larger than the maximum wins;
// the result is never below 0. A percentage limit whose base is unknown is skipped. Example: v
// 500, max 50% of 400 gives 200, min 100 leaves 200.
int32_t clamp_size(int32_t v, int32_t min_spec, int32_t max_spec, int32_t base) {
    int32_t limit;
    if (resolve(max_spec, base, &limit) && v > limit) v = limit;
    if (resolve(min_spec, base, &limit) && v < limit) v = limit;
    return std::max(v, 0);
}

// These are declared ahead because they recurse: content_width and content_height call
// children_widths, which calls natural_width, which measures content-sized children with
// content_width again.
int32_t content_width(const UiObj* obj);
int32_t content_height(const UiObj* obj, int32_t width);

/* The width of obj in a parent whose content width is `avail` (kUnknown while a content-sized
 * parent measures); false for a percentage of an unknown width. */
bool natural_width(const UiObj* obj, int32_t avail, int32_t* w) {
    // Min and max percentages resolve against the same avail as the width; while a parent measures
    // (kUnknown), only pixel limits apply.
    int32_t spec = num(obj, UiStylePropWidth);
    int32_t v;
    if (spec == UI_SIZE_CONTENT) {
        v = content_width(obj);
    } else if (!resolve(spec, avail, &v)) {
        return false;
    }
    *w = clamp_size(v, num(obj, UiStylePropMinWidth), num(obj, UiStylePropMaxWidth), avail);
    return true;
}

// The child's already-resolved width is passed to content_height, so wrapped text is measured at
// the width the child will really have.
bool natural_height(const UiObj* obj, int32_t avail, int32_t width, int32_t* h) {
    int32_t spec = num(obj, UiStylePropHeight);
    int32_t v;
    if (spec == UI_SIZE_CONTENT) {
        v = content_height(obj, width);
    } else if (!resolve(spec, avail, &v)) {
        return false;
    }
    *h = clamp_size(v, num(obj, UiStylePropMinHeight), num(obj, UiStylePropMaxHeight), avail);
    return true;
}

// The object's own content comes from the nearest class in its chain that has a content size
// callback; with none it is 0 x 0. avail_w is the width that text may wrap to.
void self_content(const UiObj* obj, int32_t avail_w, int32_t* w, int32_t* h) {
    *w = *h = 0;
    const UiObjClass* c = ui_obj_class_with_content_size(obj->class_p);
    if (c) c->content_size_cb(const_cast<UiObj*>(obj), avail_w, w, h);
}

// Which part of the parent an alignment hugs along one axis; the Out alignments place the object
// beside the area, and aligned_extent lets them take no room.
enum class Side { Start, Centre, End, Outside };

// UiAlignDefault counts as left. Every alignment missing from both switches is outside the area on
// that axis.
Side horizontal_side(int32_t align) {
    switch (align) {
        case UiAlignTopMid:
        case UiAlignBottomMid:
        case UiAlignCenter:
            return Side::Centre;
        case UiAlignTopRight:
        case UiAlignBottomRight:
        case UiAlignRightMid:
            return Side::End;
        case UiAlignDefault:
        case UiAlignTopLeft:
        case UiAlignBottomLeft:
        case UiAlignLeftMid:
            return Side::Start;
        default:
            return Side::Outside;
    }
}

Side vertical_side(int32_t align) {
    switch (align) {
        case UiAlignLeftMid:
        case UiAlignRightMid:
        case UiAlignCenter:
            return Side::Centre;
        case UiAlignBottomLeft:
        case UiAlignBottomMid:
        case UiAlignBottomRight:
            return Side::End;
        case UiAlignDefault:
        case UiAlignTopLeft:
        case UiAlignTopMid:
        case UiAlignTopRight:
            return Side::Start;
        default:
            return Side::Outside;
    }
}

/* How much room an aligned (not flex) child needs in its parent's content along one axis. */
int32_t aligned_extent(Side side, int32_t pos, int32_t size, int32_t margin_end) {
    // Start: pos 10, size 40, margin_end 5 needs 55. Centre: the offset pushes one side out, so
    // room is kept on both sides: size 40, pos 10 needs 60. End: pos is an offset from the far
    // edge, so size 40 at pos -10 needs 50.
    switch (side) {
        case Side::Start:
            return pos + size + margin_end;
        case Side::Centre:
            return size + 2 * std::abs(pos);
        case Side::End:
            return size - pos;
        case Side::Outside:
            break;
    }
    return 0;
}

// One child's resolved size during a pass, kept in the same order as the parent's children; a size
// whose flag is false stays 0 and is left out of the measuring.
struct ChildSize {
    UiObj* obj;
    bool known_w; /* false: a percentage of a width that is being measured */
    bool known_h;
    int32_t w;
    int32_t h;
};

/* Main-axis gap of a flex container. */
int32_t flex_gap(const UiObj* obj, bool row) {
    return num(obj, row ? UiStylePropPadColumn : UiStylePropPadRow);
}

// The start margin is the left one for a row and the top one for a column; place_flex calls these
// with !row to get the cross-axis margins.
int32_t margin_start(const UiObj* child, bool row) {
    return num(child, row ? UiStylePropMarginLeft : UiStylePropMarginTop);
}

int32_t margin_end(const UiObj* child, bool row) {
    return num(child, row ? UiStylePropMarginRight : UiStylePropMarginBottom);
}

/* Flex-grow: the free main-axis space of the content (cmain) shared among the items with a
 * grow factor, in proportion; the others keep their sizes. */
void flex_grow(const UiObj* obj, vemi::vector<ChildSize>& sizes, int32_t cmain, bool row) {
    // The first loop adds up what the fixed items use: the margins of every flex item and the
    // sizes of the items without a grow factor. The growers' own sizes are not counted, and a
    // fixed item of unknown size counts as 0.
    int32_t used = 0, grow_total = 0, items = 0;
    for (ChildSize& s : sizes) {
        if (!is_flex_item(s.obj, true)) continue;
        items++;
        used += margin_start(s.obj, row) + margin_end(s.obj, row);
        int32_t grow = num(s.obj, UiStylePropFlexGrow);
        if (grow > 0) {
            grow_total += grow;
        } else if (row ? s.known_w : s.known_h) {
            used += row ? s.w : s.h;
        }
    }
    // Without any grow factor the sizes are left as they are; the gaps are only counted when space
    // is to be shared.
    if (grow_total == 0) return;
    used += flex_gap(obj, row) * std::max(items - 1, 0);
    // Free space never goes negative, so when the fixed items already overflow, the growers get 0
    // (raised only by their minimum).
    int32_t free_space = std::max(cmain - used, 0);
    for (ChildSize& s : sizes) {
        if (!is_flex_item(s.obj, true)) continue;
        int32_t grow = num(s.obj, UiStylePropFlexGrow);
        if (grow <= 0) continue;
        /* Each takes its share of what is left, so the shares add up exactly. */
        int32_t share = (int32_t)((int64_t)free_space * grow / grow_total);
        // With 100 free and grow factors 1 and 2, the first takes 100*1/3 = 33, leaving 67 shared
        // by a total of 2, so the second takes 67*2/2 = 67: together exactly 100.
        free_space -= share;
        grow_total -= grow;
        if (row) {
            s.known_w = true;
            // The share is clamped to the item's own min and max, with percentages of the
            // container's main size; what a clamp removes or adds is not passed on to the other
            // growers.
            s.w = clamp_size(share, num(s.obj, UiStylePropMinWidth),
                             num(s.obj, UiStylePropMaxWidth), cmain);
        } else {
            s.known_h = true;
            s.h = clamp_size(share, num(s.obj, UiStylePropMinHeight),
                             num(s.obj, UiStylePropMaxHeight), cmain);
        }
    }
}

/* The widths of obj's children when its content is cw wide (kUnknown while measuring), with the
 * shares of a flex row. */
void children_widths(const UiObj* obj, int32_t cw, vemi::vector<ChildSize>& sizes) {
    // Every child gets an entry in index order, hidden ones too, so sizes[i] always belongs to
    // children[i]; layout_children and place_flex rely on that match.
    sizes.clear();
    for (uint32_t i = 0; i < obj->child_count; i++) {
        ChildSize s = {obj->children[i], false, false, 0, 0};
        s.known_w = natural_width(s.obj, cw, &s.w);
        sizes.push_back(s);
    }
    // Flex-grow runs only when the row's width is known; while a parent measures, a grower counts
    // only with its margins, or its own width when that is known.
    if (cw != kUnknown && is_flex(obj) && flex_is_row(obj)) flex_grow(obj, sizes, cw, true);
}

/* Then their heights (the widths are known here), with the shares of a flex column when the
 * content height ch is known. */
void children_heights(const UiObj* obj, int32_t ch, vemi::vector<ChildSize>& sizes) {
    bool column = is_flex(obj) && !flex_is_row(obj);
    for (ChildSize& s : sizes) {
        // The child's height resolves against ch with its width as the wrap width; a percentage of
        // an unknown height leaves it unknown and 0.
        s.known_h = natural_height(s.obj, ch, s.w, &s.h);
        if (!s.known_h) s.h = 0;
    }
    // A flex column grows its items only once its content height is known, as with rows above.
    if (ch != kUnknown && column) flex_grow(obj, sizes, ch, false);
}

/* Extent of the children along one axis (the content size without padding). */
int32_t children_extent(const UiObj* obj, const vemi::vector<ChildSize>& sizes, bool horizontal) {
    // Along a flex container's main axis, the items' sizes, margins and gaps are added up. Across
    // it, the largest item with its margins counts. Each non-flex child needs the room that
    // aligned_extent gives. The extent is the largest of these.
    bool flex = is_flex(obj);
    bool row = flex && flex_is_row(obj);
    int32_t flex_sum = 0, flex_items = 0, extent = 0;
    for (const ChildSize& s : sizes) {
        if (!visible(s.obj)) continue;
        int32_t size = horizontal ? s.w : s.h;
        if (is_flex_item(s.obj, flex)) {
            int32_t m =
                horizontal ? num(s.obj, UiStylePropMarginLeft) + num(s.obj, UiStylePropMarginRight)
                           : num(s.obj, UiStylePropMarginTop) + num(s.obj, UiStylePropMarginBottom);
            bool along_main = row == horizontal;
            bool known = horizontal ? s.known_w : s.known_h;
            if (along_main) {
                // An item of unknown size along the main axis still adds its margins, so that
                // items measured later keep their place.
                flex_sum += (known ? size : 0) + m;
                flex_items++;
            } else if (known) {
                extent = std::max(extent, size + m);
            }
            continue;
        }
        // A non-flex child whose size is a percentage of the size being measured is left out, so
        // the parent's size does not depend on itself.
        if (!(horizontal ? s.known_w : s.known_h)) continue;
        int32_t align = num(s.obj, UiStylePropAlign);
        int32_t pos;
        // An x or y given as a percentage cannot be resolved while measuring, so the child counts
        // as if it had no offset.
        if (!resolve(num(s.obj, horizontal ? UiStylePropX : UiStylePropY), kUnknown, &pos)) {
            pos = 0;
        }
        Side side = horizontal ? horizontal_side(align) : vertical_side(align);
        int32_t m_end = num(s.obj, horizontal ? UiStylePropMarginRight : UiStylePropMarginBottom);
        extent = std::max(extent, aligned_extent(side, pos, size, m_end));
    }
    if (flex_items) {
        // Only visible items were counted above, so a row of 3 visible items adds 2 gaps whatever
        // its hidden children.
        flex_sum += flex_gap(obj, row) * (flex_items - 1);
        extent = std::max(extent, flex_sum);
    }
    return extent;
}

// The own content is measured with UI_COORD_MAX as the available width, so text counts unwrapped,
// and the children are measured with an unknown parent width; the wider of the two plus left and
// right insets is the result.
int32_t content_width(const UiObj* obj) {
    Pad pad = padding(obj);
    int32_t self_w, self_h;
    self_content(obj, UI_COORD_MAX, &self_w, &self_h);
    vemi::vector<ChildSize> sizes;
    children_widths(obj, kUnknown, sizes);
    return std::max(self_w, children_extent(obj, sizes, true)) + pad.left + pad.right;
}

// The outer width less the insets is the wrap width: width 100 with insets of 10 a side gives 80.
// Children's widths resolve against it, while their heights are measured against an unknown
// height.
int32_t content_height(const UiObj* obj, int32_t width) {
    Pad pad = padding(obj);
    int32_t cw = std::max(width - pad.left - pad.right, 0);
    int32_t self_w, self_h;
    self_content(obj, cw, &self_w, &self_h);
    vemi::vector<ChildSize> sizes;
    children_widths(obj, cw, sizes);
    children_heights(obj, kUnknown, sizes);
    return std::max(self_h, children_extent(obj, sizes, false)) + pad.top + pad.bottom;
}

/* Offset of an object of size (w, h) aligned to an area of size (bw, bh), from the area's
 * top-left corner. */
void align_offset(int32_t align, int32_t bw, int32_t bh, int32_t w, int32_t h, int32_t* x,
                  int32_t* y) {
    // Each half is rounded on its own: bw 101 and w 50 give 50 - 25 = 25.
    int32_t mid_x = bw / 2 - w / 2, mid_y = bh / 2 - h / 2;
    switch (align) {
        case UiAlignTopMid:
            *x = mid_x, *y = 0;
            break;
        case UiAlignTopRight:
            *x = bw - w, *y = 0;
            break;
        case UiAlignBottomLeft:
            *x = 0, *y = bh - h;
            break;
        case UiAlignBottomMid:
            *x = mid_x, *y = bh - h;
            break;
        case UiAlignBottomRight:
            *x = bw - w, *y = bh - h;
            break;
        case UiAlignLeftMid:
            *x = 0, *y = mid_y;
            break;
        case UiAlignRightMid:
            *x = bw - w, *y = mid_y;
            break;
        case UiAlignCenter:
            *x = mid_x, *y = mid_y;
            break;
        // The Out alignments put the object just beyond an edge: for OutTop, y = -h makes its
        // bottom touch the area's top edge.
        case UiAlignOutTopLeft:
            *x = 0, *y = -h;
            break;
        case UiAlignOutTopMid:
            *x = mid_x, *y = -h;
            break;
        case UiAlignOutTopRight:
            *x = bw - w, *y = -h;
            break;
        case UiAlignOutBottomLeft:
            *x = 0, *y = bh;
            break;
        case UiAlignOutBottomMid:
            *x = mid_x, *y = bh;
            break;
        case UiAlignOutBottomRight:
            *x = bw - w, *y = bh;
            break;
        case UiAlignOutLeftTop:
            *x = -w, *y = 0;
            break;
        case UiAlignOutLeftMid:
            *x = -w, *y = mid_y;
            break;
        case UiAlignOutLeftBottom:
            *x = -w, *y = bh - h;
            break;
        case UiAlignOutRightTop:
            *x = bw, *y = 0;
            break;
        case UiAlignOutRightMid:
            *x = bw, *y = mid_y;
            break;
        case UiAlignOutRightBottom:
            *x = bw, *y = bh - h;
            break;
        // TopLeft, Default and any value not listed place the object at the area's top-left
        // corner.
        default:
            *x = 0, *y = 0;
            break;
    }
}

// A child's offset from the top-left of its parent's content area, before scrolling and
// translation are applied.
struct Placed {
    int32_t x, y;
};

/* Places the flex items of obj inside its content of cw x ch. */
void place_flex(const UiObj* obj, const vemi::vector<ChildSize>& sizes, int32_t cw, int32_t ch,
                vemi::vector<Placed>& places) {
    bool row = flex_is_row(obj);
    int32_t cmain = row ? cw : ch, ccross = row ? ch : cw;
    vemi::vector<uint32_t> items;
    for (uint32_t i = 0; i < sizes.size(); i++) {
        if (is_flex_item(sizes[i].obj, true)) items.push_back(i);
    }
    if (items.empty()) return;
    // With a reverse flow the last child is laid out first, at the main-axis start.
    if (flex_is_reverse(obj)) std::reverse(items.begin(), items.end());
    int32_t gap = flex_gap(obj, row), used = 0;
    for (uint32_t i : items) {
        const ChildSize& s = sizes[i];
        used += (row ? s.w : s.h) + margin_start(s.obj, row) + margin_end(s.obj, row);
    }
    int32_t n = (int32_t)items.size();
    used += gap * (n - 1);
    // free_space is negative when the items overflow; Center and End then move the first item
    // before the start, while the spacing modes only act on positive space and otherwise leave the
    // items packed from the start.
    int32_t free_space = cmain - used, pos = 0, extra = 0;
    switch (num(obj, UiStylePropFlexMainPlace)) {
        case UiFlexAlignCenter:
            pos = free_space / 2;
            break;
        case UiFlexAlignEnd:
            pos = free_space;
            break;
        case UiFlexAlignSpaceEvenly:
            // SpaceEvenly with 60 free and 2 items: 20 before the first, 20 between, 20 after the
            // last.
            if (free_space > 0) extra = pos = free_space / (n + 1);
            break;
        case UiFlexAlignSpaceAround:
            // SpaceAround with 60 free and 2 items: each item gets 30, half of it before itself:
            // 15, then 30 between, then 15.
            if (free_space > 0) extra = free_space / n, pos = extra / 2;
            break;
        case UiFlexAlignSpaceBetween:
            // SpaceBetween keeps a single item at the start, since there is no gap to widen.
            if (free_space > 0 && n > 1) extra = free_space / (n - 1);
            break;
        default:
            break;
    }
    int32_t cross_place = num(obj, UiStylePropFlexCrossPlace);
    for (uint32_t i : items) {
        const ChildSize& s = sizes[i];
        int32_t main_size = row ? s.w : s.h, cross_size = row ? s.h : s.w;
        int32_t main_pos = pos + margin_start(s.obj, row);
        // The next item starts after this one's margins, size, the gap and any extra space of the
        // chosen main place.
        pos += margin_start(s.obj, row) + main_size + margin_end(s.obj, row) + gap + extra;
        int32_t c_start = margin_start(s.obj, !row), c_end = margin_end(s.obj, !row);
        int32_t cross_pos = c_start;
        // Centering works within the margins: ccross 100, size 20, margins 10 and 0 give (100 - 20
        // - 10)/2 + 10 = 45. Any cross place value other than Center and End leaves the item at
        // its start margin.
        if (cross_place == UiFlexAlignCenter) {
            cross_pos = (ccross - cross_size - c_start - c_end) / 2 + c_start;
        } else if (cross_place == UiFlexAlignEnd) {
            cross_pos = ccross - cross_size - c_end;
        }
        // Results are stored by child index, not by the order laid out, so a reverse flow still
        // fills places[i] for children[i].
        places[i] = row ? Placed{main_pos, cross_pos} : Placed{cross_pos, main_pos};
    }
}

// Stores an object's new area and asks for both the old and the new area to be redrawn. On the
// first call the old area is never drawn: ui_obj_invalidate ignores an object not laid out yet, so
// only the new area counts. Objects whose size changed, or that are placed for the first time, go
// on the resized list, so that their size events wait until the whole pass is done.
void set_coords(UiObj* obj, const UiArea& area, vemi::vector<UiObj*>& resized) {
    bool first = !obj->laid_out;
    const UiArea old = obj->coords;
    bool moved =
        first || old.x1 != area.x1 || old.y1 != area.y1 || old.x2 != area.x2 || old.y2 != area.y2;
    if (!moved) return;
    ui_obj_invalidate(obj);
    obj->coords = area;
    obj->laid_out = true;
    ui_obj_invalidate(obj);
    if (first || ui_area_get_width(&old) != ui_area_get_width(&area) ||
        ui_area_get_height(&old) != ui_area_get_height(&area)) {
        resized.push_back(obj);
    }
}

// Sizes all children of obj, places them in its content area, then recurses into each child; a
// child's children are laid out only after every one of its siblings has its place.
void layout_children(UiObj* obj, vemi::vector<UiObj*>& resized) {
    if (!obj->child_count) return;
    UiArea content;
    ui_layout_content_area(obj, &content);
    // The content area is inverted when padding exceeds the object's size; its width and height
    // then count as 0.
    int32_t cw = std::max(ui_area_get_width(&content), 0);
    int32_t ch = std::max(ui_area_get_height(&content), 0);
    vemi::vector<ChildSize> sizes;
    children_widths(obj, cw, sizes);
    children_heights(obj, ch, sizes);
    vemi::vector<Placed> places(sizes.size(), Placed{0, 0});
    bool flex = is_flex(obj);
    if (flex) place_flex(obj, sizes, cw, ch, places);
    for (uint32_t i = 0; i < sizes.size(); i++) {
        const ChildSize& s = sizes[i];
        if (!is_flex_item(s.obj, flex)) {
            int32_t x, y;
            // A non-flex child is aligned inside the content area first, and x/y are added to that
            // place, with percentages of the content size.
            align_offset(num(s.obj, UiStylePropAlign), cw, ch, s.w, s.h, &x, &y);
            int32_t ox, oy;
            if (resolve(num(s.obj, UiStylePropX), cw, &ox)) x += ox;
            if (resolve(num(s.obj, UiStylePropY), ch, &oy)) y += oy;
            places[i] = {x, y};
        }
        // Absolute coordinates are the content origin, less the parent's scroll, plus the child's
        // place and its translation; translation is added only here, so siblings never see it,
        // while the child's own children follow it because they are laid out from its coords.
        int32_t x = content.x1 - obj->scroll_x + places[i].x + num(s.obj, UiStylePropTranslateX);
        int32_t y = content.y1 - obj->scroll_y + places[i].y + num(s.obj, UiStylePropTranslateY);
        set_coords(s.obj, ui_area_make(x, y, s.w, s.h), resized);
    }
    for (const ChildSize& s : sizes) layout_children(s.obj, resized);
}

}  // namespace

// The area inside border and padding; it is inverted when the insets exceed the object's size, and
// callers clamp the resulting width and height at 0.
void ui_layout_content_area(const UiObj* obj, UiArea* area) {
    Pad pad = padding(obj);
    *area = {obj->coords.x1 + pad.left, obj->coords.y1 + pad.top, obj->coords.x2 - pad.right,
             obj->coords.y2 - pad.bottom};
}

// The root always takes the display's full resolution. Size events are sent only after every
// object has its coords, so a handler sees the geometry of the whole pass.
void ui_layout_root(UiObj* root) {
    vemi::vector<UiObj*> resized;
    UiDisplay* display = root->display;
    set_coords(root,
               ui_area_make(0, 0, ui_display_get_hor_res(display), ui_display_get_ver_res(display)),
               resized);
    layout_children(root, resized);
    for (UiObj* obj : resized) ui_obj_send_event(obj, UiEventSizeChanged, nullptr);
}

// The bounding box of the visible children's coords grown by their margins; with no visible child,
// any is false and extent is left unwritten.
void ui_layout_children_extent(const UiObj* obj, UiArea* extent, bool* any) {
    *any = false;
    for (uint32_t i = 0; i < obj->child_count; i++) {
        const UiObj* c = obj->children[i];
        if (!visible(c)) continue;
        UiArea a = {c->coords.x1 - num(c, UiStylePropMarginLeft),
                    c->coords.y1 - num(c, UiStylePropMarginTop),
                    c->coords.x2 + num(c, UiStylePropMarginRight),
                    c->coords.y2 + num(c, UiStylePropMarginBottom)};
        if (!*any) {
            *extent = a;
            *any = true;
        } else {
            *extent = {std::min(extent->x1, a.x1), std::min(extent->y1, a.y1),
                       std::max(extent->x2, a.x2), std::max(extent->y2, a.y2)};
        }
    }
}

/* ---- Alignment to another object ---- */

void ui_obj_align_to(UiObj* obj, const UiObj* base, UiAlign align, int32_t x_ofs, int32_t y_ofs) {
    // The layout is brought up to date first, so both sizes and base's coords are current. The
    // offset is made absolute with base's corner and then taken into the parent's content
    // coordinates, adding back the parent's scroll that layout subtracts. The result is stored as
    // a plain position with the default alignment, so it stays put when base later moves.
    vemi_check(obj && base && obj->parent && align < UiAlignMax);
    ui_obj_update_layout(obj);
    int32_t x, y;
    align_offset(align, ui_obj_get_width(base), ui_obj_get_height(base), ui_obj_get_width(obj),
                 ui_obj_get_height(obj), &x, &y);
    UiArea content;
    ui_layout_content_area(obj->parent, &content);
    x += base->coords.x1 + x_ofs - content.x1 + obj->parent->scroll_x;
    y += base->coords.y1 + y_ofs - content.y1 + obj->parent->scroll_y;
    ui_obj_set_align(obj, UiAlignDefault);
    ui_obj_set_pos(obj, x, y);
}

/* ---- Scrolling ---- */

void ui_obj_set_scrollbar_mode(UiObj* obj, UiScrollbarMode mode) {
    vemi_check(obj && mode <= UiScrollbarModeAuto);
    obj->scrollbar_mode = (uint8_t)mode;
    ui_obj_invalidate(obj);
}

UiScrollbarMode ui_obj_get_scrollbar_mode(const UiObj* obj) {
    vemi_check(obj);
    return (UiScrollbarMode)obj->scrollbar_mode;
}

void ui_obj_set_scroll_snap_x(UiObj* obj, UiScrollSnap snap) {
    // The snap modes are stored only; ui_obj_scroll_to_view reads them when it brings a child into
    // view.
    vemi_check(obj && snap <= UiScrollSnapCenter);
    obj->snap_x = (uint8_t)snap;
}

void ui_obj_set_scroll_snap_y(UiObj* obj, UiScrollSnap snap) {
    vemi_check(obj && snap <= UiScrollSnapCenter);
    obj->snap_y = (uint8_t)snap;
}

// A positive dx moves the content right: scroll_x falls by dx, and layout subtracts scroll_x. A
// move of 0 by 0 sends no event. Children's coords depend on the scroll, so the layout is marked
// dirty and the new places are worked out by the next pass.
void ui_obj_scroll_by(UiObj* obj, int32_t dx, int32_t dy) {
    vemi_check(obj);
    if (dx == 0 && dy == 0) return;
    obj->scroll_x -= dx;
    obj->scroll_y -= dy;
    ui_obj_invalidate(obj);
    ui_obj_mark_layout_dirty(obj);
    ui_obj_send_event(obj, UiEventScroll, nullptr);
}

void ui_obj_scroll_to(UiObj* obj, int32_t x, int32_t y) {
    vemi_check(obj);
    // The difference is passed so that the scroll ends at exactly (x, y): scroll_x 30 and x 50
    // give dx -20, and scroll_x becomes 50.
    ui_obj_scroll_by(obj, obj->scroll_x - x, obj->scroll_y - y);
}

int32_t ui_obj_get_scroll_x(const UiObj* obj) {
    vemi_check(obj);
    return obj->scroll_x;
}

int32_t ui_obj_get_scroll_y(const UiObj* obj) {
    vemi_check(obj);
    return obj->scroll_y;
}

namespace {

/* How far the content reaches beyond each edge of the object (padding included). */
struct Overflow {
    int32_t left, top, right, bottom;
};

// Uses the coords as they are, without a layout pass. The children's extent is grown by the
// padding, so content must stay clear of it: coords.x1 0, a child reaching x1 -20 and left padding
// 5 give a left overflow of 25.
Overflow overflow_now(const UiObj* obj) {
    UiArea extent;
    bool any;
    ui_layout_children_extent(obj, &extent, &any);
    if (!any) return {0, 0, 0, 0};
    Pad pad = padding(obj);
    return {obj->coords.x1 - (extent.x1 - pad.left), obj->coords.y1 - (extent.y1 - pad.top),
            extent.x2 + pad.right - obj->coords.x2, extent.y2 + pad.bottom - obj->coords.y2};
}

Overflow overflow(UiObj* obj) {
    ui_obj_update_layout(obj);
    return overflow_now(obj);
}

/* Distance to move [a1, a2] so that it rests in [v1, v2] as the snap asks. */
int32_t into_view(int32_t a1, int32_t a2, int32_t v1, int32_t v2, uint8_t snap) {
    switch (snap) {
        case UiScrollSnapStart:
            return v1 - a1;
        case UiScrollSnapEnd:
            return v2 - a2;
        case UiScrollSnapCenter:
            return (v1 + v2) / 2 - (a1 + a2) / 2;
        default:
            break;
    }
    if (a1 < v1 || a2 - a1 > v2 - v1) return v1 - a1;
    if (a2 > v2) return v2 - a2;
    return 0;
}

}  // namespace

// Uses the current coords without a layout pass; content that stays inside an edge counts as 0.
void ui_layout_vertical_overflow(const UiObj* obj, int32_t* top, int32_t* bottom) {
    Overflow o = overflow_now(obj);
    *top = std::max(o.top, 0);
    *bottom = std::max(o.bottom, 0);
}

int32_t ui_obj_get_scroll_top(UiObj* obj) {
    vemi_check(obj);
    return std::max(overflow(obj).top, 0);
}

int32_t ui_obj_get_scroll_bottom(UiObj* obj) {
    vemi_check(obj);
    return std::max(overflow(obj).bottom, 0);
}

void ui_obj_scroll_by_bounded(UiObj* obj, int32_t dx, int32_t dy) {
    vemi_check(obj);
    Overflow o = overflow(obj);
    // A positive move reveals the left or top overflow and a negative one the right or bottom,
    // each limited to what is there: left 0, right 50 and dx -80 give -50.
    dx = std::clamp(dx, -std::max(o.right, 0), std::max(o.left, 0));
    dy = std::clamp(dy, -std::max(o.bottom, 0), std::max(o.top, 0));
    ui_obj_scroll_by(obj, dx, dy);
}

// Every scrollable ancestor is scrolled in turn, nearest first. The layout is updated before each,
// so obj's coords already include the scrolls of the ancestors below; the last update leaves them
// current for the caller.
void ui_obj_scroll_to_view(UiObj* obj) {
    vemi_check(obj);
    for (UiObj* p = obj->parent; p; p = p->parent) {
        if (!(p->flags & UiObjFlagScrollable)) continue;
        ui_obj_update_layout(obj);
        UiArea view;
        ui_layout_content_area(p, &view);
        int32_t dx = into_view(obj->coords.x1, obj->coords.x2, view.x1, view.x2, p->snap_x);
        int32_t dy = into_view(obj->coords.y1, obj->coords.y2, view.y1, view.y2, p->snap_y);
        ui_obj_scroll_by(p, dx, dy);
    }
    ui_obj_update_layout(obj);
}

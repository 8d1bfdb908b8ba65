/*
 * Intersects inclusive-corner areas by larger top-left and smaller bottom-right, built in r first
 * so out may alias an input.
 */
#include "ui/area.h"

#include <algorithm>

bool ui_area_intersect(UiArea* out, const UiArea* a, const UiArea* b) {
    UiArea r = {std::max(a->x1, b->x1), std::max(a->y1, b->y1), std::min(a->x2, b->x2),
                std::min(a->y2, b->y2)};
    *out = r;
    return !ui_area_is_empty(out);
}

/*
 * Blends a foreground colour over a background one, channel by channel, at the given opacity.
 */
#include "ui/color.h"

#include "pixel.h"

UiColor ui_color_mix(UiColor fg, UiColor bg, UiOpa opa) {
    return ui_color_make(ui_pixel::mix_channel(fg.red, bg.red, opa),
                         ui_pixel::mix_channel(fg.green, bg.green, opa),
                         ui_pixel::mix_channel(fg.blue, bg.blue, opa));
}

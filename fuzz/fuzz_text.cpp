// libFuzzer target: texts as they arrive in drawing requests (any bytes, any UTF-8, recolour
// commands), measured, broken into lines and drawn in every font.
#include <ui/draw.h>
#include <ui/fonts.h>

#include <cstdint>
#include <string>

#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t knobs = data[0];
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const UiFont* font = ui_fonts[knobs % UI_FONT_COUNT];
    static uint8_t back[160 * 80];
    UiBuffer buffer;
    ui_buffer_init(&buffer, UiBufferFormatL8, 160, 80, 160, back);
    UiDrawContext ctx;
    ui_draw_context_init(&ctx, &buffer);
    UiDrawTextParams params;
    ui_draw_text_params_init(&params);
    params.font = font;
    params.flags = knobs & 0x80 ? UiTextFlagRecolor : UiTextFlagNone;
    params.wrap = knobs & 0x40;
    params.letter_space = (knobs >> 4) & 3;
    params.align = (UiTextAlign)((knobs >> 2) % 3);
    int32_t w, h;
    ui_text_get_size(font, text.c_str(), params.letter_space, 1, params.wrap ? 40 : UI_TEXT_NO_WRAP,
                     params.flags, &w, &h);
    UiArea area = ui_area_make(-2, -1, 40, h);
    ui_draw_text(&ctx, &area, text.c_str(), &params);
    return 0;
}

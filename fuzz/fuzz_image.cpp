// libFuzzer target: image files as they arrive from the card or an upload. A file is either
// refused with a status or drawn; nothing is read outside its bytes (AddressSanitizer watches
// the copy, which is exactly as long as the input).
#include <ui/draw.h>
#include <ui/image.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file(data, data + size);
    UiImage image;
    if (ui_image_decode(file.data(), file.size(), &image) != UiImageStatusOk) return 0;
    uint32_t sum = 0;
    for (uint32_t y = 0; y < image.height; y++) {
        for (uint32_t x = 0; x < image.width; x++) {
            UiOpa alpha;
            UiColor c = ui_image_get_pixel(&image, x, y, &alpha);
            sum += c.red + c.green + c.blue + alpha;
        }
    }
    static uint8_t front[72 * 16 * 3], back[160 * 80];
    UiBuffer front_buffer, back_buffer;
    ui_buffer_init(&front_buffer, UiBufferFormatRgb888, 72, 16, 72 * 3, front);
    ui_buffer_init(&back_buffer, UiBufferFormatL8, 160, 80, 160, back);
    UiDrawImageParams params;
    ui_draw_image_params_init(&params);
    params.blend_mode = (UiBlendMode)(sum % UiBlendModeMax);
    params.recolor_opa = (UiOpa)sum;
    for (UiBuffer* buffer : {&front_buffer, &back_buffer}) {
        UiDrawContext ctx;
        ui_draw_context_init(&ctx, buffer);
        UiArea natural = ui_area_make(-3, -2, image.width, image.height);
        ui_draw_image(&ctx, &natural, &image, &params);
        UiArea stretched = ui_area_make(5, 1, 1 + (int32_t)(sum % 150), 1 + (int32_t)(sum % 70));
        ui_draw_image(&ctx, &stretched, &image, &params);
    }
    return 0;
}

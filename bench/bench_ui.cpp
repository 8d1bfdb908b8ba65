// The GUI toolkit's renderer: a full redraw of each display with a typical mix (background,
// a bar, two images, text), against a plain copy of the same frame buffer in the same run, and
// the front frame shown on the back at twice its size.
#include <benchmark/benchmark.h>
#include <image_encode.h>
#include <ui/draw.h>
#include <ui/fonts.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Frame {
    std::vector<uint8_t> pixels;
    UiBuffer buffer;
    Frame(UiBufferFormat format, uint16_t w, uint16_t h)
        : pixels((size_t)w * h * ui_buffer_format_get_pixel_size(format)) {
        ui_buffer_init(&buffer, format, w, h, w * ui_buffer_format_get_pixel_size(format),
                       pixels.data());
    }
};

// An icon as the device keeps them: a .bin file read into memory, then decoded.
struct Icon {
    std::vector<uint8_t> file;
    UiImage image;
    Icon(const char* format, uint32_t w, uint32_t h) {
        PngImage png;
        png.width = w;
        png.height = h;
        for (uint32_t i = 0; i < w * h; i++) {
            bool ink = (i * 7) % 5 < 3;
            png.rgba.insert(png.rgba.end(), {(uint8_t)(ink ? 230 : 20), (uint8_t)(ink ? 180 : 60),
                                             (uint8_t)(ink ? 40 : 200), (uint8_t)(ink ? 255 : 0)});
        }
        std::string error;
        if (!image_encode(png, image_format_from_name(format), false, 0, &file, &error) ||
            ui_image_decode(file.data(), file.size(), &image) != UiImageStatusOk) {
            std::abort();
        }
    }
};

void fill(const UiDrawContext* ctx, UiArea area, uint32_t rgb, int32_t radius = 0) {
    UiDrawRectParams p;
    ui_draw_rect_params_init(&p);
    p.color = ui_color_hex(rgb);
    p.radius = radius;
    ui_draw_rect(ctx, &area, &p);
}

void text(const UiDrawContext* ctx, UiArea area, const UiFont* font, const char* s, uint32_t rgb) {
    UiDrawTextParams t;
    ui_draw_text_params_init(&t);
    t.font = font;
    t.color = ui_color_hex(rgb);
    ui_draw_text(ctx, &area, s, &t);
}

void image(const UiDrawContext* ctx, int32_t x, int32_t y, const UiImage* img) {
    UiDrawImageParams p;
    ui_draw_image_params_init(&p);
    p.recolor = ui_color_hex(0xAAAAAA);
    UiArea area = ui_area_make(x, y, img->width, img->height);
    ui_draw_image(ctx, &area, img, &p);
}

// The timer card: time, a label, the progress bar and two status icons.
void draw_front(UiBuffer* buffer, const Icon& a, const Icon& b) {
    UiDrawContext ctx;
    ui_draw_context_init(&ctx, buffer);
    fill(&ctx, ui_area_make(0, 0, 72, 16), 0x000000);
    text(&ctx, ui_area_make(2, 1, 40, 7), &ui_font_ark_numerals_regular_10, "25:00", 0xFFFFFF);
    text(&ctx, ui_area_make(36, 2, 30, 5), &ui_font_tiny_6, "LEFT", 0x666666);
    UiDrawRectParams bar;
    ui_draw_rect_params_init(&bar);
    bar.color = ui_color_hex(0x104224);
    bar.grad_color = ui_color_hex(0x16A34A);
    bar.grad_dir = UiGradHorizontal;
    UiArea bar_area = ui_area_make(2, 11, 50, 3);
    ui_draw_rect(&ctx, &bar_area, &bar);
    image(&ctx, 56, 1, &a.image);
    image(&ctx, 56, 9, &b.image);
}

// A menu: navigation bar, three items with the focused one inverted, two icons, a slider bar.
void draw_back(UiBuffer* buffer, const Icon& a, const Icon& b) {
    UiDrawContext ctx;
    ui_draw_context_init(&ctx, buffer);
    fill(&ctx, ui_area_make(0, 0, 160, 80), 0x000000);
    text(&ctx, ui_area_make(2, 2, 140, 7), &ui_font_tiny5_8, ">  Settings  >  Sound", 0x777777);
    fill(&ctx, ui_area_make(2, 24, 144, 14), 0xFFFFFF, 4);
    image(&ctx, 6, 12, &a.image);
    image(&ctx, 6, 25, &b.image);
    text(&ctx, ui_area_make(22, 12, 120, 10), &ui_font_ark_regular_10, "Brightness", 0xAAAAAA);
    text(&ctx, ui_area_make(22, 26, 120, 10), &ui_font_ark_regular_10, "Sound", 0x000000);
    text(&ctx, ui_area_make(22, 40, 120, 10), &ui_font_ark_regular_10, "Bluetooth", 0xAAAAAA);
    fill(&ctx, ui_area_make(10, 60, 128, 12), 0x444444, 4);
    fill(&ctx, ui_area_make(10, 60, 80, 12), 0xFFFFFF, 4);
}

void BM_FrontFrameRedraw(benchmark::State& state) {
    Frame f(UiBufferFormatRgb888, 72, 16);
    Icon a("argb8888", 7, 7), b("i1", 7, 5);
    for (auto _ : state) {
        draw_front(&f.buffer, a, b);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FrontFrameRedraw);

void BM_FrontFrameMemcpy(benchmark::State& state) {
    Frame f(UiBufferFormatRgb888, 72, 16), copy(UiBufferFormatRgb888, 72, 16);
    for (auto _ : state) {
        std::memcpy(copy.pixels.data(), f.pixels.data(), f.pixels.size());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FrontFrameMemcpy);

void BM_BackFrameRedraw(benchmark::State& state) {
    Frame f(UiBufferFormatL8, 160, 80);
    Icon a("argb8888", 12, 12), b("a4", 12, 12);
    for (auto _ : state) {
        draw_back(&f.buffer, a, b);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BackFrameRedraw);

void BM_BackFrameMemcpy(benchmark::State& state) {
    Frame f(UiBufferFormatL8, 160, 80), copy(UiBufferFormatL8, 160, 80);
    for (auto _ : state) {
        std::memcpy(copy.pixels.data(), f.pixels.data(), f.pixels.size());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BackFrameMemcpy);

// The front picture on the back display at 144 x 32, as the canvas application shows it.
void BM_FrontMirroredOnBack(benchmark::State& state) {
    Frame front(UiBufferFormatRgb888, 72, 16), back(UiBufferFormatL8, 160, 80);
    Icon a("argb8888", 7, 7), b("i1", 7, 5);
    draw_front(&front.buffer, a, b);
    UiImage mirror;
    ui_image_from_buffer(&mirror, &front.buffer);
    UiDrawContext ctx;
    ui_draw_context_init(&ctx, &back.buffer);
    UiDrawImageParams p;
    ui_draw_image_params_init(&p);
    UiArea area = ui_area_make(8, 24, 144, 32);
    for (auto _ : state) {
        ui_draw_image(&ctx, &area, &mirror, &p);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FrontMirroredOnBack);

}  // namespace

BENCHMARK_MAIN();

// The GUI toolkit's timer handler, as the GUI thread calls it every 8 ms: the cost of one call
// (layout, animations, redraws of what changed, flushes) with an idle screen, with 20
// animated objects and with both displays redrawn whole at every refresh, against the 8 ms the
// call has. Both displays at the device's sizes, on a
// booted core runtime; the tick is stepped 8 ms per call by the benchmark itself.

#include <benchmark/benchmark.h>
#include <ui/fonts.h>
#include <ui/ui.h>

#include <chrono>
#include <functional>
#include <vector>

#include "firmware_run.h"

namespace {

uint32_t fake_tick = 0;
uint32_t read_tick() {
    return fake_tick;
}

void flush(UiDisplay* display, const UiArea*, uint8_t*) {
    ui_display_flush_ready(display);
}

struct Device {
    std::vector<uint8_t> front_pixels = std::vector<uint8_t>(72 * 16 * 3);
    std::vector<uint8_t> back_pixels = std::vector<uint8_t>(160 * 80);
    UiDisplay* front;
    UiDisplay* back;
    Device() {
        ui_init();
        ui_tick_set_cb(read_tick);
        front = ui_display_alloc(72, 16, UiBufferFormatRgb888);
        ui_display_set_buffer(front, front_pixels.data(), front_pixels.size());
        ui_display_set_flush_cb(front, flush);
        back = ui_display_alloc(160, 80, UiBufferFormatL8);
        ui_display_set_buffer(back, back_pixels.data(), back_pixels.size());
        ui_display_set_flush_cb(back, flush);
    }
    ~Device() { ui_deinit(); }
};

// A screen like the device's at rest: a menu of six labelled items on the back with a
// focused one, the time and a progress bar on the front.
void build_screen(Device& d) {
    UiObj* back = ui_display_get_screen_active(d.back);
    ui_obj_set_style_bg_opa(back, UI_OPA_COVER, UiPartMain);
    ui_obj_set_style_bg_color(back, ui_color_hex(0), UiPartMain);
    ui_obj_set_style_text_color(back, ui_color_hex(0xAAAAAA), UiPartMain);
    ui_obj_set_style_text_font(back, &ui_font_ark_regular_10, UiPartMain);
    UiObj* menu = ui_obj_alloc(back);
    ui_obj_set_size(menu, 148, 80);
    ui_obj_set_style_layout(menu, UiLayoutFlex, UiPartMain);
    ui_obj_set_style_flex_flow(menu, UiFlexFlowColumn, UiPartMain);
    ui_obj_set_style_pad_row(menu, 2, UiPartMain);
    const char* const names[] = {"Timer", "Brightness", "Sound", "Wi-Fi", "Bluetooth", "About"};
    for (int i = 0; i < 6; i++) {
        UiObj* item = ui_obj_alloc(menu);
        ui_obj_set_width(item, UI_PCT(100));
        ui_obj_set_style_pad_all(item, 2, UiPartMain);
        ui_obj_set_style_radius(item, 4, UiPartMain);
        if (i == 1) {
            ui_obj_set_style_bg_opa(item, UI_OPA_COVER, UiPartMain);
            ui_obj_set_style_text_color(item, ui_color_hex(0), UiPartMain);
        }
        ui_label_set_text(ui_label_alloc(item), names[i]);
    }
    UiObj* front = ui_display_get_screen_active(d.front);
    UiObj* time = ui_label_alloc(front);
    ui_label_set_text(time, "24:59");
    ui_obj_set_style_text_color(time, ui_color_hex(0xFFFFFF), UiPartMain);
    ui_obj_set_style_text_font(time, &ui_font_ark_numerals_regular_10, UiPartMain);
    ui_obj_align(time, UiAlignCenter, 0, -2);
    UiObj* bar = ui_bar_alloc(front);
    ui_obj_set_size(bar, 60, 2);
    ui_obj_align(bar, UiAlignBottomMid, 0, -1);
    ui_obj_set_style_bg_opa(bar, UI_OPA_COVER, UiPartIndicator);
    ui_bar_set_value(bar, 40);
}

void set_x(void* var, int32_t v) {
    ui_obj_set_x((UiObj*)var, v);
}
void set_opa(void* var, int32_t v) {
    ui_obj_set_style_opa((UiObj*)var, (UiOpa)v, UiPartMain);
}

// 20 objects that never rest: blocks sliding across both displays and labels blinking, as the
// timer application's overview, progress and pause animations do at their busiest.
void animate_twenty(Device& d) {
    for (int i = 0; i < 20; i++) {
        bool on_front = i < 8;
        UiObj* screen = ui_display_get_screen_active(on_front ? d.front : d.back);
        UiObj* obj;
        UiAnimConfig a;
        ui_anim_config_init(&a);
        a.repeat_count = UI_ANIM_REPEAT_INFINITE;
        a.path = UiAnimPathEaseInOut;
        if (i % 2) {
            obj = ui_label_alloc(screen);
            ui_label_set_text(obj, "25:00");
            ui_obj_set_style_text_color(obj, ui_color_hex(0xFFFFFF), UiPartMain);
            a.exec_cb = set_opa;
            a.start_value = 255;
            a.end_value = 0;
            a.duration = 166 + 10 * (uint32_t)i;
        } else {
            obj = ui_obj_alloc(screen);
            ui_obj_set_size(obj, 8, 4);
            ui_obj_set_style_bg_opa(obj, UI_OPA_COVER, UiPartMain);
            ui_obj_set_style_bg_color(obj, ui_color_hex(0x16A34A), UiPartMain);
            ui_obj_set_style_radius(obj, 2, UiPartMain);
            a.exec_cb = set_x;
            a.start_value = 0;
            a.end_value = on_front ? 64 : 150;
            a.duration = 1000 + 37 * (uint32_t)i;
        }
        ui_obj_set_y(obj, on_front ? (i * 2) % 12 : (i * 4) % 72);
        a.var = obj;
        a.playback_duration = a.duration;
        ui_anim_start(&a);
    }
}

// Times `calls` handler calls 8 ms apart after a second of warm-up.
// Each iteration boots the runtime, builds the screen, warms up for a second and times `calls`
// handler calls; the reported time is that of the whole iteration, the counters are per call.
void run(benchmark::State& state, const std::function<void(Device&)>& build) {
    double per_call_us = 0;
    for (auto _ : state) {
        double seconds = 0;
        int64_t calls = state.range(0);
        run_firmware(
            [&] {
                Device d;
                ui_lock();
                build(d);
                ui_unlock();
                for (int i = 0; i < 125; i++) {
                    fake_tick += 8;
                    ui_timer_handler();
                }
                auto t0 = std::chrono::steady_clock::now();
                for (int64_t i = 0; i < calls; i++) {
                    fake_tick += 8;
                    ui_timer_handler();
                }
                seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            },
            {.thread_name = "Gui", .capture_log = false});
        state.SetIterationTime(seconds);
        per_call_us += seconds / (double)calls * 1e6;
    }
    state.counters["us_per_call"] =
        benchmark::Counter(per_call_us, benchmark::Counter::kAvgIterations);
    // The share of the 8 ms between two calls that one call takes.
    state.counters["pct_of_8ms"] =
        benchmark::Counter(per_call_us / 80, benchmark::Counter::kAvgIterations);
}

void BM_HandlerIdleScreen(benchmark::State& state) {
    run(state, build_screen);
}

void BM_HandlerTwentyAnimatedObjects(benchmark::State& state) {
    run(state, [](Device& d) {
        build_screen(d);
        animate_twenty(d);
    });
}

void set_screen_colour(void* var, int32_t v) {
    ui_obj_set_style_bg_color((UiObj*)var, ui_color_make((uint8_t)v, 0, (uint8_t)(255 - v)),
                              UiPartMain);
}

// The worst case: both screens change colour at every call, so every refresh redraws both
// displays whole, the menu, time and bar included.
void BM_HandlerFullRedraws(benchmark::State& state) {
    run(state, [](Device& d) {
        build_screen(d);
        for (UiDisplay* display : {d.front, d.back}) {
            UiObj* screen = ui_display_get_screen_active(display);
            ui_obj_set_style_bg_opa(screen, UI_OPA_COVER, UiPartMain);
            UiAnimConfig a;
            ui_anim_config_init(&a);
            a.var = screen;
            a.exec_cb = set_screen_colour;
            a.start_value = 0;
            a.end_value = 255;
            a.duration = 255 * 8;
            a.playback_duration = a.duration;
            a.repeat_count = UI_ANIM_REPEAT_INFINITE;
            ui_anim_start(&a);
        }
    });
}

}  // namespace

// 1000 handler calls (8 s of device time) an iteration.
BENCHMARK(BM_HandlerIdleScreen)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandlerTwentyAnimatedObjects)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandlerFullRedraws)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

/*
 * Sets up and runs the toolkit with the two displays for tests. ui_device_run starts the firmware
 * at the requested tick, points both displays at the UiDevice's pixel vectors, and runs the body
 * with the GUI lock held. It then shuts the toolkit down and compares the firmware heap with its
 * starting value. Both displays share one flush callback, which tells them apart through the
 * file-level current pointer. advance and advance_in_ticks expect the lock to be held, as it is
 * inside the body.
 */
#include "ui_device.h"

#include <gtest/gtest.h>
#include <vemi/core/memmgr.h>
#include <vemi/core/vemi_kernel.h>

#include <cstring>

#include "golden.h"

namespace {

// Points at the running UiDevice only between setup and teardown in ui_device_run; flush and
// refresh_all read it.
UiDevice* current = nullptr;

// Renders the whole tree into a scratch buffer with the shown buffer's format, size and stride,
// then compares the bytes. A mismatch is counted and recorded as a non-fatal failure, so the test
// goes on.
void check_against_full_redraw(UiDisplay* display) {
    UiBuffer* shown = ui_display_get_buffer(display);
    std::vector<uint8_t> pixels(ui_buffer_get_size(shown));
    UiBuffer fresh;
    ui_buffer_init(&fresh, shown->format, shown->width, shown->height, shown->stride,
                   pixels.data());
    ui_display_render_to(display, &fresh);
    if (memcmp(pixels.data(), shown->data, pixels.size()) != 0) {
        current->mismatched_refreshes++;
        ADD_FAILURE() << "display " << shown->width << "x" << shown->height
                      << ": the partly redrawn frame differs from a full redraw";
    }
}

// Each flush must hand over the display's own buffer and a full-width band: on the front display
// x1 is 0 and x2 is 71.
void flush(UiDisplay* display, const UiArea* area, uint8_t* pixels) {
    EXPECT_EQ(pixels, ui_display_get_buffer(display)->data);
    EXPECT_EQ(area->x1, 0);
    EXPECT_EQ(area->x2, ui_display_get_hor_res(display) - 1);
    bool front = display == current->front;
    (front ? current->front_flushes : current->back_flushes)++;
    (front ? current->front_flushed : current->back_flushed)
        .assign(pixels, pixels + ui_buffer_get_size(ui_display_get_buffer(display)));
    check_against_full_redraw(display);
    // With hold_flush set, ready is never reported here; the test decides when the toolkit hears
    // it.
    if (!current->hold_flush) ui_display_flush_ready(display);
}

}  // namespace

void ui_device_run(const std::function<void(UiDevice&)>& body, const UiRun& run) {
    FirmwareRun firmware;
    firmware.kernel.start_tick = run.start_tick;
    run_firmware(
        [&] {
            // Taken before the toolkit starts, so the check at the end covers everything ui_init
            // and the body allocated.
            size_t heap_before = memmgr_get_free_heap();
            {
                UiDevice device;
                current = &device;
                ui_init();
                ui_lock();
                device.front = ui_display_alloc(72, 16, UiBufferFormatRgb888);
                ui_display_set_buffer(device.front, device.front_pixels.data(),
                                      device.front_pixels.size());
                ui_display_set_flush_cb(device.front, flush);
                device.back = ui_display_alloc(160, 80, UiBufferFormatL8);
                ui_display_set_buffer(device.back, device.back_pixels.data(),
                                      device.back_pixels.size());
                ui_display_set_flush_cb(device.back, flush);
                if (run.front_theme) ui_display_set_theme(device.front, run.front_theme);
                if (run.back_theme) ui_display_set_theme(device.back, run.back_theme);
                body(device);
                ui_unlock();
                ui_deinit();
                current = nullptr;
            }
            EXPECT_EQ(memmgr_get_free_heap(), heap_before) << "the toolkit leaked heap";
        },
        firmware);
}

void advance(uint32_t ms) {
    ui_unlock();
    vemi_delay_tick(ms);
    ui_timer_handler();
    ui_lock();
}

void advance_in_ticks(uint32_t ms) {
    for (uint32_t done = 0; done < ms;) {
        // For 20 ms this steps 8, 8 and 4; for 0 ms the handler is not called.
        uint32_t step = std::min<uint32_t>(8, ms - done);
        advance(step);
        done += step;
    }
}

void refresh_all() {
    ui_display_refresh_now(current->front);
    ui_display_refresh_now(current->back);
}

void expect_display(UiDisplay* display, const std::string& name) {
    expect_golden(ui_display_get_buffer(display), name);
}

FrameSheet::FrameSheet(UiDisplay* display, int32_t count)
    : buffer(ui_display_get_format(display), ui_display_get_hor_res(display),
             (uint16_t)(ui_display_get_ver_res(display) * count)) {}

// Frame n lands at n times one frame's size: the third front frame starts at 2 * 3456 = 6912
// bytes. Callers add at most the count given to the constructor.
void FrameSheet::add(UiDisplay* display) {
    const UiBuffer* b = ui_display_get_buffer(display);
    memcpy(buffer->data + ui_buffer_get_size(b) * (size_t)frames++, b->data, ui_buffer_get_size(b));
}

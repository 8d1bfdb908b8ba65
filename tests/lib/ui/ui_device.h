// The toolkit with the device's two displays (front RGB888 72 x 16, back L8 160 x 80), for tests
// of object trees. Runs the body on the firmware runtime with the virtual clock; time moves with
// advance(), which steps the clock and calls the timer handler as the GUI thread does.
//
// Every refresh also checks the display's buffer against a full redraw of the tree from scratch,
// so a change that is not invalidated where it shows fails the test that made it.
#pragma once

#include <firmware_run.h>
#include <ui/ui.h>

#include <functional>
#include <string>
#include <vector>

#include "golden.h"

struct UiDevice {
    std::vector<uint8_t> front_pixels = std::vector<uint8_t>(72 * 16 * 3);
    std::vector<uint8_t> back_pixels = std::vector<uint8_t>(160 * 80);
    UiDisplay* front = nullptr;
    UiDisplay* back = nullptr;
    int front_flushes = 0;
    int back_flushes = 0;
    bool hold_flush = false;  // the flush callbacks do not report ready (a slow driver)
    int mismatched_refreshes = 0;
    // The frames last handed to the flush callbacks.
    std::vector<uint8_t> front_flushed, back_flushed;

    UiObj* front_screen() const { return ui_display_get_screen_active(front); }
    UiObj* back_screen() const { return ui_display_get_screen_active(back); }
};

struct UiRun {
    uint32_t start_tick = 0;
    // Applied to each display before the body, as the GUI service does at start.
    UiTheme* front_theme = nullptr;
    UiTheme* back_theme = nullptr;
};

// Starts the toolkit and the two displays, runs body(device) under the GUI lock, stops the
// toolkit, and checks that the firmware heap is back where it was.
void ui_device_run(const std::function<void(UiDevice&)>& body, const UiRun& run = {});

// Steps the virtual clock by ms (in one step) and runs the timer handler, with the GUI lock
// released meanwhile (the handler takes it).
void advance(uint32_t ms);
// Steps in 8 ms calls of the handler, as the GUI service does, until ms have passed.
void advance_in_ticks(uint32_t ms);

// Lays out and redraws both displays now.
void refresh_all();

// Fails the test when the display's buffer differs from fixtures/<name>.png.
void expect_display(UiDisplay* display, const std::string& name);

// Frames of one display one below the other, for a fixture of a change over time.
struct FrameSheet {
    TestBuffer buffer;
    int32_t frames = 0;
    FrameSheet(UiDisplay* display, int32_t count);
    void add(UiDisplay* display);  // the display's buffer as the next frame
};

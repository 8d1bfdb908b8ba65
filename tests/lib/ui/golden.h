// Golden images: a drawn buffer against a PNG fixture in tests/lib/ui/fixtures that a person
// has looked at. PLIM_UPDATE_GOLDEN=1 in the environment rewrites the fixtures instead and fails
// every comparison that did (look at them again, then run without it, before committing).
#pragma once

#include <ui/buffer.h>

#include <cstdint>
#include <string>
#include <vector>

// A buffer with its own memory, for drawing in tests.
struct TestBuffer {
    std::vector<uint8_t> pixels;
    UiBuffer buffer;
    TestBuffer(UiBufferFormat format, uint16_t width, uint16_t height);
    UiBuffer* operator->() { return &buffer; }
    UiBuffer* get() { return &buffer; }
};

// Front (RGB888, 72 x 16) and back (L8, 160 x 80) buffers, all black.
TestBuffer front_buffer();
TestBuffer back_buffer();

// Fails the current test when the buffer differs from fixtures/<name>.png, saying where, and
// leaves the drawn picture as <name>.actual.png in the working directory.
void expect_golden(const UiBuffer* buffer, const std::string& name);
// The same against dir/<name>.png.
void expect_golden_in(const std::string& dir, const UiBuffer* buffer, const std::string& name);

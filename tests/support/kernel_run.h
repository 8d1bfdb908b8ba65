// Runs a test body as a task on a fresh kernel and returns when it is done, so that kernel
// tests read as straight-line code on the board's own clock.
#pragma once

#include <kernel/board.h>
#include <kernel/kernel.h>

#include <functional>

struct KernelRun {
    BoardClockMode clock = BoardClockVirtual;
    double time_scale = 1.0;
    uint32_t start_tick = 0;
    uint32_t priority = 8;  // of the task that runs the body
};

// Starts the kernel, runs body in a task named "test", stops the kernel when body returns. A
// run that ends without the body having returned (the kernel stopped under it) fails the
// running test.
void run_on_kernel(const std::function<void()>& body, const KernelRun& run = {});

// Creates a task that runs fn and then deletes itself.
KernelTask* spawn(const char* name, uint32_t priority, std::function<void()> fn);

// Runs a test body (or a benchmark) as a firmware thread on a fresh kernel with the core
// runtime up (log, reaper, records, fatal checks), on the virtual clock unless told otherwise,
// and returns when the body has returned (a run that ends without that fails the running test).
// Log output is kept for the test to read and copied to stderr, where death tests look for
// crash reports.
#pragma once

#include <functional>
#include <string>

#include "kernel_run.h"

struct FirmwareRun {
    KernelRun kernel{.priority = 16};
    const char* thread_name = "test";
    const char* appid = "test";
    bool capture_log = true;  // keep the log for firmware_log() and copy it to stderr
};

void run_firmware(const std::function<void()>& body, const FirmwareRun& run = {});

// Everything the log handlers received since the run started.
const std::string& firmware_log();
void firmware_log_clear();

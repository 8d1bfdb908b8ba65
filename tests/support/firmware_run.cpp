#include "firmware_run.h"

#include <gtest/gtest.h>
#include <kernel/kernel.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>

#include <atomic>
#include <cstdio>

namespace {

std::string captured;

void capture(const uint8_t* data, size_t size, void*) {
    captured.append(reinterpret_cast<const char*>(data), size);
    fwrite(data, 1, size, stderr);
}

void crash_on_kernel_fault(const char* message) {
    vemi_crash(message);
}

void reaper(void*) {
    vemi_thread_scrub();
}

KernelSemaphore* body_done = nullptr;
// Set when the body returns; a run that ends without it is a failure of the running test.
std::atomic<bool> body_returned{false};

int32_t test_body(void* context) {
    (*static_cast<const std::function<void()>*>(context))();
    body_returned = true;
    kernel_semaphore_give(body_done);
    return 0;
}

// Waits for the body's thread to end, releases it and ends the run, so that repeated runs in
// one process do not use up the heap. It waits without a time-out, so that a body stuck for
// ever is still reported as a deadlock on the virtual clock.
void driver(void* thread) {
    kernel_semaphore_take(body_done, KERNEL_WAIT_FOREVER);
    vemi_thread_join(static_cast<VemiThread*>(thread));
    vemi_thread_free(static_cast<VemiThread*>(thread));
    kernel_stop(0);
}

}  // namespace

void run_firmware(const std::function<void()>& body, const FirmwareRun& run) {
    body_returned = false;
    kernel_init();
    kernel_set_fatal_handler(crash_on_kernel_fault);
    board_clock_configure(run.kernel.clock, run.kernel.time_scale, run.kernel.start_tick);
    vemi_log_init();
    vemi_log_set_level(VemiLogLevelDebug);
    if (run.capture_log) vemi_log_add_handler({capture, nullptr});
    vemi_thread_init();
    vemi_record_init();
    captured.clear();
    if (!body_done) body_done = kernel_semaphore_create(1, 0);
    kernel_task_create("Init", 4096, 4, reaper, nullptr);
    VemiThread* thread = vemi_thread_alloc_ex(run.thread_name, 8192, test_body,
                                              const_cast<std::function<void()>*>(&body));
    vemi_thread_set_appid(thread, run.appid);
    vemi_thread_set_priority(thread, VemiThreadPriority(run.kernel.priority));
    vemi_thread_start(thread);
    kernel_task_create("driver", 4096, 1, driver, thread);
    kernel_start();
    if (run.capture_log) vemi_log_remove_handler({capture, nullptr});
    if (!body_returned) ADD_FAILURE() << "the kernel stopped before the test body returned";
}

const std::string& firmware_log() {
    return captured;
}
void firmware_log_clear() {
    captured.clear();
}

#include "kernel_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

// Set when the body returns; a run that ends without it is a failure of the running test.
std::atomic<bool> body_returned{false};

// Bodies of spawned tasks live until the run ends: a task torn down by the stop never gets to
// free its own.
std::vector<std::unique_ptr<std::function<void()>>> spawned;

void test_task(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    body_returned = true;
    kernel_stop(0);
}

void spawned_task(void* arg) {
    (*static_cast<std::function<void()>*>(arg))();
    kernel_task_delete(nullptr);
}

}  // namespace

void run_on_kernel(const std::function<void()>& body, const KernelRun& run) {
    body_returned = false;
    kernel_init();
    board_clock_configure(run.clock, run.time_scale, run.start_tick);
    kernel_task_create("test", 4096, run.priority, test_task,
                       const_cast<std::function<void()>*>(&body));
    kernel_start();
    spawned.clear();
    if (!body_returned) ADD_FAILURE() << "the kernel stopped before the test body returned";
}

KernelTask* spawn(const char* name, uint32_t priority, std::function<void()> fn) {
    spawned.push_back(std::make_unique<std::function<void()>>(std::move(fn)));
    return kernel_task_create(name, 2048, priority, spawned_task, spawned.back().get());
}

#include "vemi.h"

#include <kernel/kernel.h>

#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"
#include "core/vemi_kernel.h"

namespace {

// Kernel misuse ends in the same crash report as every other fatal check.
void kernel_fault(const char* message) {
    vemi_crash(message);
}

}  // namespace

extern "C" {

void vemi_init(void) {
    vemi_check(!vemi_kernel_is_irq_or_masked());
    vemi_check(!vemi_kernel_is_running());
    kernel_set_fatal_handler(kernel_fault);
    vemi_thread_init();
    vemi_log_init();
    vemi_record_init();
}

void vemi_run(void) {
    vemi_check(!kernel_in_isr());
    vemi_check(!vemi_kernel_is_running());
    kernel_start();
    vemi_crash("Kernel is Dead");
}

void vemi_background(void) {
    vemi_thread_scrub();
}

}  // extern "C"

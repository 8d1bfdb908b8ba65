/*
 * Builds the crash report that every failed check, failed assert or vemi_crash ends in. It saves
 * the message, the twelve captured registers and the caller's return address in globals a debugger
 * can read, and masks interrupts. It then logs a red banner naming the interrupt, task or main
 * context, followed by the message, the registers, the task's stack watermark and the heap
 * figures. A board may override the weak vemi_crash_handler to print more before the device halts.
 */
#include "check.h"

#include <kernel/kernel.h>

#include <cinttypes>
#include <cstdio>

#include "log.h"
#include "memmgr.h"

extern "C" {

const char* volatile __vemi_check_message = nullptr;
// Slots 0 to 11 hold the registers from kernel_capture_registers; slot 12 holds the return
// address, printed as lr.
volatile uintptr_t __vemi_check_registers[13] = {};

__attribute__((weak)) void vemi_crash_handler(void) {
    vemi_log_puts("No additional crash handler defined.\r\n");
}

}  // extern "C"

namespace {

void put_hex(uintptr_t value) {
    char buf[2 * sizeof(uintptr_t) + 1];
    snprintf(buf, sizeof buf, "%" PRIxPTR, value);
    vemi_log_puts(buf);
}

void put_size(size_t value) {
    char buf[24];
    snprintf(buf, sizeof buf, "%zu", value);
    vemi_log_puts(buf);
}

// The check macros pass the small integers 0, 1 and 2 in place of a text; these become fixed words
// here, and any other value is printed as a real string.
const char* message_text(const char* message) {
    switch (reinterpret_cast<uintptr_t>(message)) {
        case 0:
            return "Fatal Error";
        case 1:
            return "vemi_assert failed";
        case 2:
            return "vemi_check failed";
        default:
            return message;
    }
}

}  // namespace

extern "C" void __vemi_crash_implementation(const char* message) {
    uintptr_t registers[12];
    kernel_capture_registers(registers);
    kernel_irq_mask();  // nothing else runs from here on
    __vemi_check_message = message;
    for (int i = 0; i < 12; i++) __vemi_check_registers[i] = registers[i];
    // __builtin_return_address(0) is where the failing check was called from.
    __vemi_check_registers[12] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));

    // An interrupt is named by its registered name, or by its number when it has none. A task is
    // named only while the kernel runs. Anything else ran before the scheduler and is shown as
    // main.
    bool in_isr = kernel_in_isr();
    KernelTask* task = kernel_task_current();
    vemi_log_puts("\r\n\033[0;31m[CRASH]");
    if (in_isr) {
        int irq = kernel_current_irq();
        vemi_log_puts("[ISR ");
        if (const char* name = kernel_irq_name(irq))
            vemi_log_puts(name);
        else
            vemi_log_putu32(uint32_t(irq));
        vemi_log_puts("] ");
    } else if (task && kernel_is_running()) {
        vemi_log_puts("[");
        vemi_log_puts(kernel_task_name(task));
        vemi_log_puts("] ");
    } else {
        vemi_log_puts("[main] ");
    }
    vemi_log_puts(message_text(message));

    for (int i = 0; i < 12; i++) {
        vemi_log_puts("\r\n\tr");
        vemi_log_putu32(uint32_t(i));
        vemi_log_puts(" : ");
        put_hex(__vemi_check_registers[i]);
    }
    vemi_log_puts("\r\n\tlr : ");
    put_hex(__vemi_check_registers[12]);
    // A stack watermark only means something for a running task, so it is left out inside an
    // interrupt or before the kernel starts.
    if (!in_isr && task && kernel_is_running()) {
        vemi_log_puts("\r\n\tstack watermark: ");
        vemi_log_putu32(kernel_task_stack_min_free(task));
    }
    vemi_log_puts("\r\n\t     heap total: ");
    put_size(memmgr_get_total_heap());
    vemi_log_puts("\r\n\t      heap free: ");
    put_size(memmgr_get_free_heap());
    vemi_log_puts("\r\n\t heap watermark: ");
    put_size(memmgr_get_minimum_free_heap());
    vemi_log_puts("\r\n\n");
    vemi_crash_handler();
    vemi_log_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    vemi_log_puts("\033[0m\r\n");
    kernel_halt(KERNEL_HALT_EXIT_STATUS);
}

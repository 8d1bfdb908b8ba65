// Fatal errors, halts and crash support, and where the C library's failed assertions go.

#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "kernel_internal.h"

namespace {

std::atomic<KernelAssertHandler> assert_handler{nullptr};

}  // namespace

using namespace kport;

extern "C" {

// ---- crash support ----

void kernel_capture_registers(uintptr_t registers[12]) {
    ucontext_t uc;
    getcontext(&uc);
    static const int order[12] = {REG_RDI, REG_RSI, REG_RDX, REG_RCX, REG_R8,  REG_R9,
                                  REG_RAX, REG_RBX, REG_RBP, REG_R12, REG_R13, REG_R14};
    for (int i = 0; i < 12; i++) registers[i] = uintptr_t(uc.uc_mcontext.gregs[order[i]]);
}

// ---- fatal ----

void kernel_set_fatal_handler(KernelFatalHandler handler) {
    Lock lk(k.lock);
    k.fatal_handler = handler;
}

void kernel_fatal(const char* message) {
    if (tl_lock_held) {
        // Raised inside a kernel call: the report needs the kernel, and nobody returns here.
        tl_lock_held = false;
        k.lock.unlock();
    }
    KernelFatalHandler handler = k.fatal_handler;
    if (handler) handler(message);
    std::fprintf(stderr, "\r\nkernel: fatal: %s\r\n", message ? message : "?");
    kernel_halt(KERNEL_HALT_EXIT_STATUS);
}

void kernel_halt(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (std::getenv("PLIM_HALT_WAIT")) {
        std::fprintf(stderr, "halted: process %d waits for a debugger\n", int(getpid()));
        for (;;) pause();
    }
    _exit(status);
}

// ---- failed C assertions ----

void kernel_set_assert_handler(KernelAssertHandler handler) {
    assert_handler = handler;
}

// The C library of this host (glibc) ends every failed assert() here. The handler decides
// first (a failure in firmware code is a fatal check); anything else is reported as the C
// library would and aborts.
[[noreturn]] void __assert_fail(const char* expression, const char* file, unsigned int line,
                                const char* function) noexcept;
void __assert_fail(const char* expression, const char* file, unsigned int line,
                   const char* function) noexcept {
    if (KernelAssertHandler handler = assert_handler) handler(expression);
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, expression);
    std::abort();
}

}  // extern "C"

/*
 * Keeps one process-wide log: a level filter, a mutex, and a newest-first list of handlers that
 * receive every byte written. vemi_log_print_format drops messages above the current level, then
 * under the lock sends a tick, coloured level letter and tag header, the formatted text and a
 * CRLF, each piece passing through vemi_log_tx to every handler. vemi_log_init must run before any
 * locked call, since lock checks the mutex. Handler list changes take the same lock as writes.
 */
#include "log.h"

#include <kernel/kernel.h>

#include <cstdarg>
#include <cstdio>

#include "check.h"

namespace {

struct HandlerNode {
    VemiLogHandler handler;
    HandlerNode* next;
};

struct Log {
    VemiLogLevel level = VemiLogLevelInfo;
    KernelMutex* mutex = nullptr;
    HandlerNode* handlers = nullptr;  // newest first
};

Log vlog;

struct LevelLook {
    const char* letter;
    const char* colour;
};

// Indexed by level number; out-of-range levels fall back to entry 0, and the default and none
// entries print a blank letter with the reset colour.
constexpr LevelLook kLooks[7] = {
    {" ", "\033[0m"},    {" ", "\033[0m"},    {"E", "\033[0;31m"}, {"W", "\033[0;33m"},
    {"I", "\033[0;32m"}, {"D", "\033[0;34m"}, {"T", "\033[0;35m"},
};

bool lock(bool wait) {
    vemi_check(vlog.mutex, "log used before vemi_log_init");
    // Before the kernel runs no task can wait, so the take is tried once and lock may return
    // false.
    KernelTick timeout = (wait && kernel_is_running()) ? KERNEL_WAIT_FOREVER : 0;
    return kernel_mutex_take(vlog.mutex, timeout) == KernelOk;
}

void unlock() {
    vemi_check(kernel_mutex_give(vlog.mutex) == KernelOk);
}

void call_handlers(const uint8_t* data, size_t size) {
    for (HandlerNode* n = vlog.handlers; n; n = n->next)
        n->handler.callback(data, size, n->handler.context);
}

// Formats into a stack buffer, or a heap buffer for long texts.
void emit_formatted(const char* format, va_list args) {
    char small[192];
    va_list copy;
    // The copy is consumed by the first pass, leaving args intact for the second vsnprintf into
    // the heap buffer.
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    // n excludes the terminator: 191 characters fit the 192-byte buffer, while 192 go to a heap
    // buffer of n + 1 bytes.
    if (size_t(n) < sizeof small) {
        vemi_log_tx(reinterpret_cast<const uint8_t*>(small), size_t(n));
        return;
    }
    char* big = static_cast<char*>(malloc(size_t(n) + 1));
    vsnprintf(big, size_t(n) + 1, format, args);
    vemi_log_tx(reinterpret_cast<const uint8_t*>(big), size_t(n));
    free(big);
}

void emit(const char* format, ...) __attribute__((format(printf, 1, 2)));
void emit(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit_formatted(format, args);
    va_end(args);
}

}  // namespace

extern "C" {

const char* const VEMI_LOG_LEVEL_DESCRIPTIONS[7] = {"default", "none",  "error", "warn",
                                                    "info",    "debug", "trace"};

void vemi_log_init(void) {
    if (!vlog.mutex) vlog.mutex = kernel_mutex_create(true);
    vlog.level = VemiLogLevelInfo;
}

void vemi_log_print_format(VemiLogLevel level, const char* tag, const char* format, ...) {
    // Larger level numbers are more verbose: with the level at info (4), a debug (5) message
    // returns here.
    if (vlog.level < level) return;
    if (!lock(true)) return;
    // The whole line is written under one lock hold, so lines from different threads do not
    // interleave; vemi_log_tx takes the lock again inside.
    const LevelLook& look = kLooks[level <= VemiLogLevelTrace ? level : 0];
    emit("%lu %s[%s][%s] \033[0m", static_cast<unsigned long>(kernel_tick()), look.colour,
         look.letter, tag ? tag : "");
    va_list args;
    va_start(args, format);
    emit_formatted(format, args);
    va_end(args);
    vemi_log_tx(reinterpret_cast<const uint8_t*>("\r\n"), 2);
    unlock();
}

void vemi_log_tx(const uint8_t* data, size_t size) {
    if (!vlog.mutex) return;
    if (kernel_in_isr() || kernel_irq_masked()) {
        // No waiting here: bytes that would land in the middle of another thread's line are
        // dropped. The thread that holds the lock may still write (a crash inside a handler).
        KernelTask* owner = kernel_mutex_owner(vlog.mutex);
        // In an interrupt, any held lock means dropping; with interrupts masked, only the lock's
        // owner may write.
        if (owner && (kernel_in_isr() || owner != kernel_task_current())) return;
        call_handlers(data, size);
        return;
    }
    vemi_check(lock(true), "log lock");
    call_handlers(data, size);
    unlock();
}

void vemi_log_puts(const char* text) {
    vemi_check(text);
    vemi_log_tx(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

void vemi_log_putu32(uint32_t value) {
    // 11 bytes hold the ten digits of 4294967295 plus the terminator; the hex buffer holds eight
    // digits plus one.
    char buf[11];
    int n = snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(value));
    vemi_log_tx(reinterpret_cast<const uint8_t*>(buf), size_t(n));
}

void vemi_log_puthex32(uint32_t value) {
    char buf[9];
    int n = snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(value));
    vemi_log_tx(reinterpret_cast<const uint8_t*>(buf), size_t(n));
}

bool vemi_log_add_handler(VemiLogHandler handler) {
    vemi_check(handler.callback);
    vemi_check(lock(true), "log lock");
    for (HandlerNode* n = vlog.handlers; n; n = n->next) {
        // A handler is identified by its callback and context pair; adding an existing pair
        // changes nothing and returns false.
        if (n->handler.callback == handler.callback && n->handler.context == handler.context) {
            unlock();
            return false;
        }
    }
    auto* node = static_cast<HandlerNode*>(malloc(sizeof(HandlerNode)));
    node->handler = handler;
    node->next = vlog.handlers;
    vlog.handlers = node;
    unlock();
    return true;
}

bool vemi_log_remove_handler(VemiLogHandler handler) {
    vemi_check(lock(true), "log lock");
    bool found = false;
    // Walks by link address, so the head and inner nodes unlink the same way, and every matching
    // node is removed.
    for (HandlerNode** p = &vlog.handlers; *p;) {
        HandlerNode* n = *p;
        if (n->handler.callback == handler.callback && n->handler.context == handler.context) {
            *p = n->next;
            free(n);
            found = true;
        } else {
            p = &n->next;
        }
    }
    unlock();
    return found;
}

void vemi_log_set_level(VemiLogLevel level) {
    vemi_check(level <= VemiLogLevelTrace, "log level out of range");
    // Default is stored as info, so the stored level is never the default value.
    vlog.level = level == VemiLogLevelDefault ? VemiLogLevelInfo : level;
}

VemiLogLevel vemi_log_get_level(void) {
    return vlog.level;
}

bool vemi_log_level_to_string(VemiLogLevel level, const char** text) {
    // The unsigned cast also rejects negative values.
    if (unsigned(level) > VemiLogLevelTrace) return false;
    *text = VEMI_LOG_LEVEL_DESCRIPTIONS[level];
    return true;
}

bool vemi_log_level_from_string(const char* text, VemiLogLevel* level) {
    for (int i = 0; i <= VemiLogLevelTrace; i++) {
        // Matching is exact and case-sensitive, and "default" yields the default level, not info.
        if (strcmp(text, VEMI_LOG_LEVEL_DESCRIPTIONS[i]) == 0) {
            *level = VemiLogLevel(i);
            return true;
        }
    }
    return false;
}

}  // extern "C"

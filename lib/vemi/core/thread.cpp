/*
 * Runs firmware threads on kernel tasks. A VemiThread is configured while Stopped; start then
 * creates a task running thread_body. thread_body records the thread in task slot 1, runs the
 * callback, optionally logs the heap balance, flushes stdout, marks itself Stopping and posts
 * itself to reaper_queue before suspending. vemi_thread_scrub, looping in another thread, deletes
 * the task and sets Stopped, which join polls for. Per-thread stdout is line-buffered and
 * delivered to a callback or the log transport; stdin drains a push-back buffer before asking a
 * callback. Thread flags live in notification word 0, and vemi_thread_init must create the reaper
 * queue before any thread ends.
 */
#include "thread.h"

#include <kernel/kernel.h>
#include <vemi_hal/vemi_hal_memory.h>

#include <cstdarg>
#include <cstdio>

#include "check.h"
#include "log.h"
#include "memmgr.h"
#include "message_queue.h"
#include "vemi_kernel.h"
#include "vemi_string.h"

#define TAG "VemiThread"

namespace {

// Kernel slot 1 of every task that runs a VemiThread points to it; slot 0 is free for others.
constexpr uint32_t kThreadSlot = 1;
// Notification word carrying the thread flags (word 2 belongs to the event loop).
constexpr uint32_t kFlagsWord = 0;
// Bit 31 is kept apart from flags; any mask containing it is rejected, so flags use bits 0 to 30.
constexpr uint32_t kFlagsInvalid = 0x80000000u;
// The largest stack size in bytes that the checks accept.
constexpr size_t kMaxStack = 262140;
// Ticks join sleeps between looks at the state.
constexpr uint32_t kJoinPollTicks = 2;
// Milliseconds thread_body waits before reading the heap balance.
constexpr uint32_t kHeapTraceSettleMs = 33;

// Created by vemi_thread_init; carries VemiThread pointers from finished bodies to
// vemi_thread_scrub.
VemiMessageQueue* reaper_queue = nullptr;

}  // namespace

struct VemiThread {
    KernelTask* task;
    void* stack_buffer;
    // Volatile because join polls it from another thread while thread_body and the reaper write
    // it.
    volatile VemiThreadState state;
    // The body's return value, readable only once the thread is Stopped.
    int32_t ret;

    VemiThreadCallback callback;
    void* context;
    VemiThreadStateCallback state_callback;
    void* state_context;
    VemiThreadSignalCallback signal_callback;
    void* signal_context;

    char* name;
    char* appid;
    VemiThreadPriority priority;
    size_t stack_size;
    // Bytes still attributed to the task when its body returned; set only when heap tracing was
    // on.
    size_t heap_size;

    struct {
        VemiThreadStdoutWriteCallback write_callback;
        // Holds a partial line until a newline or a flush sends it.
        VemiString* buffer;
        void* context;
    } output;
    struct {
        VemiThreadStdinReadCallback read_callback;
        // Pushed-back bytes that vemi_thread_stdin_read hands out before asking the callback.
        VemiString* unread_buffer;
        void* context;
    } input;

    // Set only by alloc_service: pool memory, and a body that must never return, be freed or be
    // joined.
    bool is_service;
    bool heap_trace_enabled;
};

namespace {

VemiThread* thread_of(KernelTask* task) {
    // A null task yields null; otherwise whatever slot 1 holds, which thread_body sets to the
    // thread.
    return task ? static_cast<VemiThread*>(kernel_task_slot_get(task, kThreadSlot)) : nullptr;
}

// A failed C assertion in a firmware thread is a fatal check whose message is the failed
// expression. Host code outside the firmware's threads is left to the board's usual report.
void on_failed_assert(const char* expression) {
    // Before the kernel runs, or in a task with no thread in slot 1, it returns and leaves the
    // board's own report.
    if (kernel_is_running() && thread_of(kernel_task_current())) vemi_crash(expression);
}

void set_state(VemiThread* thread, VemiThreadState state) {
    // The state is stored before the callback runs, so a callback reading it sees the new value.
    thread->state = state;
    if (thread->state_callback) thread->state_callback(thread, state, thread->state_context);
}

void check_stopped(const VemiThread* thread) {
    vemi_check(thread);
    vemi_check(thread->state == VemiThreadStateStopped, "thread is not stopped");
}

void replace_text(char** slot, const char* text) {
    // The old text is freed first; a null text leaves the slot null.
    free(*slot);
    *slot = text ? strdup(text) : nullptr;
}

void stdout_flush(VemiThread* thread) {
    VemiString* buffer = thread->output.buffer;
    size_t size = vemi_string_size(buffer);
    // An empty buffer sends nothing and does not call the callback.
    if (size == 0) return;
    if (thread->output.write_callback)
        thread->output.write_callback(vemi_string_get_cstr(buffer), size, thread->output.context);
    else
        vemi_log_tx(reinterpret_cast<const uint8_t*>(vemi_string_get_cstr(buffer)), size);
    // Cleared after delivery so the same bytes are not sent twice.
    vemi_string_reset(buffer);
}

void stdout_write_direct(VemiThread* thread, const char* data, size_t size) {
    if (thread->output.write_callback)
        thread->output.write_callback(data, size, thread->output.context);
    else
        vemi_log_tx(reinterpret_cast<const uint8_t*>(data), size);
}

void thread_body(void* arg) {
    auto* thread = static_cast<VemiThread*>(arg);
    // A fresh task must have an empty slot 1; setting it lets thread_of find this thread for the
    // rest of the task's life.
    vemi_check(kernel_task_slot_get(nullptr, kThreadSlot) == nullptr);
    kernel_task_slot_set(nullptr, kThreadSlot, thread);
    vemi_check(thread->state == VemiThreadStateStarting);
    // Running is set inside the new task; the starter had already set Starting.
    set_state(thread, VemiThreadStateRunning);

    KernelTask* task = kernel_task_current();
    // Tracing starts before the body, so all of the body's allocations are counted.
    if (thread->heap_trace_enabled) memmgr_heap_enable_thread_trace(task);

    thread->ret = thread->callback(thread->context);

    if (thread->is_service) vemi_crash("Service threads MUST NOT return");

    if (thread->heap_trace_enabled) {
        vemi_delay_ms(kHeapTraceSettleMs);  // let deferred frees finish
        thread->heap_size = memmgr_heap_get_thread_memory(task);
        // A nonzero balance (memory still held) is logged at Error level, a zero one at Info.
        vemi_log_print_format(thread->heap_size ? VemiLogLevelError : VemiLogLevelInfo, TAG,
                              "%s allocation balance: %zu", thread->name ? thread->name : "Thread",
                              thread->heap_size);
        memmgr_heap_disable_thread_trace(task);
    }

    vemi_check(thread->state == VemiThreadStateRunning);
    stdout_flush(thread);
    set_state(thread, VemiThreadStateStopping);
    // Posts the pointer's value, as the queue holds VemiThread pointers; with the queue full this
    // waits until the reaper takes one.
    vemi_check(vemi_message_queue_put(reaper_queue, &thread, VemiWaitForever) == VemiStatusOk);
    // The task stops itself here and is deleted by the reaper, so execution is not expected to
    // continue.
    kernel_task_suspend(nullptr);
    vemi_crash("You are doing it wrong");
}

VemiThread* thread_new(bool from_pool) {
    // Service threads come from the pool since they are never freed; others use malloc so
    // vemi_thread_free can release them.
    auto* thread = static_cast<VemiThread*>(from_pool ? memmgr_alloc_from_pool(sizeof(VemiThread))
                                                      : malloc(sizeof(VemiThread)));
    thread->output.buffer = vemi_string_alloc();
    thread->input.unread_buffer = vemi_string_alloc();
    thread->priority = VemiThreadPriorityNormal;
    return thread;
}

}  // namespace

extern "C" {

// ---- allocation and setters ----

VemiThread* vemi_thread_alloc(void) {
    VemiThread* thread = thread_new(false);
    VemiThread* parent = nullptr;
    // Before the kernel runs the appid is "driver"; afterwards it is inherited from the calling
    // thread, or "unknown" when the caller is not a thread.
    if (!kernel_is_running()) {
        thread->appid = strdup("driver");
    } else {
        parent = vemi_thread_get_current();
        thread->appid = strdup(parent && parent->appid ? parent->appid : "unknown");
    }
    // All traces every thread; Tree traces only when the parent traces, and is off when there is
    // no parent thread.
    switch (vemi_hal_memory_get_heap_track_mode()) {
        case VemiHalMemoryHeapTrackModeAll:
            thread->heap_trace_enabled = true;
            break;
        case VemiHalMemoryHeapTrackModeTree:
            thread->heap_trace_enabled = parent && parent->heap_trace_enabled;
            break;
        default:
            thread->heap_trace_enabled = false;
            break;
    }
    return thread;
}

VemiThread* vemi_thread_alloc_ex(const char* name, uint32_t stack_size, VemiThreadCallback callback,
                                 void* context) {
    VemiThread* thread = vemi_thread_alloc();
    vemi_thread_set_name(thread, name);
    vemi_thread_set_stack_size(thread, stack_size);
    vemi_thread_set_callback(thread, callback);
    vemi_thread_set_context(thread, context);
    return thread;
}

VemiThread* vemi_thread_alloc_service(const char* name, uint32_t stack_size,
                                      VemiThreadCallback callback, void* context) {
    // For example 4096 passes, while 0 or 4098 (not a multiple of 4) fail.
    vemi_check(stack_size > 0 && stack_size % 4 == 0 && stack_size <= kMaxStack);
    VemiThread* thread = thread_new(true);
    thread->is_service = true;
    thread->stack_size = stack_size;
    // The service stack comes from the pool and is never given back.
    thread->stack_buffer = memmgr_alloc_from_pool(stack_size);
    vemi_thread_set_name(thread, name);
    vemi_thread_set_callback(thread, callback);
    vemi_thread_set_context(thread, context);
    return thread;
}

void vemi_thread_free(VemiThread* thread) {
    check_stopped(thread);
    vemi_check(!thread->is_service, "service threads are never freed");
    // Only the reaper clears task, so a thread must be fully reaped, not just Stopping, before it
    // is freed.
    vemi_check(!thread->task, "thread still has a task");
    free(thread->stack_buffer);
    free(thread->name);
    free(thread->appid);
    vemi_string_free(thread->output.buffer);
    vemi_string_free(thread->input.unread_buffer);
    free(thread);
}

void vemi_thread_set_name(VemiThread* thread, const char* name) {
    check_stopped(thread);
    replace_text(&thread->name, name);
}

void vemi_thread_set_appid(VemiThread* thread, const char* appid) {
    check_stopped(thread);
    replace_text(&thread->appid, appid);
}

void vemi_thread_set_stack_size(VemiThread* thread, size_t stack_size) {
    check_stopped(thread);
    // Same limits as for services: positive, a multiple of 4, and no more than kMaxStack.
    vemi_check(stack_size > 0 && stack_size % 4 == 0 && stack_size <= kMaxStack, "bad stack size");
    vemi_check(!thread->is_service);
    // The device's stack lives in the heap; the host gives the task a stack of its own, so this
    // buffer only holds the heap figures to what the device would show.
    free(thread->stack_buffer);
    thread->stack_buffer = malloc(stack_size);
    thread->stack_size = stack_size;
}

void vemi_thread_set_callback(VemiThread* thread, VemiThreadCallback callback) {
    check_stopped(thread);
    thread->callback = callback;
}

void vemi_thread_set_context(VemiThread* thread, void* context) {
    check_stopped(thread);
    thread->context = context;
}

void vemi_thread_set_priority(VemiThread* thread, VemiThreadPriority priority) {
    check_stopped(thread);
    // Priorities above Isr (31) are fatal; for example, 32 is rejected.
    vemi_check(unsigned(priority) <= VemiThreadPriorityIsr, "thread priority out of range");
    thread->priority = priority;
}

void vemi_thread_set_current_priority(VemiThreadId id, VemiThreadPriority priority) {
    vemi_check(unsigned(priority) <= VemiThreadPriorityIsr, "thread priority out of range");
    // No state check: the kernel changes the task's priority directly.
    kernel_task_set_priority(static_cast<KernelTask*>(id), priority);
}

void vemi_thread_set_state_callback(VemiThread* thread, VemiThreadStateCallback callback) {
    check_stopped(thread);
    thread->state_callback = callback;
}

void vemi_thread_set_state_context(VemiThread* thread, void* context) {
    check_stopped(thread);
    thread->state_context = context;
}

VemiThreadState vemi_thread_get_state(VemiThread* thread) {
    vemi_check(thread);
    return thread->state;
}

void vemi_thread_set_signal_callback(VemiThread* thread, VemiThreadSignalCallback callback,
                                     void* context) {
    vemi_check(thread);
    // From outside, only while Stopped; a running thread may change its own handler.
    vemi_check(thread->state == VemiThreadStateStopped || thread == vemi_thread_get_current(),
               "signal callback set on a running thread from outside");
    thread->signal_callback = callback;
    thread->signal_context = context;
}

VemiThreadSignalCallback vemi_thread_get_signal_callback(const VemiThread* thread) {
    vemi_check(thread);
    return thread->signal_callback;
}

bool vemi_thread_signal(const VemiThread* thread, uint32_t signal, void* arg) {
    vemi_check(thread);
    if (!thread->signal_callback) return false;
    // The handler runs in the caller's thread with the context stored alongside it.
    return thread->signal_callback(signal, arg, thread->signal_context);
}

// ---- life cycle ----

void vemi_thread_start(VemiThread* thread) {
    check_stopped(thread);
    vemi_check(thread->callback, "thread without a body");
    vemi_check(thread->stack_size > 0, "thread without a stack");
    // Starting is set before the task exists, because the new task may run at once and thread_body
    // checks for Starting.
    set_state(thread, VemiThreadStateStarting);
    // An unnamed thread gets an empty task name.
    thread->task =
        kernel_task_create(thread->name ? thread->name : "", uint32_t(thread->stack_size),
                           thread->priority, thread_body, thread);
    vemi_check(thread->task, "cannot create the thread's task");
}

bool vemi_thread_join(VemiThread* thread) {
    vemi_check(thread);
    vemi_check(!thread->is_service, "service threads are never joined");
    vemi_check(thread != vemi_thread_get_current(), "a thread cannot join itself");
    while (thread->state != VemiThreadStateStopped) vemi_delay_tick(kJoinPollTicks);
    return true;
}

void vemi_thread_init(void) {
    // A failed C assertion now goes through on_failed_assert.
    kernel_set_assert_handler(on_failed_assert);
    // Once per boot on the device; the host's tests boot many times in one process.
    if (reaper_queue)
        vemi_message_queue_reset(reaper_queue);
    else
        reaper_queue = vemi_message_queue_alloc(8, sizeof(VemiThread*));
}

void vemi_thread_scrub(void) {
    for (;;) {
        VemiThread* thread = nullptr;
        // Blocks until some thread_body posts itself.
        vemi_check(vemi_message_queue_get(reaper_queue, &thread, VemiWaitForever) == VemiStatusOk);
        // The slot is read before the task goes: the host kernel frees its task records.
        vemi_check(thread_of(thread->task) == thread, "reaped task does not run this thread");
        // The task is deleted before the state becomes Stopped, so join never returns while the
        // task still exists.
        kernel_task_delete(thread->task);
        thread->task = nullptr;
        // Read the callback first: once the state says Stopped, a joiner may free the thread.
        VemiThreadStateCallback callback = thread->state_callback;
        void* context = thread->state_context;
        thread->state = VemiThreadStateStopped;
        if (callback) callback(thread, VemiThreadStateStopped, context);
    }
}

// ---- queries ----

VemiThreadId vemi_thread_get_id(VemiThread* thread) {
    vemi_check(thread);
    // The id is the kernel task: null before start and after reaping.
    return thread->task;
}

VemiThread* vemi_thread_get_current(void) {
    // An interrupt has no current thread.
    if (kernel_in_isr()) return nullptr;
    return thread_of(kernel_task_current());
}

VemiThreadId vemi_thread_get_current_id(void) {
    return kernel_task_current();
}

int32_t vemi_thread_get_return_code(VemiThread* thread) {
    check_stopped(thread);
    return thread->ret;
}

void vemi_thread_enable_heap_trace(VemiThread* thread) {
    check_stopped(thread);
    thread->heap_trace_enabled = true;
}

void vemi_thread_disable_heap_trace(VemiThread* thread) {
    check_stopped(thread);
    thread->heap_trace_enabled = false;
}

size_t vemi_thread_get_heap_size(VemiThread* thread) {
    check_stopped(thread);
    return thread->heap_size;
}

void vemi_thread_yield(void) {
    vemi_check(!vemi_kernel_is_irq_or_masked());
    kernel_task_yield();
}

const char* vemi_thread_get_name(VemiThreadId id) {
    VemiThread* thread = thread_of(static_cast<KernelTask*>(id));
    if (thread && thread->name) return thread->name;
    // Falls back to the kernel's task name for tasks that are not threads or for unnamed threads.
    return kernel_task_name(static_cast<KernelTask*>(id));
}

const char* vemi_thread_get_appid(VemiThreadId id) {
    if (kernel_in_isr()) return "system";
    VemiThread* thread = thread_of(static_cast<KernelTask*>(id));
    return thread && thread->appid ? thread->appid : "system";
}

uint32_t vemi_thread_get_stack_space(VemiThreadId id) {
    // The kernel's lowest recorded free stack for the task.
    return kernel_task_stack_min_free(static_cast<KernelTask*>(id));
}

// ---- thread flags ----

uint32_t vemi_thread_flags_set(VemiThreadId id, uint32_t flags) {
    // A null id or bit 31 gives ErrorParameter.
    if (!id || (flags & kFlagsInvalid)) return VemiFlagErrorParameter;
    uint32_t before = 0;
    kernel_notify(static_cast<KernelTask*>(id), kFlagsWord, flags, KernelNotifySetBits, &before);
    // Returns the word before the call with the new bits added; for example, 0b0101 set with
    // 0b0010 gives 0b0111.
    return before | flags;
}

uint32_t vemi_thread_flags_clear(uint32_t flags) {
    if (kernel_in_isr()) return VemiFlagErrorISR;
    if (flags & kFlagsInvalid) return VemiFlagErrorParameter;
    // Clears only the given bits of the caller's own word.
    return kernel_notify_clear_bits(nullptr, kFlagsWord, flags);
}

uint32_t vemi_thread_flags_get(void) {
    if (kernel_in_isr()) return VemiFlagErrorISR;
    // Clearing no bits reads the caller's word without changing it.
    return kernel_notify_clear_bits(nullptr, kFlagsWord, 0);
}

uint32_t vemi_thread_flags_wait(uint32_t flags, uint32_t options, VemiWait timeout) {
    if (vemi_kernel_is_irq_or_masked()) return VemiFlagErrorISR;
    if (flags & kFlagsInvalid) return VemiFlagErrorParameter;
    // WaitAll needs every requested bit; otherwise any one of them is enough.
    bool all = options & VemiFlagWaitAll;
    uint32_t start = vemi_get_tick();
    for (;;) {
        // Bits stay in the word until the wait is satisfied, so partial WaitAll bits survive.
        uint32_t word = kernel_notify_clear_bits(nullptr, kFlagsWord, 0);
        uint32_t matched = word & flags;
        // With flags 0b0110 and word 0b0100, WaitAll keeps waiting, while the default returns
        // 0b0100.
        if (all ? matched == flags : matched != 0) {
            // Only the matched bits are cleared, and none with NoClear; other bits stay for other
            // waits.
            if (!(options & VemiFlagNoClear))
                kernel_notify_clear_bits(nullptr, kFlagsWord, matched);
            return matched;
        }
        // A zero timeout is a single check that gives ErrorResource when it is not met.
        if (timeout == 0) return VemiFlagErrorResource;
        uint32_t remaining = VemiWaitForever;
        if (timeout != VemiWaitForever) {
            // Unsigned subtraction stays right across tick wraparound; with timeout 100 and 40
            // ticks spent, the next wait is at most 60.
            uint32_t spent = vemi_get_tick() - start;
            if (spent >= timeout) return VemiFlagErrorTimeout;
            remaining = timeout - spent;
        }
        // Sleeps until word 0 is notified or the remaining time ends, then the loop reads the word
        // again.
        kernel_notify_wait(kFlagsWord, 0, 0, nullptr, remaining);
    }
}

// ---- standard output and input ----

void vemi_thread_set_stdout_callback(VemiThreadStdoutWriteCallback callback, void* context) {
    VemiThread* thread = vemi_thread_get_current();
    vemi_check(thread, "stdout of a task that is not a thread");
    // Pending output is flushed to the old destination before the switch, so bytes go where they
    // were written.
    stdout_flush(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

void vemi_thread_set_stdin_callback(VemiThreadStdinReadCallback callback, void* context) {
    VemiThread* thread = vemi_thread_get_current();
    vemi_check(thread, "stdin of a task that is not a thread");
    thread->input.read_callback = callback;
    thread->input.context = context;
}

VemiThreadStdoutWriteCallback vemi_thread_get_stdout_callback(void) {
    VemiThread* thread = vemi_thread_get_current();
    return thread ? thread->output.write_callback : nullptr;
}

size_t vemi_thread_stdout_write(const char* data, size_t size) {
    VemiThread* thread = vemi_thread_get_current();
    if (!thread) {
        // Not a thread (the boot code, an interrupt): straight to the log transport.
        if (data && size) vemi_log_tx(reinterpret_cast<const uint8_t*>(data), size);
        // Reports every byte as written even though nothing is buffered outside a thread.
        return size;
    }
    // A null or empty write acts as a flush and returns 0.
    if (!data || size == 0) {
        stdout_flush(thread);
        return 0;
    }
    // Fast path for data with exactly one newline, at the end. For example, "ok\n" with an empty
    // buffer is written once without copying, while "a\nb" takes the byte loop.
    if (data[size - 1] == '\n' && memchr(data, '\n', size - 1) == nullptr) {
        // Ends a line: one write for the whole line, the buffered start included.
        if (vemi_string_empty(thread->output.buffer)) {
            stdout_write_direct(thread, data, size);
        } else {
            for (size_t i = 0; i < size; i++) vemi_string_push_back(thread->output.buffer, data[i]);
            stdout_flush(thread);
        }
        return size;
    }
    // General case: each newline flushes the line so far, and any trailing partial line stays
    // buffered.
    for (size_t i = 0; i < size; i++) {
        vemi_string_push_back(thread->output.buffer, data[i]);
        if (data[i] == '\n') stdout_flush(thread);
    }
    return size;
}

int32_t vemi_thread_stdout_flush(void) {
    VemiThread* thread = vemi_thread_get_current();
    if (thread) stdout_flush(thread);
    return 0;
}

size_t vemi_thread_stdin_read(char* buffer, size_t size, VemiWait timeout) {
    VemiThread* thread = vemi_thread_get_current();
    vemi_check(thread, "stdin of a task that is not a thread");
    VemiString* unread = thread->input.unread_buffer;
    // Takes the smaller of the unread size and the request; for example, 3 unread bytes and size
    // 10 copy 3 and ask the callback for 7.
    size_t from_unread = vemi_string_size(unread) < size ? vemi_string_size(unread) : size;
    memcpy(buffer, vemi_string_get_cstr(unread), from_unread);
    vemi_string_right(unread, from_unread);
    size_t total = from_unread;
    // The callback is asked only when still short, and the timeout applies only there; without a
    // callback the count may be short.
    if (total < size && thread->input.read_callback)
        total += thread->input.read_callback(buffer + total, size - total, timeout,
                                             thread->input.context);
    return total;
}

void vemi_thread_stdin_unread(const char* buffer, size_t size) {
    VemiThread* thread = vemi_thread_get_current();
    vemi_check(thread, "stdin of a task that is not a thread");
    // Copies the old unread bytes so the new ones go in front: with "cd" unread, unreading "ab"
    // leaves "abcd".
    VemiString* rest = vemi_string_alloc_set(thread->input.unread_buffer);
    vemi_string_reset(thread->input.unread_buffer);
    for (size_t i = 0; i < size; i++) vemi_string_push_back(thread->input.unread_buffer, buffer[i]);
    vemi_string_cat(thread->input.unread_buffer, rest);
    vemi_string_free(rest);
}

int vemi_thread_vprintf(const char* format, va_list args) {
    VemiString* text = vemi_string_alloc();
    int n = vemi_string_vprintf(text, format, args);
    // Only a positive length is written out; n is returned as the formatter gave it.
    if (n > 0) vemi_thread_stdout_write(vemi_string_get_cstr(text), vemi_string_size(text));
    vemi_string_free(text);
    return n;
}

int vemi_thread_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vemi_thread_vprintf(format, args);
    va_end(args);
    return n;
}

int vemi_thread_puts(const char* text) {
    VemiString* line = vemi_string_alloc_set_str(text);
    vemi_string_push_back(line, '\n');
    size_t n = vemi_string_size(line);
    vemi_thread_stdout_write(vemi_string_get_cstr(line), n);
    vemi_string_free(line);
    // The count includes the added newline.
    return int(n);
}

int vemi_thread_putchar(int c) {
    char ch = char(c);
    // Returns c as passed, not the narrowed char.
    vemi_thread_stdout_write(&ch, 1);
    return c;
}

int vemi_thread_getchar(void) {
    char c;
    // The byte is returned as unsigned char, so 0xFF reads as 255 rather than EOF; any short read
    // gives EOF.
    return vemi_thread_stdin_read(&c, 1, VemiWaitForever) == 1 ? static_cast<unsigned char>(c)
                                                               : EOF;
}

void* vemi_thread_local_storage_pointer_get(uint32_t index) {
    // Slot 1 belongs to the thread record, so only index 0 is allowed.
    vemi_check(index == 0, "only slot 0 is free");
    return kernel_task_slot_get(nullptr, index);
}

void vemi_thread_local_storage_pointer_set(uint32_t index, void* value) {
    vemi_check(index == 0, "only slot 0 is free");
    kernel_task_slot_set(nullptr, index, value);
}

}  // extern "C"

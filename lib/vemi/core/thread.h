/*
 * Threads: kernel tasks with names, application ids, state callbacks, signals, thread flags and
 * per-thread standard input and output; the reaper that deletes finished tasks; and the thread
 * list behind the "top" command.
 *
 * A thread moves Stopped -> Starting (in the starter) -> Running (in the thread) -> Stopping
 * (in the thread, after its body returned) -> Stopped (in the reaper, after the task is gone).
 * Only Stopped threads may be reconfigured, queried for their return code, or freed.
 */
#pragma once

#include <stdarg.h>

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemiThread VemiThread;
/* The kernel task of a thread. */
typedef void* VemiThreadId;

typedef enum {
    VemiThreadStateStopped = 0,
    VemiThreadStateStopping = 1,
    VemiThreadStateStarting = 2,
    VemiThreadStateRunning = 3,
} VemiThreadState;

typedef enum {
    VemiThreadPriorityIdle = 0,
    VemiThreadPriorityInit = 4,
    VemiThreadPriorityLowest = 14,
    VemiThreadPriorityLow = 15,
    VemiThreadPriorityNormal = 16,
    VemiThreadPriorityHigh = 17,
    VemiThreadPriorityHighest = 18,
    VemiThreadPriorityIsr = 31,
} VemiThreadPriority;

typedef enum {
    VemiSignalExit = 0,
    VemiSignalAboutToExit = 1,
    VemiSignalCustom = 100,
} VemiSignal;

typedef int32_t (*VemiThreadCallback)(void* context);
typedef void (*VemiThreadStateCallback)(VemiThread* thread, VemiThreadState state, void* context);
typedef bool (*VemiThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*VemiThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
typedef size_t (*VemiThreadStdinReadCallback)(char* buffer, size_t size, VemiWait timeout,
                                              void* context);

VemiThread* vemi_thread_alloc(void);
VemiThread* vemi_thread_alloc_ex(const char* name, uint32_t stack_size, VemiThreadCallback callback,
                                 void* context);
/* A service thread: never returns, is never freed or joined. */
VemiThread* vemi_thread_alloc_service(const char* name, uint32_t stack_size,
                                      VemiThreadCallback callback, void* context);
void vemi_thread_free(VemiThread* thread);

void vemi_thread_set_name(VemiThread* thread, const char* name);
void vemi_thread_set_appid(VemiThread* thread, const char* appid);
void vemi_thread_set_stack_size(VemiThread* thread, size_t stack_size);
void vemi_thread_set_callback(VemiThread* thread, VemiThreadCallback callback);
void vemi_thread_set_context(VemiThread* thread, void* context);
void vemi_thread_set_priority(VemiThread* thread, VemiThreadPriority priority);
/* Changes the running priority of a thread (NULL id: the caller); allowed in any state. */
void vemi_thread_set_current_priority(VemiThreadId id, VemiThreadPriority priority);
void vemi_thread_set_state_callback(VemiThread* thread, VemiThreadStateCallback callback);
void vemi_thread_set_state_context(VemiThread* thread, void* context);
VemiThreadState vemi_thread_get_state(VemiThread* thread);
void vemi_thread_set_signal_callback(VemiThread* thread, VemiThreadSignalCallback callback,
                                     void* context);
VemiThreadSignalCallback vemi_thread_get_signal_callback(const VemiThread* thread);
/* Runs the thread's signal handler in the caller's thread; false if it has none. */
bool vemi_thread_signal(const VemiThread* thread, uint32_t signal, void* arg);

void vemi_thread_start(VemiThread* thread);
/* Waits until the thread is Stopped. */
bool vemi_thread_join(VemiThread* thread);

VemiThreadId vemi_thread_get_id(VemiThread* thread);
VemiThread* vemi_thread_get_current(void);
VemiThreadId vemi_thread_get_current_id(void);
int32_t vemi_thread_get_return_code(VemiThread* thread);
void vemi_thread_enable_heap_trace(VemiThread* thread);
void vemi_thread_disable_heap_trace(VemiThread* thread);
/* Heap bytes the thread still held when it ended (with heap tracing). */
size_t vemi_thread_get_heap_size(VemiThread* thread);
void vemi_thread_yield(void);

/* Thread flags: bits 0..30 of the thread's notification word. */
uint32_t vemi_thread_flags_set(VemiThreadId id, uint32_t flags);
uint32_t vemi_thread_flags_clear(uint32_t flags);
uint32_t vemi_thread_flags_get(void);
uint32_t vemi_thread_flags_wait(uint32_t flags, uint32_t options, VemiWait timeout);

const char* vemi_thread_get_name(VemiThreadId id);
/* The thread's appid; "system" for tasks that are not threads and in interrupts. */
const char* vemi_thread_get_appid(VemiThreadId id);
/* Least free stack ever, in bytes. */
uint32_t vemi_thread_get_stack_space(VemiThreadId id);

/* Standard output and input of the calling thread. */
void vemi_thread_set_stdout_callback(VemiThreadStdoutWriteCallback callback, void* context);
void vemi_thread_set_stdin_callback(VemiThreadStdinReadCallback callback, void* context);
VemiThreadStdoutWriteCallback vemi_thread_get_stdout_callback(void);
size_t vemi_thread_stdout_write(const char* data, size_t size);
int32_t vemi_thread_stdout_flush(void);
size_t vemi_thread_stdin_read(char* buffer, size_t size, VemiWait timeout);
/* Pushes bytes back to be read first by the next vemi_thread_stdin_read. */
void vemi_thread_stdin_unread(const char* buffer, size_t size);

/* The C library's output and input functions, for firmware code (see firmware_libc.h). */
int vemi_thread_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int vemi_thread_vprintf(const char* format, va_list args);
int vemi_thread_puts(const char* text);
int vemi_thread_putchar(int c);
int vemi_thread_getchar(void);

/* Kernel thread-local slot 0, free for other users. */
void* vemi_thread_local_storage_pointer_get(uint32_t index);
void vemi_thread_local_storage_pointer_set(uint32_t index, void* value);

/* Start-up: the reaper queue, and the endless reaper loop run by the Init thread. */
void vemi_thread_init(void);
VEMI_NORETURN void vemi_thread_scrub(void);

/* ---- Thread list ("top") ---- */

typedef struct {
    VemiThreadId thread;
    const char* app_id;
    const char* name;
    uint32_t priority;
    uintptr_t stack_address;
    size_t heap;
    uint32_t stack_size;
    uint32_t stack_min_free;
    const char* state;
    float cpu;
    uint64_t counter_previous;
    uint64_t counter_current;
    uint32_t tick;
} VemiThreadListItem;

typedef struct VemiThreadList VemiThreadList;

VemiThreadList* vemi_thread_list_alloc(void);
void vemi_thread_list_free(VemiThreadList* list);
size_t vemi_thread_list_size(const VemiThreadList* list);
VemiThreadListItem* vemi_thread_list_get_at(VemiThreadList* list, size_t position);
VemiThreadListItem* vemi_thread_list_get_or_insert(VemiThreadList* list, VemiThreadId thread);
void vemi_thread_list_process(VemiThreadList* list, uint64_t runtime, uint32_t tick);
/* Share of the last interval spent in interrupts, 0..1. */
float vemi_thread_list_get_isr_time(const VemiThreadList* list);
/* Snapshot of every task into the list; false if nothing could be taken. */
bool vemi_thread_enumerate(VemiThreadList* list);

#ifdef __cplusplus
}
#endif

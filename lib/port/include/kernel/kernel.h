/*
 * The real-time kernel the firmware runs on: a single-CPU preemptive scheduler with tasks,
 * queues, semaphores, mutexes, event groups, stream buffers, task notifications and software
 * timers. This is the only kernel API the core runtime (lib/vemi/core) uses; every board
 * implements it over its own kernel (the board's own header adds what only that board has).
 *
 * One task holds the CPU at a time: the highest-priority ready one, first come first served
 * among equals. Switches happen at kernel calls (a call that blocks, makes a higher-priority
 * task ready, or yields). Interrupt handlers run on the CPU ahead of tasks. Time is counted in
 * ticks of 1 ms.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KERNEL_WAIT_FOREVER 0xFFFFFFFFu
#define KERNEL_PRIORITIES 32u
#define KERNEL_PRIORITY_IDLE 0u
#define KERNEL_PRIORITY_MAX (KERNEL_PRIORITIES - 1u)
#define KERNEL_TICK_HZ 1000u
#define KERNEL_TASK_SLOTS 2u
#define KERNEL_NOTIFY_WORDS 3u
#define KERNEL_EVENT_GROUP_BITS 0x00FFFFFFu
/* Length of the timer-service command queue. */
#define KERNEL_TIMER_QUEUE_LENGTH 16u

typedef uint32_t KernelTick;
typedef struct KernelTask KernelTask;
typedef struct KernelQueue KernelQueue;
typedef struct KernelSemaphore KernelSemaphore;
typedef struct KernelMutex KernelMutex;
typedef struct KernelEventGroup KernelEventGroup;
typedef struct KernelStreamBuffer KernelStreamBuffer;
typedef struct KernelTimer KernelTimer;

typedef void (*KernelTaskEntry)(void* arg);
typedef void (*KernelTimerCallback)(KernelTimer* timer, void* context);
typedef void (*KernelPendedCall)(void* arg1, uint32_t arg2);

/* ---- Scheduler ------------------------------------------------------------------------- */

/* Prepares the kernel: creates no task yet. Called once before anything else. */
void kernel_init(void);

/* Creates the idle and timer-service tasks and hands the CPU to the best ready task. The caller
 * is not a task. Firmware never stops the kernel, so for the firmware this does not return; a
 * board that can end a run (see its own header) returns the value that ended it. */
int kernel_start(void);

/* True once kernel_start has handed the CPU to a task and until the run ends. */
bool kernel_is_running(void);

/* Scheduler suspension: the calling task keeps the CPU (wake-ups still make tasks ready;
 * the switch happens at the outermost resume). Blocking while suspended is a fatal error. */
void kernel_scheduler_suspend(void);
void kernel_scheduler_resume(void);
bool kernel_scheduler_is_suspended(void);

/* Critical section: scheduler suspension plus interrupt masking, nesting. Before the scheduler
 * runs it only masks interrupts. Interrupts raised meanwhile are delivered at the exit. */
void kernel_critical_enter(void);
void kernel_critical_exit(void);

/* Interrupt masking from interrupt context (or anywhere): returns the previous mask for
 * kernel_irq_unmask. */
uint32_t kernel_irq_mask(void);
void kernel_irq_unmask(uint32_t previous);

bool kernel_in_isr(void);
bool kernel_irq_masked(void);
/* Number of the interrupt whose handler runs now, or -1 outside interrupts. */
int kernel_current_irq(void);
/* Name given when the handler was attached, or NULL. */
const char* kernel_irq_name(int irq);
/* Total CPU time spent in interrupt handlers since boot, in microseconds. */
uint64_t kernel_isr_time_us(void);

/* ---- Tasks ----------------------------------------------------------------------------- */

typedef enum {
    KernelTaskStateRunning = 0,
    KernelTaskStateReady = 1,
    KernelTaskStateBlocked = 2,
    KernelTaskStateSuspended = 3,
    KernelTaskStateDeleted = 4,
    KernelTaskStateInvalid = 5,
} KernelTaskState;

/* Creates a task that becomes ready at once; if it outranks the caller and the scheduler runs,
 * it takes the CPU before this call returns. stack_bytes is the device stack size (a board may
 * give the task more). Returns NULL when the task cannot be made. A task body must not return:
 * it deletes or suspends itself. */
KernelTask* kernel_task_create(const char* name, uint32_t stack_bytes, uint32_t priority,
                               KernelTaskEntry entry, void* arg);
/* Deletes a task (NULL: the caller, which does not return). Its stack is discarded as on the
 * device: nothing on it is unwound. */
void kernel_task_delete(KernelTask* task);
void kernel_task_suspend(KernelTask* task); /* NULL: the caller */
void kernel_task_resume(KernelTask* task);
void kernel_task_yield(void);
/* Sleeps for ticks (0 yields). A delay of n ends when the tick counter has advanced by n. */
void kernel_task_delay(KernelTick ticks);

KernelTask* kernel_task_current(void);
KernelTask* kernel_idle_task(void);
const char* kernel_task_name(KernelTask* task);
KernelTaskState kernel_task_state(KernelTask* task);
uint32_t kernel_task_priority(KernelTask* task);      /* effective (with inheritance) */
uint32_t kernel_task_base_priority(KernelTask* task); /* as set */
void kernel_task_set_priority(KernelTask* task, uint32_t priority);
void* kernel_task_slot_get(KernelTask* task, uint32_t index); /* index < KERNEL_TASK_SLOTS */
void kernel_task_slot_set(KernelTask* task, uint32_t index, void* value);
/* Least free stack ever seen on the task's stack, in bytes. */
uint32_t kernel_task_stack_min_free(KernelTask* task);

typedef struct {
    KernelTask* handle;
    const char* name; /* valid while the task exists */
    KernelTaskState state;
    uint32_t priority;
    uint32_t base_priority;
    uint64_t runtime_us; /* run-time counter: time holding the CPU */
    uintptr_t stack_base;
    uintptr_t stack_end; /* last usable address */
    uint32_t stack_min_free;
} KernelTaskStatus;

size_t kernel_task_count(void);
/* Fills up to max entries; returns how many were written. total_runtime_us receives the sum
 * of every run-time counter and of interrupt time (the base for CPU percentages). Call with
 * the scheduler suspended for a consistent picture. */
size_t kernel_task_snapshot(KernelTaskStatus* out, size_t max, uint64_t* total_runtime_us);

/* ---- Task notifications: KERNEL_NOTIFY_WORDS 32-bit words per task ----------------------- */

typedef enum {
    KernelNotifyNone = 0,        /* only mark pending */
    KernelNotifySetBits = 1,     /* word |= value */
    KernelNotifyIncrement = 2,   /* word += 1 */
    KernelNotifyOverwrite = 3,   /* word = value */
    KernelNotifyNoOverwrite = 4, /* word = value unless a notification is pending */
} KernelNotifyAction;

/* Notifies (also from interrupts). Returns false only for NoOverwrite with a pending
 * notification. *previous (may be NULL) receives the word before the change. */
bool kernel_notify(KernelTask* task, uint32_t index, uint32_t value, KernelNotifyAction action,
                   uint32_t* previous);
/* Waits on the caller's word: clears clear_on_entry bits if nothing is pending, waits up to
 * timeout for a notification, stores the word in *value (may be NULL), clears clear_on_exit
 * bits and the pending state. Returns false on time-out. */
bool kernel_notify_wait(uint32_t index, uint32_t clear_on_entry, uint32_t clear_on_exit,
                        uint32_t* value, KernelTick timeout);
/* Clears bits of a task's word (NULL: the caller) and returns the word before. */
uint32_t kernel_notify_clear_bits(KernelTask* task, uint32_t index, uint32_t bits);
/* Drops a pending notification without waiting; returns whether one was pending. */
bool kernel_notify_state_clear(KernelTask* task, uint32_t index);

/* ---- Queues: fixed-size items copied by value ---------------------------------------------- */

typedef enum {
    KernelOk = 0,
    KernelErrorTimeout = -1, /* waited and gave up */
    KernelErrorFull = -2,    /* not waiting (timeout 0, or in an interrupt) and nothing to do */
} KernelResult;

KernelQueue* kernel_queue_create(uint32_t length, uint32_t item_size);
void kernel_queue_delete(KernelQueue* queue);
/* From interrupts the timeout must be 0. A timeout of 0 that cannot proceed gives
 * KernelErrorFull; a longer one KernelErrorTimeout. */
KernelResult kernel_queue_send(KernelQueue* queue, const void* item, KernelTick timeout);
KernelResult kernel_queue_send_to_front(KernelQueue* queue, const void* item, KernelTick timeout);
KernelResult kernel_queue_receive(KernelQueue* queue, void* item, KernelTick timeout);
KernelResult kernel_queue_peek(KernelQueue* queue, void* item, KernelTick timeout);
uint32_t kernel_queue_count(KernelQueue* queue);
uint32_t kernel_queue_space(KernelQueue* queue);
void kernel_queue_reset(KernelQueue* queue);

/* ---- Counting semaphores ----------------------------------------------------------------- */

KernelSemaphore* kernel_semaphore_create(uint32_t max_count, uint32_t initial_count);
void kernel_semaphore_delete(KernelSemaphore* sem);
KernelResult kernel_semaphore_take(KernelSemaphore* sem, KernelTick timeout);
/* KernelErrorFull when already at the maximum. */
KernelResult kernel_semaphore_give(KernelSemaphore* sem);
uint32_t kernel_semaphore_count(KernelSemaphore* sem);
uint32_t kernel_semaphore_max(KernelSemaphore* sem);

/* ---- Mutexes with priority inheritance (not for interrupts) ------------------------------- */

KernelMutex* kernel_mutex_create(bool recursive);
void kernel_mutex_delete(KernelMutex* mutex);
KernelResult kernel_mutex_take(KernelMutex* mutex, KernelTick timeout);
/* KernelErrorFull when the caller does not own the mutex. */
KernelResult kernel_mutex_give(KernelMutex* mutex);
KernelTask* kernel_mutex_owner(KernelMutex* mutex);

/* ---- Event groups: 24 bits ----------------------------------------------------------------- */

KernelEventGroup* kernel_event_group_create(void);
void kernel_event_group_delete(KernelEventGroup* group);
/* Sets bits and wakes every waiter now satisfied; returns the bits after the waiters took
 * theirs. Not from interrupts: use the _from_isr form. */
uint32_t kernel_event_group_set(KernelEventGroup* group, uint32_t bits);
/* Returns the bits before clearing. */
uint32_t kernel_event_group_clear(KernelEventGroup* group, uint32_t bits);
uint32_t kernel_event_group_get(KernelEventGroup* group);
/* From an interrupt: the change is deferred to the timer-service task. False when its command
 * queue is full. */
bool kernel_event_group_set_from_isr(KernelEventGroup* group, uint32_t bits);
bool kernel_event_group_clear_from_isr(KernelEventGroup* group, uint32_t bits);
/* Waits until any (or all) of bits are set; returns the bits seen when the wait ended (on
 * time-out the current bits, which may not satisfy the condition). clear_on_exit clears the
 * waited bits when the condition was met. */
uint32_t kernel_event_group_wait(KernelEventGroup* group, uint32_t bits, bool clear_on_exit,
                                 bool wait_all, KernelTick timeout);

/* ---- Stream buffers ------------------------------------------------------------------------ */

KernelStreamBuffer* kernel_stream_buffer_create(size_t capacity, size_t trigger_level);
void kernel_stream_buffer_delete(KernelStreamBuffer* buffer);
/* Writes as much as fits, waiting up to timeout for more space; returns the bytes written. */
size_t kernel_stream_buffer_send(KernelStreamBuffer* buffer, const void* data, size_t length,
                                 KernelTick timeout);
/* Reads up to length bytes; waits up to timeout while the buffer is empty (a waiting reader is
 * woken when the trigger level is reached). Returns the bytes read. */
size_t kernel_stream_buffer_receive(KernelStreamBuffer* buffer, void* data, size_t length,
                                    KernelTick timeout);
size_t kernel_stream_buffer_available(KernelStreamBuffer* buffer);
size_t kernel_stream_buffer_space(KernelStreamBuffer* buffer);
void kernel_stream_buffer_reset(KernelStreamBuffer* buffer);

/* ---- Software timers, run by the timer-service task ------------------------------------------ */

/* The timer-service task runs at this priority, above every service thread. */
#define KERNEL_TIMER_TASK_PRIORITY KERNEL_PRIORITY_MAX

KernelTimer* kernel_timer_create(const char* name, KernelTick period, bool auto_reload,
                                 KernelTimerCallback callback, void* context);
/* Commands travel through the timer-service queue; each waits up to timeout for room and
 * returns false when it could not be queued. Periods count from the moment of the call. */
bool kernel_timer_start(KernelTimer* timer, KernelTick timeout);
bool kernel_timer_stop(KernelTimer* timer, KernelTick timeout);
bool kernel_timer_change_period(KernelTimer* timer, KernelTick period, KernelTick timeout);
/* The timer is released by the timer-service task; the handle is invalid after this call. */
bool kernel_timer_delete(KernelTimer* timer, KernelTick timeout);
bool kernel_timer_is_active(KernelTimer* timer);
KernelTick kernel_timer_period(KernelTimer* timer);
/* Runs fn(arg1, arg2) in the timer-service task. */
bool kernel_timer_pend_call(KernelPendedCall fn, void* arg1, uint32_t arg2, KernelTick timeout);
bool kernel_timer_pend_call_from_isr(KernelPendedCall fn, void* arg1, uint32_t arg2);
KernelTask* kernel_timer_task(void);

/* ---- Time ---------------------------------------------------------------------------------- */

/* Tick counter: milliseconds since boot plus the configured start tick, wrapping at 2^32. */
KernelTick kernel_tick(void);
/* Microseconds since boot on the board clock (never wraps). */
uint64_t kernel_time_us(void);
/* Busy-waits on the cycle counter while keeping the CPU; interrupts are still served. */
void kernel_spin_us(uint32_t us);

/* ---- Crash support ------------------------------------------------------------------------ */

/* The caller's general registers for a crash report, as 12 words standing for r0..r11 (a board
 * whose CPU names them otherwise maps its own there); the caller adds the return address. */
void kernel_capture_registers(uintptr_t registers[12]);

/* ---- Fatal errors ------------------------------------------------------------------------- */

/* Kernel misuse (blocking in an interrupt, with the scheduler suspended, deleting a held
 * mutex...) calls this handler; the core runtime installs its crash report. It must not
 * return. The default prints the message and halts. */
/* The status a fatal check or a kernel fault halts the device with. */
#define KERNEL_HALT_EXIT_STATUS 70

typedef void (*KernelFatalHandler)(const char* message);
void kernel_set_fatal_handler(KernelFatalHandler handler);
[[noreturn]] void kernel_fatal(const char* message);

/* A failed C assertion (assert), in any code, is handed to this handler with the failed
 * expression; the core runtime installs one that makes a failure in firmware code a fatal
 * check (which does not return). When the handler returns, or none is set, the board reports
 * the failure as its C library would and stops. Kept across kernel_init. */
typedef void (*KernelAssertHandler)(const char* expression);
void kernel_set_assert_handler(KernelAssertHandler handler);

/* Stops the whole device for good: no task runs again; status tells the board why (its own
 * header says what it does with it, and how a debugger finds a halted device). */
[[noreturn]] void kernel_halt(int status);

#ifdef __cplusplus
}
#endif

/*
 * Runs the network stack's single high-priority "TcpIp" thread, whose event loop takes calls from
 * a message queue and runs each callback while holding the recursive core lock. net_core_call
 * queues a call and returns at once. net_core_call_wait queues one that carries the caller's own
 * semaphore and blocks until the core thread releases it, or runs the callback directly when
 * already on the core thread. A thread must call net_thread_init before it waits, which stores its
 * semaphore in thread-local slot 0. net_core_start must run exactly once before the other
 * functions, and net_kit.core then stays set.
 */
#include "net_core.h"

#include <vemi/core/check.h>
#include <vemi/core/cpp_alloc.h>
#include <vemi/core/event_loop.h>
#include <vemi/core/log.h>
#include <vemi/core/message_queue.h>
#include <vemi/core/mutex.h>
#include <vemi/core/semaphore.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include "net_core_internal.h"
#include "net_kit_internal.h"

#define TAG "LwipGlue"

// The device's TCP/IP thread and what it serves: net_kit.core while the stack runs.
struct NetCore {
    // Both the core thread on entry and net_core_start after starting it write this, so it is set
    // whichever of the two runs first.
    VemiThreadId thread_id;
    // Recursive, so code already holding the lock, such as a callback on the core thread, can take
    // it again without deadlocking.
    VemiMutex* lock;
    VemiMessageQueue* calls;
    VemiEventLoop* loop;
    NetCoreCallback ready;
    void* ready_context;
};

namespace {

constexpr uint32_t kCoreStack = 4096;
// Calls waiting for the core thread; a caller waits while it is full.
constexpr size_t kCallQueue = 128;
// The thread-local slot that holds a prepared thread's state.
constexpr uint32_t kThreadSlot = 0;

struct Call {
    NetCoreCallback fn;
    void* context;
    VemiSemaphore* done;  // the waiting caller's own semaphore, or NULL
};

// What net_thread_init gives a thread.
struct ThreadState {
    VemiSemaphore* semaphore;
};

// The zero timeout never blocks the loop. done is released only after the unlock, so a waiting
// caller resumes once fn has finished and the lock is free.
void on_call(VemiEventLoopObject* queue, void*) {
    Call call;
    if (vemi_message_queue_get(static_cast<VemiMessageQueue*>(queue), &call, 0) != VemiStatusOk)
        return;
    // The core thread holds the core lock while it works, as the device's TCP/IP thread does.
    net_core_lock();
    call.fn(call.context);
    net_core_unlock();
    if (call.done) vemi_semaphore_release(call.done);
}

// The ready callback runs on this thread before the loop starts; calls queued in the meantime wait
// in the queue. The loop is not expected to return, so reaching the crash means the stack has
// stopped.
int32_t core_thread(void* context) {
    NetCore* c = static_cast<NetCore*>(context);
    c->thread_id = vemi_thread_get_current_id();
    c->loop = vemi_event_loop_alloc();
    vemi_event_loop_subscribe_message_queue(c->loop, c->calls, VemiEventLoopEventIn, on_call, c);
    VEMI_LOG_D(TAG, "TCP/IP thread running");
    c->ready(c->ready_context);
    vemi_event_loop_run(c->loop);
    vemi_crash("TCP/IP thread ended");
}

ThreadState* thread_state() {
    return static_cast<ThreadState*>(vemi_thread_local_storage_pointer_get(kThreadSlot));
}

bool on_core_thread() {
    return net_kit.core && vemi_thread_get_current_id() == net_kit.core->thread_id;
}

}  // namespace

extern "C" {

// net_kit.core and the interface notice are set before the thread starts, so the thread and ready
// find the stack marked as running.
void net_core_start(NetCoreCallback ready, void* context) {
    vemi_check(ready, "no ready callback");
    vemi_check(!net_kit.core, "network stack started twice");
    NetCore* c = vemi_new<NetCore>();
    c->lock = vemi_mutex_alloc(VemiMutexTypeRecursive);
    c->calls = vemi_message_queue_alloc(kCallQueue, sizeof(Call));
    c->ready = ready;
    c->ready_context = context;
    VemiThread* thread = vemi_thread_alloc_service("TcpIp", kCoreStack, core_thread, c);
    vemi_thread_set_appid(thread, "network");
    vemi_thread_set_priority(thread, VemiThreadPriorityHigh);
    net_kit.core = c;
    net_iface_stack_started();
    vemi_thread_start(thread);
    c->thread_id = vemi_thread_get_id(thread);
}

bool net_core_is_running(void) {
    return net_kit.core != nullptr;
}

void net_core_lock(void) {
    vemi_check(net_kit.core, "network stack not started");
    vemi_check(!vemi_kernel_is_irq_or_masked(), "Function called from an ISR");
    vemi_check(vemi_mutex_acquire(net_kit.core->lock, VemiWaitForever) == VemiStatusOk);
}

void net_core_unlock(void) {
    vemi_check(net_kit.core, "network stack not started");
    vemi_check(vemi_mutex_release(net_kit.core->lock) == VemiStatusOk, "core lock not held");
}

// Passes when no stack runs, on the core thread, or when the caller owns the lock; otherwise it
// crashes.
void net_core_check_locked(void) {
    if (!net_kit.core) return;
    if (vemi_kernel_is_irq_or_masked()) vemi_crash("Function called from an ISR");
    if (on_core_thread()) return;
    if (vemi_mutex_get_owner(net_kit.core->lock) == vemi_thread_get_current_id()) return;
    vemi_crash("Function called without core lock");
}

void net_core_call(NetCoreCallback fn, void* context) {
    vemi_check(net_kit.core, "network stack not started");
    vemi_check(fn, "no callback");
    Call call{fn, context, nullptr};
    vemi_check(vemi_message_queue_put(net_kit.core->calls, &call, VemiWaitForever) == VemiStatusOk);
}

void net_core_call_wait(NetCoreCallback fn, void* context) {
    vemi_check(net_kit.core, "network stack not started");
    vemi_check(fn, "no callback");
    // Queueing from the core thread would wait on a call that only this same thread could run.
    if (on_core_thread()) return fn(context);
    net_thread_check();
    ThreadState* state = thread_state();
    vemi_check(state, "Function called from a thread without network_init_current_thread");
    Call call{fn, context, state->semaphore};
    vemi_check(vemi_message_queue_put(net_kit.core->calls, &call, VemiWaitForever) == VemiStatusOk);
    vemi_check(vemi_semaphore_acquire(state->semaphore, VemiWaitForever) == VemiStatusOk);
}

// Does nothing if the thread is already prepared; the semaphore starts at 0 with a maximum of 1,
// one release per waited call.
void net_thread_init(void) {
    vemi_check(!vemi_kernel_is_irq_or_masked(), "Function called from an ISR");
    if (thread_state()) return;
    ThreadState* state = vemi_new<ThreadState>();
    state->semaphore = vemi_semaphore_alloc(1, 0);
    vemi_thread_local_storage_pointer_set(kThreadSlot, state);
}

void net_thread_deinit(void) {
    ThreadState* state = thread_state();
    if (!state) return;
    // The slot is cleared before the state is freed, so thread_state never returns freed memory.
    vemi_thread_local_storage_pointer_set(kThreadSlot, nullptr);
    vemi_semaphore_free(state->semaphore);
    vemi_delete(state);
}

bool net_thread_is_ready(void) {
    return thread_state() != nullptr || on_core_thread();
}

void net_thread_check(void) {
    if (!net_kit.core || net_thread_is_ready()) return;
    vemi_crash("Network used from a thread without network_init_current_thread");
}

}  // extern "C"

VemiEventLoop* net_core_event_loop(void) {
    vemi_check(on_core_thread(), "not on the TCP/IP thread");
    return net_kit.core->loop;
}

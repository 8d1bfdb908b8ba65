// The one-CPU scheduler: tasks on host threads of which exactly one holds the CPU.
//
// A task's host thread runs firmware code only while the task is Kernel::current. Every other
// task's thread is parked in park() on its own condition variable until a task hands it the
// CPU (switch_to). All kernel state sits under one lock, taken by each kernel call; firmware
// code runs with the lock free. The task API is in tasks.cpp, the board clock in clock.cpp, the
// interrupt controller in interrupts.cpp, the idle task in idle.cpp and fatal errors in
// crash.cpp.

#include <time.h>

#include <algorithm>

#include "kernel_internal.h"

namespace kport {

Kernel k;
thread_local KernelTask* tl_self = nullptr;
thread_local bool tl_lock_held = false;

int64_t thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The idle task's run-time counter is wall time (it "runs" while the CPU sleeps), every other
// task's is host CPU time, so the percentages in the thread list add up as on the device.
int64_t run_clock(const KernelTask* t) {
    return t->is_idle ? wall_ns() : thread_cpu_ns();
}

void account_out(KernelTask* t) {
    if (t->run_started_ns) {
        int64_t d = run_clock(t) - t->run_started_ns;
        if (d > 0) t->runtime_us += uint64_t(d) / 1000;
        t->run_started_ns = 0;
    }
}

// ---- ready lists ----

void ready_remove(KernelTask* t) {
    if (!t->in_ready) return;
    uint32_t p = t->priority;
    if (t->ready_prev)
        t->ready_prev->ready_next = t->ready_next;
    else
        k.ready_head[p] = t->ready_next;
    if (t->ready_next)
        t->ready_next->ready_prev = t->ready_prev;
    else
        k.ready_tail[p] = t->ready_prev;
    t->ready_prev = t->ready_next = nullptr;
    t->in_ready = false;
    if (!k.ready_head[p]) k.ready_bitmap &= ~(1u << p);
}

void ready_push(KernelTask* t, bool front) {
    uint32_t p = t->priority;
    t->in_ready = true;
    if (front) {
        t->ready_prev = nullptr;
        t->ready_next = k.ready_head[p];
        if (k.ready_head[p])
            k.ready_head[p]->ready_prev = t;
        else
            k.ready_tail[p] = t;
        k.ready_head[p] = t;
    } else {
        t->ready_next = nullptr;
        t->ready_prev = k.ready_tail[p];
        if (k.ready_tail[p])
            k.ready_tail[p]->ready_next = t;
        else
            k.ready_head[p] = t;
        k.ready_tail[p] = t;
    }
    k.ready_bitmap |= 1u << p;
}

KernelTask* best_ready() {
    if (!k.ready_bitmap) return nullptr;
    return k.ready_head[31 - __builtin_clz(k.ready_bitmap)];
}

// ---- the CPU hand-over ----

[[noreturn]] void exit_thread(KernelTask* t, Lock& lk) {
    // The task is gone: leave its host thread without unwinding anything that was on its
    // stack, as a deleted task's stack is simply abandoned on the device.
    (void)t;
    lk.unlock();
    std::longjmp(tl_self->exit_jump, 1);
}

void park(KernelTask* t, Lock& lk) {
    while (!t->go) t->cv.wait(lk.u);
    t->go = false;
    if (t->deleted) exit_thread(t, lk);
    t->run_started_ns = run_clock(t);
}

// Gives the CPU to `next`. The caller's task (if it is still current) stops running; when
// `wait` is set the caller's thread parks until the CPU comes back to it.
void switch_to(Lock& lk, KernelTask* next, bool wait) {
    KernelTask* prev = k.current;
    ready_remove(next);
    next->state = TState::Running;
    if (prev && prev != next) account_out(prev);
    k.current = next;
    if (next != prev) {
        next->go = true;
        next->cv.notify_one();
        // The idle task may still sleep on the CPU's condition variable after a task took the
        // CPU from it (take_cpu_from_idle).
        if (next->is_idle) k.cpu_cv.notify_all();
    }
    if (wait && prev && prev != next) park(prev, lk);
}

// ---- switch points ----

// Fires what is due and runs pending interrupt handlers: the work of every switch point.
void service(Lock& lk) {
    if (k.servicing || k.in_isr || k.in_event) return;
    k.servicing = true;
    fire_due(lk, now_us_locked());
    deliver_irqs(lk);
    k.servicing = false;
}

// ---- scheduler services used by the objects ----

void check_caller(const char* op) {
    if (k.running && tl_self != k.current && !(k.stopping && !tl_self)) {
        std::string m = std::string(op) + " called from a thread that does not hold the CPU";
        kernel_fatal(m.c_str());
    }
}

void check_may_block(const char* op) {
    std::string m;
    if (!k.running)
        m = " before the scheduler runs";
    else if (k.in_isr)
        m = " in an interrupt";
    else if (k.in_event)
        m = " in a model event";
    else if (k.suspended)
        m = " with the scheduler suspended";
    else if (masked())
        m = " with interrupts masked";
    else if (k.current && k.current->is_idle)
        m = " on the idle task";
    if (!m.empty()) kernel_fatal((std::string("blocking ") + op + m).c_str());
}

void schedule(Lock& lk) {
    if (!k.running) return;
    if (k.stopping && tl_self && !k.in_isr && !k.in_event) {
        // The run is over: this task's thread leaves at its next switch point.
        remove_everywhere(tl_self);
        tl_self->deleted = true;
        if (k.current == tl_self) k.current = nullptr;
        exit_thread(tl_self, lk);
    }
    service(lk);
    if (k.in_isr || k.in_event || k.suspended || k.stopping) return;
    KernelTask* cur = k.current;
    KernelTask* best = best_ready();
    if (cur && cur->state == TState::Running) {
        if (!best || best->priority <= cur->priority) return;
        // Preempted: back to the front of its priority, it continues before its equals.
        cur->state = TState::Ready;
        ready_push(cur, true);
    }
    // Idle is always runnable, so there is someone to take the CPU.
    switch_to(lk, best, cur == tl_self);
}

Wake block(Lock& lk, WaitList* list, uint64_t deadline_us, const char* what) {
    KernelTask* t = k.current;
    if (deadline_us != kForever && now_us_locked() >= deadline_us) return Wake::Timeout;
    t->state = TState::Blocked;
    t->wake = Wake::None;
    t->wait_what = what;
    if (list) {
        t->waiting_on = list;
        t->wait_seq = ++k.wait_seq;
        list->tasks.push_back(t);
        if (list->mutex && list->mutex->owner) {
            // Lend our priority to the owner, and on along a chain of owners.
            KernelMutex* m = list->mutex;
            for (int depth = 0; m && m->owner && depth < 16; depth++) {
                KernelTask* o = m->owner;
                if (o->priority >= t->priority) break;
                set_task_priority(o, t->priority);
                m = (o->state == TState::Blocked && o->waiting_on) ? o->waiting_on->mutex : nullptr;
            }
        }
    }
    if (deadline_us != kForever) deadline_arm(&t->timeout, deadline_us);
    schedule(lk);
    t->wait_what = nullptr;
    Wake why = t->wake;
    if (why == Wake::Timeout && list && list->mutex && list->mutex->owner)
        recompute_inherited(list->mutex->owner);
    return why;
}

void wake(KernelTask* t, Wake why) {
    if (t->state != TState::Blocked) return;
    if (t->waiting_on) {
        auto& v = t->waiting_on->tasks;
        v.erase(std::remove(v.begin(), v.end(), t), v.end());
        t->waiting_on = nullptr;
    }
    deadline_disarm(&t->timeout);
    t->wake = why;
    t->state = TState::Ready;
    ready_push(t, false);
}

KernelTask* best_waiter(const WaitList& list) {
    KernelTask* best = nullptr;
    for (KernelTask* t : list.tasks)
        if (!best || t->priority > best->priority ||
            (t->priority == best->priority && t->wait_seq < best->wait_seq))
            best = t;
    return best;
}

bool wake_one(WaitList& list) {
    KernelTask* t = best_waiter(list);
    if (!t) return false;
    wake(t, Wake::Signaled);
    return true;
}

void check_no_waiters(const WaitList& list, const char* what) {
    if (!list.tasks.empty())
        kernel_fatal((std::string("deleting a ") + what + " that tasks wait on").c_str());
}

void set_task_priority(KernelTask* t, uint32_t priority) {
    if (t->priority == priority) return;
    bool was_ready = t->in_ready;
    if (was_ready) ready_remove(t);
    t->priority = priority;
    if (was_ready) ready_push(t, false);
}

void recompute_inherited(KernelTask* t) {
    uint32_t p = t->base_priority;
    for (KernelMutex* m : t->held)
        if (KernelTask* w = best_waiter(m->waiters)) p = std::max(p, w->priority);
    set_task_priority(t, p);
}

}  // namespace kport

using namespace kport;

// ---- public API: scheduler ----

extern "C" {

void kernel_init(void) {
    Lock lk(k.lock);
    if (k.running) kernel_fatal("kernel_init while the kernel runs");
    KernelFatalHandler handler = k.fatal_handler;
    for (Deadline* d : k.events) delete d;
    k.events.clear();
    k.deadlines.clear();
    k.tasks.clear();
    k.running = k.stopping = false;
    k.stop_result = 0;
    k.current = k.idle = k.timer_task = nullptr;
    k.live_threads = k.host_waiters = k.external_sources = 0;
    std::fill(std::begin(k.ready_head), std::end(k.ready_head), nullptr);
    std::fill(std::begin(k.ready_tail), std::end(k.ready_tail), nullptr);
    k.ready_bitmap = 0;
    k.suspended = k.critical = 0;
    k.isr_mask = 0;
    k.in_isr = k.in_event = k.servicing = false;
    k.current_irq = -1;
    k.isr_time_us = 0;
    for (auto& irq : k.irqs) irq = Irq{};
    k.irq_pending.reset();
    k.clock_mode = BoardClockReal;
    k.time_scale = 1.0;
    k.start_tick = 0;
    k.virtual_us = 0;
    k.epoch = std::chrono::steady_clock::now();
    k.fatal_handler = handler;
    k.idle_sleeping = k.idle_follows_host = false;
    k.host_cpu = -1;
    k.initialised = true;
    timer_service_reset();
}

int kernel_start(void) {
    {
        Lock lk(k.lock);
        if (!k.initialised) kernel_fatal("kernel_start before kernel_init");
        if (k.running) kernel_fatal("kernel_start while the kernel runs");
        if (tl_self) kernel_fatal("kernel_start from a task");
        k.idle = create_task(lk, "IDLE", 1024, KERNEL_PRIORITY_IDLE, idle_main, nullptr);
        if (!k.idle) kernel_fatal("cannot create the idle task");
        k.idle->is_idle = true;
    }
    KernelTask* timers = timer_service_start();
    Lock lk(k.lock);
    k.timer_task = timers;
    k.running = true;
    k.suspended = 0;
    k.critical = 0;  // interrupts masked before the start are enabled by it
    switch_to(lk, best_ready(), false);
    while (!k.stopping) k.main_cv.wait(lk.u);

    // Every task is parked now (or waits on the host): let each host thread leave, and leave
    // the objects it waited on or held free to be deleted.
    for (KernelTask* t : std::vector<KernelTask*>(k.tasks)) {
        for (KernelMutex* m : t->held) {
            m->owner = nullptr;
            m->depth = 0;
        }
        t->held.clear();
        remove_everywhere(t);
        t->deleted = true;
        t->go = true;
        t->cv.notify_one();
    }
    k.cpu_cv.notify_all();  // an idle task whose CPU was taken may still sleep there
    k.tasks.clear();
    while (k.live_threads > 0) k.exit_cv.wait(lk.u);
    join_finished(lk);
    k.running = false;
    k.current = nullptr;
    k.initialised = false;
    return k.stop_result;
}

void kernel_stop(int result) {
    Lock lk(k.lock);
    k.stop_result = result;
    k.stopping = true;
    k.main_cv.notify_all();
    k.cpu_cv.notify_all();
    if (tl_self) {
        KernelTask* self = tl_self;
        account_out(self);
        remove_everywhere(self);
        self->deleted = true;
        k.current = nullptr;
        exit_thread(self, lk);
    }
}

bool kernel_is_running(void) {
    Lock lk(k.lock);
    return k.running && !k.stopping;
}

void kernel_scheduler_suspend(void) {
    Lock lk(k.lock);
    check_caller("kernel_scheduler_suspend");
    k.suspended++;
}

void kernel_scheduler_resume(void) {
    Lock lk(k.lock);
    check_caller("kernel_scheduler_resume");
    if (k.suspended == 0) kernel_fatal("scheduler resumed more often than suspended");
    if (--k.suspended == 0) schedule(lk);
}

bool kernel_scheduler_is_suspended(void) {
    Lock lk(k.lock);
    return k.suspended > 0;
}

void kernel_critical_enter(void) {
    Lock lk(k.lock);
    check_caller("kernel_critical_enter");
    k.critical++;
    if (k.running) k.suspended++;
}

void kernel_critical_exit(void) {
    Lock lk(k.lock);
    check_caller("kernel_critical_exit");
    if (k.critical == 0) kernel_fatal("critical section left more often than entered");
    k.critical--;
    if (k.running) {
        if (k.suspended) k.suspended--;
        if (k.suspended == 0) schedule(lk);
    }
}

}  // extern "C"

// The one-CPU scheduler: tasks on host threads of which exactly one holds the CPU, the idle
// task, the interrupt controller and the board clock.
//
// A task's host thread runs firmware code only while the task is Kernel::current. Every other
// task's thread is parked in park() on its own condition variable until a task hands it the
// CPU (switch_to). All kernel state sits under one lock, taken by each kernel call; firmware
// code runs with the lock free.

#include <sys/mman.h>
#include <ucontext.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel_internal.h"

namespace kport {

Kernel k;
thread_local KernelTask* tl_self = nullptr;
thread_local bool tl_lock_held = false;

namespace {

constexpr uint8_t kStackPaint = 0xA5;
// Host code (the C library, the sanitizers) needs far more stack than the device's figures.
constexpr size_t kMinHostStack = 256 * 1024;
constexpr size_t kHostStackFactor = 32;

int64_t thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The idle task's run-time counter is wall time (it "runs" while the CPU sleeps), every other
// task's is host CPU time, so the percentages in the thread list add up as on the device.
int64_t run_clock(const KernelTask* t) { return t->is_idle ? wall_ns() : thread_cpu_ns(); }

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
    if (t->ready_prev) t->ready_prev->ready_next = t->ready_next;
    else k.ready_head[p] = t->ready_next;
    if (t->ready_next) t->ready_next->ready_prev = t->ready_prev;
    else k.ready_tail[p] = t->ready_prev;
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
        if (k.ready_head[p]) k.ready_head[p]->ready_prev = t;
        else k.ready_tail[p] = t;
        k.ready_head[p] = t;
    } else {
        t->ready_next = nullptr;
        t->ready_prev = k.ready_tail[p];
        if (k.ready_tail[p]) k.ready_tail[p]->ready_next = t;
        else k.ready_head[p] = t;
        k.ready_tail[p] = t;
    }
    k.ready_bitmap |= 1u << p;
}

KernelTask* best_ready() {
    if (!k.ready_bitmap) return nullptr;
    return k.ready_head[31 - __builtin_clz(k.ready_bitmap)];
}

// ---- deadlines ----

void deadline_arm(Deadline* d, uint64_t when) {
    if (d->armed) k.deadlines.erase(d);
    d->when = when;
    d->seq = ++k.deadline_seq;
    d->armed = true;
    k.deadlines.insert(d);
}

void deadline_disarm(Deadline* d) {
    if (!d->armed) return;
    k.deadlines.erase(d);
    d->armed = false;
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
    }
    if (wait && prev && prev != next) park(prev, lk);
}

// ---- model events and interrupts ----

void fire_due(Lock& lk, uint64_t now) {
    while (!k.deadlines.empty()) {
        Deadline* d = *k.deadlines.begin();
        if (d->when > now) break;
        deadline_disarm(d);
        if (d->task) {
            wake(d->task, Wake::Timeout);
        } else {
            auto it = std::find(k.events.begin(), k.events.end(), d);
            if (it != k.events.end()) k.events.erase(it);
            BoardClockEvent fn = d->fn;
            void* ctx = d->context;
            delete d;
            k.in_event = true;
            lk.unlock();
            fn(ctx);
            lk.lock();
            k.in_event = false;
        }
    }
}

int next_irq() {
    int best = -1;
    for (int i = 0; i < BOARD_IRQ_COUNT; i++) {
        if (!k.irq_pending.test(size_t(i))) continue;
        if (best < 0 || k.irqs[i].priority > k.irqs[best].priority) best = i;
    }
    return best;
}

void deliver_irqs(Lock& lk) {
    while (k.running && !k.in_isr && !masked() && k.irq_pending.any()) {
        int n = next_irq();
        k.irq_pending.reset(size_t(n));
        Irq irq = k.irqs[n];
        if (!irq.handler) continue;  // detached meanwhile: the request is dropped
        k.in_isr = true;
        k.current_irq = n;
        lk.unlock();
        int64_t t0 = thread_cpu_ns();
        irq.handler(irq.context);
        int64_t spent = thread_cpu_ns() - t0;
        lk.lock();
        k.isr_time_us += uint64_t(std::max<int64_t>(spent, 0)) / 1000;
        k.in_isr = false;
        k.current_irq = -1;
    }
}

// Fires what is due and runs pending interrupt handlers: the work of every switch point.
void service(Lock& lk) {
    if (k.servicing || k.in_isr || k.in_event) return;
    k.servicing = true;
    fire_due(lk, now_us_locked());
    deliver_irqs(lk);
    k.servicing = false;
}

// ---- deadlock report ----

void deadlock_report() {
    std::fprintf(stderr, "\r\nkernel: deadlock: every task waits for ever and nothing can wake it\r\n");
    for (KernelTask* t : k.tasks) {
        if (t->is_idle) continue;
        const char* st = t->state == TState::Suspended ? "suspended" : "blocked";
        std::string on = t->wait_what ? t->wait_what : "-";
        if (t->waiting_on && t->waiting_on->mutex && t->waiting_on->mutex->owner)
            on += " owned by " + t->waiting_on->mutex->owner->name;
        std::fprintf(stderr, "kernel:   %-16s prio %2" PRIu32 " %-9s on %s\r\n", t->name.c_str(),
                     t->priority, st, on.c_str());
    }
}

// ---- idle task ----

void idle_main(void*) {
    Lock lk(k.lock);
    for (;;) {
        schedule(lk);
        if (k.ready_bitmap) {  // tasks at the idle priority share the CPU with it
            ready_push(k.current, false);
            k.current->state = TState::Ready;
            switch_to(lk, best_ready(), true);
            continue;
        }
        if (k.irq_pending.any() && !masked()) continue;
        uint64_t now = now_us_locked();
        Deadline* next = k.deadlines.empty() ? nullptr : *k.deadlines.begin();
        if (next && next->when <= now) continue;
        if (k.clock_mode == BoardClockVirtual && k.host_waiters == 0) {
            if (next) {
                k.virtual_us = next->when;  // nothing can happen before it: jump there
                continue;
            }
            if (k.external_sources == 0) {
                deadlock_report();
                lk.unlock();
                kernel_fatal("deadlock");
            }
            k.cpu_cv.wait(lk.u);
            continue;
        }
        if (!next) {
            k.cpu_cv.wait(lk.u);
            continue;
        }
        double host_us = double(next->when - now) / k.time_scale;
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::microseconds(int64_t(host_us) + 1);
        if (k.clock_mode == BoardClockVirtual) {
            // Someone waits on the host: virtual time follows the host's while the CPU idles.
            auto start = std::chrono::steady_clock::now();
            k.cpu_cv.wait_until(lk.u, until);
            auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
            k.virtual_us += uint64_t(double(spent) * k.time_scale);
        } else {
            k.cpu_cv.wait_until(lk.u, until);
        }
    }
}

// ---- host threads ----

// The unused part of a task's host stack is painted at its start; the untouched paint that is
// left tells the least free stack ever. Addresses are walked as integers: the stack is no C++
// object whose bounds the compiler could reason about.
__attribute__((no_sanitize("address"))) void paint_stack(uintptr_t lo, uintptr_t hi) {
    for (uintptr_t a = lo; a < hi; a++) *reinterpret_cast<volatile uint8_t*>(a) = kStackPaint;
}

__attribute__((no_sanitize("address"))) uint32_t unused_stack(uintptr_t lo, uintptr_t hi) {
    uintptr_t a = lo;
    while (a < hi && *reinterpret_cast<const volatile uint8_t*>(a) == kStackPaint) a++;
    return uint32_t(a - lo);
}

void* task_thread(void* param) {
    KernelTask* t = static_cast<KernelTask*>(param);
    tl_self = t;
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &addr, &size);
        pthread_attr_destroy(&attr);
    }
    volatile uint8_t marker = 0;
    uintptr_t lo = reinterpret_cast<uintptr_t>(addr);
    uintptr_t here = reinterpret_cast<uintptr_t>(&marker);
    if (lo && here > lo + 4096) {
        paint_stack(lo, here - 2048);
        t->stack_lo = lo;
        t->stack_hi = lo + size - 1;
    }
    if (setjmp(t->exit_jump) == 0) {
        {
            Lock lk(k.lock);
            park(t, lk);
        }
        t->entry(t->arg);
        kernel_fatal("a task body returned");
    }
    // Deleted: nothing refers to the task any more. The thread is joined later (by the next
    // task creation, or when the run ends), so that nothing it holds outlives the run.
    {
        Lock lk(k.lock);
        k.live_threads--;
        k.finished.push_back(pthread_self());
        k.exit_cv.notify_all();
    }
    delete t;
    return nullptr;
}

// Joins the host threads of tasks that have gone. They have left the kernel already, so this
// waits at most for their last instructions.
void join_finished(Lock& lk) {
    while (!k.finished.empty()) {
        std::vector<pthread_t> done;
        done.swap(k.finished);
        lk.unlock();
        for (pthread_t th : done) pthread_join(th, nullptr);
        lk.lock();
    }
}

KernelTask* create_task(Lock& lk, const char* name, uint32_t stack_bytes, uint32_t priority,
                        KernelTaskEntry entry, void* arg) {
    join_finished(lk);
    auto* t = new KernelTask;
    t->name = name ? name : "";
    t->base_priority = t->priority = priority;
    t->stack_bytes = stack_bytes;
    t->entry = entry;
    t->arg = arg;
    t->timeout.task = t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t host_stack = std::max(kMinHostStack, size_t(stack_bytes) * kHostStackFactor);
    pthread_attr_setstacksize(&attr, host_stack);
    int rc = pthread_create(&t->thread, &attr, task_thread, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete t;
        return nullptr;
    }
    k.live_threads++;
    k.tasks.push_back(t);
    t->state = TState::Ready;
    ready_push(t, false);
    return t;
}

KernelTaskState state_of(const KernelTask* t) {
    switch (t->state) {
        case TState::Running: return KernelTaskStateRunning;
        case TState::Ready: return KernelTaskStateReady;
        case TState::Blocked:
        case TState::HostWait: return KernelTaskStateBlocked;
        case TState::Suspended: return KernelTaskStateSuspended;
        case TState::Deleted: return KernelTaskStateDeleted;
    }
    return KernelTaskStateInvalid;
}

void remove_everywhere(KernelTask* t) {
    ready_remove(t);
    if (t->waiting_on) {
        auto& v = t->waiting_on->tasks;
        v.erase(std::remove(v.begin(), v.end(), t), v.end());
        t->waiting_on = nullptr;
    }
    deadline_disarm(&t->timeout);
    k.tasks.erase(std::remove(k.tasks.begin(), k.tasks.end(), t), k.tasks.end());
}

}  // namespace

// ---- scheduler services used by the objects ----

bool masked() { return k.critical > 0 || k.isr_mask != 0; }

uint64_t now_us_locked() {
    if (k.clock_mode == BoardClockVirtual) return k.virtual_us;
    auto d = std::chrono::steady_clock::now() - k.epoch;
    double us = double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1000.0;
    return uint64_t(us * k.time_scale);
}

uint64_t deadline_after(KernelTick ticks) {
    if (ticks == KERNEL_WAIT_FOREVER) return kForever;
    uint64_t now_ms = now_us_locked() / 1000;
    return (now_ms + ticks) * 1000;
}

void check_caller(const char* op) {
    if (k.running && tl_self != k.current && !(k.stopping && !tl_self)) {
        std::string m = std::string(op) + " called from a thread that does not hold the CPU";
        kernel_fatal(m.c_str());
    }
}

void check_may_block(const char* op) {
    std::string m;
    if (!k.running) m = " before the scheduler runs";
    else if (k.in_isr) m = " in an interrupt";
    else if (k.in_event) m = " in a model event";
    else if (k.suspended) m = " with the scheduler suspended";
    else if (masked()) m = " with interrupts masked";
    else if (k.current && k.current->is_idle) m = " on the idle task";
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

uint32_t kernel_irq_mask(void) {
    Lock lk(k.lock);
    uint32_t prev = k.isr_mask;
    k.isr_mask = 1;
    return prev;
}

void kernel_irq_unmask(uint32_t previous) {
    Lock lk(k.lock);
    k.isr_mask = previous;
    if (!masked() && !k.in_isr && !k.suspended) schedule(lk);
}

bool kernel_in_isr(void) {
    Lock lk(k.lock);
    return k.in_isr;
}

bool kernel_irq_masked(void) {
    Lock lk(k.lock);
    return masked();
}

int kernel_current_irq(void) {
    Lock lk(k.lock);
    return k.current_irq;
}

const char* kernel_irq_name(int irq) {
    Lock lk(k.lock);
    return (irq >= 0 && irq < BOARD_IRQ_COUNT) ? k.irqs[irq].name : nullptr;
}

uint64_t kernel_isr_time_us(void) {
    Lock lk(k.lock);
    return k.isr_time_us;
}

// ---- tasks ----

KernelTask* kernel_task_create(const char* name, uint32_t stack_bytes, uint32_t priority,
                               KernelTaskEntry entry, void* arg) {
    Lock lk(k.lock);
    check_caller("kernel_task_create");
    if (!entry) kernel_fatal("kernel_task_create without an entry");
    if (priority > KERNEL_PRIORITY_MAX) kernel_fatal("task priority out of range");
    if (k.in_isr) kernel_fatal("kernel_task_create in an interrupt");
    KernelTask* t = create_task(lk, name, stack_bytes, priority, entry, arg);
    if (t) schedule(lk);
    return t;
}

void kernel_task_delete(KernelTask* task) {
    Lock lk(k.lock);
    check_caller("kernel_task_delete");
    KernelTask* t = task ? task : k.current;
    if (!t) kernel_fatal("kernel_task_delete without a task");
    if (t->is_idle || t == k.timer_task) kernel_fatal("deleting a kernel task");
    if (!t->held.empty()) kernel_fatal("deleting a task that holds a mutex");
    bool self = (t == k.current);
    if (self && (k.in_isr || k.suspended)) kernel_fatal("task deleting itself in an interrupt or with the scheduler suspended");
    bool in_host_wait = t->state == TState::HostWait;
    remove_everywhere(t);
    t->deleted = true;
    t->state = TState::Deleted;
    if (self) {
        account_out(t);
        switch_to(lk, best_ready(), false);
        exit_thread(t, lk);
    }
    if (!in_host_wait) {
        // Parked: wake its thread so that it leaves. A task waiting on the host leaves when
        // its host call returns.
        t->go = true;
        t->cv.notify_one();
    }
    schedule(lk);
}

void kernel_task_suspend(KernelTask* task) {
    Lock lk(k.lock);
    check_caller("kernel_task_suspend");
    KernelTask* t = task ? task : k.current;
    if (t == k.current) {
        check_may_block("kernel_task_suspend");
        t->state = TState::Suspended;
        schedule(lk);
        return;
    }
    switch (t->state) {
        case TState::Ready:
            ready_remove(t);
            t->state = TState::Suspended;
            break;
        case TState::Blocked:
            wake(t, Wake::Timeout);  // its wait ends as a time-out once it is resumed
            ready_remove(t);
            t->state = TState::Suspended;
            break;
        case TState::HostWait:
            t->suspend_after_host_wait = true;
            break;
        default:
            break;
    }
}

void kernel_task_resume(KernelTask* task) {
    Lock lk(k.lock);
    check_caller("kernel_task_resume");
    if (!task) kernel_fatal("kernel_task_resume without a task");
    task->suspend_after_host_wait = false;
    if (task->state != TState::Suspended) return;
    task->state = TState::Ready;
    ready_push(task, false);
    schedule(lk);
}

void kernel_task_yield(void) {
    Lock lk(k.lock);
    check_caller("kernel_task_yield");
    KernelTask* cur = k.current;
    if (!k.running || k.in_isr || k.suspended || !cur) return;
    service(lk);
    KernelTask* best = best_ready();
    if (!best || best->priority < cur->priority) return;
    cur->state = TState::Ready;
    ready_push(cur, false);
    switch_to(lk, best_ready(), true);
}

void kernel_task_delay(KernelTick ticks) {
    Lock lk(k.lock);
    check_caller("kernel_task_delay");
    if (ticks == 0) {
        lk.unlock();
        kernel_task_yield();
        return;
    }
    check_may_block("kernel_task_delay");
    block(lk, nullptr, deadline_after(ticks), "delay");
}

KernelTask* kernel_task_current(void) {
    Lock lk(k.lock);
    return k.current;
}

KernelTask* kernel_idle_task(void) {
    Lock lk(k.lock);
    return k.idle;
}

const char* kernel_task_name(KernelTask* task) {
    Lock lk(k.lock);
    KernelTask* t = task ? task : k.current;
    return t ? t->name.c_str() : nullptr;
}

KernelTaskState kernel_task_state(KernelTask* task) {
    Lock lk(k.lock);
    return task ? state_of(task) : KernelTaskStateInvalid;
}

uint32_t kernel_task_priority(KernelTask* task) {
    Lock lk(k.lock);
    KernelTask* t = task ? task : k.current;
    return t ? t->priority : 0;
}

uint32_t kernel_task_base_priority(KernelTask* task) {
    Lock lk(k.lock);
    KernelTask* t = task ? task : k.current;
    return t ? t->base_priority : 0;
}

void kernel_task_set_priority(KernelTask* task, uint32_t priority) {
    Lock lk(k.lock);
    check_caller("kernel_task_set_priority");
    if (priority > KERNEL_PRIORITY_MAX) kernel_fatal("task priority out of range");
    KernelTask* t = task ? task : k.current;
    t->base_priority = priority;
    recompute_inherited(t);
    schedule(lk);  // a running task that lowered itself below a ready one gives way here
}

void* kernel_task_slot_get(KernelTask* task, uint32_t index) {
    Lock lk(k.lock);
    if (index >= KERNEL_TASK_SLOTS) kernel_fatal("task slot out of range");
    KernelTask* t = task ? task : k.current;
    return t ? t->slots[index] : nullptr;
}

void kernel_task_slot_set(KernelTask* task, uint32_t index, void* value) {
    Lock lk(k.lock);
    if (index >= KERNEL_TASK_SLOTS) kernel_fatal("task slot out of range");
    KernelTask* t = task ? task : k.current;
    if (!t) kernel_fatal("kernel_task_slot_set without a task");
    t->slots[index] = value;
}

uint32_t kernel_task_stack_min_free(KernelTask* task) {
    Lock lk(k.lock);
    KernelTask* t = task ? task : k.current;
    if (!t || !t->stack_lo) return 0;
    return unused_stack(t->stack_lo, t->stack_hi);
}

size_t kernel_task_count(void) {
    Lock lk(k.lock);
    return k.tasks.size();
}

size_t kernel_task_snapshot(KernelTaskStatus* out, size_t max, uint64_t* total_runtime_us) {
    Lock lk(k.lock);
    size_t n = 0;
    uint64_t total = k.isr_time_us;
    for (KernelTask* t : k.tasks) {
        uint64_t rt = t->runtime_us;
        if (t == k.current && t->run_started_ns) {
            int64_t d = run_clock(t) - t->run_started_ns;
            if (d > 0) rt += uint64_t(d) / 1000;
        }
        total += rt;
        if (n >= max) continue;
        KernelTaskStatus& s = out[n++];
        s.handle = t;
        s.name = t->name.c_str();
        s.state = state_of(t);
        s.priority = t->priority;
        s.base_priority = t->base_priority;
        s.runtime_us = rt;
        s.stack_base = t->stack_lo;
        s.stack_end = t->stack_hi;
        s.stack_min_free = t->stack_lo ? unused_stack(t->stack_lo, t->stack_hi) : 0;
    }
    if (total_runtime_us) *total_runtime_us = total;
    return n;
}

// ---- time ----

KernelTick kernel_tick(void) {
    Lock lk(k.lock);
    return KernelTick(k.start_tick + now_us_locked() / 1000);
}

uint64_t kernel_time_us(void) {
    Lock lk(k.lock);
    return now_us_locked();
}

void kernel_spin_us(uint32_t us) {
    Lock lk(k.lock);
    check_caller("kernel_spin_us");
    uint64_t target = now_us_locked() + us;
    for (;;) {
        // Interrupts and model events keep being served while the CPU spins.
        service(lk);
        uint64_t now = now_us_locked();
        if (now >= target) break;
        uint64_t until = target;
        if (!k.deadlines.empty()) until = std::min(until, (*k.deadlines.begin())->when);
        if (k.clock_mode == BoardClockVirtual) {
            k.virtual_us = until;
        } else {
            double host_us = double(until - now) / k.time_scale;
            k.cpu_cv.wait_for(lk.u, std::chrono::microseconds(int64_t(host_us) + 1));
        }
    }
    schedule(lk);
}

// ---- host waits ----

void kernel_host_wait_begin(void) {
    Lock lk(k.lock);
    check_caller("kernel_host_wait_begin");
    check_may_block("kernel_host_wait_begin");
    KernelTask* t = k.current;
    t->state = TState::HostWait;
    t->wait_what = "host";
    k.host_waiters++;
    switch_to(lk, best_ready(), false);
}

void kernel_host_wait_end(void) {
    Lock lk(k.lock);
    KernelTask* t = tl_self;
    if (!t || (t->state != TState::HostWait && !t->deleted))
        kernel_fatal("kernel_host_wait_end without a host wait");
    k.host_waiters--;
    t->wait_what = nullptr;
    if (t->deleted) exit_thread(t, lk);  // deleted (or the run stopped) while it waited
    if (t->suspend_after_host_wait) {
        t->suspend_after_host_wait = false;
        t->state = TState::Suspended;
    } else {
        t->state = TState::Ready;
        ready_push(t, false);
    }
    k.cpu_cv.notify_all();
    park(t, lk);
}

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

// ---- board clock and interrupt controller ----

void board_clock_configure(BoardClockMode mode, double time_scale, uint32_t start_tick) {
    Lock lk(k.lock);
    if (k.running) kernel_fatal("board_clock_configure while the kernel runs");
    k.clock_mode = mode;
    k.time_scale = time_scale > 0 ? time_scale : 1.0;
    k.start_tick = start_tick;
    k.virtual_us = 0;
}

BoardClockMode board_clock_mode(void) {
    Lock lk(k.lock);
    return k.clock_mode;
}

uint64_t board_clock_call_at(uint64_t time_us, BoardClockEvent fn, void* context) {
    Lock lk(k.lock);
    auto* d = new Deadline;
    d->fn = fn;
    d->context = context;
    d->id = ++k.event_id;
    k.events.push_back(d);
    deadline_arm(d, time_us);
    k.cpu_cv.notify_all();
    return d->id;
}

bool board_clock_cancel(uint64_t id) {
    Lock lk(k.lock);
    for (auto it = k.events.begin(); it != k.events.end(); ++it) {
        if ((*it)->id != id) continue;
        Deadline* d = *it;
        k.events.erase(it);
        deadline_disarm(d);
        delete d;
        return true;
    }
    return false;
}

void board_irq_attach(int irq, const char* name, uint32_t priority, BoardIrqHandler handler,
                      void* context) {
    Lock lk(k.lock);
    if (irq < 0 || irq >= BOARD_IRQ_COUNT || !handler) kernel_fatal("bad interrupt attach");
    k.irqs[irq] = Irq{handler, context, name, priority};
}

void board_irq_detach(int irq) {
    Lock lk(k.lock);
    if (irq < 0 || irq >= BOARD_IRQ_COUNT) kernel_fatal("bad interrupt detach");
    k.irqs[irq] = Irq{};
    k.irq_pending.reset(size_t(irq));
}

void board_irq_raise(int irq) {
    Lock lk(k.lock);
    if (irq < 0 || irq >= BOARD_IRQ_COUNT) kernel_fatal("bad interrupt number");
    k.irq_pending.set(size_t(irq));
    k.cpu_cv.notify_all();
}

void board_external_source_add(void) {
    Lock lk(k.lock);
    k.external_sources++;
}

void board_external_source_remove(void) {
    Lock lk(k.lock);
    if (k.external_sources > 0) k.external_sources--;
    k.cpu_cv.notify_all();
}

}  // extern "C"

// Tasks: their host threads, stacks and states, and the task API.

#include <sched.h>

#include <algorithm>

#include "kernel_internal.h"

namespace kport {

namespace {

// Creates, deletes, suspends, resumes and reports kernel tasks, each backed by its own host thread
// that runs task code only after the kernel has scheduled it. create_task makes the thread and
// queues the task as Ready; the thread paints its stack, parks, then runs the task's entry, which
// must never return. When control comes back to the task's exit_jump, the thread records itself in
// k.finished and frees its task, and join_finished reaps such threads before the next creation.
// Every public call takes k.lock first, and callers see host waits as Blocked.
constexpr uint8_t kStackPaint = 0xA5;
// Host code (the C library, the sanitizers) needs far more stack than the device's figures.
constexpr size_t kMinHostStack = 256 * 1024;
// The host stack is the larger of kMinHostStack and stack_bytes times this factor: a 4096-byte
// task gets 4096 * 32 = 128 KiB, which is below the minimum, so it gets 256 KiB; a 16384-byte task
// gets 512 KiB.
constexpr size_t kHostStackFactor = 32;

// The unused part of a task's host stack is painted at its start; the untouched paint that is
// left tells the least free stack ever. Addresses are walked as integers: the stack is no C++
// object whose bounds the compiler could reason about.
__attribute__((no_sanitize("address"))) void paint_stack(uintptr_t lo, uintptr_t hi) {
    // The writes are volatile so that the compiler cannot drop or merge stores to memory that it
    // never sees read.
    for (uintptr_t a = lo; a < hi; a++) *reinterpret_cast<volatile uint8_t*>(a) = kStackPaint;
}

// Counts paint bytes upward from lo until the first overwritten byte. The stack grows down toward
// lo, so this is the smallest free depth seen so far, and 0 once the lowest byte has been touched.
__attribute__((no_sanitize("address"))) uint32_t unused_stack(uintptr_t lo, uintptr_t hi) {
    uintptr_t a = lo;
    while (a < hi && *reinterpret_cast<const volatile uint8_t*>(a) == kStackPaint) a++;
    return uint32_t(a - lo);
}

// Host thread body for one task. It receives the KernelTask made by create_task and deletes it on
// exit.
void* task_thread(void* param) {
    KernelTask* t = static_cast<KernelTask*>(param);
    // tl_self lets calls made on this thread, such as kernel_host_wait_end, find their own task
    // even when k.current names another one.
    tl_self = t;
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    // If the stack bounds cannot be read, addr stays null and nothing is painted. stack_lo then
    // stays unset, and min-free queries for this task report 0.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &addr, &size);
        pthread_attr_destroy(&attr);
    }
    volatile uint8_t marker = 0;
    uintptr_t lo = reinterpret_cast<uintptr_t>(addr);
    uintptr_t here = reinterpret_cast<uintptr_t>(&marker);
    // Painting needs more than 4096 bytes below this frame, and it stops 2048 bytes short of the
    // frame because paint_stack's own frame lies below it.
    if (lo && here > lo + 4096) {
        paint_stack(lo, here - 2048);
        t->stack_lo = lo;
        // stack_hi is the last byte of the stack; unused_stack scans [stack_lo, stack_hi).
        t->stack_hi = lo + size - 1;
    }
    // setjmp returns 0 on this first pass. When control later comes back through exit_jump after
    // deletion, setjmp returns nonzero and execution lands on the exit path below, skipping the
    // task body's frames.
    if (setjmp(t->exit_jump) == 0) {
        {
            Lock lk(k.lock);
            // The thread waits in park under k.lock before the entry runs. The creator holds that
            // lock until the task is listed and queued, so this thread cannot park before then.
            park(t, lk);
        }
        t->entry(t->arg);
        // A task body must loop forever or delete itself; returning from it is fatal.
        kernel_fatal("a task body returned");
    }
    // Deleted: nothing refers to the task any more. The thread is joined later (by the next
    // task creation, or when the run ends), so that nothing it holds outlives the run.
    {
        Lock lk(k.lock);
        // These updates happen under the lock, and exit_cv is notified so that anything waiting on
        // the live-thread count sees this thread leave.
        k.live_threads--;
        k.finished.push_back(pthread_self());
        k.exit_cv.notify_all();
    }
    delete t;
    return nullptr;
}

// The host CPU for the task threads: the one the caller runs on, if it may run there, else the
// first it may use; -1 when the host does not say.
int pick_host_cpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    // sched_getcpu gives -1 on failure. The range check also keeps CPU_ISSET inside the set.
    int here = sched_getcpu();
    if (here >= 0 && here < CPU_SETSIZE && CPU_ISSET(here, &allowed)) return here;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &allowed)) return cpu;
    return -1;
}

// Blocked and HostWait both map to Blocked. The final return covers a state value outside the
// enum.
KernelTaskState state_of(const KernelTask* t) {
    switch (t->state) {
        case TState::Running:
            return KernelTaskStateRunning;
        case TState::Ready:
            return KernelTaskStateReady;
        case TState::Blocked:
        case TState::HostWait:
            return KernelTaskStateBlocked;
        case TState::Suspended:
            return KernelTaskStateSuspended;
        case TState::Deleted:
            return KernelTaskStateDeleted;
    }
    return KernelTaskStateInvalid;
}

}  // namespace

// Joins the host threads of tasks that have gone. They have left the kernel already, so this
// waits at most for their last instructions.
void join_finished(Lock& lk) {
    // Called and left with lk held. The vector is swapped out so that other exiting threads can
    // append to k.finished while the joins run unlocked; the loop then repeats until no new
    // entries arrived meanwhile.
    while (!k.finished.empty()) {
        std::vector<pthread_t> done;
        done.swap(k.finished);
        lk.unlock();
        for (pthread_t th : done) pthread_join(th, nullptr);
        lk.lock();
    }
}

// Called with k.lock held. Returns null if the host thread cannot be made. Otherwise the task is
// left Ready in the ready queue without a switch, so the caller decides when to call schedule.
KernelTask* create_task(Lock& lk, const char* name, uint32_t stack_bytes, uint32_t priority,
                        KernelTaskEntry entry, void* arg) {
    // Exited threads are reaped first, so a program that keeps creating and deleting tasks does
    // not pile up unjoined threads.
    join_finished(lk);
    auto* t = new KernelTask;
    t->name = name ? name : "";
    t->base_priority = t->priority = priority;
    t->stack_bytes = stack_bytes;
    t->entry = entry;
    t->arg = arg;
    // The timeout record points back at its task, so a deadline leads back to whom it belongs.
    t->timeout.task = t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t host_stack = std::max(kMinHostStack, size_t(stack_bytes) * kHostStackFactor);
    pthread_attr_setstacksize(&attr, host_stack);
    // The host CPU is chosen at the first pinned creation, and later pinned tasks share it. If the
    // host names no CPU (-1), the thread is not pinned, and the pick is tried again at the next
    // creation.
    if (k.pin_tasks && k.host_cpu < 0) k.host_cpu = pick_host_cpu();
    if (k.pin_tasks && k.host_cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(k.host_cpu, &one);
        pthread_attr_setaffinity_np(&attr, sizeof one, &one);
    }
    int rc = pthread_create(&t->thread, &attr, task_thread, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // Nothing was counted or listed yet, so freeing the task undoes everything done so far.
        delete t;
        return nullptr;
    }
    k.live_threads++;
    k.tasks.push_back(t);
    t->state = TState::Ready;
    ready_push(t, false);
    return t;
}

// Called with k.lock held. It takes the task out of the ready queue, the wait list it blocks on,
// the deadline list and k.tasks. Held mutexes are not released here; kernel_task_delete rejects a
// task that holds one.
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

}  // namespace kport

using namespace kport;

extern "C" {

// ---- tasks ----

KernelTask* kernel_task_create(const char* name, uint32_t stack_bytes, uint32_t priority,
                               KernelTaskEntry entry, void* arg) {
    Lock lk(k.lock);
    check_caller("kernel_task_create");
    if (!entry) kernel_fatal("kernel_task_create without an entry");
    if (priority > KERNEL_PRIORITY_MAX) kernel_fatal("task priority out of range");
    if (k.in_isr) kernel_fatal("kernel_task_create in an interrupt");
    // After a successful creation, schedule gives the new ready task the chance to take over from
    // the caller.
    KernelTask* t = create_task(lk, name, stack_bytes, priority, entry, arg);
    if (t) schedule(lk);
    return t;
}

void kernel_task_delete(KernelTask* task) {
    Lock lk(k.lock);
    check_caller("kernel_task_delete");
    // A null task means the caller itself.
    KernelTask* t = task ? task : k.current;
    if (!t) kernel_fatal("kernel_task_delete without a task");
    if (t->is_idle || t == k.timer_task) kernel_fatal("deleting a kernel task");
    if (!t->held.empty()) kernel_fatal("deleting a task that holds a mutex");
    bool self = (t == k.current);
    if (self && (k.in_isr || k.suspended))
        kernel_fatal("task deleting itself in an interrupt or with the scheduler suspended");
    // The host-wait state is read now, before remove_everywhere and the new Deleted state
    // overwrite it.
    bool in_host_wait = t->state == TState::HostWait;
    remove_everywhere(t);
    t->deleted = true;
    t->state = TState::Deleted;
    // A task deleting itself has its runtime accounted and hands the CPU to the best ready task,
    // then exit_thread is called for it.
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
    // A null task means the caller. When the caller suspends itself, it must be allowed to block,
    // and schedule switches away from it.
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
            // wake makes the task ready, hence the ready_remove that follows.
            wake(t, Wake::Timeout);  // its wait ends as a time-out once it is resumed
            ready_remove(t);
            t->state = TState::Suspended;
            break;
        case TState::HostWait:
            // A task inside a host call has no kernel state to change yet. kernel_host_wait_end
            // turns this flag into Suspended when the call returns.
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
    // The pending suspend is cleared even when the task is not Suspended, so resuming a task in a
    // host call cancels a suspend ordered during that call.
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
    // The caller yields only to a task of equal or higher priority. With the current task at 5, a
    // best ready task at 3 makes this return at once, while one at 5 takes the CPU in turn.
    if (!best || best->priority < cur->priority) return;
    cur->state = TState::Ready;
    ready_push(cur, false);
    // best_ready is asked again because cur is now in the ready queue too.
    switch_to(lk, best_ready(), true);
}

void kernel_task_delay(KernelTick ticks) {
    Lock lk(k.lock);
    check_caller("kernel_task_delay");
    // Zero ticks acts as a yield. The lock is dropped first because kernel_task_yield takes k.lock
    // itself.
    if (ticks == 0) {
        lk.unlock();
        kernel_task_yield();
        return;
    }
    check_may_block("kernel_task_delay");
    // A block with no wait list ends only at its deadline.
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
    // The pointer refers into the task's name string and is valid only while the task exists.
    return t ? t->name.c_str() : nullptr;
}

KernelTaskState kernel_task_state(KernelTask* task) {
    Lock lk(k.lock);
    return task ? state_of(task) : KernelTaskStateInvalid;
}

uint32_t kernel_task_priority(KernelTask* task) {
    Lock lk(k.lock);
    KernelTask* t = task ? task : k.current;
    // priority is the effective value; it can differ from base_priority after recompute_inherited.
    // Both getters return 0 when there is no task.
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
    // Only the base priority is set here; recompute_inherited derives the effective priority from
    // it.
    t->base_priority = priority;
    recompute_inherited(t);
    schedule(lk);  // a running task that lowered itself below a ready one gives way here
}

void* kernel_task_slot_get(KernelTask* task, uint32_t index) {
    Lock lk(k.lock);
    // The index is checked before the task, so a bad index is fatal even when there is no task.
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
    // 0 is returned both for a task whose stack was never painted and for one that has used all
    // its paint.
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
    // The total starts from interrupt time and adds every task's runtime, including tasks that do
    // not fit into out.
    uint64_t total = k.isr_time_us;
    for (KernelTask* t : k.tasks) {
        uint64_t rt = t->runtime_us;
        // For the running task, the current slice, measured in nanoseconds since run_started_ns,
        // is added in microseconds. A non-positive difference adds nothing.
        if (t == k.current && t->run_started_ns) {
            int64_t d = run_clock(t) - t->run_started_ns;
            if (d > 0) rt += uint64_t(d) / 1000;
        }
        total += rt;
        // Entries are filled only up to max, and the return value counts the entries written.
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

// ---- host waits ----

void kernel_host_wait_begin(void) {
    // The current task enters HostWait, and the CPU goes to the best ready task while this host
    // thread goes on with its host call. kernel_host_wait_end must follow on the same thread.
    Lock lk(k.lock);
    check_caller("kernel_host_wait_begin");
    check_may_block("kernel_host_wait_begin");
    KernelTask* t = k.current;
    t->state = TState::HostWait;
    t->wait_what = "host";
    // host_waiters counts tasks in host calls; kernel_host_wait_end lowers it.
    k.host_waiters++;
    switch_to(lk, best_ready(), false);
}

void kernel_host_wait_end(void) {
    Lock lk(k.lock);
    // tl_self is used instead of k.current because another task holds the CPU during the wait.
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
        // If take_cpu_from_idle returns true, this task takes the CPU straight away and returns to
        // its caller without parking.
        if (take_cpu_from_idle(lk, t)) return;
        t->state = TState::Ready;
        ready_push(t, false);
    }
    k.cpu_cv.notify_all();
    // Otherwise the task parks until it is scheduled, or until it is resumed if it was Suspended.
    park(t, lk);
}

// ---- host CPU ----

void board_host_cpu_pin(bool pin) {
    Lock lk(k.lock);
    // The setting applies only to tasks created afterward; threads created earlier keep their
    // affinity.
    k.pin_tasks = pin;
}

int board_host_cpu(void) {
    Lock lk(k.lock);
    // Returns -1 when pinning is off, and also while no CPU has been chosen yet.
    return k.pin_tasks ? k.host_cpu : -1;
}

}  // extern "C"

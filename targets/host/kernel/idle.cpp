// The idle task: runs when no other task is ready. It moves the virtual clock to the next
// deadline, sleeps on the host until something can happen in real mode, and reports a deadlock
// when every task waits for ever and nothing outside can wake one.

#include <cinttypes>
#include <cstdio>

#include "kernel_internal.h"

namespace kport {

namespace {

void deadlock_report() {
    std::fprintf(stderr,
                 "\r\nkernel: deadlock: every task waits for ever and nothing can wake it\r\n");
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

}  // namespace

namespace {

// Sleeps on the host while holding the CPU, until `until` (or a notification when it is null).
// A task whose host wait ends meanwhile may take the CPU from it (take_cpu_from_idle); the
// idle loop notices that when it wakes.
void idle_sleep(Lock& lk, const std::chrono::steady_clock::time_point* until, bool follow_host) {
    k.idle_sleeping = true;
    k.idle_follows_host = follow_host;
    k.idle_since = std::chrono::steady_clock::now();
    if (until)
        k.cpu_cv.wait_until(lk.u, *until);
    else
        k.cpu_cv.wait(lk.u);
    k.idle_sleeping = false;
    idle_follow_host_time();
}

}  // namespace

// On the virtual clock with tasks waiting on the host, time follows the host's while the CPU
// idles: adds the time idled since the idle task went to sleep.
void idle_follow_host_time() {
    if (!k.idle_follows_host) return;
    k.idle_follows_host = false;
    auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - k.idle_since)
                     .count();
    if (spent > 0) k.virtual_us += uint64_t(double(spent) * k.time_scale);
}

// The CPU idles and `task` (the caller, just back from a host wait) is the only one that wants
// it: it takes the CPU straight away instead of waking the idle task to hand it over, which
// would cost two host thread switches. Returns false, changing nothing, when the CPU is not
// simply idling.
bool take_cpu_from_idle(Lock& lk, KernelTask* task) {
    KernelTask* idle = k.idle;
    if (!k.running || k.stopping || !idle || k.current != idle || !k.idle_sleeping ||
        k.ready_bitmap || k.suspended || k.in_isr || k.in_event || k.servicing)
        return false;
    k.idle_sleeping = false;
    idle_follow_host_time();
    account_out(idle);
    idle->state = TState::Ready;
    ready_push(idle, true);
    k.current = task;
    task->state = TState::Running;
    task->run_started_ns = run_clock(task);
    schedule(lk);  // interrupts and deadlines that fell due meanwhile come first
    return true;
}

void idle_main(void*) {
    KernelTask* self = tl_self;
    Lock lk(k.lock);
    for (;;) {
        if (k.current != self) {  // a task took the CPU while the idle task slept
            park(self, lk);
            continue;
        }
        if (self->go) {  // handed back before it woke from its sleep
            self->go = false;
            self->run_started_ns = run_clock(self);
        }
        schedule(lk);
        if (k.current != self) continue;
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
            idle_sleep(lk, nullptr, false);
            continue;
        }
        if (!next) {
            idle_sleep(lk, nullptr, false);
            continue;
        }
        double host_us = double(next->when - now) / k.time_scale;
        auto until =
            std::chrono::steady_clock::now() + std::chrono::microseconds(int64_t(host_us) + 1);
        idle_sleep(lk, &until, k.clock_mode == BoardClockVirtual);
    }
}

}  // namespace kport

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
        auto until =
            std::chrono::steady_clock::now() + std::chrono::microseconds(int64_t(host_us) + 1);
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

}  // namespace kport

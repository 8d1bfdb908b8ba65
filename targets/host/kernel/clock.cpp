// The board clock: the single source of time, real or virtual, with the deadlines of waiting
// tasks and of the chip models' timed events.

#include <algorithm>

#include "kernel_internal.h"

namespace kport {

// ---- deadlines ----

void deadline_arm(Deadline* d, uint64_t when) {
    // The set is ordered by `when`, so an armed deadline is taken out before its key changes;
    // otherwise the set's order would break.
    if (d->armed) k.deadlines.erase(d);
    d->when = when;
    // The sequence number breaks ties, so deadlines due at the same time fire in the order they
    // were armed.
    d->seq = ++k.deadline_seq;
    d->armed = true;
    k.deadlines.insert(d);
}

void deadline_disarm(Deadline* d) {
    if (!d->armed) return;
    k.deadlines.erase(d);
    d->armed = false;
}

// Due deadlines are taken earliest first. A task time-out wakes its task; a model event is
// unlinked from k.events, freed, and then run.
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
            // fn and context are copied out because the Deadline is deleted before the call.
            BoardClockEvent fn = d->fn;
            void* ctx = d->context;
            delete d;
            k.in_event = true;
            // The lock is released while the event runs so it can call locked board functions such
            // as board_irq_raise. The loop then re-reads the set's front, since the event may have
            // changed it.
            lk.unlock();
            fn(ctx);
            lk.lock();
            k.in_event = false;
        }
    }
}

uint64_t now_us_locked() {
    if (k.clock_mode == BoardClockVirtual) return k.virtual_us;
    auto d = std::chrono::steady_clock::now() - k.epoch;
    double us = double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1000.0;
    // Real mode scales elapsed host time. For example, 1500 µs of host time at scale 2.0 gives
    // 3000 µs.
    return uint64_t(us * k.time_scale);
}

uint64_t deadline_after(KernelTick ticks) {
    if (ticks == KERNEL_WAIT_FOREVER) return kForever;
    uint64_t now_ms = now_us_locked() / 1000;
    // The current time is rounded down to whole milliseconds. At 2700 µs with ticks 3 this gives
    // (2+3)*1000 = 5000 µs, so a wait may end up to almost one tick early.
    return (now_ms + ticks) * 1000;
}

}  // namespace kport

using namespace kport;

extern "C" {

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
        // The wait stops at the next deadline when it comes before the target, so deadlines
        // falling within the spin are fired by service().
        uint64_t until = target;
        if (!k.deadlines.empty()) until = std::min(until, (*k.deadlines.begin())->when);
        if (k.clock_mode == BoardClockVirtual) {
            k.virtual_us = until;
        } else {
            double host_us = double(until - now) / k.time_scale;
            // The +1 µs makes up for truncating to whole microseconds, so the wait does not end
            // just short of `until`.
            k.cpu_cv.wait_for(lk.u, std::chrono::microseconds(int64_t(host_us) + 1));
        }
    }
    schedule(lk);
}

// ---- board clock ----

void board_clock_configure(BoardClockMode mode, double time_scale, uint32_t start_tick) {
    Lock lk(k.lock);
    if (k.running) kernel_fatal("board_clock_configure while the kernel runs");
    k.clock_mode = mode;
    // A zero or negative scale falls back to 1.0.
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
    // Wakes a CPU that is idling or spinning, so it measures its wait against the new deadline.
    k.cpu_cv.notify_all();
    return d->id;
}

bool board_clock_cancel(uint64_t id) {
    Lock lk(k.lock);
    // Returns false for an id that has already fired or been cancelled, because both remove it
    // from k.events.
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

}  // extern "C"

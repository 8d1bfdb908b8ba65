// The interrupt controller: handlers attached by number and priority, run on the CPU ahead of
// tasks at switch points and while the CPU idles; masking; and the outside sources that can
// raise interrupts at any time.

#include <algorithm>

#include "kernel_internal.h"

namespace kport {

namespace {

// Returns -1 when nothing is pending. On equal priorities the lower number wins, since only a
// strictly greater priority replaces `best`.
int next_irq() {
    int best = -1;
    for (int i = 0; i < BOARD_IRQ_COUNT; i++) {
        if (!k.irq_pending.test(size_t(i))) continue;
        if (best < 0 || k.irqs[i].priority > k.irqs[best].priority) best = i;
    }
    return best;
}

}  // namespace

bool masked() {
    return k.critical > 0 || k.isr_mask != 0;
}

void deliver_irqs(Lock& lk) {
    // Handlers run one at a time and never nest, because in_isr stops the loop while a handler
    // runs.
    while (k.running && !k.in_isr && !masked() && k.irq_pending.any()) {
        int n = next_irq();
        k.irq_pending.reset(size_t(n));
        // The entry is copied so the handler can run without the lock, even if the entry is
        // detached meanwhile.
        Irq irq = k.irqs[n];
        if (!irq.handler) continue;  // detached meanwhile: the request is dropped
        k.in_isr = true;
        k.current_irq = n;
        lk.unlock();
        int64_t t0 = thread_cpu_ns();
        irq.handler(irq.context);
        int64_t spent = thread_cpu_ns() - t0;
        lk.lock();
        // Handler time is measured on the thread's CPU clock; a negative difference counts as
        // zero.
        k.isr_time_us += uint64_t(std::max<int64_t>(spent, 0)) / 1000;
        k.in_isr = false;
        k.current_irq = -1;
    }
}

}  // namespace kport

using namespace kport;

extern "C" {

uint32_t kernel_irq_mask(void) {
    Lock lk(k.lock);
    // Masking is a flag, not a depth: callers restore the returned previous value, which lets
    // nested mask and unmask pairs work.
    uint32_t prev = k.isr_mask;
    k.isr_mask = 1;
    return prev;
}

void kernel_irq_unmask(uint32_t previous) {
    Lock lk(k.lock);
    k.isr_mask = previous;
    // Interrupts that became pending while masked are delivered at this switch point.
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

// ---- board side ----

void board_irq_attach(int irq, const char* name, uint32_t priority, BoardIrqHandler handler,
                      void* context) {
    Lock lk(k.lock);
    if (irq < 0 || irq >= BOARD_IRQ_COUNT || !handler) kernel_fatal("bad interrupt attach");
    k.irqs[irq] = Irq{handler, context, name, priority};
}

void board_irq_detach(int irq) {
    Lock lk(k.lock);
    if (irq < 0 || irq >= BOARD_IRQ_COUNT) kernel_fatal("bad interrupt detach");
    // Clearing the pending bit drops any request raised before the detach.
    k.irqs[irq] = Irq{};
    k.irq_pending.reset(size_t(irq));
}

void board_irq_raise(int irq) {
    Lock lk(k.lock);
    if (irq < 0 || irq >= BOARD_IRQ_COUNT) kernel_fatal("bad interrupt number");
    k.irq_pending.set(size_t(irq));
    // Wakes an idling or spinning CPU so it delivers the request.
    k.cpu_cv.notify_all();
}

void board_external_source_add(void) {
    Lock lk(k.lock);
    k.external_sources++;
}

void board_external_source_remove(void) {
    Lock lk(k.lock);
    // The count never goes below zero. The notify lets an idle virtual-clock CPU re-check for
    // deadlock.
    if (k.external_sources > 0) k.external_sources--;
    k.cpu_cv.notify_all();
}

}  // extern "C"

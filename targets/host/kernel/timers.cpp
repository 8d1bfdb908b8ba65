// Software timers and the timer-service task. Timer commands and pended calls travel through a
// bounded command queue to the service task, which also runs every timer callback; it waits
// for its next command with a time-out at the earliest expiry.

#include <algorithm>
#include <deque>
#include <set>

#include "kernel_internal.h"

using namespace kport;

// Keeps software timers armed in a set ordered by expiry and arming sequence, so timers due in the
// same millisecond fire in the order they were armed. Creating a timer and reading its flags touch
// the shared state directly under k.lock. Starting, stopping, changing the period, deleting and
// pended calls all go through post, which blocks on the senders list while the queue is full. The
// service task fires every expired timer before taking a single command, and otherwise blocks on
// service_wait until the earliest expiry. k.lock guards all of this and is released only around
// callbacks and pended calls.
struct KernelTimer {
    std::string name;
    uint64_t period_ms = 0;
    bool auto_reload = false;
    KernelTimerCallback callback = nullptr;
    void* context = nullptr;
    bool active = false;
    uint64_t expiry_ms = 0;
    uint64_t seq = 0;
};

namespace {

// This is a strict order because seq is unique per activation, so the set never rejects an insert
// as a duplicate. The key fields may change only while the timer is out of the set.
struct TimerOrder {
    bool operator()(const KernelTimer* a, const KernelTimer* b) const {
        return a->expiry_ms != b->expiry_ms ? a->expiry_ms < b->expiry_ms : a->seq < b->seq;
    }
};

enum class Op { Start, Stop, ChangePeriod, Delete, Call };

struct Command {
    Op op;
    KernelTimer* timer = nullptr;
    // Time at posting. A start or period change counts from it: posted at 1000 ms with a 500 ms
    // period, the timer expires at 1500 ms even if the command runs at 1200 ms.
    uint64_t issued_ms = 0;
    uint64_t period = 0;
    KernelPendedCall fn = nullptr;
    void* arg1 = nullptr;
    uint32_t arg2 = 0;
};

struct TimerService {
    std::deque<Command> commands;
    WaitList senders;       // tasks waiting for room in the command queue
    WaitList service_wait;  // the service task waiting for a command
    std::set<KernelTimer*, TimerOrder> active;
    std::vector<KernelTimer*> all;
    uint64_t seq = 0;
};

TimerService ts;

void deactivate(KernelTimer* t) {
    // The erase happens only for active timers; expiry_ms and seq of an inactive timer may not
    // match any entry in the set.
    if (t->active) ts.active.erase(t);
    t->active = false;
}

void activate(KernelTimer* t, uint64_t expiry_ms) {
    // The timer leaves the set before its keys change, then returns with a fresh seq.
    deactivate(t);
    t->expiry_ms = expiry_ms;
    t->seq = ++ts.seq;
    t->active = true;
    ts.active.insert(t);
}

void run_command(Lock& lk, const Command& c) {
    switch (c.op) {
        case Op::ChangePeriod:
            c.timer->period_ms = c.period;
            activate(c.timer, c.issued_ms + c.timer->period_ms);
            break;
        case Op::Start:
            activate(c.timer, c.issued_ms + c.timer->period_ms);
            break;
        case Op::Stop:
            deactivate(c.timer);
            break;
        case Op::Delete:
            deactivate(c.timer);
            ts.all.erase(std::remove(ts.all.begin(), ts.all.end(), c.timer), ts.all.end());
            delete c.timer;
            break;
        case Op::Call:
            // The lock is released so that the pended function may call into the kernel.
            lk.unlock();
            c.fn(c.arg1, c.arg2);
            lk.lock();
            break;
    }
}

void service_main(void*) {
    Lock lk(k.lock);
    for (;;) {
        uint64_t now_ms = now_us_locked() / 1000;
        // Expired timers first, in expiry order. An auto-reload timer keeps its phase: it is
        // re-armed one period after its previous expiry (a late service catches up by firing
        // once per missed period).
        while (!ts.active.empty() && (*ts.active.begin())->expiry_ms <= now_ms) {
            KernelTimer* t = *ts.active.begin();
            // An auto-reload timer with period 0 fires once, so a zero period cannot loop forever.
            // For example, with expiry 1000, period 300 and a service run at 1700, the timer fires
            // at 1000, 1300 and 1600 and is re-armed for 1900.
            if (t->auto_reload && t->period_ms > 0)
                activate(t, t->expiry_ms + t->period_ms);
            else
                deactivate(t);
            // Callback and context are copied before the unlock; while it runs, the callback may
            // post commands that change this timer.
            KernelTimerCallback cb = t->callback;
            void* ctx = t->context;
            lk.unlock();
            cb(t, ctx);
            lk.lock();
        }
        if (!ts.commands.empty()) {
            Command c = ts.commands.front();
            ts.commands.pop_front();
            // Taking a command frees a slot, so one sender blocked on the full queue is woken.
            wake_one(ts.senders);
            run_command(lk, c);
            // Expiries are checked again after each command, since time passes and a command may
            // arm a timer that is already due.
            continue;
        }
        // Milliseconds times 1000 match the microseconds of now_us_locked. With no active timer,
        // the service waits only for a command.
        uint64_t deadline = ts.active.empty() ? kForever : (*ts.active.begin())->expiry_ms * 1000;
        block(lk, &ts.service_wait, deadline, "timer commands");
    }
}

// Returns false when the queue stays full: at once with timeout 0, otherwise at the deadline.
// issued_ms is taken once, before any wait, so a start that had to wait still counts from the
// call.
bool post(Command c, KernelTick timeout, const char* op) {
    Lock lk(k.lock);
    check_caller(op);
    if (timeout != 0) check_may_block(op);
    uint64_t deadline = deadline_after(timeout);
    c.issued_ms = now_us_locked() / 1000;
    for (;;) {
        if (ts.commands.size() < KERNEL_TIMER_QUEUE_LENGTH) {
            ts.commands.push_back(c);
            wake_one(ts.service_wait);
            // schedule lets the service task run now if it outranks the caller.
            schedule(lk);
            return true;
        }
        if (timeout == 0 ||
            block(lk, &ts.senders, deadline, "timer queue (full)") == Wake::Timeout) {
            schedule(lk);
            return false;
        }
    }
}

KernelTimer* checked(KernelTimer* t, const char* op) {
    if (!t) kernel_fatal((std::string(op) + " on a null timer").c_str());
    return t;
}

}  // namespace

namespace kport {

KernelTask* timer_service_start() {
    // This goes through the public create call, which takes k.lock itself, so the caller must not
    // hold the lock.
    KernelTask* t =
        kernel_task_create("Tmr Svc", 4096, KERNEL_TIMER_TASK_PRIORITY, service_main, nullptr);
    if (!t) kernel_fatal("cannot create the timer-service task");
    return t;
}

void timer_service_reset() {
    // Every timer is freed, and the queue and both wait lists are emptied without waking their
    // tasks.
    for (KernelTimer* t : ts.all) delete t;
    ts.all.clear();
    ts.active.clear();
    ts.commands.clear();
    ts.senders.tasks.clear();
    ts.service_wait.tasks.clear();
    ts.seq = 0;
}

}  // namespace kport

extern "C" {

KernelTimer* kernel_timer_create(const char* name, KernelTick period, bool auto_reload,
                                 KernelTimerCallback callback, void* context) {
    Lock lk(k.lock);
    if (!callback) kernel_fatal("kernel_timer_create without a callback");
    if (k.in_isr) kernel_fatal("kernel_timer_create in an interrupt");
    auto* t = new KernelTimer;
    t->name = name ? name : "";
    // The tick count is kept as milliseconds. A new timer stays inactive until kernel_timer_start.
    t->period_ms = period;
    t->auto_reload = auto_reload;
    t->callback = callback;
    t->context = context;
    ts.all.push_back(t);
    return t;
}

bool kernel_timer_start(KernelTimer* timer, KernelTick timeout) {
    return post({Op::Start, checked(timer, "kernel_timer_start")}, timeout, "kernel_timer_start");
}

bool kernel_timer_stop(KernelTimer* timer, KernelTick timeout) {
    return post({Op::Stop, checked(timer, "kernel_timer_stop")}, timeout, "kernel_timer_stop");
}

bool kernel_timer_change_period(KernelTimer* timer, KernelTick period, KernelTick timeout) {
    Command c{Op::ChangePeriod, checked(timer, "kernel_timer_change_period")};
    c.period = period;
    return post(c, timeout, "kernel_timer_change_period");
}

bool kernel_timer_delete(KernelTimer* timer, KernelTick timeout) {
    return post({Op::Delete, checked(timer, "kernel_timer_delete")}, timeout,
                "kernel_timer_delete");
}

bool kernel_timer_is_active(KernelTimer* timer) {
    Lock lk(k.lock);
    // The flag is read directly, so a start still waiting in the queue shows as inactive.
    return checked(timer, "kernel_timer_is_active")->active;
}

KernelTick kernel_timer_period(KernelTimer* timer) {
    Lock lk(k.lock);
    return KernelTick(checked(timer, "kernel_timer_period")->period_ms);
}

bool kernel_timer_pend_call(KernelPendedCall fn, void* arg1, uint32_t arg2, KernelTick timeout) {
    if (!fn) kernel_fatal("kernel_timer_pend_call without a function");
    Command c{Op::Call};
    c.fn = fn;
    c.arg1 = arg1;
    c.arg2 = arg2;
    return post(c, timeout, "kernel_timer_pend_call");
}

bool kernel_timer_pend_call_from_isr(KernelPendedCall fn, void* arg1, uint32_t arg2) {
    // This never waits: it posts with timeout 0 and returns false when the queue is full.
    return kernel_timer_pend_call(fn, arg1, arg2, 0);
}

KernelTask* kernel_timer_task(void) {
    Lock lk(k.lock);
    return k.timer_task;
}

}  // extern "C"

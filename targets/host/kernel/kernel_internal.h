// Shared insides of the one-CPU kernel port. Every field below is guarded by Kernel::lock,
// the port's single lock; the CPU itself is the token held by Kernel::current. The port's
// sections each have a file: scheduler.cpp (the CPU and the scheduler), tasks.cpp, clock.cpp
// (the board clock), interrupts.cpp (the interrupt controller), idle.cpp, crash.cpp,
// objects.cpp and timers.cpp.
#pragma once

#include <kernel/board.h>
#include <kernel/kernel.h>
#include <pthread.h>

#include <bitset>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kport {

// Whether this host thread is inside a kernel call holding Kernel::lock (so that a fatal error
// raised there can let go of it before the crash report calls back into the kernel).
extern thread_local bool tl_lock_held;

// The kernel lock as each kernel call holds it.
class Lock {
   public:
    explicit Lock(std::mutex& m) : u(m) { tl_lock_held = true; }
    ~Lock() {
        if (u.owns_lock()) tl_lock_held = false;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void lock() {
        u.lock();
        tl_lock_held = true;
    }
    void unlock() {
        tl_lock_held = false;
        u.unlock();
    }
    std::unique_lock<std::mutex> u;  // for condition-variable waits
};
constexpr uint64_t kForever = UINT64_MAX;

enum class TState { Ready, Running, Blocked, Suspended, HostWait, Deleted };
enum class Wake { None, Signaled, Timeout };

struct WaitList;
struct Deadline {
    uint64_t when = 0;
    uint64_t seq = 0;
    KernelTask* task = nullptr;    // a task's time-out, or
    BoardClockEvent fn = nullptr;  // a model event
    void* context = nullptr;
    uint64_t id = 0;
    bool armed = false;
};
struct DeadlineOrder {
    bool operator()(const Deadline* a, const Deadline* b) const {
        return a->when != b->when ? a->when < b->when : a->seq < b->seq;
    }
};

// Tasks that wait on one object, served highest priority first, first come first served
// among equals.
struct WaitList {
    std::vector<KernelTask*> tasks;
    KernelMutex* mutex = nullptr;  // set for a mutex's list: waiters lend it their priority
    const char* what = "object";
};

}  // namespace kport

struct KernelTask {
    std::string name;
    uint32_t base_priority = 0;
    uint32_t priority = 0;
    kport::TState state = kport::TState::Ready;
    bool deleted = false;
    bool suspend_after_host_wait = false;

    // The CPU hand-over: `go` is set by the task that gives this one the CPU.
    std::condition_variable cv;
    bool go = false;

    KernelTask* ready_prev = nullptr;
    KernelTask* ready_next = nullptr;
    bool in_ready = false;

    kport::WaitList* waiting_on = nullptr;
    uint64_t wait_seq = 0;
    kport::Wake wake = kport::Wake::None;
    kport::Deadline timeout;
    const char* wait_what = nullptr;  // for the deadlock report

    // Event-group wait parameters and result.
    uint32_t eg_bits = 0;
    bool eg_all = false;
    bool eg_clear = false;
    uint32_t eg_result = 0;

    uint32_t notify_value[KERNEL_NOTIFY_WORDS] = {};
    uint8_t notify_state[KERNEL_NOTIFY_WORDS] = {};  // 0 idle, 1 waiting, 2 pending
    void* slots[KERNEL_TASK_SLOTS] = {};
    std::vector<KernelMutex*> held;

    uint64_t runtime_us = 0;
    int64_t run_started_ns = 0;  // clock reading when it last took the CPU

    uint32_t stack_bytes = 0;
    uintptr_t stack_lo = 0;
    uintptr_t stack_hi = 0;

    KernelTaskEntry entry = nullptr;
    void* arg = nullptr;
    pthread_t thread{};
    std::jmp_buf exit_jump;
    bool is_idle = false;
};

struct KernelMutex {
    KernelTask* owner = nullptr;
    uint32_t depth = 0;
    bool recursive = false;
    kport::WaitList waiters;
};

namespace kport {

struct Irq {
    BoardIrqHandler handler = nullptr;
    void* context = nullptr;
    const char* name = nullptr;
    uint32_t priority = 0;
};

struct Kernel {
    std::mutex lock;
    std::condition_variable cpu_cv;   // wakes the CPU while it idles or spins
    std::condition_variable main_cv;  // kernel_start's caller waits here for the stop
    std::condition_variable exit_cv;  // host threads of deleted tasks leaving

    bool initialised = false;
    bool running = false;
    bool stopping = false;
    int stop_result = 0;
    KernelTask* current = nullptr;
    KernelTask* idle = nullptr;
    KernelTask* timer_task = nullptr;
    std::vector<KernelTask*> tasks;
    int live_threads = 0;
    std::vector<pthread_t> finished;  // host threads of deleted tasks, still to be joined
    int host_waiters = 0;
    int external_sources = 0;
    uint64_t wait_seq = 0;

    KernelTask* ready_head[KERNEL_PRIORITIES] = {};
    KernelTask* ready_tail[KERNEL_PRIORITIES] = {};
    uint32_t ready_bitmap = 0;

    unsigned suspended = 0;  // scheduler suspension depth (includes critical sections)
    unsigned critical = 0;   // critical-section depth
    uint32_t isr_mask = 0;   // masking from kernel_irq_mask
    bool in_isr = false;
    bool in_event = false;  // a model event runs
    bool servicing = false;
    int current_irq = -1;
    uint64_t isr_time_us = 0;
    Irq irqs[BOARD_IRQ_COUNT];
    std::bitset<BOARD_IRQ_COUNT> irq_pending;

    // Board clock.
    BoardClockMode clock_mode = BoardClockReal;
    double time_scale = 1.0;
    uint32_t start_tick = 0;
    uint64_t virtual_us = 0;
    std::chrono::steady_clock::time_point epoch;
    std::set<Deadline*, DeadlineOrder> deadlines;
    std::vector<Deadline*> events;  // model events by id (owned)
    uint64_t deadline_seq = 0;
    uint64_t event_id = 0;

    // The idle task sleeps on the host (cpu_cv) while it holds the CPU; a task whose host wait
    // ends then may take the CPU from it directly (kernel_host_wait_end).
    bool idle_sleeping = false;
    bool idle_follows_host = false;  // virtual clock: time spent idle is added to it
    std::chrono::steady_clock::time_point idle_since;

    // Task threads all run on one host CPU (host_cpu, chosen at the first task creation).
    bool pin_tasks = true;
    int host_cpu = -1;

    KernelFatalHandler fatal_handler = nullptr;
};

extern Kernel k;
extern thread_local KernelTask* tl_self;

// Everything below runs with the lock held.

// Scheduler services for the objects and the other sections (scheduler.cpp).
void schedule(Lock& lk);
Wake block(Lock& lk, WaitList* list, uint64_t deadline_us, const char* what);
void wake(KernelTask* task, Wake why);
KernelTask* best_waiter(const WaitList& list);
bool wake_one(WaitList& list);
void check_caller(const char* op);
void check_may_block(const char* op);
void set_task_priority(KernelTask* task, uint32_t priority);
void recompute_inherited(KernelTask* task);
void check_no_waiters(const WaitList& list, const char* what);

// The CPU (scheduler.cpp): run-time counters, ready lists, the hand-over, switch points.
int64_t thread_cpu_ns();
int64_t run_clock(const KernelTask* task);
void account_out(KernelTask* task);
void ready_remove(KernelTask* task);
void ready_push(KernelTask* task, bool front);
KernelTask* best_ready();
[[noreturn]] void exit_thread(KernelTask* task, Lock& lk);
void park(KernelTask* task, Lock& lk);
void switch_to(Lock& lk, KernelTask* next, bool wait);
void service(Lock& lk);

// Tasks' host threads (tasks.cpp).
KernelTask* create_task(Lock& lk, const char* name, uint32_t stack_bytes, uint32_t priority,
                        KernelTaskEntry entry, void* arg);
void join_finished(Lock& lk);
void remove_everywhere(KernelTask* task);

// Board clock (clock.cpp).
uint64_t now_us_locked();
uint64_t deadline_after(KernelTick ticks);  // absolute time-out for a wait of `ticks`
void deadline_arm(Deadline* deadline, uint64_t when);
void deadline_disarm(Deadline* deadline);
void fire_due(Lock& lk, uint64_t now);

// Interrupt controller (interrupts.cpp).
bool masked();
void deliver_irqs(Lock& lk);

// Idle task (idle.cpp).
void idle_main(void* arg);
void idle_follow_host_time();
bool take_cpu_from_idle(Lock& lk, KernelTask* task);

// Timer service.
KernelTask* timer_service_start();
void timer_service_reset();

}  // namespace kport

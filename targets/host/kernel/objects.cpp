// The kernel's waitable objects: queues, counting semaphores, mutexes with priority
// inheritance, event groups, stream buffers and task notifications. Each operation is a switch
// point: it ends in schedule(), so a task it made ready runs at once if it outranks the caller.

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernel_internal.h"

using namespace kport;

// A ring of `length` slots, each `item_size` bytes, in `storage`. `head` is the slot of the oldest
// item, and `count` items follow it, wrapping modulo `length`. For example, with length 4, head 3
// and count 2, the items sit in slots 3 and 0. `senders` wait while the ring is full and
// `receivers` wait while it is empty.
struct KernelQueue {
    uint32_t length = 0;
    uint32_t item_size = 0;
    uint32_t head = 0;
    uint32_t count = 0;
    std::vector<uint8_t> storage;
    WaitList senders;
    WaitList receivers;
};

// `count` stays within 0..max. `take` lowers it and `give` raises it, and `takers` wait while it
// is 0.
struct KernelSemaphore {
    uint32_t max = 0;
    uint32_t count = 0;
    WaitList takers;
};

// `bits` only ever gains bits inside KERNEL_EVENT_GROUP_BITS, because the set path masks them and
// clearing only removes bits.
struct KernelEventGroup {
    uint32_t bits = 0;
    WaitList waiters;
};

// A byte ring: `head` indexes the oldest byte and `count` bytes follow it modulo `capacity`.
// `trigger` lies in 1..capacity and is the fill level a write must reach before it wakes a reader.
struct KernelStreamBuffer {
    size_t capacity = 0;
    size_t trigger = 1;
    size_t head = 0;
    size_t count = 0;
    std::vector<uint8_t> storage;
    WaitList readers;
    WaitList writers;
};

namespace {

// Owner of mutexes taken before the scheduler runs, when no task holds the CPU.
KernelTask boot_context;

// With no current task, `boot_context` stands in as owner, so a mutex taken before start still
// records an owner, a depth and a held-list entry.
KernelTask* mutex_self() {
    return k.current ? k.current : &boot_context;
}

// Fatal on null. Otherwise it returns the pointer, so a call can be chained, as the count getters
// do.
template <typename T>
T* checked(T* object, const char* op) {
    if (!object) kernel_fatal((std::string(op) + " on a null object").c_str());
    return object;
}

// Common prologue of an operation that may wait: a time-out other than 0 is a promise to
// block, which interrupts and suspended schedulers cannot keep.
uint64_t wait_deadline(KernelTick timeout, const char* op) {
    // A zero time-out is a poll: it skips the blocking checks. The 0 it returns is never used as a
    // deadline, because every zero-time-out path returns before calling `block`.
    if (timeout == 0) return 0;
    check_may_block(op);
    return deadline_after(timeout);
}

// Even a failed call passes through `schedule`, so it is still a switch point. A poll reports
// KernelErrorFull, even for an empty receive or a failed take; a wait that ran out reports
// KernelErrorTimeout.
KernelResult give_up(Lock& lk, KernelTick timeout) {
    schedule(lk);
    return timeout == 0 ? KernelErrorFull : KernelErrorTimeout;
}

KernelResult queue_send(KernelQueue* q, const void* item, KernelTick timeout, bool front) {
    Lock lk(k.lock);
    check_caller("kernel_queue_send");
    checked(q, "kernel_queue_send");
    uint64_t deadline = wait_deadline(timeout, "kernel_queue_send");
    for (;;) {
        if (q->count < q->length) {
            uint32_t slot;
            if (front) {
                // Sending to the front steps `head` back one slot, adding `length` first so the
                // unsigned value cannot wrap. For example, head 0 with length 4 gives slot 3.
                q->head = (q->head + q->length - 1) % q->length;
                slot = q->head;
            } else {
                // The slot just after the newest item. For example, head 3, count 2 and length 4
                // give (3+2)%4 = slot 1.
                slot = (q->head + q->count) % q->length;
            }
            // A queue with `item_size` 0 carries only a count. Its `storage` is empty, so the copy
            // is skipped.
            if (q->item_size)
                std::memcpy(&q->storage[size_t(slot) * q->item_size], item, q->item_size);
            q->count++;
            wake_one(q->receivers);
            schedule(lk);
            return KernelOk;
        }
        if (timeout == 0) return give_up(lk, timeout);
        // Only a time-out ends the call. Any other wake loops back to re-check `count`, because a
        // task that ran first may already have taken the freed slot.
        if (block(lk, &q->senders, deadline, "queue (full)") == Wake::Timeout)
            return give_up(lk, timeout);
    }
}

KernelResult queue_receive(KernelQueue* q, void* item, KernelTick timeout, bool remove) {
    Lock lk(k.lock);
    check_caller("kernel_queue_receive");
    checked(q, "kernel_queue_receive");
    uint64_t deadline = wait_deadline(timeout, "kernel_queue_receive");
    for (;;) {
        if (q->count > 0) {
            if (q->item_size)
                std::memcpy(item, &q->storage[size_t(q->head) * q->item_size], q->item_size);
            if (remove) {
                // Removing advances `head` and frees a slot, so the best-placed waiting sender is
                // woken.
                q->head = (q->head + 1) % q->length;
                q->count--;
                wake_one(q->senders);
            } else {
                wake_one(q->receivers);  // a peek leaves the item for the next reader
            }
            schedule(lk);
            return KernelOk;
        }
        if (timeout == 0) return give_up(lk, timeout);
        if (block(lk, &q->receivers, deadline, "queue (empty)") == Wake::Timeout)
            return give_up(lk, timeout);
    }
}

// With `all`, every wanted bit must be set; otherwise any one is enough. For example, want 0b101
// and bits 0b100 give false for all and true for any. A `want` of 0 always satisfies all and never
// satisfies any.
bool event_group_satisfied(uint32_t bits, uint32_t want, bool all) {
    return all ? (bits & want) == want : (bits & want) != 0;
}

uint32_t event_group_set_locked(KernelEventGroup* g, uint32_t bits) {
    g->bits |= bits & KERNEL_EVENT_GROUP_BITS;
    uint32_t to_clear = 0;
    // Every waiter whose condition now holds is released; each sees the bits as they were
    // before any of them took theirs.
    std::vector<KernelTask*> waiters = g->waiters.tasks;
    // The loop runs over a copy because `wake` erases each released task from `g->waiters.tasks`.
    for (KernelTask* t : waiters) {
        if (!event_group_satisfied(g->bits, t->eg_bits, t->eg_all)) continue;
        t->eg_result = g->bits;
        if (t->eg_clear) to_clear |= t->eg_bits;
        wake(t, Wake::Signaled);
    }
    // Clearing waits until after the loop. For example, with bits 0b011, waiter A wants 0b001 with
    // clearing and waiter B wants 0b010: both are released with `eg_result` 0b011, and the bits
    // then become 0b010.
    g->bits &= ~to_clear;
    return g->bits;
}

// These adapters have the callback form that `kernel_timer_pend_call_from_isr` takes. When the
// pended call runs, they make the task-level call with its lock, its checks and its wake-ups.
void event_group_set_deferred(void* group, uint32_t bits) {
    kernel_event_group_set(static_cast<KernelEventGroup*>(group), bits);
}

void event_group_clear_deferred(void* group, uint32_t bits) {
    kernel_event_group_clear(static_cast<KernelEventGroup*>(group), bits);
}

size_t stream_available(const KernelStreamBuffer* b) {
    return b->count;
}

}  // namespace

extern "C" {

// ---- queues ----

KernelQueue* kernel_queue_create(uint32_t length, uint32_t item_size) {
    // A length of 0 would make every `% q->length` in the ring arithmetic divide by zero.
    if (length == 0) kernel_fatal("queue of length 0");
    auto* q = new KernelQueue;
    q->length = length;
    q->item_size = item_size;
    // The length is widened to `size_t` before multiplying, so the storage size is computed in
    // `size_t` rather than `uint32_t`.
    q->storage.resize(size_t(length) * item_size);
    q->senders.what = "queue (full)";
    q->receivers.what = "queue (empty)";
    return q;
}

void kernel_queue_delete(KernelQueue* queue) {
    Lock lk(k.lock);
    checked(queue, "kernel_queue_delete");
    // Deleting a queue that a task still waits on is fatal, because `block` left pointers to its
    // wait lists in those tasks.
    check_no_waiters(queue->senders, "queue");
    check_no_waiters(queue->receivers, "queue");
    delete queue;
}

KernelResult kernel_queue_send(KernelQueue* queue, const void* item, KernelTick timeout) {
    return queue_send(queue, item, timeout, false);
}

KernelResult kernel_queue_send_to_front(KernelQueue* queue, const void* item, KernelTick timeout) {
    return queue_send(queue, item, timeout, true);
}

KernelResult kernel_queue_receive(KernelQueue* queue, void* item, KernelTick timeout) {
    return queue_receive(queue, item, timeout, true);
}

KernelResult kernel_queue_peek(KernelQueue* queue, void* item, KernelTick timeout) {
    return queue_receive(queue, item, timeout, false);
}

uint32_t kernel_queue_count(KernelQueue* queue) {
    Lock lk(k.lock);
    return checked(queue, "kernel_queue_count")->count;
}

uint32_t kernel_queue_space(KernelQueue* queue) {
    Lock lk(k.lock);
    checked(queue, "kernel_queue_space");
    return queue->length - queue->count;
}

void kernel_queue_reset(KernelQueue* queue) {
    Lock lk(k.lock);
    check_caller("kernel_queue_reset");
    checked(queue, "kernel_queue_reset");
    // A reset drops every item and frees every slot, so all blocked senders are released.
    // Receivers stay blocked. The loop ends because each `wake` removes its task from the list.
    queue->head = queue->count = 0;
    while (wake_one(queue->senders)) {
    }
    schedule(lk);
}

// ---- semaphores ----

KernelSemaphore* kernel_semaphore_create(uint32_t max_count, uint32_t initial_count) {
    // The counts must satisfy max_count ≥ 1 and initial_count ≤ max_count, so `count` starts
    // inside 0..max.
    if (max_count == 0 || initial_count > max_count) kernel_fatal("bad semaphore counts");
    auto* s = new KernelSemaphore;
    s->max = max_count;
    s->count = initial_count;
    return s;
}

void kernel_semaphore_delete(KernelSemaphore* sem) {
    Lock lk(k.lock);
    checked(sem, "kernel_semaphore_delete");
    check_no_waiters(sem->takers, "semaphore");
    delete sem;
}

KernelResult kernel_semaphore_take(KernelSemaphore* sem, KernelTick timeout) {
    Lock lk(k.lock);
    check_caller("kernel_semaphore_take");
    checked(sem, "kernel_semaphore_take");
    uint64_t deadline = wait_deadline(timeout, "kernel_semaphore_take");
    for (;;) {
        if (sem->count > 0) {
            sem->count--;
            // A successful take still passes through `schedule`, so it remains a switch point.
            schedule(lk);
            return KernelOk;
        }
        if (timeout == 0) return give_up(lk, timeout);
        if (block(lk, &sem->takers, deadline, "semaphore") == Wake::Timeout)
            return give_up(lk, timeout);
    }
}

KernelResult kernel_semaphore_give(KernelSemaphore* sem) {
    Lock lk(k.lock);
    check_caller("kernel_semaphore_give");
    checked(sem, "kernel_semaphore_give");
    // A give at `max` changes nothing and reports KernelErrorFull.
    if (sem->count >= sem->max) {
        schedule(lk);
        return KernelErrorFull;
    }
    sem->count++;
    // The count is raised here and lowered by the woken taker when its loop retries. If a
    // higher-priority task takes it first, the woken taker finds 0 and blocks again.
    wake_one(sem->takers);
    schedule(lk);
    return KernelOk;
}

uint32_t kernel_semaphore_count(KernelSemaphore* sem) {
    Lock lk(k.lock);
    return checked(sem, "kernel_semaphore_count")->count;
}

uint32_t kernel_semaphore_max(KernelSemaphore* sem) {
    Lock lk(k.lock);
    return checked(sem, "kernel_semaphore_max")->max;
}

// ---- mutexes ----

KernelMutex* kernel_mutex_create(bool recursive) {
    auto* m = new KernelMutex;
    m->recursive = recursive;
    // This back-pointer is how `block` finds the owner and lends it the priority of a waiting
    // task.
    m->waiters.mutex = m;
    m->waiters.what = "mutex";
    return m;
}

void kernel_mutex_delete(KernelMutex* mutex) {
    Lock lk(k.lock);
    checked(mutex, "kernel_mutex_delete");
    if (mutex->owner) kernel_fatal("deleting a mutex that is held");
    check_no_waiters(mutex->waiters, "mutex");
    delete mutex;
}

KernelResult kernel_mutex_take(KernelMutex* mutex, KernelTick timeout) {
    Lock lk(k.lock);
    check_caller("kernel_mutex_take");
    checked(mutex, "kernel_mutex_take");
    // Mutexes belong to tasks (or to `boot_context`), so interrupt handlers can neither take nor
    // give them.
    if (k.in_isr) kernel_fatal("kernel_mutex_take in an interrupt");
    uint64_t deadline = wait_deadline(timeout, "kernel_mutex_take");
    KernelTask* self = mutex_self();
    for (;;) {
        if (!mutex->owner) {
            mutex->owner = self;
            mutex->depth = 1;
            // The `held` list is what `recompute_inherited` scans to work out the owner's lent
            // priority.
            self->held.push_back(mutex);
            schedule(lk);
            return KernelOk;
        }
        if (mutex->owner == self && mutex->recursive) {
            // A recursive re-take by its owner only counts depth, and it returns without a switch
            // point.
            mutex->depth++;
            return KernelOk;
        }
        if (timeout == 0) return give_up(lk, timeout);
        if (block(lk, &mutex->waiters, deadline, "mutex") == Wake::Timeout)
            return give_up(lk, timeout);
    }
}

KernelResult kernel_mutex_give(KernelMutex* mutex) {
    Lock lk(k.lock);
    check_caller("kernel_mutex_give");
    checked(mutex, "kernel_mutex_give");
    if (k.in_isr) kernel_fatal("kernel_mutex_give in an interrupt");
    KernelTask* self = mutex_self();
    // A give by a task that is not the owner changes nothing and reports KernelErrorFull.
    if (mutex->owner != self) return KernelErrorFull;
    // A recursive mutex taken three times needs three gives: depth goes 3→2→1→0, and only the last
    // give releases it.
    if (--mutex->depth > 0) return KernelOk;
    mutex->owner = nullptr;
    auto& held = self->held;
    // The mutex must leave `held` before `recompute_inherited`, otherwise its own waiters would
    // still count toward the owner's priority.
    held.erase(std::remove(held.begin(), held.end(), mutex), held.end());
    recompute_inherited(self);  // drop what the waiters of this mutex lent us
    // The mutex is not handed over. The highest-priority, longest-waiting waiter is woken and
    // retries the take in its loop.
    wake_one(mutex->waiters);
    schedule(lk);
    return KernelOk;
}

KernelTask* kernel_mutex_owner(KernelMutex* mutex) {
    Lock lk(k.lock);
    return checked(mutex, "kernel_mutex_owner")->owner;
}

// ---- event groups ----

KernelEventGroup* kernel_event_group_create(void) {
    auto* g = new KernelEventGroup;
    g->waiters.what = "event group";
    return g;
}

void kernel_event_group_delete(KernelEventGroup* group) {
    Lock lk(k.lock);
    checked(group, "kernel_event_group_delete");
    check_no_waiters(group->waiters, "event group");
    delete group;
}

uint32_t kernel_event_group_set(KernelEventGroup* group, uint32_t bits) {
    Lock lk(k.lock);
    check_caller("kernel_event_group_set");
    checked(group, "kernel_event_group_set");
    // Interrupt code must use `kernel_event_group_set_from_isr`, which defers this call.
    if (k.in_isr) kernel_fatal("kernel_event_group_set in an interrupt");
    uint32_t result = event_group_set_locked(group, bits);
    schedule(lk);
    return result;
}

uint32_t kernel_event_group_clear(KernelEventGroup* group, uint32_t bits) {
    Lock lk(k.lock);
    check_caller("kernel_event_group_clear");
    checked(group, "kernel_event_group_clear");
    // The bits are returned as they were before clearing. No task is woken, since clearing bits
    // can never satisfy a wait.
    uint32_t before = group->bits;
    group->bits &= ~bits;
    return before;
}

uint32_t kernel_event_group_get(KernelEventGroup* group) {
    Lock lk(k.lock);
    return checked(group, "kernel_event_group_get")->bits;
}

bool kernel_event_group_set_from_isr(KernelEventGroup* group, uint32_t bits) {
    checked(group, "kernel_event_group_set_from_isr");
    // Only `group` is checked here. The result is whatever the pend call reports, and the set
    // itself happens later.
    return kernel_timer_pend_call_from_isr(event_group_set_deferred, group, bits);
}

bool kernel_event_group_clear_from_isr(KernelEventGroup* group, uint32_t bits) {
    checked(group, "kernel_event_group_clear_from_isr");
    return kernel_timer_pend_call_from_isr(event_group_clear_deferred, group, bits);
}

uint32_t kernel_event_group_wait(KernelEventGroup* group, uint32_t bits, bool clear_on_exit,
                                 bool wait_all, KernelTick timeout) {
    Lock lk(k.lock);
    check_caller("kernel_event_group_wait");
    checked(group, "kernel_event_group_wait");
    if (k.in_isr) kernel_fatal("kernel_event_group_wait in an interrupt");
    bits &= KERNEL_EVENT_GROUP_BITS;
    // An already-met wait returns the bits as they were before its own clearing.
    if (event_group_satisfied(group->bits, bits, wait_all)) {
        uint32_t seen = group->bits;
        if (clear_on_exit) group->bits &= ~bits;
        schedule(lk);
        return seen;
    }
    // A poll that is not met returns the current bits unchanged, and the caller tells success by
    // testing them.
    if (timeout == 0) {
        schedule(lk);
        return group->bits;
    }
    uint64_t deadline = wait_deadline(timeout, "kernel_event_group_wait");
    KernelTask* self = k.current;
    // The wait condition is stored on the task so that `event_group_set_locked` can judge it and
    // apply the clearing.
    self->eg_bits = bits;
    self->eg_all = wait_all;
    self->eg_clear = clear_on_exit;
    if (block(lk, &group->waiters, deadline, "event group") == Wake::Signaled)
        return self->eg_result;  // the setter applied our clearing
    // After a time-out, the current bits are returned and nothing is cleared.
    return group->bits;
}

// ---- stream buffers ----

KernelStreamBuffer* kernel_stream_buffer_create(size_t capacity, size_t trigger_level) {
    if (capacity == 0) kernel_fatal("stream buffer of capacity 0");
    auto* b = new KernelStreamBuffer;
    b->capacity = capacity;
    // The clamp keeps the trigger reachable. For example, with capacity 64, a level of 0 becomes 1
    // and a level of 100 becomes 64.
    b->trigger = std::clamp<size_t>(trigger_level, 1, capacity);
    b->storage.resize(capacity);
    b->readers.what = "stream buffer (empty)";
    b->writers.what = "stream buffer (full)";
    return b;
}

void kernel_stream_buffer_delete(KernelStreamBuffer* buffer) {
    Lock lk(k.lock);
    checked(buffer, "kernel_stream_buffer_delete");
    check_no_waiters(buffer->readers, "stream buffer");
    check_no_waiters(buffer->writers, "stream buffer");
    delete buffer;
}

size_t kernel_stream_buffer_send(KernelStreamBuffer* b, const void* data, size_t length,
                                 KernelTick timeout) {
    Lock lk(k.lock);
    check_caller("kernel_stream_buffer_send");
    checked(b, "kernel_stream_buffer_send");
    uint64_t deadline = wait_deadline(timeout, "kernel_stream_buffer_send");
    const uint8_t* src = static_cast<const uint8_t*>(data);
    size_t written = 0;
    for (;;) {
        // Each pass writes as much as fits. For example, with capacity 8, count 6 and length 5,
        // the first pass writes 2 bytes and a blocking call waits for room for the other 3.
        size_t n = std::min(length - written, b->capacity - b->count);
        for (size_t i = 0; i < n; i++)
            b->storage[(b->head + b->count + i) % b->capacity] = src[written + i];
        b->count += n;
        written += n;
        // Readers are woken only once the fill reaches `trigger`. For example, with trigger 4, a
        // write that brings `count` to 3 wakes nobody.
        if (n && b->count >= b->trigger) wake_one(b->readers);
        // A poll returns at once with a partial count. A blocking send ends when everything is
        // written or, through the next line, when its deadline passes, and either way it returns
        // the bytes written so far.
        if (written == length || timeout == 0) break;
        if (block(lk, &b->writers, deadline, "stream buffer (full)") == Wake::Timeout) break;
    }
    schedule(lk);
    return written;
}

size_t kernel_stream_buffer_receive(KernelStreamBuffer* b, void* data, size_t length,
                                    KernelTick timeout) {
    Lock lk(k.lock);
    check_caller("kernel_stream_buffer_receive");
    checked(b, "kernel_stream_buffer_receive");
    uint64_t deadline = wait_deadline(timeout, "kernel_stream_buffer_receive");
    // A receive waits only while the buffer is empty. Once any byte is there, it takes what is
    // available, even if that is below `trigger`.
    while (b->count == 0 && timeout != 0) {
        if (block(lk, &b->readers, deadline, "stream buffer (empty)") == Wake::Timeout) break;
    }
    // The copy is short when fewer bytes are stored than asked for, and it is 0 after a poll or a
    // time-out on an empty buffer.
    size_t n = std::min(length, b->count);
    uint8_t* dst = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < n; i++) dst[i] = b->storage[(b->head + i) % b->capacity];
    b->head = (b->head + n) % b->capacity;
    b->count -= n;
    // Taking bytes frees space, so one waiting writer is woken to continue its loop.
    if (n) wake_one(b->writers);
    schedule(lk);
    return n;
}

size_t kernel_stream_buffer_available(KernelStreamBuffer* buffer) {
    Lock lk(k.lock);
    return stream_available(checked(buffer, "kernel_stream_buffer_available"));
}

size_t kernel_stream_buffer_space(KernelStreamBuffer* buffer) {
    Lock lk(k.lock);
    checked(buffer, "kernel_stream_buffer_space");
    return buffer->capacity - buffer->count;
}

void kernel_stream_buffer_reset(KernelStreamBuffer* buffer) {
    Lock lk(k.lock);
    check_caller("kernel_stream_buffer_reset");
    checked(buffer, "kernel_stream_buffer_reset");
    // A reset empties the buffer and releases every blocked writer. Readers stay blocked.
    buffer->head = buffer->count = 0;
    while (wake_one(buffer->writers)) {
    }
    schedule(lk);
}

// ---- task notifications ----

bool kernel_notify(KernelTask* task, uint32_t index, uint32_t value, KernelNotifyAction action,
                   uint32_t* previous) {
    Lock lk(k.lock);
    check_caller("kernel_notify");
    checked(task, "kernel_notify");
    if (index >= KERNEL_NOTIFY_WORDS) kernel_fatal("notification index out of range");
    // Each index has its own word and state. The state values used here are 0 (nothing pending), 1
    // (the task is blocked in `kernel_notify_wait` on this index) and 2 (a notification is
    // pending).
    uint32_t& word = task->notify_value[index];
    uint8_t& state = task->notify_state[index];
    // `*previous` receives the word as it was before the action.
    if (previous) *previous = word;
    uint8_t before = state;
    switch (action) {
        case KernelNotifyNone:
            break;
        case KernelNotifySetBits:
            word |= value;
            break;
        case KernelNotifyIncrement:
            word++;
            break;
        case KernelNotifyOverwrite:
            word = value;
            break;
        case KernelNotifyNoOverwrite:
            // NoOverwrite fails while an earlier notification is still pending, and it leaves the
            // word unchanged.
            if (before == 2) {
                schedule(lk);
                return false;
            }
            word = value;
            break;
    }
    // Every successful action, even KernelNotifyNone, marks the index as pending.
    state = 2;
    // The task is woken only if it is blocked on this index. It blocked with no wait list, so
    // `wake` just makes it ready.
    if (before == 1) wake(task, Wake::Signaled);
    schedule(lk);
    return true;
}

bool kernel_notify_wait(uint32_t index, uint32_t clear_on_entry, uint32_t clear_on_exit,
                        uint32_t* value, KernelTick timeout) {
    Lock lk(k.lock);
    check_caller("kernel_notify_wait");
    if (index >= KERNEL_NOTIFY_WORDS) kernel_fatal("notification index out of range");
    KernelTask* self = k.current;
    if (!self || k.in_isr) kernel_fatal("kernel_notify_wait outside a task");
    uint64_t deadline = wait_deadline(timeout, "kernel_notify_wait");
    // If a notification is already pending, the call returns at once, and `clear_on_entry` is not
    // applied.
    if (self->notify_state[index] != 2) {
        self->notify_value[index] &= ~clear_on_entry;
        if (timeout != 0) {
            self->notify_state[index] = 1;
            // The result of `block` is ignored. The state read afterwards tells the outcome: 2
            // means a notification came, and 1 means the deadline passed.
            block(lk, nullptr, deadline, "notification");
        }
    }
    // `*value` is written even when nothing was received.
    if (value) *value = self->notify_value[index];
    bool received = self->notify_state[index] == 2;
    if (received) self->notify_value[index] &= ~clear_on_exit;
    // The state goes back to 0 either way, so the next wait needs a new notification.
    self->notify_state[index] = 0;
    schedule(lk);
    return received;
}

uint32_t kernel_notify_clear_bits(KernelTask* task, uint32_t index, uint32_t bits) {
    Lock lk(k.lock);
    if (index >= KERNEL_NOTIFY_WORDS) kernel_fatal("notification index out of range");
    // A null task means the calling task. The word is returned as it was before clearing.
    KernelTask* t = task ? task : k.current;
    if (!t) kernel_fatal("kernel_notify_clear_bits without a task");
    uint32_t before = t->notify_value[index];
    t->notify_value[index] &= ~bits;
    return before;
}

bool kernel_notify_state_clear(KernelTask* task, uint32_t index) {
    Lock lk(k.lock);
    if (index >= KERNEL_NOTIFY_WORDS) kernel_fatal("notification index out of range");
    KernelTask* t = task ? task : k.current;
    if (!t) kernel_fatal("kernel_notify_state_clear without a task");
    // The call reports whether a notification was pending and clears that state. The word itself
    // is kept.
    bool pending = t->notify_state[index] == 2;
    if (pending) t->notify_state[index] = 0;
    return pending;
}

}  // extern "C"

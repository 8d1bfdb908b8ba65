// The thread list behind the "top" command: items in first-seen order, CPU percentages from the
// kernel's run-time counters between two snapshots.

#include <kernel/kernel.h>

#include "check.h"
#include "cpp_alloc.h"
#include "memmgr.h"
#include "thread.h"
#include "vemi_kernel.h"

struct VemiThreadList {
    vemi::vector<VemiThreadListItem*> items;
    vemi::unordered_map<VemiThreadId, VemiThreadListItem*> by_thread;
    uint64_t runtime_previous = 0;
    uint64_t runtime_current = 0;
    uint64_t isr_previous = 0;
    uint64_t isr_current = 0;
};

namespace {

const char* state_name(KernelTaskState state) {
    switch (state) {
        case KernelTaskStateRunning:
            return "Running";
        case KernelTaskStateReady:
            return "Ready";
        case KernelTaskStateBlocked:
            return "Blocked";
        case KernelTaskStateSuspended:
            return "Suspended";
        case KernelTaskStateDeleted:
            return "Deleted";
        case KernelTaskStateInvalid:
            return "Invalid";
    }
    return "?";
}

void free_item(VemiThreadListItem* item) {
    free(const_cast<char*>(item->name));
    free(const_cast<char*>(item->app_id));
    free(item);
}

void set_text(const char** slot, const char* text) {
    free(const_cast<char*>(*slot));
    *slot = strdup(text ? text : "");
}

}  // namespace

extern "C" {

VemiThreadList* vemi_thread_list_alloc(void) {
    return vemi_new<VemiThreadList>();
}

void vemi_thread_list_free(VemiThreadList* list) {
    vemi_check(list);
    for (VemiThreadListItem* item : list->items) free_item(item);
    vemi_delete(list);
}

size_t vemi_thread_list_size(const VemiThreadList* list) {
    return list->items.size();
}

VemiThreadListItem* vemi_thread_list_get_at(VemiThreadList* list, size_t position) {
    vemi_check(position < list->items.size(), "thread list position out of range");
    return list->items[position];
}

VemiThreadListItem* vemi_thread_list_get_or_insert(VemiThreadList* list, VemiThreadId thread) {
    auto it = list->by_thread.find(thread);
    if (it != list->by_thread.end()) return it->second;
    auto* item = static_cast<VemiThreadListItem*>(malloc(sizeof(VemiThreadListItem)));
    item->thread = thread;
    list->items.push_back(item);
    list->by_thread[thread] = item;
    return item;
}

void vemi_thread_list_process(VemiThreadList* list, uint64_t runtime, uint32_t tick) {
    list->runtime_previous = list->runtime_current;
    list->runtime_current = runtime;
    list->isr_previous = list->isr_current;
    list->isr_current = kernel_isr_time_us();
    uint64_t runtime_delta = list->runtime_current - list->runtime_previous;

    vemi::vector<VemiThreadListItem*> kept;
    for (VemiThreadListItem* item : list->items) {
        if (item->tick != tick) {  // not in this snapshot: the thread has ended
            list->by_thread.erase(item->thread);
            free_item(item);
            continue;
        }
        uint64_t delta = item->counter_current - item->counter_previous;  // wraps safely
        float cpu = 0;
        if (delta != 0 && runtime_delta != 0 && item->counter_previous != 0)
            cpu = float(double(delta) / double(runtime_delta) * 100.0);
        item->cpu = cpu > 200 ? 0 : cpu;
        kept.push_back(item);
    }
    list->items.swap(kept);
}

float vemi_thread_list_get_isr_time(const VemiThreadList* list) {
    uint64_t runtime_delta = list->runtime_current - list->runtime_previous;
    uint64_t isr_delta = list->isr_current - list->isr_previous;
    if (runtime_delta == 0 || isr_delta == 0) return 0;
    return float(double(isr_delta) / double(runtime_delta));
}

bool vemi_thread_enumerate(VemiThreadList* list) {
    vemi_check(list);
    kernel_scheduler_suspend();
    uint32_t tick = vemi_get_tick();
    size_t count = kernel_task_count();
    auto* tasks =
        static_cast<KernelTaskStatus*>(malloc(sizeof(KernelTaskStatus) * (count ? count : 1)));
    uint64_t runtime = 0;
    count = kernel_task_snapshot(tasks, count, &runtime);
    for (size_t i = 0; i < count; i++) {
        const KernelTaskStatus& t = tasks[i];
        VemiThreadListItem* item = vemi_thread_list_get_or_insert(list, t.handle);
        set_text(&item->app_id, vemi_thread_get_appid(t.handle));
        set_text(&item->name, t.name);
        item->priority = t.priority;
        item->stack_address = t.stack_base;
        size_t traced = memmgr_heap_get_thread_memory(t.handle);
        item->heap = traced == 0xFFFFFFFF ? 0 : traced;
        item->stack_size = uint32_t(t.stack_end - t.stack_base + 4);
        item->stack_min_free = t.stack_min_free;
        item->state = state_name(t.state);
        item->counter_previous = item->counter_current;
        item->counter_current = t.runtime_us;
        item->tick = tick;
    }
    free(tasks);
    vemi_thread_list_process(list, runtime, tick);
    kernel_scheduler_resume();
    return true;
}

}  // extern "C"

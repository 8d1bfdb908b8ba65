#include "board_timers.h"

#include <kernel/board.h>
#include <kernel/kernel.h>

namespace sim {

struct BoardTimers::Entry {
    BoardTimers* owner;
    uint64_t handle;
    uint64_t clock_id;
    std::function<void()> fn;
    bool cancelled = false;  // cancelled while the clock was already firing it
};

uint64_t BoardTimers::after_us(uint64_t delay_us, std::function<void()> fn) {
    std::lock_guard<std::mutex> guard(lock_);
    auto* e = new Entry{this, ++next_handle_, 0, std::move(fn)};
    pending_[e->handle] = e;
    e->clock_id = board_clock_call_at(kernel_time_us() + delay_us, fire, e);
    return e->handle;
}

void BoardTimers::fire(void* context) {
    auto* e = static_cast<Entry*>(context);
    BoardTimers* owner = e->owner;
    bool run;
    {
        std::lock_guard<std::mutex> guard(owner->lock_);
        run = !e->cancelled;
        if (run) owner->pending_.erase(e->handle);
    }
    if (run) e->fn();
    delete e;
}

// With the lock held. An entry the clock has already taken is freed by fire, which skips it.
void BoardTimers::drop(Entry* e) {
    if (board_clock_cancel(e->clock_id)) {
        delete e;
    } else {
        e->cancelled = true;
    }
}

void BoardTimers::cancel(uint64_t handle) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = pending_.find(handle);
    if (it == pending_.end()) return;
    drop(it->second);
    pending_.erase(it);
}

void BoardTimers::cancel_all() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [handle, e] : pending_) drop(e);
    pending_.clear();
}

}  // namespace sim

// Timed work of a chip model on the board clock: closures that run on the CPU at a board time,
// cancelled one by one or all at once (a model that is reset or taken away). Scheduling is safe
// from any host thread; the closures run on the CPU.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace sim {

class BoardTimers {
   public:
    BoardTimers() = default;
    ~BoardTimers() { cancel_all(); }
    BoardTimers(const BoardTimers&) = delete;
    BoardTimers& operator=(const BoardTimers&) = delete;

    // Runs fn at board time now + delay_us; returns a handle for cancel (never 0).
    uint64_t after_us(uint64_t delay_us, std::function<void()> fn);
    void cancel(uint64_t handle);
    void cancel_all();

   private:
    struct Entry;
    static void fire(void* context);
    void drop(Entry* e);

    std::mutex lock_;
    uint64_t next_handle_ = 0;
    std::map<uint64_t, Entry*> pending_;
};

}  // namespace sim

// A firmware thread that runs a lambda, for tests that need a second party (a reader, a
// notifier, a loop of its own).
#pragma once

#include <vemi/core/thread.h>

#include <functional>
#include <utility>

class Worker {
   public:
    Worker(const char* name, std::function<void()> body) : body_(std::move(body)) {
        thread_ = vemi_thread_alloc_ex(name, 4096, run, this);
        vemi_thread_start(thread_);
    }
    ~Worker() { join(); }
    void join() {
        if (!thread_) return;
        vemi_thread_join(thread_);
        vemi_thread_free(thread_);
        thread_ = nullptr;
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

   private:
    static int32_t run(void* self) {
        static_cast<Worker*>(self)->body_();
        return 0;
    }
    std::function<void()> body_;
    VemiThread* thread_;
};

/*
 * Implements the two-sided byte pipe on two stream buffers, one per direction, which both sides
 * share through a PipeShared; each side's sending buffer is the other side's receiving buffer. Two
 * single-count semaphores stand for the open pipe. The first pipe_free takes both under the
 * state_transition mutex, and the second free finds them taken and releases the shared parts.
 * Blocking transfers wait in periods of state_check_period and read the state only after a period
 * with no progress. Event-loop callbacks are subscriptions to a side's buffers and its own
 * semaphore, and pipe_install_as_stdio routes a thread's standard input and output through
 * pipe_receive, the receiving buffer and pipe_send.
 */
#include "pipe.h"

#include <vemi/core/check.h>
#include <vemi/core/cpp_alloc.h>
#include <vemi/core/mutex.h>
#include <vemi/core/semaphore.h>
#include <vemi/core/stream_buffer.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_string.h>

namespace {

// How long a transfer waits for progress before it looks whether the pipe broke.
constexpr VemiWait kStateCheckPeriodMs = 100;

}  // namespace

struct PipeShared {
    // Both full while the pipe is open; the first side freed takes both.
    VemiSemaphore* instance_count;
    // Taken together with instance_count. Bob subscribes to this one and Alice to instance_count,
    // so the two sides never subscribe to the same object.
    VemiSemaphore* bobs_instance_count;
    // Makes taking both semaphores one step, so no side sees one taken and the other free.
    VemiMutex* state_transition;
    VemiStreamBuffer* alice_to_bob;
    VemiStreamBuffer* bob_to_alice;
};

struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    VemiStreamBuffer* sending;
    VemiStreamBuffer* receiving;
    // Capacity of the receiving buffer, reused as the limit on pushed_back.
    size_t receive_capacity;
    VemiEventLoop* event_loop;
    void* callback_context;
    PipeSideDataArrivedCallback on_data_arrived;
    PipeSideSpaceFreedCallback on_space_freed;
    PipeSideBrokenCallback on_pipe_broken;
    VemiWait state_check_period;
    VemiString* pushed_back;  // received bytes handed back, received again first
};

namespace {

PipeSide* side_alloc(PipeRole role, PipeShared* shared, VemiStreamBuffer* sending,
                     VemiStreamBuffer* receiving, size_t receive_capacity) {
    auto* side = static_cast<PipeSide*>(malloc(sizeof(PipeSide)));
    side->role = role;
    side->shared = shared;
    side->sending = sending;
    side->receiving = receiving;
    side->receive_capacity = receive_capacity;
    side->state_check_period = kStateCheckPeriodMs;
    side->pushed_back = vemi_string_alloc();
    return side;
}

void side_free(PipeSide* side) {
    vemi_string_free(side->pushed_back);
    free(side);
}

// The semaphore that tells this side the pipe broke.
VemiSemaphore* own_instance(PipeSide* side) {
    return side->role == PipeRoleAlice ? side->shared->instance_count
                                       : side->shared->bobs_instance_count;
}

// Hands out the oldest kept bytes first. With "abc" kept and length 2, "ab" is copied and "c"
// stays kept.
size_t take_pushed_back(PipeSide* side, uint8_t* data, size_t length) {
    size_t kept = vemi_string_size(side->pushed_back);
    size_t n = kept < length ? kept : length;
    if (n == 0) return 0;
    memcpy(data, vemi_string_get_cstr(side->pushed_back), n);
    vemi_string_right(side->pushed_back, n);
    return n;
}

void on_receiving_ready(VemiEventLoopObject* object, void* context) {
    (void)object;
    auto* side = static_cast<PipeSide*>(context);
    // Each trampoline recovers the side from the subscription context and passes the side's own
    // callback_context to the user callback.
    side->on_data_arrived(side, side->callback_context);
}

void on_sending_ready(VemiEventLoopObject* object, void* context) {
    (void)object;
    auto* side = static_cast<PipeSide*>(context);
    side->on_space_freed(side, side->callback_context);
}

void on_instance_taken(VemiEventLoopObject* object, void* context) {
    (void)object;
    auto* side = static_cast<PipeSide*>(context);
    side->on_pipe_broken(side, side->callback_context);
}

void check_flags(VemiEventLoopEvent event_flags) {
    // The direction comes from the setter that chose the object, so caller flags must stay outside
    // VemiEventLoopEventMask.
    vemi_check((event_flags & VemiEventLoopEventMask) == 0,
               "pipe callback flags carry a direction");
}

void unsubscribe_if(VemiEventLoop* loop, void* object) {
    if (vemi_event_loop_is_subscribed(loop, object)) vemi_event_loop_unsubscribe(loop, object);
}

// Replaces the side's subscription to one of its objects; none when not wanted.
void resubscribe(PipeSide* pipe, void* object, VemiEventLoopEvent direction,
                 VemiEventLoopEvent event_flags, bool wanted, VemiEventLoopEventCallback callback) {
    vemi_check(pipe->event_loop, "pipe side not attached to an event loop");
    check_flags(event_flags);
    // Dropping any existing subscription first is what lets a new callback replace the old one and
    // a NULL callback remove it.
    unsubscribe_if(pipe->event_loop, object);
    if (!wanted) return;
    auto event = VemiEventLoopEvent(direction | event_flags);
    // The side's own semaphore is the only non-buffer object a side subscribes to, so comparing
    // against it picks the subscription kind.
    if (object == own_instance(pipe))
        vemi_event_loop_subscribe_semaphore(pipe->event_loop, static_cast<VemiSemaphore*>(object),
                                            event, callback, pipe);
    else
        vemi_event_loop_subscribe_stream_buffer(
            pipe->event_loop, static_cast<VemiStreamBuffer*>(object), event, callback, pipe);
}

size_t stdin_read(char* buffer, size_t size, VemiWait timeout, void* context) {
    auto* side = static_cast<PipeSide*>(context);
    // An unbounded read is pipe_receive, which waits for all size bytes or for the pipe to break.
    if (timeout == VemiWaitForever) return pipe_receive(side, buffer, size);
    // A bounded read takes what is there, or what comes first within the time-out.
    size_t got = take_pushed_back(side, reinterpret_cast<uint8_t*>(buffer), size);
    if (got < size)
        got += vemi_stream_buffer_receive(side->receiving, buffer + got, size - got,
                                          got ? 0 : timeout);
    return got;
}

void stdout_write(const char* data, size_t size, void* context) {
    // Output waits for room in the buffer, as pipe_send does.
    pipe_send(static_cast<PipeSide*>(context), data, size);
}

}  // namespace

extern "C" {

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    // Each side's settings describe its own receiving buffer.
    PipeSideReceiveSettings settings = {capacity, trigger_level};
    return pipe_alloc_ex(settings, settings);
}

PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob) {
    auto* shared = static_cast<PipeShared*>(malloc(sizeof(PipeShared)));
    shared->instance_count = vemi_semaphore_alloc(1, 1);
    shared->bobs_instance_count = vemi_semaphore_alloc(1, 1);
    shared->state_transition = vemi_mutex_alloc(VemiMutexTypeNormal);
    // alice_to_bob is Bob's receiving buffer, so it gets Bob's settings, and bob_to_alice gets
    // Alice's.
    shared->alice_to_bob = vemi_stream_buffer_alloc(bob.capacity, bob.trigger_level);
    shared->bob_to_alice = vemi_stream_buffer_alloc(alice.capacity, alice.trigger_level);
    return PipeSideBundle{
        side_alloc(PipeRoleAlice, shared, shared->alice_to_bob, shared->bob_to_alice,
                   alice.capacity),
        side_alloc(PipeRoleBob, shared, shared->bob_to_alice, shared->alice_to_bob, bob.capacity),
    };
}

void pipe_free(PipeSide* pipe) {
    vemi_check(pipe);
    vemi_check(!pipe->event_loop, "pipe side freed while attached to an event loop");
    PipeShared* shared = pipe->shared;
    vemi_check(vemi_mutex_acquire(shared->state_transition, VemiWaitForever) == VemiStatusOk);
    // A zero time-out means an already-taken semaphore shows that the other side was freed first.
    // The mutex keeps a concurrent free from taking one semaphore between these two tries.
    bool took_alices = vemi_semaphore_acquire(shared->instance_count, 0) == VemiStatusOk;
    bool took_bobs = vemi_semaphore_acquire(shared->bobs_instance_count, 0) == VemiStatusOk;
    vemi_check(took_alices == took_bobs, "pipe in a half-broken state");
    vemi_check(vemi_mutex_release(shared->state_transition) == VemiStatusOk);

    if (!took_alices) {
        // The other side went first: nobody else holds the shared parts any more.
        vemi_stream_buffer_free(shared->alice_to_bob);
        vemi_stream_buffer_free(shared->bob_to_alice);
        vemi_semaphore_free(shared->instance_count);
        vemi_semaphore_free(shared->bobs_instance_count);
        vemi_mutex_free(shared->state_transition);
        free(shared);
    }
    side_free(pipe);
}

PipeRole pipe_role(PipeSide* pipe) {
    vemi_check(pipe);
    return pipe->role;
}

PipeState pipe_state(PipeSide* pipe) {
    vemi_check(pipe);
    // Only Alice's semaphore is read. Both are taken together under the mutex, so it speaks for
    // both.
    return vemi_semaphore_get_count(pipe->shared->instance_count) == 1 ? PipeStateOpen
                                                                       : PipeStateBroken;
}

size_t pipe_send(PipeSide* pipe, const void* data, size_t length) {
    vemi_check(pipe);
    vemi_check(data || length == 0);
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while (sent < length) {
        size_t n = vemi_stream_buffer_send(pipe->sending, bytes + sent, length - sent,
                                           pipe->state_check_period);
        sent += n;
        // A period that moved bytes never checks the state; only a period with no progress on a
        // broken pipe ends the loop short.
        if (n == 0 && pipe_state(pipe) == PipeStateBroken) break;
    }
    return sent;
}

size_t pipe_receive(PipeSide* pipe, void* data, size_t length) {
    vemi_check(pipe);
    vemi_check(data || length == 0);
    auto* bytes = static_cast<uint8_t*>(data);
    // Pushed-back bytes come before anything in the stream buffer.
    size_t got = take_pushed_back(pipe, bytes, length);
    while (got < length) {
        size_t n = vemi_stream_buffer_receive(pipe->receiving, bytes + got, length - got,
                                              pipe->state_check_period);
        got += n;
        // Bytes still buffered after a break are still received; the loop ends only when a whole
        // period brings none.
        if (n == 0 && pipe_state(pipe) == PipeStateBroken) break;
    }
    return got;
}

size_t pipe_bytes_available(PipeSide* pipe) {
    vemi_check(pipe);
    return vemi_string_size(pipe->pushed_back) +
           vemi_stream_buffer_bytes_available(pipe->receiving);
}

size_t pipe_spaces_available(PipeSide* pipe) {
    vemi_check(pipe);
    return vemi_stream_buffer_spaces_available(pipe->sending);
}

size_t pipe_push_back(PipeSide* pipe, const void* data, size_t length) {
    vemi_check(pipe);
    vemi_check(data || length == 0);
    size_t kept = vemi_string_size(pipe->pushed_back);
    // room is the capacity minus the bytes already kept. With capacity 64 and 60 kept, a push of
    // 10 keeps 4 and returns 4.
    size_t room = kept < pipe->receive_capacity ? pipe->receive_capacity - kept : 0;
    size_t n = length < room ? length : room;
    for (size_t i = 0; i < n; i++)
        vemi_string_push_back(pipe->pushed_back, static_cast<const char*>(data)[i]);
    return n;
}

void pipe_install_as_stdio(PipeSide* pipe) {
    vemi_check(pipe);
    vemi_thread_set_stdout_callback(stdout_write, pipe);
    vemi_thread_set_stdin_callback(stdin_read, pipe);
}

void pipe_attach_to_event_loop(PipeSide* pipe, VemiEventLoop* loop) {
    vemi_check(pipe);
    vemi_check(loop);
    vemi_check(!pipe->event_loop, "pipe side already attached to an event loop");
    // Attaching only records the loop. The callback setters make the subscriptions and require
    // this step.
    pipe->event_loop = loop;
}

void pipe_detach_from_event_loop(PipeSide* pipe) {
    vemi_check(pipe);
    vemi_check(pipe->event_loop, "pipe side not attached to an event loop");
    // Drops all three objects a setter may have subscribed, then clears the callbacks so a later
    // attach starts with none.
    unsubscribe_if(pipe->event_loop, pipe->receiving);
    unsubscribe_if(pipe->event_loop, pipe->sending);
    unsubscribe_if(pipe->event_loop, own_instance(pipe));
    pipe->on_data_arrived = nullptr;
    pipe->on_space_freed = nullptr;
    pipe->on_pipe_broken = nullptr;
    pipe->event_loop = nullptr;
}

void pipe_set_callback_context(PipeSide* pipe, void* context) {
    vemi_check(pipe);
    pipe->callback_context = context;
}

void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback,
                                    VemiEventLoopEvent event_flags) {
    vemi_check(pipe);
    pipe->on_data_arrived = callback;
    resubscribe(pipe, pipe->receiving, VemiEventLoopEventIn, event_flags, callback != nullptr,
                on_receiving_ready);
}

void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback,
                                   VemiEventLoopEvent event_flags) {
    vemi_check(pipe);
    pipe->on_space_freed = callback;
    resubscribe(pipe, pipe->sending, VemiEventLoopEventOut, event_flags, callback != nullptr,
                on_sending_ready);
}

void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback,
                              VemiEventLoopEvent event_flags) {
    vemi_check(pipe);
    pipe->on_pipe_broken = callback;
    // The first free takes this side's instance semaphore: "Out" on it means broken.
    resubscribe(pipe, own_instance(pipe), VemiEventLoopEventOut, event_flags, callback != nullptr,
                on_instance_taken);
}

bool pipe_copy_until(PipeSide* source, PipeSide* dest, const char* terminator) {
    vemi_check(source);
    vemi_check(terminator);
    const size_t length = strlen(terminator);
    // An empty terminator counts as found before any byte is read.
    if (length == 0) return true;

    // fallback[i]: the longest proper prefix of the terminator that is also a suffix of its
    // first i + 1 characters, so that a match that fails part-way resumes where it still can
    // ("\r\n\r\r\n\r\n> " holds "\r\n\r\n> " although its first try fails at the third "\r").
    vemi::vector<size_t> fallback(length, 0);
    // Prefix-function construction: k is the current border length and falls back through shorter
    // borders on a mismatch. For "abab", fallback is 0, 0, 1, 2.
    for (size_t i = 1, k = 0; i < length; i++) {
        while (k > 0 && terminator[i] != terminator[k]) k = fallback[k - 1];
        if (terminator[i] == terminator[k]) k++;
        fallback[i] = k;
    }

    auto forward = [dest](const char* bytes, size_t count) {
        // A NULL dest drops the bytes but still succeeds. Otherwise a short send fails the copy.
        return !dest || count == 0 || pipe_send(dest, bytes, count) == count;
    };

    size_t matched = 0;
    char c;
    while (pipe_receive(source, &c, 1) == 1) {
        // The bytes held as a partial match are terminator[0, matched); after c, only the last
        // `resumed` of them (with c) may still begin the terminator, the rest go on.
        size_t resumed = matched;
        while (resumed > 0 && terminator[resumed] != c) resumed = fallback[resumed - 1];
        if (terminator[resumed] == c) resumed++;
        // released is how many held bytes, counting c, can no longer begin the terminator. With
        // terminator "ab", "a" held and c 'c': resumed is 0 and released is 2, so "a" and "c" both
        // go out. With "aab", "aa" held and c 'a': resumed is 2 and released is 1, so only the
        // first "a" goes out.
        size_t released = matched + 1 - resumed;
        if (released > matched) {
            if (!forward(terminator, matched) || !forward(&c, 1)) return false;
        } else if (!forward(terminator, released)) {
            return false;
        }
        matched = resumed;
        // The terminator is consumed and never forwarded.
        if (matched == length) return true;
    }
    // The source ended. The partial match is flushed so that only a complete terminator is ever
    // withheld.
    forward(terminator, matched);
    return false;
}

}  // extern "C"

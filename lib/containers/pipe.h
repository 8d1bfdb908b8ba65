/*
 * Pipes: a bidirectional byte channel with two sides, Alice and Bob. What one side sends the
 * other receives; each direction is its own stream buffer, so the two sides may live in
 * different threads. Freeing either side breaks the pipe: the other side sees PipeStateBroken,
 * its transfers end with short counts, and its broken callback runs. A shell and its transport
 * (a socket, the co-processor link, the terminal) talk through one.
 */
#pragma once

#include <vemi/core/base.h>
#include <vemi/core/event_loop.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    PipeRoleAlice = 0,
    PipeRoleBob = 1,
} PipeRole;

typedef enum {
    PipeStateOpen = 0,
    PipeStateBroken = 1,
} PipeState;

typedef struct PipeSide PipeSide;

typedef struct {
    PipeSide* alices_side;
    PipeSide* bobs_side;
} PipeSideBundle;

/* How a side's receiving buffer is made: its size and the bytes that wake a waiting reader. */
typedef struct {
    size_t capacity;
    size_t trigger_level;
} PipeSideReceiveSettings;

typedef void (*PipeSideDataArrivedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideSpaceFreedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideBrokenCallback)(PipeSide* pipe, void* context);

/* Both directions with the same settings. */
PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob);
/* The side must be detached from its event loop. The first free breaks the pipe; the second
 * releases what the sides shared. */
void pipe_free(PipeSide* pipe);

PipeRole pipe_role(PipeSide* pipe);
PipeState pipe_state(PipeSide* pipe);

/* Sends all of data, waiting for room; stops early only when the pipe is broken and no room
 * came within the state-check period. Returns the bytes sent. */
size_t pipe_send(PipeSide* pipe, const void* data, size_t length);
/* Receives exactly length bytes, waiting for them; stops early only when the pipe is broken and
 * nothing came within the state-check period. Returns the bytes received. */
size_t pipe_receive(PipeSide* pipe, void* data, size_t length);
/* Bytes ready to be received (pushed-back ones included), and room for sending. */
size_t pipe_bytes_available(PipeSide* pipe);
size_t pipe_spaces_available(PipeSide* pipe);
/* Keeps bytes this side has received to be received again first, after any kept before. At most
 * the receiving buffer's capacity is kept; returns the bytes kept. */
size_t pipe_push_back(PipeSide* pipe, const void* data, size_t length);

/* The calling thread's standard output sends into the pipe and its standard input receives
 * from it. */
void pipe_install_as_stdio(PipeSide* pipe);

/* A side is attached to at most one loop; callbacks then run in that loop's thread. */
void pipe_attach_to_event_loop(PipeSide* pipe, VemiEventLoop* loop);
/* Removes every subscription of the side. */
void pipe_detach_from_event_loop(PipeSide* pipe);
void pipe_set_callback_context(PipeSide* pipe, void* context);
/* The callbacks need an attached side. event_flags adds flags such as Edge to the subscription
 * (never a direction); a NULL callback removes it; a new one replaces the old. */
void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback,
                                    VemiEventLoopEvent event_flags);
void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback,
                                   VemiEventLoopEvent event_flags);
void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback,
                              VemiEventLoopEvent event_flags);

/* Moves bytes from source to dest (which may be NULL to skip them) until terminator has been
 * received; the terminator itself is not copied. True when it was found, false when the source
 * ended first or dest took less than it was given. */
bool pipe_copy_until(PipeSide* source, PipeSide* dest, const char* terminator);

#ifdef __cplusplus
}
#endif

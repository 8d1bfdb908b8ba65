// What the kit's own modules share with the stack's core. Not for firmware outside the kit.
#pragma once

#include <vemi/core/event_loop.h>

// The core thread's event loop (core thread only): the interfaces' timers run on it.
VemiEventLoop* net_core_event_loop(void);

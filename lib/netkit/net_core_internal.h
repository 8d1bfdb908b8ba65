// What the kit's own modules share with the stack's core. Not for firmware outside the kit.
#pragma once

#include <vemi/core/event_loop.h>

// The core thread's event loop (core thread only): the interfaces' timers run on it.
VemiEventLoop* net_core_event_loop(void);

// The stack starts: interfaces that their services bring up start down (net_iface.cpp).
void net_iface_stack_started(void);
// The interface table changed: every connection manager looks at it in its next poll round
// (net_mgr.cpp).
void net_mgr_interfaces_changed(void);

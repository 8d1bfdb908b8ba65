/*
 * The stack's core: the thread that stands for the device's TCP/IP thread, its core lock, and
 * how a thread prepares itself for network use.
 *
 * The host's sockets are the device's TCP/IP stack here, but the rules the firmware keeps on
 * the device hold all the same:
 * - the core thread ("TcpIp") is started once at boot (net_core_start); it runs the calls other
 *   threads hand it (net_core_call) and the interfaces' timed work (DHCP);
 * - changes to the interface table (net_iface.h) are made on the core thread or under the core
 *   lock, never from an interrupt; anything else stops the device with "Function called without
 *   core lock" or "Function called from an ISR";
 * - a thread calls net_thread_init before its first network use and net_thread_deinit before it
 *   ends; it gets its own semaphore, on which it waits for calls into the core thread. Using the
 *   kit (a connection manager) from a thread that has not done so is a fatal check.
 * Before the core runs (the board setting up, the kit on its own in tests) the checks let every
 * caller through.
 */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*NetCoreCallback)(void* context);

/* Starts the core thread; ready(context) runs on it once it is up. Once per boot. */
void net_core_start(NetCoreCallback ready, void* context);
bool net_core_is_running(void);

/* The core lock (recursive). Not from interrupts. */
void net_core_lock(void);
void net_core_unlock(void);
/* Stops the device unless the caller may change the stack now (see above). */
void net_core_check_locked(void);

/* Runs fn(context) on the core thread after what was handed over before; from any thread. */
void net_core_call(NetCoreCallback fn, void* context);
/* The same, and waits until it has run; from a thread prepared with net_thread_init (on the
 * core thread itself it runs at once). */
void net_core_call_wait(NetCoreCallback fn, void* context);

/* Prepares the calling thread for network use (again: nothing more happens). */
void net_thread_init(void);
/* Undoes it; a thread that was not prepared is left as it is. */
void net_thread_deinit(void);
bool net_thread_is_ready(void);
/* Stops the device when the core runs and the calling thread is not prepared. */
void net_thread_check(void);

#ifdef __cplusplus
}
#endif

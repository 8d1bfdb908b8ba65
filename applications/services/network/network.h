/*
 * Network start-up: the device's TCP/IP stack comes up once at boot, before anything uses it.
 * The start hook starts the stack's core thread, waits until it runs and then creates the record
 * "network", which holds no object: opening it means waiting until networking is up.
 *
 * Every thread that uses sockets or the networking kit calls network_init_current_thread before
 * its first network call and network_deinit_current_thread before it ends; a thread that has not
 * stops the device with a fatal check when it first uses the kit.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_NETWORK "network"

/* The type clients open "network" as; the record holds NULL. */
typedef struct Network Network;

/* The on-system-start hook: starts the stack, waits for it, creates "network". */
void network_on_system_start(void);

/* Prepares the calling thread for network use; network is what "network" opened to. */
void network_init_current_thread(Network* network);
/* Undoes it, before the thread ends. */
void network_deinit_current_thread(Network* network);

#ifdef __cplusplus
}
#endif

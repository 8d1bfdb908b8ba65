/*
 * The networking kit as a whole. What the device's stack keeps for every thread (its core
 * thread, the interface table, its limited endpoints, the listeners on the device's own
 * loopback, the managers that follow the table) and the resolver's settings are process-wide:
 * on the device a reset clears them; on the host board the tests bring them back to power-on
 * between boots.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Back to power-on: the stack's core not running; the interface table at the board's defaults
 * (USB port 80 on 127.0.0.1:8080 and port 23 on 127.0.0.1:2323, Wi-Fi up at 192.168.1.20), with
 * no DHCP server and no status callbacks; every endpoint of the stack free and no listener on
 * the device's loopback; no resolver and an empty name table. Managers and connections of an
 * earlier boot are forgotten, not closed: they went with its kernel. Before a boot only. */
void net_kit_reset(void);

#ifdef __cplusplus
}
#endif

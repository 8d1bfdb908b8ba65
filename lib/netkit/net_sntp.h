/*
 * SNTP client: one request to a time server over UDP, one checked answer. The device keeps its
 * real-time clock right with it.
 *
 * A request is a connection of its manager. Its handler sees NetEventConnect, then either
 * NetEventSntpTime with the server's time or NetEventError with why there is none (no answer
 * within the time-out, an answer that is not a usable server time), then NetEventClose. Only an
 * answer from a synchronised server (mode server, stratum 1 to 15, leap indicator not "alarm")
 * that echoes this request's transmit timestamp counts.
 */
#pragma once

#include <stdint.h>

#include "net_mgr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Asks the server at url ("udp://host:port"; a host name is looked up) for the time, giving it
 * timeout_ms (board time, from now) to answer. Never NULL. Owner thread. */
NetConn* net_sntp_connect(NetMgr* mgr, const char* url, uint32_t timeout_ms, NetEventHandler fn,
                          void* fn_data);

#ifdef __cplusplus
}
#endif

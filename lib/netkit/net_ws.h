/*
 * WebSocket server connections: the upgrade of an HTTP request (in its message event), text,
 * binary, ping and pong messages both ways, and the close handshake. Every message the peer
 * sends arrives as NetEventWsMessage with its opcode, control frames included (pings are also
 * answered with a pong by the kit). Messages above NET_WS_MAX_MESSAGE bytes and broken frames
 * end the connection with the matching close code.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "net_http.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NET_WS_MAX_MESSAGE (64 * 1024)

typedef enum {
    NetWsOpText = 1,
    NetWsOpBinary = 2,
    NetWsOpClose = 8,
    NetWsOpPing = 9,
    NetWsOpPong = 10,
} NetWsOp;

typedef struct {
    NetWsOp op;
    NetStr data; /* the payload; for a close, the status code (2 bytes) and the reason */
} NetWsMessage;

/* In the message event of a request carrying "Sec-WebSocket-Key": answers 101 (with the
 * caller's extra header lines, or NULL) and makes the connection a WebSocket, announced by
 * NetEventWsOpen once the event returns. False, with nothing sent, when the request has no key.
 * Calling it anywhere else is misuse. */
bool net_ws_upgrade(NetConn* conn, NetHttpMessage* hm, const char* extra_headers);
/* Queues one unfragmented message; false when the connection is no (open) WebSocket. */
bool net_ws_send(NetConn* conn, NetWsOp op, const void* data, size_t len);
/* Starts the close handshake with a status code and a reason (NULL for none). */
void net_ws_close(NetConn* conn, uint16_t code, const char* reason);

#ifdef __cplusplus
}
#endif

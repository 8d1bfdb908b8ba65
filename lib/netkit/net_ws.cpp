/*
 * Runs the server side of WebSocket on a kit connection, with the wslay library doing the framing.
 * net_ws_upgrade answers the HTTP handshake with an accept value derived from the client's key;
 * net_ws_start then switches the connection to kWs, whose attach creates a wslay server context
 * held in proto_state. Received bytes are pulled from the connection's recv buffer, outgoing frame
 * bytes go to its send buffer, and each whole message is emitted as NetEventWsMessage. Sends and
 * closes made during a receive only queue; the flush after the receive writes them.
 */
#include "net_ws.h"

#include <string.h>
#include <toolbox/digest.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <wslay/wslay.h>

#include "net_base64.h"
#include "net_mgr_internal.h"

#define TAG "NetWs"

namespace {

// Appended to the client's key before SHA-1 to form Sec-WebSocket-Accept.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

NetConnImpl* conn_of(void* user_data) {
    return static_cast<NetConnImpl*>(user_data);
}

// WOULDBLOCK tells wslay the input is used up for now, so it stops reading instead of failing;
// consumed bytes are removed from the front of recv.
ssize_t ws_recv_bytes(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int, void* user) {
    NetConnImpl* c = conn_of(user);
    if (c->recv.len == 0) {
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    size_t n = c->recv.len < len ? c->recv.len : len;
    memcpy(buf, c->recv.data, n);
    net_buf_remove(&c->recv, 0, n);
    return ssize_t(n);
}

// Never reports a short write: every frame byte is buffered in send for the connection to write
// later.
ssize_t ws_send_bytes(wslay_event_context_ptr, const uint8_t* data, size_t len, int, void* user) {
    NetConnImpl* c = conn_of(user);
    net_buf_append(&c->send, data, len);
    net_budget_count(c);
    return ssize_t(len);
}

void ws_message(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg, void* user) {
    NetConnImpl* c = conn_of(user);
    // Messages that arrive once the connection is closed or marked to close are dropped.
    if (c->closed || c->close_now) return;
    NetWsMessage m{NetWsOp(arg->opcode),
                   NetStr{reinterpret_cast<const char*>(arg->msg), arg->msg_length}};
    net_conn_emit(c, NetEventWsMessage, &m);
}

struct WsState {
    wslay_event_context_ptr ctx;
    bool in_recv;  // inside the framing layer's receive: sends wait until it returns
};

WsState* state_of(NetConnImpl* c) {
    return static_cast<WsState*>(c->proto_state);
}
wslay_event_context_ptr ctx_of(NetConnImpl* c) {
    return c->proto_state ? state_of(c)->ctx : nullptr;
}

void ws_attach(NetConnImpl* c) {
    static const wslay_event_callbacks callbacks = {
        ws_recv_bytes, ws_send_bytes, nullptr, nullptr, nullptr, nullptr, ws_message};
    wslay_event_context_ptr ctx = nullptr;
    // Running out of memory for the context is fatal.
    vemi_check(wslay_event_context_server_init(&ctx, &callbacks, c) == 0,
               "no memory for a WebSocket");
    wslay_event_config_set_max_recv_msg_length(ctx, NET_WS_MAX_MESSAGE);
    // calloc leaves in_recv false.
    WsState* st = static_cast<WsState*>(calloc(1, sizeof(WsState)));
    st->ctx = ctx;
    c->proto_state = st;
    c->is_websocket = true;
}

void ws_detach(NetConnImpl* c) {
    // Returns at once when nothing is attached; clearing proto_state makes ctx_of return null
    // afterwards.
    if (!c->proto_state) return;
    wslay_event_context_free(ctx_of(c));
    free(c->proto_state);
    c->proto_state = nullptr;
}

// Lets the framing layer send what it has queued, and ends the connection once both sides
// have finished (close handshake done, or a protocol error answered).
void ws_flush(NetConnImpl* c) {
    wslay_event_context_ptr ctx = ctx_of(c);
    if (!ctx) return;
    // A send failure closes the connection at once.
    if (wslay_event_send(ctx) != 0) {
        c->close_now = true;
        return;
    }
    // Neither reading nor writing wanted means the close handshake or error answer is done: close
    // once the send buffer is written.
    if (!wslay_event_want_read(ctx) && !wslay_event_want_write(ctx)) c->close_after_send = true;
}

void ws_recv(NetConnImpl* c) {
    WsState* st = state_of(c);
    // Set around the receive so net_ws_send and net_ws_close called from a message event only
    // queue; ws_flush below sends them.
    st->in_recv = true;
    int r = wslay_event_recv(st->ctx);
    st->in_recv = false;
    // Any receive failure reports NetEventError and closes at once, without flushing.
    if (r != 0) {
        net_conn_emit(c, NetEventError, const_cast<char*>("WebSocket failure"));
        c->close_now = true;
        return;
    }
    ws_flush(c);
}

void ws_eof(NetConnImpl*) {}

const NetProtocol kWs = {ws_attach, ws_recv, ws_eof, nullptr, ws_detach, nullptr, nullptr};

// Open means: protocol is kWs, a context exists, and the connection is not closed.
bool is_open_ws(NetConnImpl* c) {
    return c->proto == &kWs && c->proto_state && !c->closed;
}

}  // namespace

// The open event runs before the request bytes are dropped; frames that came right after the
// request are then fed in, unless the open handler closed the connection.
void net_ws_start(NetConnImpl* c, NetHttpMessage* hm, size_t request_len) {
    net_conn_set_protocol(c, &kWs);
    net_conn_emit(c, NetEventWsOpen, hm);
    net_buf_remove(&c->recv, 0, request_len);
    if (is_open_ws(c) && c->recv.len) ws_recv(c);
}

bool net_ws_upgrade(NetConn* conn, NetHttpMessage* hm, const char* extra_headers) {
    NetConnImpl* c = static_cast<NetConnImpl*>(conn);
    NetStr* key = net_http_get_header(hm, "Sec-WebSocket-Key");
    // Keys over 64 bytes are refused so joined can hold key and GUID.
    if (!key || key->len == 0 || key->len > 64) return false;
    // Fatal when called outside the request's message event.
    vemi_check(net_http_mark_upgrade(c),
               "WebSocket upgrade outside an HTTP request's message event");
    // 64 key bytes plus the GUID and its NUL; only key->len + 36 bytes are hashed, e.g. 60 for a
    // 24-character key.
    char joined[64 + sizeof kGuid];
    memcpy(joined, key->ptr, key->len);
    memcpy(joined + key->len, kGuid, sizeof kGuid - 1);
    uint8_t digest[DIGEST_SHA1_SIZE];
    size_t digest_len = digest_calc(DigestSha1, joined, key->len + sizeof kGuid - 1, digest);
    char accept[NET_BASE64_ENCODED_SIZE(DIGEST_SHA1_SIZE)];
    net_base64_encode(digest, digest_len, accept, sizeof accept);
    // Each extra header line must end in "\r\n"; the final "\r\n" then ends the header block.
    net_conn_printf(
        conn,
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: %s\r\n%s\r\n",
        accept, extra_headers ? extra_headers : "");
    return true;
}

bool net_ws_send(NetConn* conn, NetWsOp op, const void* data, size_t len) {
    NetConnImpl* c = static_cast<NetConnImpl*>(conn);
    if (!is_open_ws(c)) return false;
    wslay_event_msg msg{uint8_t(op), static_cast<const uint8_t*>(data), len};
    if (wslay_event_queue_msg(ctx_of(c), &msg) != 0) return false;
    // Outside a receive the frame is written at once.
    if (!state_of(c)->in_recv) ws_flush(c);
    return true;
}

void net_ws_close(NetConn* conn, uint16_t code, const char* reason) {
    NetConnImpl* c = static_cast<NetConnImpl*>(conn);
    if (!is_open_ws(c)) return;
    size_t len = reason ? strlen(reason) : 0;
    // 120 bytes of reason plus the 2-byte code stay within the 125-byte control-frame payload
    // limit.
    if (len > 120) len = 120;
    wslay_event_queue_close(ctx_of(c), code, reinterpret_cast<const uint8_t*>(reason), len);
    if (!state_of(c)->in_recv) ws_flush(c);
}

#include "net_http.h"

#include <llhttp.h>
#include <stdio.h>
#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi/core/vemi_kernel.h>

#include <atomic>

#include "net_kit_internal.h"
#include "net_mgr_internal.h"
#include "net_url.h"

#define TAG "NetHttp"

namespace {

// ---- parsing ----

struct ParseState {
    NetHttpMessage* hm;
    bool headers_complete;
    bool too_many_headers;
    bool in_value;
    bool folded;  // a header value continued on the next line (obsolete folding)
};

ParseState* state_of(llhttp_t* p) {
    return static_cast<ParseState*>(p->data);
}

// Spans arrive whole (the parser sees the whole head at once); a span split anyway is joined.
void extend(NetStr* s, const char* at, size_t len) {
    if (s->ptr && s->ptr + s->len == at) {
        s->len += len;
    } else {
        *s = NetStr{at, len};
    }
}

int on_method(llhttp_t* p, const char* at, size_t len) {
    extend(&state_of(p)->hm->method, at, len);
    return 0;
}

int on_url(llhttp_t* p, const char* at, size_t len) {
    extend(&state_of(p)->hm->uri, at, len);
    return 0;
}

int on_status(llhttp_t* p, const char* at, size_t len) {
    extend(&state_of(p)->hm->reason, at, len);
    return 0;
}

int on_version(llhttp_t* p, const char* at, size_t len) {
    extend(&state_of(p)->hm->proto, at, len);
    return 0;
}

int on_header_field(llhttp_t* p, const char* at, size_t len) {
    ParseState* st = state_of(p);
    NetHttpMessage* hm = st->hm;
    if (st->in_value || hm->header_count == 0) {
        if (hm->header_count == NET_HTTP_MAX_HEADERS) {
            st->too_many_headers = true;
            return -1;
        }
        hm->headers[hm->header_count++] = NetHttpHeader{{at, 0}, {"", 0}};
        st->in_value = false;
    }
    extend(&hm->headers[hm->header_count - 1].name, at, len);
    return 0;
}

int on_header_value(llhttp_t* p, const char* at, size_t len) {
    ParseState* st = state_of(p);
    NetHttpHeader& h = st->hm->headers[st->hm->header_count - 1];
    if (!st->in_value) {
        h.value = NetStr{at, 0};
    } else if (h.value.ptr + h.value.len != at) {
        st->folded = true;  // the parser hands a folded line over as a span of its own
    }
    st->in_value = true;
    extend(&h.value, at, len);
    return 0;
}

int on_headers_complete(llhttp_t* p) {
    state_of(p)->headers_complete = true;
    return HPE_PAUSED;
}

const llhttp_settings_t* parser_settings() {
    static llhttp_settings_t settings = [] {
        llhttp_settings_t s;
        llhttp_settings_init(&s);
        s.on_method = on_method;
        s.on_url = on_url;
        s.on_status = on_status;
        s.on_version = on_version;
        s.on_header_field = on_header_field;
        s.on_header_value = on_header_value;
        s.on_headers_complete = on_headers_complete;
        return s;
    }();
    return &settings;
}

// Length of the head (through its blank line) at the start of text, or 0 when incomplete.
size_t head_length(const char* text, size_t len) {
    for (size_t i = 0; i < len; i++) {
        if (text[i] != '\n') continue;
        if (i + 1 < len && text[i + 1] == '\n') return i + 2;
        if (i + 2 < len && text[i + 1] == '\r' && text[i + 2] == '\n') return i + 3;
    }
    return 0;
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

// Header names are tokens: nothing empty, no white space (a space before the colon included).
// Values lose the white space around them.
bool check_and_trim_headers(NetHttpMessage* hm) {
    for (size_t i = 0; i < hm->header_count; i++) {
        NetStr name = hm->headers[i].name;
        if (name.len == 0) return false;
        for (size_t k = 0; k < name.len; k++)
            if (is_space(name.ptr[k])) return false;
        NetStr& value = hm->headers[i].value;
        while (value.len && is_space(value.ptr[0])) {
            value.ptr++;
            value.len--;
        }
        while (value.len && is_space(value.ptr[value.len - 1])) value.len--;
    }
    return true;
}

// "http://host:port/path?query" names the device's own path: the authority is the Host
// header's business. What is left may start at the query ("http://host?x"); the split below
// makes its empty path the root.
void strip_absolute_form(NetStr* uri) {
    constexpr size_t kScheme = sizeof "http://" - 1;
    if (uri->len < kScheme || !net_str_case_eq(NetStr{uri->ptr, kScheme}, "http://")) return;
    const char* end = uri->ptr + uri->len;
    const char* path = uri->ptr + kScheme;
    while (path < end && *path != '/' && *path != '?') path++;
    *uri = NetStr{path, size_t(end - path)};
}

int parse(const char* text, size_t len, NetHttpMessage* hm, llhttp_type_t type) {
    memset(hm, 0, sizeof *hm);
    size_t head = head_length(text, len < NET_HTTP_MAX_HEAD ? len : NET_HTTP_MAX_HEAD);
    if (head == 0) return len >= NET_HTTP_MAX_HEAD ? NetHttpParseTooLarge : NetHttpParseIncomplete;
    llhttp_t parser;
    llhttp_init(&parser, type, parser_settings());
    ParseState st{hm, false, false, false, false};
    parser.data = &st;
    llhttp_errno_t err = llhttp_execute(&parser, text, head);
    if (st.too_many_headers) return NetHttpParseTooLarge;
    if (err == HPE_INVALID_VERSION) return NetHttpParseVersion;
    if (err != HPE_PAUSED || !st.headers_complete || st.folded) return NetHttpParseBad;
    // A request line without a version is HTTP/0.9, which has no headers and no status line.
    if (parser.http_major == 0) return NetHttpParseBad;
    if (parser.http_major != 1) return NetHttpParseVersion;
    if (!check_and_trim_headers(hm)) return NetHttpParseBad;

    if (hm->proto.ptr && hm->proto.ptr >= text + 5 && memcmp(hm->proto.ptr - 5, "HTTP/", 5) == 0) {
        hm->proto.ptr -= 5;
        hm->proto.len += 5;
    }
    if (type == HTTP_REQUEST) {
        strip_absolute_form(&hm->uri);
        const char* q = static_cast<const char*>(memchr(hm->uri.ptr, '?', hm->uri.len));
        if (q) {
            hm->query = NetStr{q + 1, size_t(hm->uri.ptr + hm->uri.len - q - 1)};
            hm->uri.len = size_t(q - hm->uri.ptr);
        } else {
            hm->query = NetStr{hm->uri.ptr + hm->uri.len, 0};
        }
        if (hm->uri.len == 0) hm->uri = NetStr{"/", 1};
    } else {
        hm->status = llhttp_get_status_code(&parser);
        if (!hm->reason.ptr) hm->reason = NetStr{"", 0};
    }
    hm->has_content_length = (parser.flags & F_CONTENT_LENGTH) != 0;
    hm->chunked = (parser.flags & F_CHUNKED) != 0;
    hm->content_length = hm->has_content_length ? size_t(parser.content_length) : 0;
    hm->keep_alive = llhttp_should_keep_alive(&parser) != 0;
    if (type == HTTP_REQUEST && (parser.flags & F_TRANSFER_ENCODING))
        return NetHttpParseUnsupported;
    if (parser.content_length > (uint64_t(1) << 40)) return NetHttpParseBad;

    hm->head = NetStr{text, head};
    size_t body = len - head;
    if (hm->has_content_length && body > hm->content_length) body = hm->content_length;
    hm->body = NetStr{text + head, body};
    hm->message = NetStr{text, head + body};
    return int(head);
}

}  // namespace

int net_http_parse_request(const char* text, size_t len, NetHttpMessage* hm) {
    return parse(text, len, hm, HTTP_REQUEST);
}

int net_http_parse_response(const char* text, size_t len, NetHttpMessage* hm) {
    return parse(text, len, hm, HTTP_RESPONSE);
}

NetStr* net_http_get_header(NetHttpMessage* hm, const char* name) {
    for (size_t i = 0; i < hm->header_count; i++)
        if (net_str_case_eq(hm->headers[i].name, name)) return &hm->headers[i].value;
    return nullptr;
}

int net_http_get_var(NetStr text, const char* name, char* dst, size_t dst_size) {
    vemi_check(name && dst && dst_size > 0, "query variable without a name or a buffer");
    dst[0] = '\0';
    size_t name_len = strlen(name);
    size_t i = 0;
    while (i < text.len) {
        size_t end = i;
        while (end < text.len && text.ptr[end] != '&') end++;
        const char* eq = static_cast<const char*>(memchr(text.ptr + i, '=', end - i));
        size_t key_len = eq ? size_t(eq - (text.ptr + i)) : end - i;
        if (eq && key_len == name_len && memcmp(text.ptr + i, name, name_len) == 0) {
            int n = net_url_decode(eq + 1, size_t(text.ptr + end - eq - 1), dst, dst_size, true);
            if (n < 0) dst[0] = '\0';
            return n;
        }
        i = end + 1;
    }
    return -1;
}

namespace {

struct StatusText {
    int status;
    const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {411, "Length Required"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {426, "Upgrade Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

}  // namespace

const char* net_http_status_text(int status) {
    for (const StatusText& s : kStatusTexts)
        if (s.status == status) return s.text;
    return "Unknown";
}

// ---- server connections ----

namespace {

// A file reply is read straight into the connection's send buffer, as much as its window has
// room for, in reads of at least half the window (or what is left of the file): few large reads
// from the card, and a send buffer of one fixed size for as long as the file goes out.
constexpr size_t kFileWindow = NET_CONN_SEND_WINDOW;
constexpr size_t kFileMinRead = kFileWindow / 2;
// File replies being streamed by every server of the device together (NET_HTTP_FILE_STREAMS).
std::atomic<int> file_streams{0};

struct FileStream {
    const NetFs* fs;
    void* file;
    size_t remaining;
};

struct ServerState {
    bool headers_done;         // the current request's headers event was raised
    bool keep_alive;           // of the current request
    bool head_request;         // the current request is a HEAD: replies go without their body
    bool in_message;           // inside the message event
    bool upgrade;              // a WebSocket upgrade was asked for in the message event
    FileStream file;           // a file reply still being sent
    uint32_t last_activity;    // tick of the last byte received or reply sent
    uint32_t head_started;     // tick when the unfinished request head was first seen
    bool head_pending;         // an unfinished request head is in recv
    bool request_open;         // bytes of a request not yet whole are in recv
    uint32_t request_started;  // tick when they began
    bool deferred;             // requests wait in recv for the next round (their turn is over)
};

// A request head must arrive whole, and a connection must not stay silent, within this time:
// slow or silent clients cannot hold the server's connection slots for ever.
constexpr uint32_t kIdleTimeoutMs = 30000;
// Requests one connection has answered in one poll round: a client pipelining without pause
// takes its turn like the others, one request a round, instead of holding the one CPU for a
// whole window of replies (a 404 costs a round trip to the storage service).
constexpr int kRequestsPerRound = 1;
// A client from the open network that has not passed its owner's access check gets this long
// for a whole request, head and body, however steadily its bytes trickle in.
constexpr uint32_t kOpenNetworkRequestMs = NET_HTTP_OPEN_NETWORK_REQUEST_MS;

ServerState* server_state(NetConnImpl* c);
void server_recv(NetConnImpl* c);
bool still_http(NetConnImpl* c);

void server_attach(NetConnImpl* c) {
    c->proto_state = calloc(1, sizeof(ServerState));
    static_cast<ServerState*>(c->proto_state)->last_activity = vemi_get_tick();
}

void file_stop(NetConnImpl* c, ServerState* st) {
    if (st->file.file) {
        st->file.fs->close(st->file.file);
        file_streams--;
    }
    st->file = FileStream{};
    c->proto_busy = false;
}

void server_detach(NetConnImpl* c) {
    ServerState* st = static_cast<ServerState*>(c->proto_state);
    if (!st) return;
    file_stop(c, st);
    free(st);
    c->proto_state = nullptr;
}

// Sends more of a file reply while the send buffer is short of its window and, for a client
// from outside, its side has room (otherwise the round's poll picks it up again once the buffer
// drained).
void file_pump(NetConnImpl* c, ServerState* st) {
    while (st->file.file && (c->send.len == 0 || !net_budget_tight(c))) {
        size_t room = c->send.len < kFileWindow ? kFileWindow - c->send.len : 0;
        size_t want = st->file.remaining < room ? st->file.remaining : room;
        if (want < kFileMinRead && want < st->file.remaining) return;  // wait for the drain
        size_t got = 0;
        if (want) {
            net_buf_reserve(&c->send, want);
            got = st->file.fs->read(st->file.file, c->send.data + c->send.len, want);
            if (got == 0) {
                // The file shrank under the reply: its length was promised, so the connection
                // ends.
                VEMI_LOG_W(TAG, "File ended early, closing the connection");
                file_stop(c, st);
                c->close_now = true;
                return;
            }
            c->send.len += got;
            net_budget_count(c);
            st->file.remaining -= got;
        }
        if (st->file.remaining == 0) {
            file_stop(c, st);
            if (!st->keep_alive) c->close_after_send = true;
            net_mgr_request_pass(c->mgr);  // pipelined requests may be waiting
        }
    }
}

void server_writable(NetConnImpl* c) {
    ServerState* st = server_state(c);
    if (st->file.file) {
        file_pump(c, st);
    } else if (c->recv.len && !c->close_after_send) {
        server_recv(c);
    }
}

void error_reply(NetConnImpl* c, int status) {
    ServerState* st = server_state(c);
    st->keep_alive = false;
    net_http_reply(c, status, "Content-Type: text/plain\r\n", "%s\n", net_http_status_text(status));
    c->close_after_send = true;
    c->recv.len = 0;
}

enum class Expect { Nothing, Continue, Unknown };

Expect expectation(NetHttpMessage* hm) {
    NetStr* expect = net_http_get_header(hm, "Expect");
    if (!expect) return Expect::Nothing;
    return net_str_case_eq(*expect, "100-continue") ? Expect::Continue : Expect::Unknown;
}

// A client from the open network that the owner has not let through: whole requests within a
// deadline that a trickle of bytes does not move.
bool on_the_clock(const NetConnImpl* c) {
    return c->iface == NetIfaceWifi && !c->is_client && !c->trusted;
}

void server_poll(NetConnImpl* c) {
    ServerState* st = server_state(c);
    if (st->deferred) {
        st->deferred = false;
        server_recv(c);
        if (!still_http(c)) return;  // taken over, upgraded or ending
    }
    uint32_t now = vemi_get_tick();
    if (st->file.file && c->send.len == 0) file_pump(c, st);  // it waited for room
    if (st->request_open && on_the_clock(c) && now - st->request_started >= kOpenNetworkRequestMs) {
        error_reply(c, 408);
        return;
    }
    if (st->file.file || st->in_message || c->send.len || c->close_after_send) {
        st->last_activity = now;  // a reply is going out: the client is not the one waiting
        return;
    }
    if (c->recv.len && !st->headers_done) {
        if (!st->head_pending) {
            st->head_pending = true;
            st->head_started = now;
        } else if (now - st->head_started >= kIdleTimeoutMs) {
            error_reply(c, 408);  // a trickle of bytes never making a whole head
            return;
        }
    } else {
        st->head_pending = false;
    }
    if (now - st->last_activity < kIdleTimeoutMs) return;
    if (c->recv.len)
        error_reply(c, 408);  // a request started and never finished
    else
        c->close_now = true;  // an idle keep-alive connection
}

bool server_idle(const NetConnImpl* c, uint32_t* since) {
    const ServerState* st = static_cast<const ServerState*>(c->proto_state);
    if (c->recv.len || c->send.len || st->file.file || st->in_message || c->close_after_send)
        return false;
    *since = st->last_activity;
    return true;
}

const NetProtocol kServer = {server_attach, server_recv, nullptr,    server_writable,
                             server_detach, server_poll, server_idle};

ServerState* server_state(NetConnImpl* c) {
    return static_cast<ServerState*>(c->proto_state);
}

bool still_http(NetConnImpl* c) {
    return c->proto == &kServer && !c->closed && !c->close_now && !c->close_after_send;
}

// The next request waits while the replies before it have not drained (the connection's
// socket is not read meanwhile either: TCP holds the rest back).
bool replies_pending(const NetConnImpl* c, const ServerState* st) {
    if (st->file.file || st->in_message) return true;
    return c->send.len >= NET_CONN_SEND_WINDOW || (c->send.len > 0 && net_budget_tight(c));
}

// A body read whole must fit its side's share; otherwise the client may try again later. An
// admitted body has its room taken at once: requests whose heads arrive together would all see
// the same free share and, admitted together, wait for room that their bodies then hold.
bool body_fits(NetConnImpl* c, size_t head, size_t body) {
    size_t total = head + body;
    size_t growth = total > c->recv.size ? total - c->recv.size : 0;
    if (growth <= net_budget_room(c)) {
        if (growth > 0) {
            c->recv.data = static_cast<uint8_t*>(realloc(c->recv.data, total));
            c->recv.size = total;
            net_budget_count(c);
        }
        return true;
    }
    uint32_t more;
    if (!net_log_limit_allow(&net_kit.refused_body, &more)) return false;
    if (more) {
        VEMI_LOG_W(TAG,
                   "No room for a body of %zu bytes on %s, refusing it (%lu more since the "
                   "last line)",
                   body, net_iface_name(c->iface), (unsigned long)more);
    } else {
        VEMI_LOG_W(TAG, "No room for a body of %zu bytes on %s, refusing it", body,
                   net_iface_name(c->iface));
    }
    return false;
}

void refuse_busy(NetConnImpl* c) {
    ServerState* st = server_state(c);
    st->keep_alive = false;
    net_http_reply(c, 503, "Content-Type: text/plain\r\nRetry-After: 1\r\n", "%s\n",
                   net_http_status_text(503));
    c->close_after_send = true;
    c->recv.len = 0;
}

int parse_error_status(int result) {
    switch (result) {
        case NetHttpParseTooLarge:
            return 431;
        case NetHttpParseUnsupported:
            return 501;
        case NetHttpParseVersion:
            return 505;
        default:
            return 400;
    }
}

void server_recv(NetConnImpl* c) {
    uint32_t now = vemi_get_tick();
    if (still_http(c)) server_state(c)->last_activity = now;
    for (int answered = 0; still_http(c) && c->recv.len > 0; answered++) {
        ServerState* st = server_state(c);
        if (replies_pending(c, st)) return;
        if (answered == kRequestsPerRound) {
            st->deferred = true;
            net_mgr_request_pass(c->mgr);
            return;
        }
        if (!st->request_open) {
            st->request_open = true;
            st->request_started = now;
        }
        NetHttpMessage hm;
        int head =
            net_http_parse_request(reinterpret_cast<const char*>(c->recv.data), c->recv.len, &hm);
        if (head == NetHttpParseIncomplete) return;
        if (head < 0) return error_reply(c, parse_error_status(head));
        if (!st->headers_done) {
            st->headers_done = true;
            st->keep_alive = hm.keep_alive;
            st->head_request = net_str_eq(hm.method, "HEAD");
            Expect expect = expectation(&hm);
            if (expect == Expect::Unknown) return error_reply(c, 417);
            size_t sent_before = c->send.len;
            net_conn_emit(c, NetEventHttpHeaders, &hm);
            bool taken_over = c->proto != &kServer;
            if (c->closed || c->close_now || c->close_after_send) return;
            if (taken_over) {
                if (expect == Expect::Continue && c->send.len == sent_before)
                    net_conn_printf(c, "HTTP/1.1 100 Continue\r\n\r\n");
                return;
            }
            if (hm.content_length > NET_HTTP_MAX_BODY) return error_reply(c, 413);
            if (!body_fits(c, size_t(head), hm.content_length)) return refuse_busy(c);
            // The client waits for a go-ahead before a large body, whoever reads it.
            if (expect == Expect::Continue && c->send.len == sent_before)
                net_conn_printf(c, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        size_t total = size_t(head) + hm.content_length;
        if (c->recv.len < total) return;
        st->headers_done = false;
        st->request_open = false;
        st->in_message = true;
        net_conn_emit(c, NetEventHttpMessage, &hm);
        st->in_message = false;
        if (c->closed || c->proto != &kServer) return;
        if (st->upgrade) {
            st->upgrade = false;
            net_ws_start(c, &hm, total);
            return;
        }
        net_buf_remove(&c->recv, 0, total);
    }
}

}  // namespace

bool net_http_mark_upgrade(NetConnImpl* c) {
    if (c->proto != &kServer || !server_state(c)->in_message) return false;
    server_state(c)->upgrade = true;
    return true;
}

// A whole reply is queued: a request that did not ask for keep-alive ends with it.
static void reply_queued(NetConnImpl* c) {
    if (c->proto == &kServer && !server_state(c)->keep_alive) c->close_after_send = true;
}

// A reply to HEAD says what GET would have sent, without the body.
static bool body_wanted(NetConnImpl* c) {
    return c->proto != &kServer || !server_state(c)->head_request;
}

static void send_reply(NetConn* conn, int status, const char* headers, const char* body,
                       size_t len) {
    NetConnImpl* c = static_cast<NetConnImpl*>(conn);
    net_conn_printf(conn, "HTTP/1.1 %d %s\r\n%sContent-Length: %zu\r\n\r\n", status,
                    net_http_status_text(status), headers ? headers : "", len);
    if (body_wanted(c)) net_conn_send(conn, body, len);
    reply_queued(c);
}

void net_http_reply(NetConn* conn, int status, const char* headers, const char* body_format, ...) {
    va_list args;
    va_start(args, body_format);
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof small, body_format ? body_format : "", copy);
    va_end(copy);
    if (n < 0) n = 0;
    if (size_t(n) < sizeof small) {
        send_reply(conn, status, headers, small, size_t(n));
    } else {
        char* big = static_cast<char*>(malloc(size_t(n) + 1));
        vsnprintf(big, size_t(n) + 1, body_format, args);
        send_reply(conn, status, headers, big, size_t(n));
        free(big);
    }
    va_end(args);
}

NetConn* net_http_listen(NetMgr* mgr, const char* url, NetEventHandler fn, void* fn_data) {
    return net_mgr_listen_with(mgr, url, fn, fn_data, &kServer);
}

bool net_http_file_stream_free(void) {
    return file_streams.load() < NET_HTTP_FILE_STREAMS;
}

void net_http_send_file_body(NetConnImpl* c, const NetFs* fs, void* file, size_t size) {
    if (!file || size == 0) {
        if (file) fs->close(file);
        return reply_queued(c);
    }
    if (c->proto != &kServer) {
        // Not an HTTP server connection (taken over): the file goes in one go.
        uint8_t chunk[4096];
        size_t got;
        while ((got = fs->read(file, chunk, sizeof chunk)) > 0) net_conn_send(c, chunk, got);
        fs->close(file);
        return;
    }
    ServerState* st = server_state(c);
    st->file = FileStream{fs, file, size};
    file_streams++;
    c->proto_busy = true;
    file_pump(c, st);
}

void net_http_detach(NetConn* conn) {
    NetConnImpl* c = static_cast<NetConnImpl*>(conn);
    vemi_check(c && !c->is_listener, "no connection to detach");
    net_conn_set_protocol(c, nullptr);
}

// ---- client connections ----

namespace {

struct ClientState {
    bool headers_done;
};

void client_attach(NetConnImpl* c) {
    c->proto_state = calloc(1, sizeof(ClientState));
}

void client_detach(NetConnImpl* c) {
    if (c->proto_state) free(c->proto_state);
    c->proto_state = nullptr;
}

void client_fail(NetConnImpl* c, const char* text) {
    net_conn_emit(c, NetEventError, const_cast<char*>(text));
    c->close_now = true;
}

bool has_no_body(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

void client_recv(NetConnImpl* c);
void client_eof(NetConnImpl* c);
const NetProtocol kClientProto = {client_attach, client_recv, client_eof, nullptr,
                                  client_detach, nullptr,     nullptr};

void client_recv(NetConnImpl* c) {
    while (c->proto == &kClientProto && !c->closed && !c->close_now && c->recv.len > 0) {
        ClientState* st = static_cast<ClientState*>(c->proto_state);
        NetHttpMessage hm;
        int head =
            net_http_parse_response(reinterpret_cast<const char*>(c->recv.data), c->recv.len, &hm);
        if (head == NetHttpParseIncomplete) return;
        if (head < 0) return client_fail(c, "bad HTTP response");
        if (hm.status >= 100 && hm.status < 200) {  // interim answers carry nothing for us
            net_buf_remove(&c->recv, 0, size_t(head));
            continue;
        }
        if (!st->headers_done) {
            st->headers_done = true;
            net_conn_emit(c, NetEventHttpHeaders, &hm);
            if (c->proto != &kClientProto || c->closed || c->close_now) return;
        }
        if (hm.chunked) return client_fail(c, "chunked responses are not supported");
        size_t body = has_no_body(hm.status) ? 0 : hm.content_length;
        if (!hm.has_content_length && !has_no_body(hm.status)) {
            // The body runs until the server closes.
            if (c->recv.len - size_t(head) > NET_HTTP_MAX_BODY)
                client_fail(c, "response too large");
            return;
        }
        if (body > NET_HTTP_MAX_BODY) return client_fail(c, "response too large");
        size_t total = size_t(head) + body;
        if (c->recv.len < total) return;
        st->headers_done = false;
        hm.body.len = body;
        hm.message.len = total;
        net_conn_emit(c, NetEventHttpMessage, &hm);
        if (c->proto != &kClientProto || c->closed) return;
        net_buf_remove(&c->recv, 0, total);
    }
}

void client_eof(NetConnImpl* c) {
    ClientState* st = static_cast<ClientState*>(c->proto_state);
    NetHttpMessage hm;
    int head = c->recv.len ? net_http_parse_response(reinterpret_cast<const char*>(c->recv.data),
                                                     c->recv.len, &hm)
                           : NetHttpParseIncomplete;
    if (head > 0 && st->headers_done && !hm.has_content_length && !hm.chunked) {
        hm.body = NetStr{hm.head.ptr + head, c->recv.len - size_t(head)};
        hm.message = NetStr{hm.head.ptr, c->recv.len};
        st->headers_done = false;
        net_conn_emit(c, NetEventHttpMessage, &hm);
        c->recv.len = 0;
    } else if (c->recv.len > 0 || st->headers_done) {
        net_conn_emit(c, NetEventError,
                      const_cast<char*>("connection closed before the response was complete"));
    }
}

}  // namespace

NetConn* net_http_connect(NetMgr* mgr, const char* url, NetEventHandler fn, void* fn_data) {
    return net_mgr_connect_with(mgr, url, fn, fn_data, &kClientProto);
}

/*
 * HTTP/1.1 over the connection manager: the server side (listeners whose connections parse
 * requests, keep-alive and pipelining, Content-Length bodies, limits, the reply operation,
 * static files through a NetFs adapter) and a small client (GET with the response head first,
 * then the whole body, or the body streamed to a connection that takes itself over).
 *
 * A server connection raises NetEventHttpHeaders once per request as soon as its head has
 * arrived (a handler may take the connection over there with net_http_detach and read the body
 * itself as raw data), then NetEventHttpMessage with the whole body. Heads above
 * NET_HTTP_MAX_HEAD bytes or NET_HTTP_MAX_HEADERS lines get 431, bodies above
 * NET_HTTP_MAX_BODY that nobody streams get 413, malformed requests 400, HTTP versions other
 * than 1.x 505, an Expect other than 100-continue 417, a body its side's buffers have no room
 * for 503 (net_mgr.h); each of these closes the connection after the reply. A HEAD request is
 * the owner's to answer as GET: its replies go without their body. The next request of a
 * connection is not looked at while replies before it have not drained.
 *
 * A client of the open network (Wi-Fi) gets NET_HTTP_OPEN_NETWORK_REQUEST_MS for each whole
 * request, head and body, until its owner marks the connection trusted; others must only not
 * stay silent for 30 s, nor take longer than that over one head.
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>

#include "net_fs.h"
#include "net_mgr.h"
#include "net_str.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NET_HTTP_MAX_HEADERS 40
#define NET_HTTP_MAX_HEAD 8192
#define NET_HTTP_MAX_BODY (64 * 1024)
#define NET_HTTP_OPEN_NETWORK_REQUEST_MS 10000
/* File replies streamed at once by all the device's servers together; each holds a send buffer
 * of NET_CONN_SEND_WINDOW while it goes out. A file asked for beyond them gets 503 with
 * Retry-After. */
#define NET_HTTP_FILE_STREAMS 16

typedef struct {
    NetStr name;
    NetStr value;
} NetHttpHeader;

/* A parsed request or response; every slice points into the connection's receive buffer (or
 * the text given to the parser) and is valid during the event. */
typedef struct {
    NetStr method; /* request: "GET" */
    NetStr uri;    /* request: the path, without the query */
    NetStr query;  /* request: the text after '?', empty when there is none */
    NetStr proto;  /* "HTTP/1.1" */
    int status;    /* response: 200 */
    NetStr reason; /* response: "OK" */
    NetHttpHeader headers[NET_HTTP_MAX_HEADERS];
    size_t header_count;
    NetStr head;           /* start line and headers, through the blank line */
    NetStr body;           /* the body; at the headers event the part received so far */
    NetStr message;        /* head and body */
    size_t content_length; /* announced body size; 0 without Content-Length */
    bool has_content_length;
    bool chunked;
    bool keep_alive;
} NetHttpMessage;

typedef enum {
    NetHttpParseIncomplete = 0,
    NetHttpParseBad = -1,         /* not HTTP */
    NetHttpParseTooLarge = -2,    /* head or header count above the limits */
    NetHttpParseUnsupported = -3, /* a request body with a transfer coding */
    NetHttpParseVersion = -4,     /* an HTTP version other than 1.x */
} NetHttpParseResult;

/* Parses the head at the start of text. Returns the head's length, or a NetHttpParseResult.
 * The body slice covers what text holds of the announced body. Header values come without the
 * white space around them; a request target in absolute form ("http://host/path") reads as its
 * path. Bad: a start line without a version, a header name that is empty or holds white space
 * (a space before the colon), a header line folded onto the next. */
int net_http_parse_request(const char* text, size_t len, NetHttpMessage* hm);
int net_http_parse_response(const char* text, size_t len, NetHttpMessage* hm);

/* The value of the first header with this name (any case), or NULL. */
NetStr* net_http_get_header(NetHttpMessage* hm, const char* name);

/* Reads variable name from a query or form text ("a=1&b=x%20y") into dst, URL-decoded, with
 * its NUL. Returns the value's length; -1 when the variable is missing, badly encoded, or
 * longer than dst_size - 1 bytes (an over-long value reads as missing). */
int net_http_get_var(NetStr text, const char* name, char* dst, size_t dst_size);

/* "OK", "Not Found"...; "Unknown" for codes without a standard phrase. */
const char* net_http_status_text(int status);

/* Sends a whole reply: the status line with its standard phrase, the caller's header lines
 * (each ending in "\r\n"; NULL for none), Content-Length, and the formatted body. A request
 * that did not ask for keep-alive has its connection closed after the reply. */
void net_http_reply(NetConn* conn, int status, const char* headers, const char* body_format, ...)
    __attribute__((format(printf, 4, 5)));

/* Listeners and connections that speak HTTP (see net_mgr_listen / net_mgr_connect). */
NetConn* net_http_listen(NetMgr* mgr, const char* url, NetEventHandler fn, void* fn_data);
NetConn* net_http_connect(NetMgr* mgr, const char* url, NetEventHandler fn, void* fn_data);

/* Takes the connection off the HTTP parser: from now on its bytes arrive as NetEventRead and
 * stay in conn->recv for the owner. */
void net_http_detach(NetConn* conn);

/* ---- Static files ---- */

typedef struct {
    const NetFs* fs;
    const char* root_dir;      /* serve_dir: the folder that request paths are under */
    const char* mime_types;    /* extra "ext=type" pairs, comma-separated; "*" matches any */
    const char* extra_headers; /* header lines added to every file reply */
} NetHttpServeOpts;

/* Answers a GET or HEAD for the request's path under root_dir: the file, or "index.html" of a
 * folder (as net_http_serve_file); 404 when there is none (folders are never listed), 400 for a
 * path that would leave the root, 405 for other methods. */
void net_http_serve_dir(NetConn* conn, NetHttpMessage* hm, const NetHttpServeOpts* opts);
/* Answers with the file at path: 404 when it is missing, 503 with Retry-After when it exists
 * but cannot be opened now (a writer has it) or too many files are being sent. */
void net_http_serve_file(NetConn* conn, NetHttpMessage* hm, const char* path,
                         const NetHttpServeOpts* opts);
/* The content type for path: the first matching pair of custom, else the built-in table. */
NetStr net_http_mime_type(const char* path, const char* custom);

#ifdef __cplusplus
}
#endif

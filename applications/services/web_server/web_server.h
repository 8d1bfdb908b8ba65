/*
 * The web server service ("WebSrv"): the device's only HTTP listener, port 80 on every
 * interface (Wi-Fi, USB network and the device's own loopback), and the request router.
 *
 * Requests walk lists of handler rows. The root list holds the HTTP API under "/api" (with its
 * access gate), the API's CORS pre-flight answer and the static web files; each API family
 * runs a list of its own over the rest of the path (http_handle_request / http_handle_headers).
 * An endpoint may take a connection over (a streamed upload, a WebSocket, data posted from
 * another thread) by filling the connection's ConnectionContext.
 *
 * Everything here runs on the server thread. Other threads reach a connection only through a
 * wake-up: net_mgr_wakeup(web_srv_get_mgr(), conn_id, data, len), delivered as on_wakeup.
 */
#pragma once

#include <netkit/net_fs.h>
#include <netkit/net_http.h>
#include <netkit/net_ws.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The service thread's entry; never returns. */
int32_t web_srv_start(void* context);

/* The server's connection manager: timers on the server thread, wake-ups from other threads.
 * NULL until the server is up. */
NetMgr* web_srv_get_mgr(void);

/* ---- Handler rows and lists ---- */

typedef enum {
    HttpHandlerCustom = 0, /* hooks of an endpoint */
    HttpHandlerFile = 1,   /* one file */
    HttpHandlerDir = 2,    /* the files under a folder */
} HttpHandlerType;

/* A hook gets the path left after its row's uri (without one leading "/"), the connection, the
 * request and the row's context; it returns whether it handled the request. */
typedef bool (*HttpHandlerHook)(const char* path, NetConn* conn, NetHttpMessage* hm, void* context);

/* A constant table row. */
typedef struct {
    const char* uri;    /* path prefix (plain text; "" matches every path) */
    const char* method; /* glob over the method: "GET", "*" */
    HttpHandlerType type;
    /* File and Dir rows */
    const char* path; /* the file, or the folder request paths are under */
    const char* mime_types_custom;
    const char* extra_headers;
    /* Custom rows */
    void* (*ctx_alloc)(void);
    void (*ctx_free)(void* context);
    HttpHandlerHook on_request; /* the whole request has arrived */
    HttpHandlerHook on_headers; /* the head has arrived, the body not yet */
} HttpHandler;

/* Rows for the tables. */
#define HTTP_HANDLER_CUSTOM(uri, method, ctx_alloc, ctx_free, on_request, on_headers)  \
    {                                                                                  \
        (uri), (method), HttpHandlerCustom, NULL, NULL, NULL, (ctx_alloc), (ctx_free), \
            (on_request), (on_headers)                                                 \
    }
#define HTTP_HANDLER_FILE(uri, method, path, mime_types_custom, extra_headers)                \
    {                                                                                         \
        (uri), (method), HttpHandlerFile, (path), (mime_types_custom), (extra_headers), NULL, \
            NULL, NULL, NULL                                                                  \
    }
#define HTTP_HANDLER_DIR(uri, method, path, mime_types_custom, extra_headers)                      \
    {                                                                                              \
        (uri), (method), HttpHandlerDir, (path), (mime_types_custom), (extra_headers), NULL, NULL, \
            NULL, NULL                                                                             \
    }

typedef struct HttpHandlerInstance {
    const HttpHandler* handler;
    void* context;
    struct HttpHandlerInstance* next;
} HttpHandlerInstance;

/* A singly linked list of rows, walked from the head. */
typedef struct {
    HttpHandlerInstance* head;
} HttpHandlersList_t;

/* Makes the row's context (Custom rows with ctx_alloc) and puts the row at the head. */
void http_handler_add(HttpHandlersList_t* list, const HttpHandler* row);
/* Adds a whole table, last row first, so that the list is walked in table order. */
void http_handler_add_table(HttpHandlersList_t* list, const HttpHandler* rows, size_t count);
/* Frees every row's context and the list's entries. */
void http_handler_list_free(HttpHandlersList_t* list);

/* Offers a whole request to the rows whose uri prefixes path and whose method pattern matches,
 * in list order, until one handles it; File and Dir rows always do. */
bool http_handle_request(const char* path, HttpHandlersList_t* list, NetConn* conn,
                         NetHttpMessage* hm);
/* The same walk at the header stage, over Custom rows with a header hook. */
bool http_handle_headers(const char* path, HttpHandlersList_t* list, NetConn* conn,
                         NetHttpMessage* hm);

/* ---- Connections that an endpoint takes over ---- */

/* Kept in the connection's user-data area, zero on a fresh connection. A non-zero first slot
 * (ws.on_open or raw.on_data) marks the connection as taken over: its bytes are no longer read
 * as HTTP requests. An endpoint that fills it clears it again in its on_close. */
typedef struct {
    union {
        struct {
            void (*on_open)(NetConn* conn);
            void (*on_message)(NetConn* conn, NetWsMessage* message);
        } ws;
        struct {
            void (*on_data)(NetConn* conn, NetBuf* recv);
        } raw;
    };
    void (*on_close)(NetConn* conn);
    void (*on_wakeup)(NetConn* conn, const void* data, size_t len);
    void* context;
} ConnectionContext;

ConnectionContext* http_connection_context(NetConn* conn);

/* ---- Files ---- */

/* The file-system adapter over the storage service that the file server and the upload
 * endpoints use. It never waits for a path another client holds open. */
const NetFs* http_fs_get(void);

#ifdef __cplusplus
}
#endif

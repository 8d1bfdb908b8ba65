// Handler lists and the walk that offers a request to their rows.

#include <netkit/net_glob.h>
#include <string.h>
#include <vemi/core/check.h>

#include "web_server.h"
#include "web_server_i.h"

namespace {

// HEAD is answered for what GET serves: the server sends the reply's head only.
NetStr routed_method(const NetHttpMessage* hm) {
    // HEAD is routed as GET, so a row whose method pattern matches "GET" also takes HEAD requests.
    return net_str_eq(hm->method, "HEAD") ? NetStr{"GET", 3} : hm->method;
}

bool row_matches(const HttpHandler* row, const char* path, const NetHttpMessage* hm) {
    // A plain byte-prefix test followed by the method glob. For example, uri "/api" matches path
    // "/api/version", and method "*" matches every method.
    size_t uri_len = strlen(row->uri);
    NetStr method = routed_method(hm);
    return strncmp(path, row->uri, uri_len) == 0 &&
           net_glob_match(row->method, strlen(row->method), method.ptr, method.len);
}

// The path after the row's uri, without one leading "/".
const char* sub_path(const HttpHandler* row, const char* path) {
    const char* rest = path + strlen(row->uri);
    // For uri "/api", the path "/api/version" gives "version" and the path "/api" gives "".
    return *rest == '/' ? rest + 1 : rest;
}

}  // namespace

extern "C" {

void http_handler_add(HttpHandlersList_t* list, const HttpHandler* row) {
    vemi_check(list && row && row->uri && row->method, "handler row without uri or method");
    vemi_check(row->type == HttpHandlerCustom || row->path, "file row without a path");
    auto* instance = static_cast<HttpHandlerInstance*>(malloc(sizeof(HttpHandlerInstance)));
    instance->handler = row;
    // File and Dir rows, and Custom rows without ctx_alloc, get a null context, which the hooks
    // then receive.
    instance->context =
        row->type == HttpHandlerCustom && row->ctx_alloc ? row->ctx_alloc() : nullptr;
    // Each row is put at the head, so the row added last is walked first.
    instance->next = list->head;
    list->head = instance;
}

void http_handler_add_table(HttpHandlersList_t* list, const HttpHandler* rows, size_t count) {
    // Adding from the last row back leaves rows[0] at the head. Rows A, B, C are added as C, B, A
    // and walked as A, B, C.
    for (size_t i = count; i > 0; i--) http_handler_add(list, &rows[i - 1]);
}

void http_handler_list_free(HttpHandlersList_t* list) {
    vemi_check(list);
    while (HttpHandlerInstance* instance = list->head) {
        // Unlinks the entry before freeing it. A context is handed to ctx_free only when the row
        // has one.
        list->head = instance->next;
        if (instance->context && instance->handler->ctx_free)
            instance->handler->ctx_free(instance->context);
        free(instance);
    }
}

bool http_handle_request(const char* path, HttpHandlersList_t* list, NetConn* conn,
                         NetHttpMessage* hm) {
    vemi_check(path && list && conn && hm);
    for (HttpHandlerInstance* i = list->head; i; i = i->next) {
        const HttpHandler* row = i->handler;
        if (!row_matches(row, path, hm)) continue;
        switch (row->type) {
            // File and Dir rows end the walk whatever happens, since http_static_serve answers on
            // its own, with 404 when nothing fits.
            case HttpHandlerFile:
                http_static_serve(conn, hm, row, false);
                return true;
            case HttpHandlerDir:
                http_static_serve(conn, hm, row, true);
                return true;
            case HttpHandlerCustom:
                // A Custom row that returns false lets later matching rows try. When no row
                // handles the request, the caller answers 400.
                if (row->on_request && row->on_request(sub_path(row, path), conn, hm, i->context))
                    return true;
                break;
        }
    }
    return false;
}

bool http_handle_headers(const char* path, HttpHandlersList_t* list, NetConn* conn,
                         NetHttpMessage* hm) {
    vemi_check(path && list && conn && hm);
    for (HttpHandlerInstance* i = list->head; i; i = i->next) {
        const HttpHandler* row = i->handler;
        // Only Custom rows with a header hook take part here. File and Dir rows wait for the whole
        // request.
        if (row->type != HttpHandlerCustom || !row->on_headers || !row_matches(row, path, hm))
            continue;
        if (row->on_headers(sub_path(row, path), conn, hm, i->context)) return true;
    }
    return false;
}

}  // extern "C"

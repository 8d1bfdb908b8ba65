// The web server thread: one listener for port 80 on every interface, one connection manager
// polled for the life of the device, and one event handler that routes every connection's
// events through the root table or to the endpoint that took the connection over.

#include <network/network.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi/core/record.h>

#include <atomic>

#include "http_api.h"
#include "web_server_i.h"

#define TAG "WebSrv"

static_assert(sizeof(ConnectionContext) <= NET_CONN_USER_DATA_SIZE,
              "the connection context lives in the connection's user-data area");

namespace {

constexpr uint32_t kPollTimeoutMs = 1000;
// Request paths longer than this are not routed: refused, unread, before any row sees them.
constexpr size_t kPathMax = 512;

bool cors_preflight(const char*, NetConn* conn, NetHttpMessage*, void*) {
    net_http_reply(conn, 200, HTTP_API_CORS_HEADERS, "%s", "");
    return true;
}

// The device's own web files: a page about the device, and whatever the API's users add.
const HttpHandler handlers_root[] = {
    http_api_root_handler,
    HTTP_HANDLER_CUSTOM("/api", "OPTIONS", nullptr, nullptr, cors_preflight, nullptr),
    HTTP_HANDLER_DIR("", "GET", "/assets/www/", nullptr, HTTP_API_CORS_HEADERS),
};

struct WebServer {
    HttpHandlersList_t root;
    std::atomic<NetMgr*> mgr;
};

WebServer web_server;
std::atomic<const UsbNetwork*> usb_link{nullptr};

bool taken_over(const ConnectionContext* ctx) {
    return ctx->raw.on_data != nullptr;
}

// The request path as text; false when it is too long to route.
bool request_path(const NetHttpMessage* hm, char (&path)[kPathMax]) {
    int n = snprintf(path, sizeof path, "%.*s", int(hm->uri.len), hm->uri.ptr);
    return n >= 0 && size_t(n) < sizeof path;
}

void event_handler(NetConn* conn, NetEvent event, void* event_data) {
    auto* list = static_cast<HttpHandlersList_t*>(conn->fn_data);
    ConnectionContext* ctx = http_connection_context(conn);
    switch (event) {
        case NetEventRead:
            if (!conn->is_websocket && taken_over(ctx)) ctx->raw.on_data(conn, &conn->recv);
            break;
        case NetEventClose:
            if (ctx->on_close) ctx->on_close(conn);
            break;
        case NetEventHttpHeaders: {
            auto* hm = static_cast<NetHttpMessage*>(event_data);
            char path[kPathMax];
            if (request_path(hm, path)) {
                http_handle_headers(path, list, conn, hm);
            } else {
                http_api_refuse(conn, hm, 400, "Bad Request");
            }
            break;
        }
        case NetEventHttpMessage: {
            if (taken_over(ctx)) break;
            auto* hm = static_cast<NetHttpMessage*>(event_data);
            char path[kPathMax];
            if (!request_path(hm, path) || !http_handle_request(path, list, conn, hm))
                http_api_reply_error(conn, 400, "Bad Request");
            break;
        }
        case NetEventWsOpen:
            if (ctx->ws.on_open) ctx->ws.on_open(conn);
            break;
        case NetEventWsMessage:
            if (ctx->ws.on_message)
                ctx->ws.on_message(conn, static_cast<NetWsMessage*>(event_data));
            break;
        case NetEventWakeup:
            if (ctx->on_wakeup) {
                auto* wakeup = static_cast<NetWakeup*>(event_data);
                ctx->on_wakeup(conn, wakeup->data, wakeup->len);
            }
            break;
        default:  // accepts, polls, errors (a close follows): nothing to route
            break;
    }
}

}  // namespace

NetConn* web_server_listen_list(NetMgr* mgr, HttpHandlersList_t* root) {
    NetConn* listener = net_http_listen(mgr, "http://0.0.0.0", event_handler, root);
    if (!listener) VEMI_LOG_E(TAG, "No interface takes the HTTP listener");
    web_server.mgr = mgr;
    return listener;
}

NetConn* web_server_listen(NetMgr* mgr) {
    vemi_check(!web_server.root.head, "the web server listens once");
    http_handler_add_table(&web_server.root, handlers_root,
                           sizeof handlers_root / sizeof handlers_root[0]);
    return web_server_listen_list(mgr, &web_server.root);
}

void web_server_set_usb_network(const UsbNetwork* usb_network) {
    usb_link = usb_network;
}

const UsbNetwork* web_server_usb_network(void) {
    return usb_link.load();
}

void web_server_forget(void) {
    web_server.mgr = nullptr;
    http_handler_list_free(&web_server.root);
}

extern "C" {

ConnectionContext* http_connection_context(NetConn* conn) {
    vemi_check(conn);
    return reinterpret_cast<ConnectionContext*>(conn->user_data);
}

NetMgr* web_srv_get_mgr(void) {
    return web_server.mgr.load();
}

int32_t web_srv_start(void* context) {
    (void)context;
    auto* network = static_cast<Network*>(vemi_record_open(RECORD_NETWORK));
    network_init_current_thread(network);
    web_server_set_usb_network(static_cast<UsbNetwork*>(vemi_record_open(RECORD_USB_NETWORK)));
    NetMgr* mgr = net_mgr_alloc();
    web_server_listen(mgr);
    for (;;) net_mgr_poll(mgr, kPollTimeoutMs);
}

}  // extern "C"

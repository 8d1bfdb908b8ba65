// The HTTP API under "/api": the access gate, the API version, the "access" endpoint and the
// table of endpoint families.
//
// Every request under "/api" passes the gate at its header stage, before any body is read, and
// each request on a keep-alive or pipelined connection passes it again. A refused request is
// answered, taken off the HTTP parser and its connection closed once the answer is out.
//
// The computer on the USB cable and the device itself are trusted by address, but only for
// requests that are their own: a browser on that computer sends requests for any web page it
// shows, and a page of another site (or a name of another site that resolves to the device)
// must not borrow that trust. Such cross-site requests are judged as any other client's.

#include "http_api.h"

#include <files/json_config.h>
#include <netkit/net_glob.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <toolbox/secret_seal.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi/core/vemi_kernel.h>

#include "http_token_guard.h"
#include "web_server_i.h"

#define TAG "HttpApi"

namespace {

// Purpose label of the sealed access key.
constexpr char kKeyPurpose[] = "api.key";
// Settings keys: the mode, and the key, sealed (or in plain text in a file from before keys
// were sealed: still read, and sealed at the next save).
constexpr char kModeKey[] = "access_mode";
constexpr char kKeyKey[] = "access_key";

constexpr const char* kModeNames[] = {"disabled", "enabled", "key"};

bool key_length_valid(size_t len) {
    return len >= HTTP_API_ACCESS_KEY_MIN && len <= HTTP_API_ACCESS_KEY_MAX;
}

// A key every client can send back in a header: 4 to 10 visible ASCII characters (no space,
// no control character, nothing a header line could not carry).
bool key_usable(const char* key, size_t len) {
    if (!key_length_valid(len)) return false;
    for (size_t i = 0; i < len; i++)
        if (key[i] <= ' ' || key[i] > '~') return false;
    return true;
}

// ---- Query variables ----

// Whether the query names the variable at all ("name=..."), readable or not.
bool query_names(NetStr query, const char* name) {
    size_t name_len = strlen(name);
    const char* p = query.ptr;
    const char* end = query.ptr + query.len;
    while (p < end) {
        const char* amp = static_cast<const char*>(memchr(p, '&', size_t(end - p)));
        const char* stop = amp ? amp : end;
        if (size_t(stop - p) > name_len && memcmp(p, name, name_len) == 0 && p[name_len] == '=')
            return true;
        p = stop + 1;
    }
    return false;
}

// A query variable read whole, however long (the caller judges its length), or missing.
class QueryVar {
   public:
    QueryVar(NetStr query, const char* name)
        : text_(static_cast<char*>(malloc(query.len + 1))),
          len_(net_http_get_var(query, name, text_, query.len + 1)),
          given_(query_names(query, name)) {}
    ~QueryVar() { free(text_); }
    QueryVar(const QueryVar&) = delete;
    QueryVar& operator=(const QueryVar&) = delete;

    bool present() const { return len_ >= 0; }
    // Named in the query but not decodable: neither present nor simply absent.
    bool unreadable() const { return given_ && len_ < 0; }
    const char* text() const { return text_; }
    size_t len() const { return len_ < 0 ? 0 : size_t(len_); }

   private:
    char* text_;
    int len_;
    bool given_;
};

// ---- The access settings ----

void set_key(ApiRootCtx* ctx, const char* key, size_t len) {
    memset(ctx->access_key, 0, sizeof ctx->access_key);
    memcpy(ctx->access_key, key, len);
}

// The stored key, sealed or (from an older file) in plain text. Empty when there is none, when
// it is not a usable key, or when it is sealed but does not open on this device: a damaged seal
// is never taken for a plain-text key equal to its own text.
void load_key(JsonConfig* config, ApiRootCtx* ctx) {
    VemiString* text = vemi_string_alloc();
    if (json_config_read_str(config, kKeyKey, text, nullptr) == JsonConfigStatusOk) {
        const char* stored = vemi_string_get_cstr(text);
        char key[HTTP_API_ACCESS_KEY_MAX];
        size_t len = 0;
        SecretSealStatus status = secret_unseal(kKeyPurpose, stored, key, sizeof key, &len);
        if (status == SecretSealOk) {
            if (key_usable(key, len)) set_key(ctx, key, len);
        } else if (status == SecretSealErrorFormat && !secret_seal_is_sealed(stored)) {
            len = vemi_string_size(text);
            if (key_usable(stored, len)) set_key(ctx, stored, len);
        } else {
            VEMI_LOG_W(TAG, "Stored access key does not open: %s", secret_seal_status_text(status));
        }
        memset(key, 0, sizeof key);
    }
    vemi_string_free(text);
}

// Read once at start. Anything unreadable leaves the gate closed: only the USB network and the
// device itself get through.
void load_access(ApiRootCtx* ctx) {
    ctx->access_mode = ApiAccessDisabled;
    set_key(ctx, "", 0);
    JsonConfig* config = json_config_alloc();
    if (json_config_try_open(config, HTTP_API_ACCESS_SETTINGS_PATH) == JsonConfigStatusError) {
        VEMI_LOG_W(TAG, "Cannot read %s: access disabled", HTTP_API_ACCESS_SETTINGS_PATH);
        json_config_free(config);
        return;
    }
    int32_t mode = ApiAccessDisabled;
    json_config_read_int(config, kModeKey, &mode, nullptr);
    load_key(config, ctx);
    json_config_free(config);
    if (mode < ApiAccessDisabled || mode > ApiAccessKeyRequired) {
        VEMI_LOG_W(TAG, "Unknown access mode %ld: access disabled", long(mode));
        mode = ApiAccessDisabled;
    }
    // "key" without a usable key fails closed; the other modes need no key.
    if (mode == ApiAccessKeyRequired && !ctx->access_key[0]) {
        VEMI_LOG_W(TAG, "Access mode key without a usable key: access disabled");
        mode = ApiAccessDisabled;
    }
    ctx->access_mode = ApiAccessMode(mode);
}

// Writes the mode and the key (sealed, in place of any plain-text one) in one save, so that the
// file holds either all of the change or none of it. False when the card or the file refused.
bool save_access(ApiAccessMode mode, const char* key) {
    JsonConfig* config = json_config_alloc();
    if (json_config_try_open(config, HTTP_API_ACCESS_SETTINGS_PATH) == JsonConfigStatusError) {
        json_config_free(config);
        return false;
    }
    if (key[0]) {
        VemiString* sealed = vemi_string_alloc();
        secret_seal(kKeyPurpose, key, strlen(key), sealed);
        json_config_write_str(config, kKeyKey, vemi_string_get_cstr(sealed));
        vemi_string_free(sealed);
    }
    json_config_write_int(config, kModeKey, int32_t(mode));
    return json_config_free(config) == JsonConfigStatusOk;
}

// ---- The gate ----

bool is_websocket_upgrade(NetHttpMessage* hm) {
    return net_str_eq(hm->method, "GET") && net_http_get_header(hm, "Sec-WebSocket-Key");
}

// The computer on the USB cable: a connection that came in on the link from one of the
// addresses the link's DHCP server leases.
bool is_usb_computer(const NetConn* conn) {
    const UsbNetwork* usb = web_server_usb_network();
    return conn->iface == NetIfaceUsb && usb && usb_network_is_dhcp_addr(usb, conn->remote.ip);
}

// Compares a token with the key in time that depends on neither: every byte of the key's
// buffer is looked at, whatever matches.
bool token_matches(const char* token, size_t token_len,
                   const char (&key)[HTTP_API_ACCESS_KEY_MAX + 1]) {
    size_t key_len = strlen(key);
    volatile unsigned diff = token_len != key_len;
    for (size_t i = 0; i < HTTP_API_ACCESS_KEY_MAX; i++) {
        unsigned char given = i < token_len ? static_cast<unsigned char>(token[i]) : 0;
        diff = diff | (given ^ static_cast<unsigned char>(key[i]));
    }
    return diff == 0;
}

// ---- Cross-site requests ----

bool is_digits(NetStr text) {
    if (text.len == 0 || text.len > 5) return false;
    for (size_t i = 0; i < text.len; i++)
        if (text.ptr[i] < '0' || text.ptr[i] > '9') return false;
    return true;
}

// Whether "name[:port]" names addr: its address in dotted form, or other_name, with addr's port
// or (when port_optional) no port at all.
bool names_address(NetStr name, NetStr port, const NetAddr& addr, const char* other_name,
                   bool port_optional) {
    char dotted[16];
    snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", addr.ip[0], addr.ip[1], addr.ip[2], addr.ip[3]);
    if (!net_str_case_eq(name, dotted) && !(other_name && net_str_case_eq(name, other_name)))
        return false;
    if (port.len == 0) return port_optional;
    char digits[8];
    snprintf(digits, sizeof digits, "%u", addr.port);
    return net_str_eq(port, digits);
}

// Whether a Host value names this device as the client reached it: its address on the
// interface, its host name on the USB link, or the host-side address the client connected to
// (127.0.0.1:8080 for a browser on this computer).
bool host_names_device(const NetConn* conn, NetStr host) {
    const char* colon = static_cast<const char*>(memchr(host.ptr, ':', host.len));
    NetStr name = colon ? NetStr{host.ptr, size_t(colon - host.ptr)} : host;
    NetStr port =
        colon ? NetStr{colon + 1, size_t(host.ptr + host.len - colon - 1)} : NetStr{"", 0};
    if (colon && !is_digits(port)) return false;
    const char* loopback_name = conn->iface == NetIfaceLoopback ? "localhost" : nullptr;
    if (names_address(name, port, conn->local, loopback_name, true)) return true;
    if (conn->host_local.port != 0 &&
        names_address(name, port, conn->host_local,
                      conn->host_local.ip[0] == 127 ? "localhost" : nullptr, false))
        return true;
    const UsbNetwork* usb = web_server_usb_network();
    if (conn->iface == NetIfaceUsb && usb && port.len == 0) {
        // The host name, alone or as the link's mDNS name.
        const char* own = usb->settings.hostname;
        size_t own_len = strlen(own);
        if (net_str_case_eq(name, own)) return true;
        if (name.len == own_len + 6 && net_str_case_eq(NetStr{name.ptr, own_len}, own) &&
            net_str_case_eq(NetStr{name.ptr + own_len, 6}, ".local"))
            return true;
    }
    return false;
}

// A request a page of another site made, or one that reached the device under another site's
// name. Clients that say nothing of where they come from (curl, scripts, the device's own
// bridges) are not cross-site; browsers always say.
bool is_cross_site(const NetConn* conn, NetHttpMessage* hm) {
    NetStr* host = net_http_get_header(hm, "Host");
    if (host && !host_names_device(conn, *host)) return true;
    if (NetStr* origin = net_http_get_header(hm, "Origin")) {
        // The device's own pages have the origin "http://" and the Host they were loaded from.
        // A Host longer than any name and port is nobody's own origin.
        char own_origin[sizeof "http://" + 263];
        int n =
            host ? snprintf(own_origin, sizeof own_origin, "http://%.*s", int(host->len), host->ptr)
                 : -1;
        bool own = n > 0 && size_t(n) < sizeof own_origin && net_str_case_eq(*origin, own_origin);
        if (!own) return true;
    }
    NetStr* site = net_http_get_header(hm, "Sec-Fetch-Site");
    return site && !net_str_case_eq(*site, "same-origin") && !net_str_case_eq(*site, "none");
}

// A CORS pre-flight asks whether a request may be sent; it carries no token, changes nothing
// and answers nothing but the CORS lines.
bool is_preflight(NetHttpMessage* hm) {
    return net_str_eq(hm->method, "OPTIONS") &&
           net_http_get_header(hm, "Access-Control-Request-Method");
}

// ---- The gate ----

enum class Gate { Allowed, Forbidden, TooManyTries };

// The computer on the USB cable and the device itself, each only on its own interface: a Wi-Fi
// LAN may well use the same addresses.
bool is_trusted_peer(const NetConn* conn) {
    if (is_usb_computer(conn)) return true;
    static const uint8_t kLoopback[4] = {127, 0, 0, 1};
    return conn->iface == NetIfaceLoopback && memcmp(conn->remote.ip, kLoopback, 4) == 0;
}

// The token a request carries, held against the key and against the peer's wrong guesses.
// Browsers cannot set headers on a WebSocket, so there it rides in the query.
Gate check_token(const ApiRootCtx* ctx, NetConn* conn, NetHttpMessage* hm, uint32_t* wait_s) {
    if (!ctx->access_key[0]) return Gate::Forbidden;
    uint32_t now = vemi_get_tick();
    *wait_s = http_token_guard_wait_s(ctx->token_guard, conn->remote.ip, now);
    if (*wait_s > 0) return Gate::TooManyTries;
    bool given = false;
    bool matches = false;
    if (is_websocket_upgrade(hm)) {
        QueryVar token(hm->query, "x-api-token");
        given = token.present() || token.unreadable();
        matches = token.present() && token_matches(token.text(), token.len(), ctx->access_key);
    } else if (NetStr* token = net_http_get_header(hm, "X-API-Token")) {
        given = true;
        matches = token_matches(token->ptr, token->len, ctx->access_key);
    }
    if (matches) {
        http_token_guard_passed(ctx->token_guard, conn->remote.ip);
        return Gate::Allowed;
    }
    // A request without a token is no guess; a wrong one is.
    if (given) *wait_s = http_token_guard_failed(ctx->token_guard, conn->remote.ip, now);
    return *wait_s > 0 ? Gate::TooManyTries : Gate::Forbidden;
}

Gate check_access(const ApiRootCtx* ctx, NetConn* conn, NetHttpMessage* hm, uint32_t* wait_s) {
    if (is_trusted_peer(conn)) {
        if (!is_cross_site(conn, hm) || is_preflight(hm)) return Gate::Allowed;
        VEMI_LOG_D(TAG, "Cross-site request: judged as any client's");
    }
    switch (ctx->access_mode) {
        case ApiAccessEnabled:
            return Gate::Allowed;
        case ApiAccessKeyRequired:
            return check_token(ctx, conn, hm, wait_s);
        case ApiAccessDisabled:
            break;
    }
    return Gate::Forbidden;
}

enum class VersionCheck { Allowed, Unreadable, Incompatible };

// The major part of a semantic version: the digits before the first ".".
VersionCheck check_major(const char* text, size_t len) {
    const char* dot = static_cast<const char*>(memchr(text, '.', len));
    size_t digits = dot ? size_t(dot - text) : len;
    if (digits == 0) return VersionCheck::Unreadable;
    unsigned major = 0;
    for (size_t i = 0; i < digits; i++) {
        if (text[i] < '0' || text[i] > '9') return VersionCheck::Unreadable;
        if (major <= HTTP_API_VERSION_MAJOR) major = major * 10 + unsigned(text[i] - '0');
    }
    return major == HTTP_API_VERSION_MAJOR ? VersionCheck::Allowed : VersionCheck::Incompatible;
}

VersionCheck check_version(NetHttpMessage* hm) {
    if (net_glob_match("*/version", strlen("*/version"), hm->uri.ptr, hm->uri.len))
        return VersionCheck::Allowed;
    if (is_websocket_upgrade(hm)) {
        QueryVar version(hm->query, "x-api-sem-ver");
        return version.present() ? check_major(version.text(), version.len())
                                 : VersionCheck::Allowed;
    }
    NetStr* version = net_http_get_header(hm, "X-API-Sem-Ver");
    return version ? check_major(version->ptr, version->len) : VersionCheck::Allowed;
}

// The request line and query for the debug log, with secrets blotted out: the token, and the
// new key of the "access" endpoint.
void log_request(const char* path, NetHttpMessage* hm) {
    if (vemi_log_get_level() < VemiLogLevelDebug) return;
    VEMI_LOG_D(TAG, "%.*s %.*s", int(hm->method.len), hm->method.ptr, int(hm->uri.len),
               hm->uri.ptr);
    if (hm->query.len == 0) return;
    bool access = strcmp(path, "access") == 0;
    VemiString* shown = vemi_string_alloc();
    const char* p = hm->query.ptr;
    const char* end = p + hm->query.len;
    while (p < end) {
        const char* amp = static_cast<const char*>(memchr(p, '&', size_t(end - p)));
        const char* stop = amp ? amp : end;
        const char* eq = static_cast<const char*>(memchr(p, '=', size_t(stop - p)));
        NetStr name{p, size_t((eq ? eq : stop) - p)};
        bool secret =
            eq && (net_str_eq(name, "x-api-token") || (access && net_str_eq(name, "key")));
        if (secret) {
            vemi_string_cat_printf(shown, "%.*s=***", int(name.len), name.ptr);
        } else {
            vemi_string_cat_printf(shown, "%.*s", int(stop - p), p);
        }
        if (amp) vemi_string_push_back(shown, '&');
        p = stop + 1;
    }
    VEMI_LOG_D(TAG, "Query %s", vemi_string_get_cstr(shown));
    vemi_string_free(shown);
}

// ---- The "access" endpoint ----

void access_get(NetConn* conn, const ApiRootCtx* ctx) {
    http_api_reply_data(conn, 200, "\"mode\":\"%s\",\"key_valid\":%s", kModeNames[ctx->access_mode],
                        key_length_valid(strlen(ctx->access_key)) ? "true" : "false");
}

void access_post(NetConn* conn, NetHttpMessage* hm, ApiRootCtx* ctx) {
    QueryVar mode_text(hm->query, "mode");
    QueryVar key(hm->query, "key");
    int mode = -1;
    for (size_t i = 0; mode_text.present() && i < sizeof kModeNames / sizeof kModeNames[0]; i++)
        if (strcmp(mode_text.text(), kModeNames[i]) == 0) mode = int(i);
    // A key given must be usable; "key" mode needs one.
    bool key_ok = key.present() ? key_usable(key.text(), key.len())
                                : !key.unreadable() && mode != ApiAccessKeyRequired;
    if (mode < 0 || !key_ok) {
        http_api_reply_error(conn, 400, "Bad Request");
        return;
    }
    char new_key[HTTP_API_ACCESS_KEY_MAX + 1] = {};
    memcpy(new_key, key.present() ? key.text() : ctx->access_key,
           key.present() ? key.len() : strlen(ctx->access_key));
    if (!save_access(ApiAccessMode(mode), new_key)) {
        VEMI_LOG_E(TAG, "Failed to save access settings");
        http_api_reply_error(conn, 500, "Failed to save access settings");
        memset(new_key, 0, sizeof new_key);
        return;
    }
    ctx->access_mode = ApiAccessMode(mode);
    set_key(ctx, new_key, strlen(new_key));
    memset(new_key, 0, sizeof new_key);
    VEMI_LOG_I(TAG, "Access mode %s", kModeNames[mode]);
    http_api_reply_ok(conn);
}

// ---- The API table ----

bool http_api_version_callback(const char* path, NetConn* conn, NetHttpMessage*, void*) {
    if (path[0]) return false;
    http_api_reply_data(conn, 200, "\"api_semver\":\"%u.%u.%u\"", HTTP_API_VERSION_MAJOR,
                        HTTP_API_VERSION_MINOR, HTTP_API_VERSION_PATCH);
    return true;
}

// The endpoint families, in the order they are offered a request. A family's hooks decline
// whatever they do not answer, and the request goes on down the table.
const HttpHandler handlers_api_root[] = {
    HTTP_HANDLER_CUSTOM("version", "GET", nullptr, nullptr, http_api_version_callback, nullptr),
};

// ---- The "/api" row ----

void* api_root_ctx_alloc() {
    auto* ctx = static_cast<ApiRootCtx*>(malloc(sizeof(ApiRootCtx)));
    ctx->api_list = HttpHandlersList_t{};
    ctx->token_guard = http_token_guard_alloc();
    http_handler_add_table(&ctx->api_list, handlers_api_root,
                           sizeof handlers_api_root / sizeof handlers_api_root[0]);
    load_access(ctx);
    return ctx;
}

void api_root_ctx_free(void* context) {
    auto* ctx = static_cast<ApiRootCtx*>(context);
    http_handler_list_free(&ctx->api_list);
    http_token_guard_free(ctx->token_guard);
    memset(ctx->access_key, 0, sizeof ctx->access_key);
    free(ctx);
}

bool http_api_root_hdr_callback(const char* path, NetConn* conn, NetHttpMessage* hm,
                                void* context) {
    auto* ctx = static_cast<ApiRootCtx*>(context);
    log_request(path, hm);
    uint32_t wait_s = 0;
    switch (check_access(ctx, conn, hm, &wait_s)) {
        case Gate::Forbidden:
            http_api_refuse(conn, hm, 403, "Forbidden");
            return true;
        case Gate::TooManyTries:
            http_api_refuse_retry_after(conn, hm, wait_s);
            return true;
        case Gate::Allowed:
            // Let through: the kit's deadline for strangers on the open network is not its.
            conn->trusted = true;
            break;
    }
    switch (check_version(hm)) {
        case VersionCheck::Unreadable:
            http_api_refuse(conn, hm, 400, "Bad Request");
            return true;
        case VersionCheck::Incompatible:
            http_api_refuse(conn, hm, 405, "Incompatible API version");
            return true;
        case VersionCheck::Allowed:
            break;
    }
    return http_handle_headers(path, &ctx->api_list, conn, hm);
}

bool http_api_root_callback(const char* path, NetConn* conn, NetHttpMessage* hm, void* context) {
    auto* ctx = static_cast<ApiRootCtx*>(context);
    if (strcmp(path, "access") == 0) {
        if (net_str_eq(hm->method, "GET") || net_str_eq(hm->method, "HEAD")) {
            access_get(conn, ctx);
            return true;
        }
        if (net_str_eq(hm->method, "POST")) {
            access_post(conn, hm, ctx);
            return true;
        }
        return false;
    }
    return http_handle_request(path, &ctx->api_list, conn, hm);
}

}  // namespace

namespace {

// What every refusal at the header stage does after its answer: the body is never read and the
// connection ends once the answer is out.
void end_after_refusal(NetConn* conn, size_t head) {
    net_buf_remove(&conn->recv, 0, head);
    net_http_detach(conn);
    conn->close_after_send = true;
}

}  // namespace

void http_api_refuse(NetConn* conn, NetHttpMessage* hm, int status, const char* message) {
    size_t head = hm->head.len;
    http_api_reply_error(conn, status, message);
    end_after_refusal(conn, head);
}

void http_api_refuse_retry_after(NetConn* conn, NetHttpMessage* hm, uint32_t seconds) {
    size_t head = hm->head.len;
    char headers[sizeof HTTP_API_JSON_HEADERS + 32];
    snprintf(headers, sizeof headers, "%sRetry-After: %lu\r\n", HTTP_API_JSON_HEADERS,
             (unsigned long)seconds);
    net_http_reply(conn, 429, headers, "{\"error\":\"%s\"}\n", "Too Many Requests");
    end_after_refusal(conn, head);
}

extern "C" {

const HttpHandler http_api_root_handler =
    HTTP_HANDLER_CUSTOM("/api", "*", api_root_ctx_alloc, api_root_ctx_free, http_api_root_callback,
                        http_api_root_hdr_callback);

void http_api_reply_ok(NetConn* conn) {
    net_http_reply(conn, 200, HTTP_API_JSON_HEADERS, "{\"result\":\"OK\"}\n");
}

void http_api_reply_error(NetConn* conn, int status, const char* message) {
    net_http_reply(conn, status, HTTP_API_JSON_HEADERS, "{\"error\":\"%s\"}\n", message);
}

void http_api_reply_data(NetConn* conn, int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VemiString* inner = vemi_string_alloc();
    vemi_string_vprintf(inner, format, args);
    va_end(args);
    net_http_reply(conn, status, HTTP_API_JSON_HEADERS, "{%s}\n", vemi_string_get_cstr(inner));
    vemi_string_free(inner);
}

}  // extern "C"

// Static files over HTTP: a request's path under a root folder, read through the firmware's
// file-system adapter (net_fs.h) and streamed by the server connection, with its content type.
#include <stdio.h>
#include <string.h>
#include <vemi/core/check.h>

#include "net_http.h"
#include "net_mgr_internal.h"
#include "net_url.h"

namespace {

struct Mime {
    const char* ext;
    const char* type;
};

// Searched in order by net_http_mime_type only after the custom pairs; extensions compare
// case-insensitively, so "LOGO.PNG" gets "image/png".
constexpr Mime kMimeTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"wasm", "application/wasm"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"wav", "audio/wav"},
    {"mp3", "audio/mpeg"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
};

// Used for a path with no extension or one found in neither list, e.g. "/readme" or "/data.bin".
constexpr char kDefaultMime[] = "text/plain; charset=utf-8";

}  // namespace

// The extension is the text after the last dot only when that dot follows the last slash, so
// "/v1.2/file" has none. Custom pairs are scanned left to right and the first match wins; "*"
// matches even a path with no extension. With custom
// "svg=image/svg+xml,*=application/octet-stream" and "/a/b.JSON", "svg" fails, "*" matches, and
// the built-in table is never consulted. A returned custom type points into custom, so it lives as
// long as that string.
NetStr net_http_mime_type(const char* path, const char* custom) {
    const char* dot = strrchr(path, '.');
    const char* slash = strrchr(path, '/');
    NetStr ext = (dot && (!slash || dot > slash)) ? net_str_from(dot + 1) : NetStr{"", 0};
    if (custom) {
        const char* p = custom;
        while (*p) {
            const char* end = strchr(p, ',');
            if (!end) end = p + strlen(p);
            const char* eq = static_cast<const char*>(memchr(p, '=', size_t(end - p)));
            // A pair without '=' is skipped rather than ending the scan.
            if (eq) {
                NetStr key{p, size_t(eq - p)};
                char key_text[16];
                if ((key.len == 1 && key.ptr[0] == '*') ||
                    (net_str_copy(key, key_text, sizeof key_text) && ext.len &&
                     net_str_case_eq(ext, key_text)))
                    return NetStr{eq + 1, size_t(end - eq - 1)};
            }
            // Steps past the comma; at the string's end p stays on the NUL and the loop stops.
            p = *end ? end + 1 : end;
        }
    }
    for (const Mime& m : kMimeTypes)
        if (ext.len && net_str_case_eq(ext, m.ext)) return net_str_from(m.type);
    return net_str_from(kDefaultMime);
}

static void not_found(NetConn* conn) {
    net_http_reply(conn, 404, "Content-Type: text/plain\r\n", "Not Found\n");
}

// The file is there but cannot be sent now: the client asks again shortly.
static void busy(NetConn* conn) {
    net_http_reply(conn, 503, "Content-Type: text/plain\r\nRetry-After: 1\r\n",
                   "Service Unavailable\n");
}

// A stat result of 0 means missing; folders also get 404. The 200 head carries the stat size as
// Content-Length, and extra_headers sit between Content-Type and Content-Length, so each of its
// lines must end in "\r\n".
void net_http_serve_file(NetConn* conn, NetHttpMessage* hm, const char* path,
                         const NetHttpServeOpts* opts) {
    vemi_check(opts && opts->fs && path, "file serving without a file system");
    const NetFs* fs = opts->fs;
    size_t size = 0;
    int kind = fs->stat(path, &size);
    if (kind == 0 || (kind & NET_FS_DIR)) return not_found(conn);
    // HEAD opens nothing and takes no stream slot, yet sends the same head with the file's size.
    bool head_only = net_str_eq(hm->method, "HEAD");
    // Slots are checked before open so a busy server holds no file handle; an empty file skips the
    // check.
    if (!head_only && size && !net_http_file_stream_free()) return busy(conn);
    void* file = head_only ? nullptr : fs->open(path, NET_FS_READ);
    // It exists (stat said so): a failed open means a writer holds it.
    if (!head_only && !file) return busy(conn);
    NetStr mime = net_http_mime_type(path, opts->mime_types);
    net_conn_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: %.*s\r\n%sContent-Length: %zu\r\n\r\n",
                    int(mime.len), mime.ptr, opts->extra_headers ? opts->extra_headers : "", size);
    net_http_send_file_body(static_cast<NetConnImpl*>(conn), fs, file, size);
}

// Whether a decoded request path stays under its root: no ".." segment, no backslash.
static bool path_is_safe(const char* path) {
    // Requires a leading '/', then splits on runs of '/' and rejects any segment that is exactly
    // "..": "/a/../b" fails, "/a/..b" and "/a/./b" pass.
    if (path[0] != '/' || strchr(path, '\\')) return false;
    const char* p = path;
    while (*p) {
        while (*p == '/') p++;
        const char* end = strchr(p, '/');
        size_t len = end ? size_t(end - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') return false;
        p += len;
    }
    return true;
}

void net_http_serve_dir(NetConn* conn, NetHttpMessage* hm, const NetHttpServeOpts* opts) {
    vemi_check(opts && opts->fs && opts->root_dir, "file serving without a root");
    if (!net_str_eq(hm->method, "GET") && !net_str_eq(hm->method, "HEAD")) {
        net_http_reply(conn, 405, "Content-Type: text/plain\r\n", "Method Not Allowed\n");
        return;
    }
    // A decode failure, including a path over 255 bytes, answers 400 just like a path that climbs
    // out of the root.
    char decoded[256];
    if (net_url_decode(hm->uri.ptr, hm->uri.len, decoded, sizeof decoded, false) < 0 ||
        !path_is_safe(decoded)) {
        net_http_reply(conn, 400, "Content-Type: text/plain\r\n", "Bad Request\n");
        return;
    }
    size_t root_len = strlen(opts->root_dir);
    while (root_len > 0 && opts->root_dir[root_len - 1] == '/') root_len--;
    char path[320];
    int n = snprintf(path, sizeof path, "%.*s%s", int(root_len), opts->root_dir, decoded);
    // A joined path that would not fit in 319 bytes is reported as missing.
    if (n < 0 || size_t(n) >= sizeof path) return not_found(conn);
    int kind = opts->fs->stat(path, nullptr);
    if (kind & NET_FS_DIR) {
        // Request "/" with root "/www" gives "/www/", a folder ending in '/', so it becomes
        // "/www/index.html"; "/docs" becomes "/docs/index.html". A folder without that file gets
        // 404 from net_http_serve_file.
        const char* sep = path[n - 1] == '/' ? "" : "/";
        if (size_t(n) + strlen(sep) + strlen("index.html") >= sizeof path) return not_found(conn);
        strcat(path, sep);
        strcat(path, "index.html");
    }
    net_http_serve_file(conn, hm, path, opts);
}

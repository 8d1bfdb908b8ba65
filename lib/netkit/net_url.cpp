/*
 * Splits a URL into slices that all point into the caller's text, fills in a default port and TLS
 * flag from a fixed scheme table, and offers percent-decoding and dotted-IPv4 parsing.
 * net_url_parse works left to right: it rejects blanks and control bytes, finds "://", checks the
 * scheme, bounds the authority at the first '/', '?' or '#', splits off user info at the last '@',
 * then host and port, and keeps what follows up to '#' as the uri. Nothing is allocated.
 */
#include "net_url.h"

#include <string.h>

namespace {

struct SchemePort {
    const char* scheme;
    uint16_t port;
    bool tls;
};

// Matched case-insensitively; for a scheme not listed, port stays 0 and tls false.
constexpr SchemePort kSchemes[] = {
    {"http", 80, false},   {"ws", 80, false},     {"https", 443, true}, {"wss", 443, true},
    {"mqtt", 1883, false}, {"mqtts", 8883, true}, {"tcp", 0, false},    {"udp", 0, false},
};

// Returns -1 for a non-hex character so callers can reject a bad escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool net_url_parse(const char* url, NetUrl* out) {
    *out = NetUrl{};
    if (!url) return false;
    size_t n = strlen(url);
    // Scans the whole text: any byte 0x00..0x20 or DEL fails, spaces included.
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)url[i] <= 0x20 || url[i] == 0x7f) return false;
    const char* sep = strstr(url, "://");
    // sep == url rejects an empty scheme such as "://host".
    if (!sep || sep == url) return false;
    out->scheme = {url, size_t(sep - url)};
    for (size_t i = 0; i < out->scheme.len; i++) {
        char c = url[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && c >= '0' && c <= '9') || (i > 0 && (c == '+' || c == '-' || c == '.'));
        if (!ok) return false;
    }
    const char* auth = sep + 3;
    const char* end = url + n;
    const char* auth_end = auth;
    while (auth_end < end && *auth_end != '/' && *auth_end != '?' && *auth_end != '#') auth_end++;

    const char* host = auth;
    // Scanning backwards finds the last '@', so "a@b@h" gives user "a@b"; the password splits at
    // the first ':' before it, so "u:p:q@h" gives password "p:q".
    for (const char* p = auth_end; p > auth; p--) {
        if (p[-1] == '@') {
            const char* colon = static_cast<const char*>(memchr(auth, ':', size_t(p - 1 - auth)));
            if (colon) {
                out->user = {auth, size_t(colon - auth)};
                out->password = {colon + 1, size_t(p - 1 - colon - 1)};
            } else {
                out->user = {auth, size_t(p - 1 - auth)};
            }
            host = p;
            break;
        }
    }
    const char* port_start = nullptr;
    // A bracketed IPv6 literal may be followed only by ":port": "[::1]x" fails, as does a missing
    // ']'.
    if (host < auth_end && *host == '[') {
        const char* close = static_cast<const char*>(memchr(host, ']', size_t(auth_end - host)));
        if (!close) return false;
        out->host = {host + 1, size_t(close - host - 1)};
        if (close + 1 < auth_end) {
            if (close[1] != ':') return false;
            port_start = close + 2;
        }
    } else {
        // The first colon ends the host, so "a:b:c" leaves port text "b:c", which fails the digit
        // check.
        const char* colon = static_cast<const char*>(memchr(host, ':', size_t(auth_end - host)));
        out->host = {host, size_t((colon ? colon : auth_end) - host)};
        if (colon) port_start = colon + 1;
    }
    if (out->host.len == 0) return false;

    // Defaults are set before the written port is read, so an explicit port wins.
    for (const SchemePort& s : kSchemes) {
        if (net_str_case_eq(out->scheme, s.scheme)) {
            out->port = s.port;
            out->tls = s.tls;
        }
    }
    if (port_start) {
        size_t digits = size_t(auth_end - port_start);
        // At most five digits keeps the sum within uint32_t; "h:" (no digits), "h:0" and "h:65536"
        // all fail.
        if (digits == 0 || digits > 5) return false;
        uint32_t port = 0;
        for (size_t i = 0; i < digits; i++) {
            if (port_start[i] < '0' || port_start[i] > '9') return false;
            port = port * 10 + uint32_t(port_start[i] - '0');
        }
        if (port == 0 || port > 65535) return false;
        out->port = uint16_t(port);
    }
    const char* uri_end = static_cast<const char*>(memchr(auth_end, '#', size_t(end - auth_end)));
    if (!uri_end) uri_end = end;
    out->uri = (uri_end > auth_end) ? NetStr{auth_end, size_t(uri_end - auth_end)} : NetStr{"/", 1};
    if (out->uri.ptr[0] == '?') return false;  // a query needs a path before it
    return true;
}

int net_url_decode(const char* src, size_t len, char* dst, size_t dst_size, bool form) {
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        char c = src[i];
        if (c == '%') {
            // Needs two characters after '%': "%4" (len 2) fails, "%41" (len 3) passes.
            if (i + 2 >= len) return -1;
            int hi = hex_value(src[i + 1]), lo = hex_value(src[i + 2]);
            if (hi < 0 || lo < 0) return -1;
            c = char(hi * 16 + lo);
            // %00 is refused because the result is NUL-terminated and would read as cut short.
            if (c == '\0') return -1;
            i += 2;
        } else if (form && c == '+') {
            c = ' ';
        }
        // Keeps one byte for the NUL: dst_size 4 holds at most 3 decoded bytes.
        if (o + 1 >= dst_size) return -1;
        dst[o++] = c;
    }
    // With dst_size 0 even an empty src fails, since the NUL has no room.
    if (dst_size == 0) return -1;
    dst[o] = '\0';
    return int(o);
}

bool net_url_parse_ipv4(NetStr text, uint8_t out[4]) {
    size_t i = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (i >= text.len || text.ptr[i] != '.') return false;
            i++;
        }
        size_t start = i;
        uint32_t v = 0;
        // Each part takes one to three digits, leading zeros allowed ("010" reads 10); "1234"
        // fails when part 1 finds '4' instead of '.'.
        while (i < text.len && text.ptr[i] >= '0' && text.ptr[i] <= '9' && i - start < 3) {
            v = v * 10 + uint32_t(text.ptr[i] - '0');
            i++;
        }
        if (i == start || v > 255) return false;
        out[part] = uint8_t(v);
    }
    // Trailing text such as "1.2.3.4.5" fails here.
    return i == text.len;
}

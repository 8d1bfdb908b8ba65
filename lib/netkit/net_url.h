/*
 * URLs as the firmware writes them ("http://0.0.0.0", "mqtts://broker:8883", "udp://host:123"),
 * percent-decoding, and dotted IPv4 addresses.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "net_str.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    NetStr scheme;   /* "http", lower or upper case as written */
    NetStr user;     /* empty when absent */
    NetStr password; /* empty when absent */
    NetStr host;     /* without the brackets of an IPv6 literal */
    uint16_t port;   /* as written, else the scheme's usual port; 0 when there is neither */
    NetStr uri;      /* path and query; "/" when the URL has none; no fragment */
    bool tls;        /* https, wss, mqtts */
} NetUrl;

/* Splits url (which must stay alive while the slices are used). False for a text that is no
 * URL: no "scheme://", an empty host, a bad port, spaces or control characters. */
bool net_url_parse(const char* url, NetUrl* out);

/* Percent-decodes src into dst with its NUL; with form, '+' stands for a space. Returns the
 * decoded length, or -1 for a bad escape, a decoded NUL byte, or a result that does not fit. */
int net_url_decode(const char* src, size_t len, char* dst, size_t dst_size, bool form);

/* "a.b.c.d" with each part 0..255 and no extra characters. */
bool net_url_parse_ipv4(NetStr text, uint8_t out[4]);

#ifdef __cplusplus
}
#endif

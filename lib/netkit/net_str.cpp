/*
 * Helpers for NetStr slices: making one, comparing it with a C text byte for byte or ignoring
 * ASCII case, and copying it out NUL-terminated.
 */
#include "net_str.h"

#include <string.h>

NetStr net_str_from(const char* text) {
    return text ? NetStr{text, strlen(text)} : NetStr{"", 0};
}

NetStr net_str_n(const char* ptr, size_t len) {
    return NetStr{ptr, len};
}

bool net_str_eq(NetStr str, const char* text) {
    size_t n = strlen(text);
    // With n == 0, memcmp is not called, so an empty slice's pointer is never read.
    return str.len == n && (n == 0 || memcmp(str.ptr, text, n) == 0);
}

static char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool net_str_case_eq(NetStr str, const char* text) {
    size_t n = strlen(text);
    if (str.len != n) return false;
    for (size_t i = 0; i < n; i++)
        if (lower(str.ptr[i]) != lower(text[i])) return false;
    return true;
}

bool net_str_copy(NetStr str, char* dst, size_t dst_size) {
    if (dst_size == 0) return false;
    // The terminator needs a byte: a 5-byte slice fits a 6-byte dst, a 6-byte slice does not.
    if (str.len + 1 > dst_size) {
        dst[0] = '\0';
        return false;
    }
    if (str.len) memcpy(dst, str.ptr, str.len);
    dst[str.len] = '\0';
    return true;
}

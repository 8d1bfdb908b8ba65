/*
 * Byte slices: a pointer and a length into text the kit does not own (a receive buffer, a
 * JSON document). Nothing here is NUL-terminated unless said so.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char* ptr;
    size_t len;
} NetStr;

/* A slice over a NUL-terminated text (NULL gives the empty slice). */
NetStr net_str_from(const char* text);
NetStr net_str_n(const char* ptr, size_t len);
/* Byte equality with a C text. */
bool net_str_eq(NetStr str, const char* text);
/* ASCII case-insensitive equality with a C text. */
bool net_str_case_eq(NetStr str, const char* text);
/* Copies into dst (NUL-terminated); false, with dst emptied, when it does not fit. */
bool net_str_copy(NetStr str, char* dst, size_t dst_size);

#ifdef __cplusplus
}
#endif

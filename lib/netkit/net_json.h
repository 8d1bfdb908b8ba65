/*
 * JSON path getters over a JSON text held elsewhere (a request body, an MQTT payload): find a
 * value by a path such as "$.color", "$.elements[2].x" or "$", read it as a number, boolean or
 * unescaped string, and walk the members of an object or the elements of an array. A text
 * that is not valid JSON has no values at all; a value of another type reads as absent (a
 * number where a string is asked for is not a string).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "net_str.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Nesting deeper than this makes the text invalid. */
#define NET_JSON_MAX_DEPTH 32

typedef enum {
    NetJsonInvalid = 0,
    NetJsonObject,
    NetJsonArray,
    NetJsonString,
    NetJsonNumber,
    NetJsonTrue,
    NetJsonFalse,
    NetJsonNull,
} NetJsonType;

/* Offset of the value at path in json and its length in *len (may be NULL), or -1. */
int net_json_find(NetStr json, const char* path, int* len);
/* Type of the value at path (NetJsonInvalid when absent). */
NetJsonType net_json_type(NetStr json, const char* path);
bool net_json_get_number(NetStr json, const char* path, double* out);
bool net_json_get_bool(NetStr json, const char* path, bool* out);
/* The number at path truncated to long, or fallback. */
long net_json_get_long(NetStr json, const char* path, long fallback);
/* The unescaped string at path as a new heap text (the caller frees it), or NULL. */
char* net_json_get_string(NetStr json, const char* path);
/* The unescaped string at path into dst with its NUL; its length, or -1 when absent or when
 * it does not fit. */
int net_json_get_string_into(NetStr json, const char* path, char* dst, size_t dst_size);

/* Walks a container given as its own text (an object or array found by net_json_find).
 * Start with offset 0; each call fills the next member's key (empty for array elements, raw,
 * without quotes) and value and returns the offset for the following call, or 0 when there
 * are no more. */
size_t net_json_next(NetStr container, size_t offset, NetStr* key, NetStr* value);

#ifdef __cplusplus
}
#endif

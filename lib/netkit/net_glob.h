/*
 * The glob matcher of the request router: "*" matches any run of characters, "/" included (so
 * "*" + "/version" matches "/api/version"), "?" matches one character, everything else
 * itself, case-sensitively. The whole text must match.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

bool net_glob_match(const char* pattern, size_t pattern_len, const char* text, size_t text_len);

#ifdef __cplusplus
}
#endif

/*
 * VemiString: a growable, heap-allocated, NUL-terminated byte string (UTF-8 by convention),
 * owned by whoever allocated it. Positions are byte offsets; searches return VEMI_STRING_FAILURE
 * when nothing is found.
 */
#pragma once

#include <stdarg.h>

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VemiString VemiString;

#define VEMI_STRING_FAILURE ((size_t)-1)

VemiString* vemi_string_alloc(void);
VemiString* vemi_string_alloc_set(const VemiString* source);
VemiString* vemi_string_alloc_set_str(const char* text);
VemiString* vemi_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vemi_string_free(VemiString* string);

const char* vemi_string_get_cstr(const VemiString* string);
size_t vemi_string_size(const VemiString* string);
bool vemi_string_empty(const VemiString* string);
char vemi_string_get_char(const VemiString* string, size_t index);
void vemi_string_set_char(VemiString* string, size_t index, char c);
/* Makes room for `capacity` bytes without changing the text. */
void vemi_string_reserve(VemiString* string, size_t capacity);

void vemi_string_reset(VemiString* string);
void vemi_string_set(VemiString* string, const VemiString* source);
void vemi_string_set_str(VemiString* string, const char* text);
void vemi_string_set_strn(VemiString* string, const char* text, size_t length);
int vemi_string_printf(VemiString* string, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int vemi_string_vprintf(VemiString* string, const char* format, va_list args);

void vemi_string_push_back(VemiString* string, char c);
void vemi_string_cat(VemiString* string, const VemiString* tail);
void vemi_string_cat_str(VemiString* string, const char* tail);
int vemi_string_cat_printf(VemiString* string, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int vemi_string_cat_vprintf(VemiString* string, const char* format, va_list args);

/* strcmp-style ordering; the _i forms ignore ASCII case. */
int vemi_string_cmp(const VemiString* a, const VemiString* b);
int vemi_string_cmp_str(const VemiString* a, const char* b);
int vemi_string_cmpi(const VemiString* a, const VemiString* b);
int vemi_string_cmpi_str(const VemiString* a, const char* b);
/* The same for two C strings (the firmware's C library has no strcasecmp). */
int vemi_str_cmpi(const char* a, const char* b);
bool vemi_string_equal(const VemiString* a, const VemiString* b);
bool vemi_string_equal_str(const VemiString* a, const char* b);
bool vemi_string_start_with_str(const VemiString* string, const char* prefix);
bool vemi_string_end_with_str(const VemiString* string, const char* suffix);

size_t vemi_string_search_str(const VemiString* string, const char* needle, size_t start);
size_t vemi_string_search_char(const VemiString* string, char c, size_t start);
size_t vemi_string_search_rchar(const VemiString* string, char c, size_t start);

/* Keeps the first `length` bytes. */
void vemi_string_left(VemiString* string, size_t length);
/* Drops the first `start` bytes. */
void vemi_string_right(VemiString* string, size_t start);
/* Keeps `length` bytes from `start`. */
void vemi_string_mid(VemiString* string, size_t start, size_t length);
/* Removes `chars` (default " \r\n\t" when NULL) from both ends. */
void vemi_string_trim(VemiString* string, const char* chars);
/* Replaces every occurrence of `needle` (non-empty); returns how many were replaced. */
size_t vemi_string_replace_all_str(VemiString* string, const char* needle, const char* replacement);
void vemi_string_to_upper(VemiString* string);
void vemi_string_to_lower(VemiString* string);
/* Number of UTF-8 code points (bytes that do not continue a sequence). */
size_t vemi_string_utf8_length(const VemiString* string);

#ifdef __cplusplus
}
#endif

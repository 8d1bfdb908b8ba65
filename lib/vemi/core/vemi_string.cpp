/*
 * Implements VemiString as a heap buffer that always ends in a NUL. The size counts text bytes,
 * and the capacity counts buffer bytes, including the NUL. Every write goes through grow, assign
 * or append, so a buffer big enough for size + 1 bytes is ensured before any copy. The printf
 * family measures first and then formats straight into the grown buffer. Search and compare
 * functions read the buffer in place, and slicing functions shorten it in place or shift the tail
 * to the front.
 */
#include "vemi_string.h"

#include <cctype>
#include <cstdio>

#include "check.h"

struct VemiString {
    char* data;       // always NUL-terminated
    size_t size;      // bytes before the NUL
    size_t capacity;  // bytes the buffer holds, NUL included
};

namespace {

// Capacity starts at 16 and doubles until it holds needed + 1 bytes (room for the NUL). For
// example, needed 20 goes 16 → 32. A request that already fits leaves the buffer untouched.
void grow(VemiString* s, size_t needed) {
    if (needed + 1 <= s->capacity) return;
    size_t cap = s->capacity ? s->capacity : 16;
    while (cap < needed + 1) cap *= 2;
    s->data = static_cast<char*>(realloc(s->data, cap));
    s->capacity = cap;
}

void assign(VemiString* s, const char* text, size_t length) {
    grow(s, length);
    // memmove rather than memcpy, because vemi_string_right passes a source inside this same
    // buffer. That buffer is never reallocated, because the length it passes is always smaller
    // than the current size.
    memmove(s->data, text, length);
    s->size = length;
    s->data[length] = '\0';
}

void append(VemiString* s, const char* text, size_t length) {
    grow(s, s->size + length);
    memmove(s->data + s->size, text, length);
    s->size += length;
    s->data[s->size] = '\0';
}

int append_vprintf(VemiString* s, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures, on a va_copy, because a va_list can be walked once. The
    // original is kept for the real pass below. A negative result leaves the string unchanged.
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return n;
    grow(s, s->size + size_t(n));
    // n + 1 makes room for the terminator that vsnprintf writes, and grow ensured that room above.
    vsnprintf(s->data + s->size, size_t(n) + 1, format, args);
    s->size += size_t(n);
    return n;
}

}  // namespace

extern "C" {

VemiString* vemi_string_alloc(void) {
    auto* s = static_cast<VemiString*>(malloc(sizeof(VemiString)));
    grow(s, 0);
    s->data[0] = '\0';
    return s;
}

VemiString* vemi_string_alloc_set(const VemiString* source) {
    VemiString* s = vemi_string_alloc();
    vemi_string_set(s, source);
    return s;
}

VemiString* vemi_string_alloc_set_str(const char* text) {
    VemiString* s = vemi_string_alloc();
    vemi_string_set_str(s, text);
    return s;
}

VemiString* vemi_string_alloc_printf(const char* format, ...) {
    VemiString* s = vemi_string_alloc();
    va_list args;
    va_start(args, format);
    append_vprintf(s, format, args);
    va_end(args);
    return s;
}

void vemi_string_free(VemiString* string) {
    vemi_check(string);
    free(string->data);
    free(string);
}

const char* vemi_string_get_cstr(const VemiString* string) {
    return string->data;
}
size_t vemi_string_size(const VemiString* string) {
    return string->size;
}
bool vemi_string_empty(const VemiString* string) {
    return string->size == 0;
}

char vemi_string_get_char(const VemiString* string, size_t index) {
    vemi_check(index < string->size, "string index out of range");
    return string->data[index];
}

void vemi_string_set_char(VemiString* string, size_t index, char c) {
    vemi_check(index < string->size, "string index out of range");
    string->data[index] = c;
}

void vemi_string_reserve(VemiString* string, size_t capacity) {
    grow(string, capacity);
}

void vemi_string_reset(VemiString* string) {
    string->size = 0;
    string->data[0] = '\0';
}

void vemi_string_set(VemiString* string, const VemiString* source) {
    assign(string, source->data, source->size);
}

void vemi_string_set_str(VemiString* string, const char* text) {
    vemi_check(text);
    assign(string, text, strlen(text));
}

void vemi_string_set_strn(VemiString* string, const char* text, size_t length) {
    vemi_check(text);
    // strnlen stops at an earlier NUL. For example, ("ab\0cd", 5) stores "ab".
    assign(string, text, strnlen(text, length));
}

int vemi_string_printf(VemiString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vemi_string_vprintf(string, format, args);
    va_end(args);
    return n;
}

int vemi_string_vprintf(VemiString* string, const char* format, va_list args) {
    // Unlike the cat variants, the printf setters clear the old text first.
    vemi_string_reset(string);
    return append_vprintf(string, format, args);
}

void vemi_string_push_back(VemiString* string, char c) {
    append(string, &c, 1);
}

void vemi_string_cat(VemiString* string, const VemiString* tail) {
    append(string, tail->data, tail->size);
}

void vemi_string_cat_str(VemiString* string, const char* tail) {
    vemi_check(tail);
    append(string, tail, strlen(tail));
}

int vemi_string_cat_printf(VemiString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = append_vprintf(string, format, args);
    va_end(args);
    return n;
}

int vemi_string_cat_vprintf(VemiString* string, const char* format, va_list args) {
    return append_vprintf(string, format, args);
}

int vemi_string_cmp(const VemiString* a, const VemiString* b) {
    return strcmp(a->data, b->data);
}
int vemi_string_cmp_str(const VemiString* a, const char* b) {
    return strcmp(a->data, b);
}
int vemi_str_cmpi(const char* a, const char* b) {
    for (;; a++, b++) {
        int ca = tolower(static_cast<unsigned char>(*a));
        int cb = tolower(static_cast<unsigned char>(*b));
        // Stops at the first difference or at the end of a. If a is a prefix of b, ca is 0 and the
        // result is negative.
        if (ca != cb || !ca) return ca - cb;
    }
}

int vemi_string_cmpi(const VemiString* a, const VemiString* b) {
    return vemi_str_cmpi(a->data, b->data);
}
int vemi_string_cmpi_str(const VemiString* a, const char* b) {
    return vemi_str_cmpi(a->data, b);
}

bool vemi_string_equal(const VemiString* a, const VemiString* b) {
    // Compares sizes and bytes, so embedded NUL bytes count. The _str form below uses strcmp and
    // stops at the first NUL.
    return a->size == b->size && memcmp(a->data, b->data, a->size) == 0;
}

bool vemi_string_equal_str(const VemiString* a, const char* b) {
    return strcmp(a->data, b) == 0;
}

bool vemi_string_start_with_str(const VemiString* string, const char* prefix) {
    size_t n = strlen(prefix);
    return n <= string->size && memcmp(string->data, prefix, n) == 0;
}

bool vemi_string_end_with_str(const VemiString* string, const char* suffix) {
    size_t n = strlen(suffix);
    // The n <= size test comes first, so data + size - n never points before the buffer.
    return n <= string->size && memcmp(string->data + string->size - n, suffix, n) == 0;
}

size_t vemi_string_search_str(const VemiString* string, const char* needle, size_t start) {
    // start == size is allowed and searches the empty tail. An empty needle then matches at start.
    if (start > string->size) return VEMI_STRING_FAILURE;
    const char* hit = strstr(string->data + start, needle);
    return hit ? size_t(hit - string->data) : VEMI_STRING_FAILURE;
}

size_t vemi_string_search_char(const VemiString* string, char c, size_t start) {
    for (size_t i = start; i < string->size; i++)
        if (string->data[i] == c) return i;
    return VEMI_STRING_FAILURE;
}

size_t vemi_string_search_rchar(const VemiString* string, char c, size_t start) {
    // Scans backwards over indices from size - 1 down to start, inclusive, returning the last
    // match at or after start. For example, "a/b/c" with '/' and start 0 gives 3.
    for (size_t i = string->size; i > start; i--)
        if (string->data[i - 1] == c) return i - 1;
    return VEMI_STRING_FAILURE;
}

void vemi_string_left(VemiString* string, size_t length) {
    // A length at or past the size leaves the string as it is.
    if (length < string->size) {
        string->size = length;
        string->data[length] = '\0';
    }
}

void vemi_string_right(VemiString* string, size_t start) {
    if (start >= string->size) return vemi_string_reset(string);
    // Moves the tail to the front of the same buffer. For example, "hello" with start 2 becomes
    // "llo".
    assign(string, string->data + start, string->size - start);
}

void vemi_string_mid(VemiString* string, size_t start, size_t length) {
    // The start is applied first, so length is measured from the new beginning: "abcdef" with (1,
    // 3) gives "bcd".
    vemi_string_right(string, start);
    vemi_string_left(string, length);
}

void vemi_string_trim(VemiString* string, const char* chars) {
    if (!chars) chars = " \r\n\t";
    size_t end = string->size;
    while (end > 0 && strchr(chars, string->data[end - 1])) end--;
    vemi_string_left(string, end);
    size_t begin = 0;
    while (begin < string->size && strchr(chars, string->data[begin])) begin++;
    vemi_string_right(string, begin);
}

size_t vemi_string_replace_all_str(VemiString* string, const char* needle,
                                   const char* replacement) {
    vemi_check(needle && *needle && replacement);
    size_t count = 0;
    size_t nlen = strlen(needle);
    size_t rlen = strlen(replacement);
    // Output is built in a separate string, so replacement text is never searched again.
    VemiString* out = vemi_string_alloc();
    size_t pos = 0;
    for (size_t hit; (hit = vemi_string_search_str(string, needle, pos)) != VEMI_STRING_FAILURE;
         pos = hit + nlen) {
        append(out, string->data + pos, hit - pos);
        append(out, replacement, rlen);
        count++;
    }
    append(out, string->data + pos, string->size - pos);
    vemi_string_set(string, out);
    vemi_string_free(out);
    return count;
}

void vemi_string_to_upper(VemiString* string) {
    for (size_t i = 0; i < string->size; i++)
        string->data[i] = char(toupper(static_cast<unsigned char>(string->data[i])));
}

void vemi_string_to_lower(VemiString* string) {
    for (size_t i = 0; i < string->size; i++)
        string->data[i] = char(tolower(static_cast<unsigned char>(string->data[i])));
}

size_t vemi_string_utf8_length(const VemiString* string) {
    size_t n = 0;
    for (size_t i = 0; i < string->size; i++)
        if ((static_cast<unsigned char>(string->data[i]) & 0xC0) != 0x80) n++;
    return n;
}

}  // extern "C"

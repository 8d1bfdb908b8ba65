/*
 * Parses integers from text: optional leading white space, one sign, a base prefix, and digits in
 * bases 2 to 36. Both public forms share strint_to_uint64_internal and differ in the limits they
 * pass and in the final conversion. *out and *end are set only on success.
 */
#include "strint.h"

#include <vemi/core/check.h>

namespace {

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Anything that is not a digit or a letter gives 99, which is at least any allowed base, so it
// ends the digit loop.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// The work of both public forms: a magnitude up to max_positive, or up to max_negative when a
// "-" is allowed and given.
StrintParseError strint_to_uint64_internal(const char* str, char** end, uint64_t* out,
                                           bool* negative, uint64_t max_positive,
                                           uint64_t max_negative, uint8_t base) {
    vemi_check(str && out && (base == 0 || (base >= 2 && base <= 36)));
    const char* p = str;
    while (is_space(*p)) p++;
    *negative = false;
    if (*p == '+' || *p == '-') {
        *negative = *p == '-';
        p++;
        if (*p == '+' || *p == '-') return StrintParseSignError;
        if (*negative && max_negative == 0) return StrintParseSignError;
    }
    uint8_t detected = 10;
    bool octal_zero = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        detected = 16;
        p += 2;
    } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
        detected = 2;
        p += 2;
    } else if (p[0] == '0') {
        detected = 8;
        octal_zero = true;
        p += 1;
    }
    if (base == 0) base = detected;
    uint64_t limit = *negative ? max_negative : max_positive;
    uint64_t value = 0;
    bool any = false;
    for (int d; (d = digit_value(*p)) < base; p++) {
        // The check comes before the multiplication, so value * base + d never passes the limit.
        // For uint32 in base 10, 429496729 followed by 5 gives 4294967295, but followed by 6 it
        // overflows.
        if (value > (limit - uint64_t(d)) / base) return StrintParseOverflowError;
        value = value * base + uint64_t(d);
        any = true;
    }
    if (!any && !octal_zero) return StrintParseAbsentError;
    if (end) *end = const_cast<char*>(p);
    *out = value;
    return StrintParseNoError;
}

}  // namespace

extern "C" {

StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base) {
    uint64_t value = 0;
    bool negative = false;
    StrintParseError e =
        strint_to_uint64_internal(str, end, &value, &negative, UINT32_MAX, 0, base);
    if (e == StrintParseNoError) *out = uint32_t(value);
    return e;
}

StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base) {
    uint64_t value = 0;
    bool negative = false;
    // The negative limit is one above INT32_MAX, so "-2147483648" parses; negating in 64 bits
    // avoids an overflow before the cast.
    StrintParseError e = strint_to_uint64_internal(str, end, &value, &negative, INT32_MAX,
                                                   uint64_t(INT32_MAX) + 1, base);
    if (e == StrintParseNoError) *out = negative ? int32_t(-int64_t(value)) : int32_t(value);
    return e;
}

}  // extern "C"

/*
 * Strict integer parsing: leading white space, one sign, a base prefix ("0x", "0b", "0" for
 * octal), digits; every overflow and stray sign is an error, and the output is only written
 * on success.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    StrintParseNoError = 0,
    StrintParseSignError = 1,
    StrintParseAbsentError = 2,
    StrintParseOverflowError = 3,
} StrintParseError;

/* base 0 takes the base from the prefix; a prefix is skipped whatever the base. On success
 * *end (if end is not NULL) points after the last digit. */
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base);
StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base);

#ifdef __cplusplus
}
#endif

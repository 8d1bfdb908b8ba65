/*
 * Fatal checks: misuse stops the device with a crash report on the serial console. Expected
 * conditions are status codes, never checks.
 *
 *   vemi_check(cond)            report "vemi_check failed"
 *   vemi_check(cond, "text")    report the text
 *   vemi_assert(cond[, text])   report "vemi_assert failed" (kept in release builds too)
 *   vemi_crash(text)            report the text (NULL: "Fatal Error")
 */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message codes that stand in for a text. */
#define VEMI_CHECK_CODE_FATAL ((const char*)0)
#define VEMI_CHECK_CODE_ASSERT ((const char*)1)
#define VEMI_CHECK_CODE_CHECK ((const char*)2)

/* The last fatal message (a code or a text) and the registers at the crash, for a debugger. */
extern const char* volatile __vemi_check_message;
extern volatile uintptr_t __vemi_check_registers[13];

VEMI_NORETURN void __vemi_crash_implementation(const char* message);

/* Called during the report, after the heap figures; the board may print more. */
void vemi_crash_handler(void);

#define __VEMI_CHECK_PICK(_1, _2, NAME, ...) NAME
#define __vemi_check_1(cond, code)                                           \
    do {                                                                     \
        if (__builtin_expect(!(cond), 0)) __vemi_crash_implementation(code); \
    } while (0)
#define __vemi_check_2(cond, text, code) __vemi_check_1(cond, text)

#define vemi_check(...)                                              \
    __VEMI_CHECK_PICK(__VA_ARGS__, __vemi_check_2, __vemi_check_1, ) \
    (__VA_ARGS__, VEMI_CHECK_CODE_CHECK)
#define vemi_assert(...)                                             \
    __VEMI_CHECK_PICK(__VA_ARGS__, __vemi_check_2, __vemi_check_1, ) \
    (__VA_ARGS__, VEMI_CHECK_CODE_ASSERT)
#define vemi_crash(text) __vemi_crash_implementation(text)

#ifdef __cplusplus
}
#endif

/*
 * Forced into every firmware source: the C library functions that the device's runtime serves
 * itself. Allocation goes to the firmware heap (memmgr); standard output and input go to the
 * calling thread's own stdout/stdin (line-buffered, redirectable per thread); a failed assert()
 * is a fatal check, in every build type (firmware code is built without NDEBUG). Host
 * libraries keep the host's C library.
 *
 * The system headers that declare these functions are included first, so the names below only
 * change the firmware's own calls.
 */
#pragma once

#include <assert.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif

#include "memmgr.h"
#include "thread.h"

#define malloc(size) memmgr_malloc(size)
#define free(ptr) memmgr_free(ptr)
#define calloc(count, size) memmgr_calloc(count, size)
#define realloc(ptr, size) memmgr_realloc(ptr, size)
#define strdup(text) memmgr_strdup(text)
#define strndup(text, max) memmgr_strndup(text, max)

#define printf(...) vemi_thread_printf(__VA_ARGS__)
#define vprintf(format, args) vemi_thread_vprintf(format, args)
#define puts(text) vemi_thread_puts(text)
#define putchar(c) vemi_thread_putchar(c)
#define getchar() vemi_thread_getchar()

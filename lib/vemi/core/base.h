/* Status codes, wait options and flag errors shared by every core-runtime module. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemiStatusOk = 0,
    VemiStatusError = -1,
    VemiStatusErrorTimeout = -2,
    VemiStatusErrorResource = -3,
    VemiStatusErrorParameter = -4,
    VemiStatusErrorNoMemory = -5,
    VemiStatusErrorISR = -6,
    VemiStatusReserved = 0x7FFFFFFF,
} VemiStatus;

/* Time-outs are in kernel ticks of 1 ms. */
typedef uint32_t VemiWait;
#define VemiWaitForever ((VemiWait)0xFFFFFFFFu)

typedef enum {
    VemiFlagWaitAny = 0x00000000u,
    VemiFlagWaitAll = 0x00000001u,
    VemiFlagNoClear = 0x00000002u,
} VemiFlag;

/* A flag result with bit 31 set is one of these errors. */
typedef enum {
    VemiFlagError = 0x80000000u,
    VemiFlagErrorUnknown = 0xFFFFFFFFu,
    VemiFlagErrorTimeout = 0xFFFFFFFEu,
    VemiFlagErrorResource = 0xFFFFFFFDu,
    VemiFlagErrorParameter = 0xFFFFFFFCu,
    VemiFlagErrorISR = 0xFFFFFFFAu,
} VemiFlagErrorValue;

#define VEMI_WARN_UNUSED __attribute__((warn_unused_result))
#define VEMI_NORETURN __attribute__((noreturn))

#ifdef __cplusplus
}
#endif

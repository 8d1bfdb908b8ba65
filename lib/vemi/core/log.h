/*
 * The log: one facility with levels, a tag per module, coloured level letters, and output
 * handlers (the serial console, the shell's "log" command). A line reads
 * "<tick> <colour>[<letter>][<tag>] <reset><message>\r\n".
 */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemiLogLevelDefault = 0,
    VemiLogLevelNone = 1,
    VemiLogLevelError = 2,
    VemiLogLevelWarn = 3,
    VemiLogLevelInfo = 4,
    VemiLogLevelDebug = 5,
    VemiLogLevelTrace = 6,
} VemiLogLevel;

/* Texts of the levels, indexed by level: "default", "none", "error" ... "trace". */
extern const char* const VEMI_LOG_LEVEL_DESCRIPTIONS[7];

typedef void (*VemiLogHandlerCallback)(const uint8_t* data, size_t size, void* context);
typedef struct {
    VemiLogHandlerCallback callback;
    void* context;
} VemiLogHandler;

void vemi_log_init(void);

void vemi_log_print_format(VemiLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void vemi_log_puts(const char* text);
void vemi_log_putu32(uint32_t value);
void vemi_log_puthex32(uint32_t value);
/* Raw bytes to every handler (also from interrupts, where they are dropped if a thread is in
 * the middle of a line). */
void vemi_log_tx(const uint8_t* data, size_t size);

/* False if this callback/context pair is already registered. */
bool vemi_log_add_handler(VemiLogHandler handler);
/* Removes every registration of the pair; false if there was none. */
bool vemi_log_remove_handler(VemiLogHandler handler);

void vemi_log_set_level(VemiLogLevel level);
VemiLogLevel vemi_log_get_level(void);
bool vemi_log_level_to_string(VemiLogLevel level, const char** text);
bool vemi_log_level_from_string(const char* text, VemiLogLevel* level);

#define VEMI_LOG_E(tag, format, ...) \
    vemi_log_print_format(VemiLogLevelError, tag, format, ##__VA_ARGS__)
#define VEMI_LOG_W(tag, format, ...) \
    vemi_log_print_format(VemiLogLevelWarn, tag, format, ##__VA_ARGS__)
#define VEMI_LOG_I(tag, format, ...) \
    vemi_log_print_format(VemiLogLevelInfo, tag, format, ##__VA_ARGS__)
#define VEMI_LOG_D(tag, format, ...) \
    vemi_log_print_format(VemiLogLevelDebug, tag, format, ##__VA_ARGS__)
#define VEMI_LOG_T(tag, format, ...) \
    vemi_log_print_format(VemiLogLevelTrace, tag, format, ##__VA_ARGS__)

#ifdef __cplusplus
}
#endif

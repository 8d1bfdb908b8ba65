/*
 * The build tables (services, applications, start hooks, shell commands of this build) and
 * the start-up that brings the services up in table order.
 */
#pragma once

#include <vemi/core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KorvaneInternalApplicationFlagDefault = 0,
    KorvaneInternalApplicationFlagInsomniaSafe = (1 << 0),
} KorvaneInternalApplicationFlag;

typedef int32_t (*KorvaneInternalApplicationEntry)(void* context);

typedef struct {
    KorvaneInternalApplicationEntry app;
    const char* name;
    const char* appid;
    size_t stack_size;
    KorvaneInternalApplicationFlag flags;
} KorvaneInternalApplication;

typedef void (*KorvaneInternalOnStartHook)(void);

typedef struct PipeSide PipeSide;
typedef struct VemiString VemiString;
typedef void (*KorvaneInternalCommandCallback)(PipeSide* pipe, VemiString* args, void* context);

typedef struct {
    KorvaneInternalCommandCallback callback;
    const char* name;
    size_t stack_size;
    uint32_t flags;
} KorvaneInternalCommandApplication;

/* The tables hold the rows whose code is in this build, in start order. */
extern const KorvaneInternalApplication* const KORVANE_SERVICES;
extern const size_t KORVANE_SERVICES_COUNT;
extern const KorvaneInternalApplication* const KORVANE_SYSTEM_APPS;
extern const size_t KORVANE_SYSTEM_APPS_COUNT;
extern const KorvaneInternalApplication* const KORVANE_APPS;
extern const size_t KORVANE_APPS_COUNT;
extern const KorvaneInternalApplication* const KORVANE_SETTINGS_APPS;
extern const size_t KORVANE_SETTINGS_APPS_COUNT;
extern const KorvaneInternalApplication* const KORVANE_DEBUG_APPS;
extern const size_t KORVANE_DEBUG_APPS_COUNT;
extern const KorvaneInternalOnStartHook* const KORVANE_ON_SYSTEM_START;
extern const size_t KORVANE_ON_SYSTEM_START_COUNT;
extern const KorvaneInternalCommandApplication* const KORVANE_CLI_COMMANDS;
extern const size_t KORVANE_CLI_COMMANDS_COUNT;
extern const char* const KORVANE_AUTORUN_APP_NAME;

typedef struct Version Version;

/* Prints the version, logs the boot mode, starts the services, logs "Startup complete". */
void korvane_init(void);
void korvane_init_services(void);
/* Logs the version block of `target` ("Firmware"), or "No build info for ..." if NULL. */
void korvane_print_version(const char* target, const Version* version);

#ifdef __cplusplus
}
#endif

/*
 * The loader service: starts applications by name or appid from the build's application
 * tables, runs one application thread at a time, tells the rest of the system when an
 * application starts and stops, and passes signals to the running application. At boot it runs
 * the start hooks and the autorun application. Record "loader".
 *
 * Every call is synchronous and handled on the loader's thread; thread context only.
 */
#pragma once

#include <vemi/core/base.h>
#include <vemi/core/pubsub.h>
#include <vemi/core/vemi_string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LOADER "loader"

typedef struct Loader Loader;

typedef enum {
    LoaderStatusOk = 0,
    LoaderStatusErrorAppStarted = 1,
    LoaderStatusErrorAppNotRunning = 2,
    LoaderStatusErrorUnknownApp = 3,
    LoaderStatusErrorNoSignalHandler = 4,
} LoaderStatus;

typedef enum {
    LoaderEventTypeApplicationBeforeLoad = 0,
    LoaderEventTypeApplicationLoadFailed = 1, /* not published on this device */
    LoaderEventTypeApplicationStopped = 2,
} LoaderEventType;

/* Published on the loader's thread. */
typedef struct {
    LoaderEventType type;
} LoaderEvent;

/* Starts the application whose name or appid is `name` (exact match), with its own copy of
 * `args` (NULL or empty: no argument; settings entries always get none). The outcome's text goes
 * into `error_message` when given. */
LoaderStatus loader_start(Loader* loader, const char* name, const char* args,
                          VemiString* error_message);

/* Asks the running application to exit and returns without waiting: Ok means its end will be
 * announced by LoaderEventTypeApplicationStopped. */
LoaderStatus loader_stop(Loader* loader);

/* True while an application runs (until its end has been handled) or the loader is locked. */
bool loader_is_locked(Loader* loader);

/* Copies the running application's name into `name`; false when none runs. */
bool loader_get_application_name(Loader* loader, VemiString* name);

/* Runs the running application's signal handler with (signal, arg) on the loader's thread and
 * returns its answer; false when no application runs or it is already ending. */
bool loader_send_signal(Loader* loader, uint32_t signal, void* arg);

/* The application events (LoaderEvent). */
VemiPubSub* loader_get_pubsub(Loader* loader);

/* Service entry. With a NULL context (as start-up gives it) applications and hooks come from
 * the build tables; otherwise the context is the LoaderTables (loader_i.h) to use instead. */
int32_t loader_srv(void* context);

#ifdef __cplusplus
}
#endif

/*
 * Inside the loader service: the tables it starts from, the service object and the messages
 * clients send to it.
 */
#pragma once

#include <startup/korvane.h>
#include <vemi/core/api_lock.h>
#include <vemi/core/event_loop.h>
#include <vemi/core/message_queue.h>
#include <vemi/core/thread.h>

#include "loader.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOADER_QUEUE_SIZE 1
#define LOADER_HOOK_THREAD_NAME "Hook thread"
#define LOADER_HOOK_STACK_SIZE 2048

typedef struct {
    const KorvaneInternalApplication* rows;
    size_t count;
} LoaderAppTable;

/* What the loader starts: the application tables in lookup order (settings entries first, then
 * system, debug and user applications), the start hooks and the autorun application ("" for
 * none). The build's own come from the KORVANE_* tables. */
typedef struct {
    LoaderAppTable settings;
    LoaderAppTable system;
    LoaderAppTable debug;
    LoaderAppTable apps;
    const KorvaneInternalOnStartHook* hooks;
    size_t hooks_count;
    const char* autorun;
} LoaderTables;

const LoaderTables* loader_build_tables(void);

typedef struct {
    char* args;                            /* the loader's copy of the argument, or NULL */
    VemiThread* thread;                    /* the running application's thread; NULL when idle */
    const KorvaneInternalApplication* row; /* its table row; the thread's name is the row's */
    bool insomniac; /* the loader keeps the device awake for this application */
} LoaderAppData;

struct Loader {
    VemiEventLoop* loop;
    VemiMessageQueue* queue;
    VemiPubSub* pubsub;
    LoaderAppData app;
    bool locked; /* no application may start */
    const LoaderTables* tables;
};

typedef enum {
    LoaderMessageTypeStart = 0,
    LoaderMessageTypeStop = 1,
    LoaderMessageTypeAppClosed = 2,
    LoaderMessageTypeLock = 3,
    LoaderMessageTypeUnlock = 4,
    LoaderMessageTypeIsLocked = 5,
    LoaderMessageTypeGetApplicationName = 6,
    LoaderMessageTypeSendCustomSignal = 7,
    LoaderMessageTypeCount = 8,
} LoaderMessageType;

typedef struct {
    uint8_t value; /* a LoaderStatus */
} LoaderMessageLoaderStatusResult;

typedef struct {
    bool value;
} LoaderMessageBoolResult;

typedef struct {
    VemiApiLock api_lock; /* NULL: nobody waits (AppClosed) */
    LoaderMessageType type;
    union {
        struct {
            const char* name;
            const char* args;
            VemiString* error_message;
        } start;
        struct {
            uint32_t signal;
            void* arg;
        } custom_signal;
        VemiString* application_name;
    };
    union {
        LoaderMessageLoaderStatusResult* status_value;
        LoaderMessageBoolResult* bool_value;
    };
} LoaderMessage;

/* Sends the message and waits until the loader has handled it (the lock is made here). */
void loader_send_message(Loader* loader, LoaderMessage* message);

#ifdef __cplusplus
}
#endif

// The loader service thread: runs the start hooks and the autorun application at boot, then
// handles one client message at a time. An application's end comes back from the reaper as an
// AppClosed message, so all loader state is touched on this thread only.

#include <vemi/core/check.h>
#include <vemi/core/cpp_alloc.h>
#include <vemi/core/log.h>
#include <vemi/core/memmgr.h>
#include <vemi/core/record.h>
#include <vemi_hal/vemi_hal_memory.h>
#include <vemi_hal/vemi_hal_power_insomnia.h>

#include <cstring>

#include "loader_i.h"

#define TAG "Loader"

namespace {

struct Found {
    const KorvaneInternalApplication* row;
    bool is_settings_entry;
};

bool matches(const KorvaneInternalApplication& row, const char* name) {
    return (row.name && strcmp(row.name, name) == 0) || (row.appid && strcmp(row.appid, name) == 0);
}

const KorvaneInternalApplication* find_in(const LoaderAppTable& table, const char* name) {
    for (size_t i = 0; i < table.count; i++) {
        if (matches(table.rows[i], name)) return &table.rows[i];
    }
    return nullptr;
}

// Settings entries first, then system, debug and user applications; services never.
Found find_application(const LoaderTables* tables, const char* name) {
    if (const auto* row = find_in(tables->settings, name)) return {row, true};
    for (const LoaderAppTable* table : {&tables->system, &tables->debug, &tables->apps}) {
        if (const auto* row = find_in(*table, name)) return {row, false};
    }
    return {nullptr, false};
}

void publish(Loader* loader, LoaderEventType type) {
    LoaderEvent event = {type};
    vemi_pubsub_publish(loader->pubsub, &event);
}

// Reaper thread: the application's task is gone. The rest happens on the loader's thread.
void on_app_thread_state(VemiThread* thread, VemiThreadState state, void* context) {
    (void)thread;
    if (state != VemiThreadStateStopped) return;
    LoaderMessage message = {};
    message.type = LoaderMessageTypeAppClosed;
    auto* loader = static_cast<Loader*>(context);
    vemi_api_post(loader->queue, &message, &message.api_lock);
}

LoaderStatus start_row(Loader* loader, const Found& found, const char* args) {
    const KorvaneInternalApplication* row = found.row;
    VEMI_LOG_I(TAG, "Starting %s", row->name);
    publish(loader, LoaderEventTypeApplicationBeforeLoad);

    // A settings entry called with an argument takes it for a descriptor to fill in, so typed
    // text must never reach one.
    if (found.is_settings_entry && args && args[0]) {
        VEMI_LOG_W(TAG, "Argument dropped: %s is a settings entry", row->name);
        args = nullptr;
    }
    loader->app.args = args && args[0] ? strdup(args) : nullptr;

    VemiThread* thread =
        vemi_thread_alloc_ex(row->name, uint32_t(row->stack_size), row->app, loader->app.args);
    vemi_thread_set_appid(thread, row->appid);
    if (vemi_hal_memory_get_heap_track_mode() != VemiHalMemoryHeapTrackModeNone) {
        vemi_thread_enable_heap_trace(thread);
    }
    loader->app.insomniac = !(row->flags & KorvaneInternalApplicationFlagInsomniaSafe);
    if (loader->app.insomniac) vemi_hal_power_insomnia_enter();
    vemi_thread_set_state_callback(thread, on_app_thread_state);
    vemi_thread_set_state_context(thread, loader);
    loader->app.thread = thread;
    loader->app.row = row;
    vemi_thread_start(thread);
    return LoaderStatusOk;
}

LoaderStatus start_internal(Loader* loader, const char* name, const char* args,
                            VemiString* error_message) {
    LoaderStatus status;
    VemiString* text = vemi_string_alloc();
    if (loader->app.thread) {
        status = LoaderStatusErrorAppStarted;
        vemi_string_printf(text, "Loader is locked, please close the \"%s\" first",
                           loader->app.row->name);
    } else if (loader->locked) {
        // Locked with no application: there is nothing to name.
        status = LoaderStatusErrorAppStarted;
        vemi_string_set_str(text, "Loader is locked");
    } else if (Found found = find_application(loader->tables, name); !found.row) {
        status = LoaderStatusErrorUnknownApp;
        vemi_string_printf(text, "Application \"%s\" not found", name);
    } else {
        status = start_row(loader, found, args);
        vemi_string_set_str(text, "App started");
    }

    if (error_message) vemi_string_set(error_message, text);
    if (status != LoaderStatusOk) {
        if (error_message) {
            VEMI_LOG_E(TAG, "Status [%d]: %s", int(status), vemi_string_get_cstr(text));
        } else {
            VEMI_LOG_E(TAG, "Status [%d]", int(status));
        }
    }
    vemi_string_free(text);
    return status;
}

// A thread whose body has returned is Stopping, then Stopped, though it stays the loader's
// application until its AppClosed message is handled. Its signal handler may already be gone or
// point at freed state, so it gets no more signals. (A thread still Starting has not run yet and
// has no handler of its own: it answers like an application that has not installed one.)
bool app_is_ending(const Loader* loader) {
    VemiThreadState state = vemi_thread_get_state(loader->app.thread);
    return state == VemiThreadStateStopping || state == VemiThreadStateStopped;
}

LoaderStatus stop(Loader* loader) {
    if (!loader->app.thread) return LoaderStatusErrorAppNotRunning;
    if (app_is_ending(loader)) return LoaderStatusOk;  // the end is on its way
    return vemi_thread_signal(loader->app.thread, VemiSignalExit, nullptr)
               ? LoaderStatusOk
               : LoaderStatusErrorNoSignalHandler;
}

void app_closed(Loader* loader) {
    vemi_check(loader->app.thread, "AppClosed with no application");
    VemiThread* thread = loader->app.thread;
    vemi_thread_join(thread);
    VEMI_LOG_I(TAG, "App returned: %li", long(vemi_thread_get_return_code(thread)));
    free(loader->app.args);
    loader->app.args = nullptr;
    if (loader->app.insomniac) {
        vemi_hal_power_insomnia_exit();
        loader->app.insomniac = false;
    }
    vemi_thread_free(thread);
    loader->app.thread = nullptr;
    loader->app.row = nullptr;
    VEMI_LOG_I(TAG, "Application stopped. Free heap: %zu", memmgr_get_free_heap());
    publish(loader, LoaderEventTypeApplicationStopped);
}

// ---- message handlers, indexed by LoaderMessageType ----

void handle_start(Loader* loader, LoaderMessage* message) {
    message->status_value->value = uint8_t(start_internal(
        loader, message->start.name, message->start.args, message->start.error_message));
}

void handle_stop(Loader* loader, LoaderMessage* message) {
    message->status_value->value = uint8_t(stop(loader));
}

void handle_app_closed(Loader* loader, LoaderMessage* message) {
    (void)message;
    app_closed(loader);
}

void handle_lock(Loader* loader, LoaderMessage* message) {
    bool idle = !loader->app.thread && !loader->locked;
    if (idle) loader->locked = true;
    message->bool_value->value = idle;
}

void handle_unlock(Loader* loader, LoaderMessage* message) {
    (void)message;
    vemi_check(loader->locked, "loader unlocked while not locked");
    loader->locked = false;
}

void handle_is_locked(Loader* loader, LoaderMessage* message) {
    message->bool_value->value = loader->app.thread || loader->locked;
}

void handle_get_application_name(Loader* loader, LoaderMessage* message) {
    bool running = loader->app.thread;
    if (running) {
        vemi_string_set_str(message->application_name, loader->app.row->name);
    }
    message->bool_value->value = running;
}

void handle_send_custom_signal(Loader* loader, LoaderMessage* message) {
    bool answer = false;
    if (loader->app.thread && !app_is_ending(loader)) {
        answer = vemi_thread_signal(loader->app.thread, message->custom_signal.signal,
                                    message->custom_signal.arg);
    }
    message->bool_value->value = answer;
}

using Handler = void (*)(Loader*, LoaderMessage*);
constexpr Handler kHandlers[LoaderMessageTypeCount] = {
    handle_start,  handle_stop,      handle_app_closed,           handle_lock,
    handle_unlock, handle_is_locked, handle_get_application_name, handle_send_custom_signal,
};

void on_message(VemiEventLoopObject* queue, void* context) {
    LoaderMessage message;
    if (vemi_message_queue_get(static_cast<VemiMessageQueue*>(queue), &message, 0) !=
        VemiStatusOk) {
        return;
    }
    vemi_check(unsigned(message.type) < LoaderMessageTypeCount, "unknown loader message");
    kHandlers[message.type](static_cast<Loader*>(context), &message);
    vemi_api_done(message.api_lock);
}

int32_t hook_body(void* context) {
    (*static_cast<const KorvaneInternalOnStartHook*>(context))();
    return 0;
}

void free_hook_thread(VemiThread* thread, VemiThreadState state, void* context) {
    (void)context;
    if (state == VemiThreadStateStopped) vemi_thread_free(thread);
}

// All hooks run at once, each in a thread of its own that frees itself when it has ended:
// a hook that waits for a record does not hold up the others.
void run_start_hooks(const LoaderTables* tables) {
    VEMI_LOG_I(TAG, "Executing %d system start hooks", int(tables->hooks_count));
    for (size_t i = 0; i < tables->hooks_count; i++) {
        VemiThread* thread =
            vemi_thread_alloc_ex(LOADER_HOOK_THREAD_NAME, LOADER_HOOK_STACK_SIZE, hook_body,
                                 const_cast<KorvaneInternalOnStartHook*>(&tables->hooks[i]));
        vemi_thread_set_state_callback(thread, free_hook_thread);
        vemi_thread_start(thread);
    }
}

Loader* loader_alloc(const LoaderTables* tables) {
    auto* loader = vemi_new<Loader>();
    loader->tables = tables;
    loader->loop = vemi_event_loop_alloc();
    loader->queue = vemi_message_queue_alloc(LOADER_QUEUE_SIZE, sizeof(LoaderMessage));
    loader->pubsub = vemi_pubsub_alloc();
    vemi_event_loop_subscribe_message_queue(loader->loop, loader->queue, VemiEventLoopEventIn,
                                            on_message, loader);
    return loader;
}

}  // namespace

extern "C" {

const LoaderTables* loader_build_tables(void) {
    static const LoaderTables tables = {
        {KORVANE_SETTINGS_APPS, KORVANE_SETTINGS_APPS_COUNT},
        {KORVANE_SYSTEM_APPS, KORVANE_SYSTEM_APPS_COUNT},
        {KORVANE_DEBUG_APPS, KORVANE_DEBUG_APPS_COUNT},
        {KORVANE_APPS, KORVANE_APPS_COUNT},
        KORVANE_ON_SYSTEM_START,
        KORVANE_ON_SYSTEM_START_COUNT,
        KORVANE_AUTORUN_APP_NAME,
    };
    return &tables;
}

int32_t loader_srv(void* context) {
    const auto* tables =
        context ? static_cast<const LoaderTables*>(context) : loader_build_tables();
    Loader* loader = loader_alloc(tables);
    vemi_record_create(RECORD_LOADER, loader);

    run_start_hooks(tables);
    if (tables->autorun && tables->autorun[0]) {
        VEMI_LOG_I(TAG, "Starting autorun app: %s", tables->autorun);
        // Straight from here: a client call from the loader's own thread would wait on itself.
        start_internal(loader, tables->autorun, nullptr, nullptr);
    }

    vemi_event_loop_run(loader->loop);
    vemi_crash("Loader service loop ended");
}

}  // extern "C"

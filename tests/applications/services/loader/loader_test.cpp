// The loader on the virtual clock, with applications of the tests' own: lookup by name and
// appid, one application at a time, arguments, stopping and signals (also while an application
// is ending), its end and the events, insomnia, the start hooks, autorun, the lock, and the
// fatal checks.

#include <gtest/gtest.h>
#include <loader/loader_i.h>
#include <vemi/core/event_flag.h>
#include <vemi/core/memmgr.h>
#include <vemi/core/record.h>
#include <vemi/core/semaphore.h>
#include <vemi/core/vemi_kernel.h>
#include <vemi_hal/vemi_hal_power_insomnia.h>

#include <functional>
#include <string>
#include <vector>

#include "firmware_run.h"

namespace {

// Set in Events::stopped whenever an ApplicationStopped event arrives.
constexpr uint32_t kStoppedBit = 1u << 0;

// What the applications saw; reset by each run.
struct Probe {
    // Counts every note_start call since the last reset.
    int starts = 0;
    std::string appid;      // of the last application started
    bool arg_null = false;  // its argument was NULL
    std::string arg;        // else its text
    const void* arg_ptr = nullptr;
    std::vector<uint32_t> signals;  // signals its handler received
    void* signal_arg = nullptr;
    // Allocated by with_loader on the firmware thread and freed at the end of the run.
    VemiSemaphore* returned = nullptr;  // given by quitting_app just before it returns
};
// Global because the application entry points receive only their argument. with_loader resets it
// before every run.
Probe probe;

void note_start(void* arg) {
    probe.starts++;
    // The thread's appid shows which table row the loader started.
    probe.appid = vemi_thread_get_appid(vemi_thread_get_current_id());
    probe.arg_null = arg == nullptr;
    // Copies the text, so probe.arg stays valid after the loader frees its own copy.
    probe.arg = arg ? static_cast<const char*>(arg) : "";
    // The pointer is kept so a test can check that the application did not get the caller's
    // buffer.
    probe.arg_ptr = arg;
}

// An application as they are built: an event loop that VemiSignalExit stops.
int32_t looping_app(void* arg) {
    note_start(arg);
    VemiEventLoop* loop = vemi_event_loop_alloc();
    // Returns once the loop is stopped. loader_stop succeeds for these rows, as stop_and_wait
    // expects.
    vemi_event_loop_run(loop);
    vemi_event_loop_free(loop);
    // The return value shows up in the loader's "App returned:" log line.
    return 7;
}

// Has no signal handler and ends by itself after 100 ms.
int32_t deaf_app(void* arg) {
    note_start(arg);
    // On the virtual clock this delay is the 100 ticks that the self-ending test measures.
    vemi_delay_ms(100);
    return 3;
}

// Records every signal and its argument. An exit signal also stops the loop passed as context, and
// with a null context, as quitting_app installs it, the signal is only recorded. Returning true
// reports the signal as handled.
bool recording_handler(uint32_t signal, void* arg, void* context) {
    probe.signals.push_back(signal);
    probe.signal_arg = arg;
    if (signal == VemiSignalExit && context)
        vemi_event_loop_stop(static_cast<VemiEventLoop*>(context));
    return true;
}

// Takes every signal, custom ones included.
int32_t listening_app(void* arg) {
    note_start(arg);
    VemiEventLoop* loop = vemi_event_loop_alloc();
    // Passes the loop as context, so the exit signal stops it.
    vemi_thread_set_signal_callback(vemi_thread_get_current(), recording_handler, loop);
    vemi_event_loop_run(loop);
    // The handler is removed before the loop is freed, so it can never be called with a freed
    // loop.
    vemi_thread_set_signal_callback(vemi_thread_get_current(), nullptr, nullptr);
    vemi_event_loop_free(loop);
    return 0;
}

// Installs a handler, says so and returns at once, leaving the handler behind as a careless
// application would.
int32_t quitting_app(void* arg) {
    note_start(arg);
    // Leaves a handler installed with no loop behind it, so any signal would reach
    // recording_handler after the body has returned.
    vemi_thread_set_signal_callback(vemi_thread_get_current(), recording_handler, nullptr);
    // Tells the test that the body is about to return, before the loader can clean up.
    vemi_semaphore_release(probe.returned);
    return 0;
}

// A settings entry: with an argument it would fill in a descriptor and return.
int32_t settings_entry(void* arg) {
    // Behaves like looping_app, so the tests can check that this row never receives an argument.
    return looping_app(arg);
}

constexpr auto kDefault = KorvaneInternalApplicationFlagDefault;
constexpr auto kSleepSafe = KorvaneInternalApplicationFlagInsomniaSafe;

// Each row gives the entry point, name, appid, stack size and flags. Lookups match either the name
// or the appid.
const KorvaneInternalApplication kSettings[] = {
    {settings_entry, "Sound settings", "sound_settings", 4096, kDefault},
};
const KorvaneInternalApplication kSystem[] = {
    {looping_app, "Message", "message", 2048, kDefault},
    {looping_app, "About", "about", 2048, kDefault},
};
const KorvaneInternalApplication kDebug[] = {
    {deaf_app, "Dummy", "dummy", 2048, kDefault},
    {looping_app, "about", "about_debug", 2048, kDefault},  // found after the system "about"
    {listening_app, "Listener", "listener", 2048, kDefault},
};
const KorvaneInternalApplication kApps[] = {
    {looping_app, "Clock", "clock", 2048, kDefault},
    {looping_app, "Canvas", "canvas", 2048, kDefault},
    {looping_app, "Custom", "custom", 2048, kSleepSafe},
    {quitting_app, "Quitter", "quitter", 2048, kDefault},
    {deaf_app, "Dummy", "dummy_app", 2048, kDefault},  // found after the debug "Dummy"
};

// Builds the tables in the order the loader searches them: settings, system, debug, then user
// applications. By default there are no hooks and the autorun name is empty.
LoaderTables tables_with(const KorvaneInternalOnStartHook* hooks = nullptr, size_t hooks_count = 0,
                         const char* autorun = "") {
    return {{kSettings, std::size(kSettings)},
            {kSystem, std::size(kSystem)},
            {kDebug, std::size(kDebug)},
            {kApps, std::size(kApps)},
            hooks,
            hooks_count,
            autorun};
}

// The loader's events as a client sees them.
struct Events {
    std::vector<LoaderEventType> types;
    // Allocated when the struct is built. with_loader frees it itself, because Events has no
    // destructor.
    VemiEventFlag* stopped = vemi_event_flag_alloc();

    // Keeps every event type in order and signals the stop, so a test can block until an
    // application has ended.
    static void on_event(const void* message, void* context) {
        auto* self = static_cast<Events*>(context);
        auto type = static_cast<const LoaderEvent*>(message)->type;
        self->types.push_back(type);
        if (type == LoaderEventTypeApplicationStopped)
            vemi_event_flag_set(self->stopped, kStoppedBit);
    }
    bool wait_stopped(uint32_t ms = 1000) {
        // True only if the stop bit arrives within ms of board time.
        return vemi_event_flag_wait(stopped, kStoppedBit, VemiFlagWaitAny, ms) == kStoppedBit;
    }
};

// Runs body on a firmware thread with a loader started as start-up starts it, from `tables`;
// setup runs on that thread before the loader starts.
void with_loader(const LoaderTables& tables, const std::function<void(Loader*, Events&)>& body,
                 const std::function<void()>& setup = {}) {
    // Reset before the run so nothing from an earlier test leaks in.
    probe = Probe{};
    run_firmware([&] {
        // Allocated on the firmware thread ahead of setup and the loader, so quitting_app can
        // release it.
        probe.returned = vemi_semaphore_alloc(1, 0);
        if (setup) setup();
        // Started as a service with the appid "loader". The tables are passed by pointer, so they
        // must outlive the run, which is why callers keep them in a local.
        VemiThread* service = vemi_thread_alloc_service("LoaderSrv", 2048, loader_srv,
                                                        const_cast<LoaderTables*>(&tables));
        vemi_thread_set_appid(service, "loader");
        vemi_thread_start(service);
        auto* loader = static_cast<Loader*>(vemi_record_open(RECORD_LOADER));
        Events events;
        VemiPubSubSubscription* subscription =
            vemi_pubsub_subscribe(loader_get_pubsub(loader), Events::on_event, &events);
        body(loader, events);
        vemi_pubsub_unsubscribe(loader_get_pubsub(loader), subscription);
        // Freed by hand here, since Events does not free its own flag.
        vemi_event_flag_free(events.stopped);
        vemi_semaphore_free(probe.returned);
        vemi_record_close(RECORD_LOADER);
    });
}

// Stops the running application and waits for its end.
void stop_and_wait(Loader* loader, Events& events) {
    // Cleared first, so a stop left over from before cannot satisfy this wait.
    vemi_event_flag_clear(events.stopped, kStoppedBit);
    ASSERT_EQ(loader_stop(loader), LoaderStatusOk);
    // A fatal failure returns only from stop_and_wait, so the caller's body carries on.
    ASSERT_TRUE(events.wait_stopped());
}

bool log_has(const std::string& text) {
    return firmware_log().find(text) != std::string::npos;
}

}  // namespace

TEST(Loader, FindsApplicationsByNameOrAppidExactlyInTableOrder) {
    struct Case {
        const char* name;
        LoaderStatus status;
        const char* text;
        const char* appid;  // of the row started
    };
    // Matching is exact and case-sensitive against the name or appid. Thread names such as
    // "LoaderSrv" are not searched.
    const Case cases[] = {
        {"clock", LoaderStatusOk, "App started", "clock"},
        {"Clock", LoaderStatusOk, "App started", "clock"},
        {"CLOCK", LoaderStatusErrorUnknownApp, "Application \"CLOCK\" not found", nullptr},
        {"", LoaderStatusErrorUnknownApp, "Application \"\" not found", nullptr},
        {"sound_settings", LoaderStatusOk, "App started", "sound_settings"},
        {"message", LoaderStatusOk, "App started", "message"},
        {"about", LoaderStatusOk, "App started", "about"},  // system before debug
        {"about_debug", LoaderStatusOk, "App started", "about_debug"},
        {"canvas", LoaderStatusOk, "App started", "canvas"},
        {"LoaderSrv", LoaderStatusErrorUnknownApp, "Application \"LoaderSrv\" not found", nullptr},
    };
    LoaderTables tables = tables_with();
    with_loader(tables, [&](Loader* loader, Events& events) {
        VemiString* text = vemi_string_alloc();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Cleared so a failed start cannot leave an earlier appid behind.
            probe.appid.clear();
            EXPECT_EQ(loader_start(loader, c.name, nullptr, text), c.status);
            EXPECT_STREQ(vemi_string_get_cstr(text), c.text);
            if (c.status != LoaderStatusOk) {
                // Status 3 is logged together with its text.
                EXPECT_TRUE(log_has(std::string("[Loader] \033[0mStatus [3]: ") + c.text));
                EXPECT_FALSE(loader_is_locked(loader));
                continue;
            }
            // Gives the new application thread a tick to run note_start before it is checked.
            vemi_delay_ms(1);
            EXPECT_EQ(probe.appid, c.appid);
            stop_and_wait(loader, events);
        }
        // Debug before user applications: "Dummy" is the debug row, which ends by itself.
        EXPECT_EQ(loader_start(loader, "Dummy", nullptr, nullptr), LoaderStatusOk);
        vemi_delay_ms(1);
        EXPECT_EQ(probe.appid, "dummy");
        // The debug Dummy ends by itself, so it is waited for without a stop.
        EXPECT_TRUE(events.wait_stopped());
        vemi_string_free(text);
    });
}

TEST(Loader, RunsOneApplicationAtATime) {
    LoaderTables tables = tables_with();
    with_loader(tables, [](Loader* loader, Events& events) {
        VemiString* text = vemi_string_alloc();
        VemiString* name = vemi_string_alloc();
        // Returns false while nothing is running.
        EXPECT_FALSE(loader_get_application_name(loader, name));
        EXPECT_EQ(loader_start(loader, "Canvas", nullptr, text), LoaderStatusOk);

        EXPECT_EQ(loader_start(loader, "clock", nullptr, text), LoaderStatusErrorAppStarted);
        // The refusal text names the application that is running.
        EXPECT_STREQ(vemi_string_get_cstr(text),
                     "Loader is locked, please close the \"Canvas\" first");
        EXPECT_TRUE(log_has("Status [1]: Loader is locked, please close the \"Canvas\" first"));
        firmware_log_clear();
        EXPECT_EQ(loader_start(loader, "clock", nullptr, nullptr), LoaderStatusErrorAppStarted);
        // Without a text buffer, the log shows only the status number.
        EXPECT_TRUE(log_has("[Loader] \033[0mStatus [1]\r\n")) << "without a text only the number";

        EXPECT_TRUE(loader_is_locked(loader));
        EXPECT_TRUE(loader_get_application_name(loader, name));
        EXPECT_STREQ(vemi_string_get_cstr(name), "Canvas");
        // Refused starts never started a thread.
        EXPECT_EQ(probe.starts, 1);

        stop_and_wait(loader, events);
        EXPECT_FALSE(loader_is_locked(loader));
        EXPECT_FALSE(loader_get_application_name(loader, name));
        EXPECT_EQ(loader_start(loader, "clock", nullptr, text), LoaderStatusOk);
        stop_and_wait(loader, events);
        vemi_string_free(text);
        vemi_string_free(name);
    });
}

TEST(Loader, AnApplicationThatEndsByItselfIsCleanedUpAndAnnouncedOnce) {
    LoaderTables tables = tables_with();
    with_loader(tables, [](Loader* loader, Events& events) {
        // Baselines are taken before the start so leaks and extra insomnia levels show up.
        size_t free_before = memmgr_get_free_heap();
        uint32_t insomnia_before = vemi_hal_power_insomnia_level();
        EXPECT_EQ(loader_start(loader, "dummy", "an argument", nullptr), LoaderStatusOk);
        // The application holds one insomnia level while it runs, because Dummy is not sleep-safe.
        EXPECT_EQ(vemi_hal_power_insomnia_level(), insomnia_before + 1);
        uint32_t started = vemi_get_tick();

        ASSERT_TRUE(events.wait_stopped());
        // Dummy waits 100 ms, so the stop event can come no sooner than 100 ticks after the start.
        EXPECT_GE(vemi_get_tick() - started, 100u) << "announced when it ended, not before";
        // Waits past the end, so a second stopped event, had there been one, would be in types.
        vemi_delay_ms(100);
        EXPECT_EQ(events.types, (std::vector<LoaderEventType>{LoaderEventTypeApplicationBeforeLoad,
                                                              LoaderEventTypeApplicationStopped}));
        EXPECT_TRUE(log_has("Starting Dummy"));
        EXPECT_TRUE(log_has("App returned: 3"));
        EXPECT_TRUE(log_has("Application stopped. Free heap: "));
        // The heap is back to its earlier level, so nothing the start allocated was left behind.
        EXPECT_EQ(memmgr_get_free_heap(), free_before) << "thread, stack and argument copy freed";
        EXPECT_EQ(vemi_hal_power_insomnia_level(), insomnia_before);

        EXPECT_FALSE(loader_is_locked(loader));
        // Once the application has ended, stop and signals are refused, and a fresh start
        // succeeds.
        EXPECT_EQ(loader_stop(loader), LoaderStatusErrorAppNotRunning);
        EXPECT_FALSE(loader_send_signal(loader, VemiSignalCustom, nullptr));
        EXPECT_EQ(loader_start(loader, "dummy", nullptr, nullptr), LoaderStatusOk);
        EXPECT_TRUE(events.wait_stopped());
    });
}

TEST(Loader, ArgumentsAreCopiedAndSettingsEntriesNeverGetOne) {
    struct Case {
        const char* app;
        const char* args;
        bool arg_null;
        bool dropped;  // with a warning
    };
    // An empty argument arrives as NULL. A settings entry drops a non-empty argument with a
    // warning, while an empty or NULL argument is dropped silently.
    const Case cases[] = {
        {"clock", "hello world", false, false}, {"clock", "", true, false},
        {"clock", nullptr, true, false},        {"sound_settings", "xyz", true, true},
        {"Sound settings", "", true, false},    {"sound_settings", nullptr, true, false},
    };
    LoaderTables tables = tables_with();
    with_loader(tables, [&](Loader* loader, Events& events) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.app) + " " + (c.args ? c.args : "NULL"));
            firmware_log_clear();
            // A local copy, so the pointer the application gets can be compared with the caller's.
            std::string caller_copy = c.args ? c.args : "";
            ASSERT_EQ(loader_start(loader, c.app, c.args ? caller_copy.c_str() : nullptr, nullptr),
                      LoaderStatusOk);
            vemi_delay_ms(1);
            EXPECT_EQ(probe.arg_null, c.arg_null);
            if (!c.arg_null) {
                EXPECT_EQ(probe.arg, c.args);
                // The application gets the loader's own copy, not the caller's buffer.
                EXPECT_NE(probe.arg_ptr, caller_copy.c_str()) << "the loader's own copy";
            }
            EXPECT_EQ(
                log_has("[W][Loader] \033[0mArgument dropped: Sound settings is a settings entry"),
                c.dropped);
            stop_and_wait(loader, events);
        }
    });
}

TEST(Loader, StopAsksTheApplicationToExitWithoutWaiting) {
    LoaderTables tables = tables_with();
    with_loader(tables, [](Loader* loader, Events& events) {
        EXPECT_EQ(loader_stop(loader), LoaderStatusErrorAppNotRunning);

        // No handler: the application keeps running.
        ASSERT_EQ(loader_start(loader, "dummy", nullptr, nullptr), LoaderStatusOk);
        // Dummy has no handler, so the stop is refused. It keeps the lock and ends by itself.
        EXPECT_EQ(loader_stop(loader), LoaderStatusErrorNoSignalHandler);
        EXPECT_TRUE(loader_is_locked(loader));
        EXPECT_TRUE(events.wait_stopped());
        // Cleared by hand because this wait did not go through stop_and_wait.
        vemi_event_flag_clear(events.stopped, kStoppedBit);

        // With one: Ok at once, the end comes later through the event.
        ASSERT_EQ(loader_start(loader, "listener", nullptr, nullptr), LoaderStatusOk);
        firmware_log_clear();
        EXPECT_EQ(loader_stop(loader), LoaderStatusOk);
        // The exit handler has already run by the time loader_stop returns.
        EXPECT_EQ(probe.signals, std::vector<uint32_t>{VemiSignalExit});
        // The body has not returned yet when loader_stop comes back.
        EXPECT_FALSE(log_has("App returned")) << "stop does not wait for the end";
        EXPECT_TRUE(events.wait_stopped());
        EXPECT_TRUE(log_has("App returned: 0"));
    });
}

TEST(Loader, CustomSignalsReachOnlyARunningApplication) {
    LoaderTables tables = tables_with();
    with_loader(tables, [](Loader* loader, Events& events) {
        int payload = 0;
        // With nothing running the signal is refused.
        EXPECT_FALSE(loader_send_signal(loader, VemiSignalCustom + 1, &payload));

        ASSERT_EQ(loader_start(loader, "listener", nullptr, nullptr), LoaderStatusOk);
        EXPECT_TRUE(loader_send_signal(loader, VemiSignalAboutToExit, nullptr));
        EXPECT_TRUE(loader_send_signal(loader, VemiSignalCustom + 1, &payload));
        EXPECT_EQ(probe.signals,
                  (std::vector<uint32_t>{VemiSignalAboutToExit, VemiSignalCustom + 1}));
        // The argument reaches the handler unchanged.
        EXPECT_EQ(probe.signal_arg, &payload);
        stop_and_wait(loader, events);

        ASSERT_EQ(loader_start(loader, "dummy", nullptr, nullptr), LoaderStatusOk);
        // Without a handler, custom signals are refused too.
        EXPECT_FALSE(loader_send_signal(loader, VemiSignalCustom, nullptr)) << "no handler";
        EXPECT_TRUE(events.wait_stopped());
    });
}

TEST(Loader, AnApplicationWhoseBodyHasReturnedGetsNoMoreSignals) {
    // Between the body's return and the reaper's clean-up the application is still the loader's,
    // but its handler may be stale: Stop says Ok (the end is on its way), signals say false.
    LoaderTables tables = tables_with();
    with_loader(tables, [](Loader* loader, Events& events) {
        ASSERT_EQ(loader_start(loader, "quitter", nullptr, nullptr), LoaderStatusOk);
        // Waits until quitting_app is just about to return.
        ASSERT_EQ(vemi_semaphore_acquire(probe.returned, 1000), VemiStatusOk);
        // The reaper runs below every thread here: nothing has been cleaned up yet.
        EXPECT_EQ(events.types.size(), 1u);
        EXPECT_TRUE(loader_is_locked(loader));
        // The lock still holds, so a new start is refused.
        EXPECT_EQ(loader_start(loader, "clock", nullptr, nullptr), LoaderStatusErrorAppStarted);

        EXPECT_EQ(loader_stop(loader), LoaderStatusOk);
        EXPECT_FALSE(loader_send_signal(loader, VemiSignalCustom, nullptr));
        EXPECT_FALSE(loader_send_signal(loader, VemiSignalAboutToExit, nullptr));
        // Neither signal reached the handler that was left behind.
        EXPECT_TRUE(probe.signals.empty()) << "the returned application's handler was called";

        EXPECT_TRUE(events.wait_stopped());
        EXPECT_EQ(events.types.back(), LoaderEventTypeApplicationStopped);
        EXPECT_FALSE(loader_is_locked(loader));
    });
}

TEST(Loader, KeepsTheDeviceAwakeExceptForSleepSafeApplications) {
    // Clock adds one insomnia level, while Custom is sleep-safe and adds none.
    const std::pair<const char*, uint32_t> cases[] = {{"clock", 1}, {"custom", 0}};
    LoaderTables tables = tables_with();
    with_loader(tables, [&](Loader* loader, Events& events) {
        for (const auto& [app, awake] : cases) {
            SCOPED_TRACE(app);
            uint32_t before = vemi_hal_power_insomnia_level();
            ASSERT_EQ(loader_start(loader, app, nullptr, nullptr), LoaderStatusOk);
            EXPECT_EQ(vemi_hal_power_insomnia_level(), before + awake);
            stop_and_wait(loader, events);
            // The level drops back once the application has ended.
            EXPECT_EQ(vemi_hal_power_insomnia_level(), before);
        }
    });
}

namespace {

// Hooks that each wait until all have started: run one after another, they would time out.
struct HookProbe {
    // Allocated in with_loader's setup, before the loader starts the hooks.
    VemiEventFlag* flag = nullptr;
    int started = 0;
    int timed_out = 0;
    std::vector<std::string> thread_names;
} hook_probe;

constexpr uint32_t kAllStarted = 1u << 0;
constexpr uint32_t kRelease = 1u << 1;

void waiting_hook() {
    hook_probe.thread_names.push_back(vemi_thread_get_name(vemi_thread_get_current_id()));
    // The third hook to start sets kAllStarted, which can only happen if all three are running at
    // the same time.
    if (++hook_probe.started == 3) vemi_event_flag_set(hook_probe.flag, kAllStarted);
    // NoClear lets every hook see both bits. The wait must return both bits, and anything else
    // within 1000 ms counts as a time-out.
    if (vemi_event_flag_wait(hook_probe.flag, kRelease, VemiFlagWaitAny | VemiFlagNoClear, 1000) !=
        (kAllStarted | kRelease)) {
        hook_probe.timed_out++;
    }
}

const KorvaneInternalOnStartHook kHooks[] = {waiting_hook, waiting_hook, waiting_hook};

}  // namespace

TEST(Loader, StartHooksRunAllAtOnceAndFreeTheirThreads) {
    hook_probe = HookProbe{};
    LoaderTables tables = tables_with(kHooks, std::size(kHooks));
    size_t freed = 0;
    with_loader(
        tables,
        [&](Loader*, Events&) {
            // The hooks are launched when the loader starts, before body runs.
            ASSERT_TRUE(log_has("Executing 3 system start hooks"));
            // Masked, since the returned flags may include other bits.
            ASSERT_EQ(vemi_event_flag_wait(hook_probe.flag, kAllStarted,
                                           VemiFlagWaitAny | VemiFlagNoClear, 2000) &
                          kAllStarted,
                      kAllStarted);
            // Measured while the three hooks still wait, then 50 ms after they are released, so
            // the difference is what their threads gave back.
            size_t free_while_running = memmgr_get_free_heap();
            vemi_event_flag_set(hook_probe.flag, kRelease);
            vemi_delay_ms(50);
            freed = memmgr_get_free_heap() - free_while_running;
            // Freed inside the run, after the hooks have stopped using it.
            vemi_event_flag_free(hook_probe.flag);
        },
        [] { hook_probe.flag = vemi_event_flag_alloc(); });
    EXPECT_EQ(hook_probe.started, 3);
    EXPECT_EQ(hook_probe.timed_out, 0) << "the hooks ran one after another";
    EXPECT_EQ(hook_probe.thread_names, std::vector<std::string>(3, "Hook thread"));
    // At least three hook stacks must have been returned.
    EXPECT_GE(freed, 3u * LOADER_HOOK_STACK_SIZE) << "hook threads were not freed";
}

TEST(Loader, StartsTheAutorunApplicationWhenOneIsNamed) {
    // The autorun name "clock" starts the row named "Clock". An empty name starts nothing.
    const std::pair<const char*, const char*> cases[] = {{"clock", "Clock"}, {"", nullptr}};
    for (const auto& [autorun, running] : cases) {
        SCOPED_TRACE(autorun);
        LoaderTables tables = tables_with(nullptr, 0, autorun);
        with_loader(tables, [&](Loader* loader, Events& events) {
            // Gives the autorun start a tick to happen.
            vemi_delay_ms(1);
            VemiString* name = vemi_string_alloc();
            EXPECT_EQ(loader_get_application_name(loader, name), running != nullptr);
            if (running) {
                EXPECT_STREQ(vemi_string_get_cstr(name), running);
                EXPECT_TRUE(log_has("Starting autorun app: clock"));
                stop_and_wait(loader, events);
            } else {
                // With no autorun name, the word never appears in the log.
                EXPECT_FALSE(log_has("autorun"));
            }
            vemi_string_free(name);
        });
    }
}

namespace {

// result.value is read right after the send, so the call must return only once the service has
// filled it in.
bool send_bool(Loader* loader, LoaderMessageType type) {
    LoaderMessageBoolResult result = {};
    LoaderMessage message = {};
    message.type = type;
    message.bool_value = &result;
    loader_send_message(loader, &message);
    return result.value;
}

}  // namespace

TEST(Loader, ALockedLoaderStartsNothingUntilUnlocked) {
    LoaderTables tables = tables_with();
    with_loader(tables, [](Loader* loader, Events& events) {
        VemiString* text = vemi_string_alloc();
        EXPECT_TRUE(send_bool(loader, LoaderMessageTypeLock));
        EXPECT_TRUE(loader_is_locked(loader));
        // A second lock is refused while the first holds.
        EXPECT_FALSE(send_bool(loader, LoaderMessageTypeLock)) << "already locked";
        EXPECT_EQ(loader_start(loader, "clock", nullptr, text), LoaderStatusErrorAppStarted);
        EXPECT_STREQ(vemi_string_get_cstr(text), "Loader is locked");
        // The unlock's result is not checked.
        send_bool(loader, LoaderMessageTypeUnlock);
        EXPECT_FALSE(loader_is_locked(loader));

        ASSERT_EQ(loader_start(loader, "clock", nullptr, nullptr), LoaderStatusOk);
        // The lock is refused while an application runs.
        EXPECT_FALSE(send_bool(loader, LoaderMessageTypeLock)) << "an application runs";
        stop_and_wait(loader, events);
        vemi_string_free(text);
    });
}

// name also becomes the test's name, and report is a regex matched against the dying process's
// output.
struct LoaderDeath {
    const char* name;
    void (*misuse)(Loader* loader);
    const char* report;
};

class LoaderMisuse : public testing::TestWithParam<LoaderDeath> {};

TEST_P(LoaderMisuse, StopsTheDevice) {
    // The threadsafe style runs the death test in a fresh process, which suits a firmware run with
    // its own threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto misuse = GetParam().misuse;
    LoaderTables tables = tables_with();
    // Each misuse must end the process with exit code 70 and print its report.
    EXPECT_EXIT(with_loader(tables, [misuse](Loader* loader, Events&) { misuse(loader); }),
                testing::ExitedWithCode(70), GetParam().report);
}

// The thread in each report shows where the check fires: the calling test thread for bad
// arguments, and LoaderSrv for bad messages.
INSTANTIATE_TEST_SUITE_P(
    Loader, LoaderMisuse,
    testing::Values(
        LoaderDeath{"NullLoader", [](Loader*) { loader_start(nullptr, "clock", nullptr, nullptr); },
                    "\\[CRASH\\]\\[test\\] vemi_check failed"},
        LoaderDeath{"NullName", [](Loader* l) { loader_start(l, nullptr, nullptr, nullptr); },
                    "\\[CRASH\\]\\[test\\] loader: no application name"},
        LoaderDeath{"UnknownMessage",
                    [](Loader* l) { send_bool(l, LoaderMessageType(LoaderMessageTypeCount)); },
                    "\\[CRASH\\]\\[LoaderSrv\\] unknown loader message"},
        LoaderDeath{"UnlockNotLocked", [](Loader* l) { send_bool(l, LoaderMessageTypeUnlock); },
                    "\\[CRASH\\]\\[LoaderSrv\\] loader unlocked while not locked"},
        LoaderDeath{"AppClosedWithoutApplication",
                    [](Loader* l) { send_bool(l, LoaderMessageTypeAppClosed); },
                    "\\[CRASH\\]\\[LoaderSrv\\] AppClosed with no application"}),
    [](const testing::TestParamInfo<LoaderDeath>& param) { return std::string(param.param.name); });

/*
 * Runs one shell session on its own thread: an event loop reads the pipe one byte at a time, an
 * ANSI parser turns bytes into key combos, and each combo goes first to the completion list's key
 * set and then to the line editor's. A command line is looked up in the global registry, then in
 * the built-in one, and runs either on the shell thread or on a joined thread of its own that has
 * the pipe to itself meanwhile. Other threads post notifications through a message queue that the
 * loop serves while they wait. Prompt and pipe ownership are set before cli_shell_start,
 * cli_shell_free comes after cli_shell_join, and all per-run state lives only inside shell_thread.
 */
#include "cli_shell.h"

#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi/core/record.h>

#include "cli_shell_completions.h"
#include "cli_shell_i.h"
#include "cli_shell_line.h"

#define TAG "CliShell"

namespace {

constexpr uint32_t kShellStackSize = 4096;
// At most this many notification requests can be queued at once.
constexpr uint32_t kApiQueueLength = 4;
// A lone ESC is the Esc key when nothing follows it within this time.
constexpr uint32_t kAnsiParsingTimeoutMs = 10;
constexpr const char* kHelpFooter = "Full command reference: https://plim-bar.example/docs/cli";

CliShellLine* line_of(CliShell* shell) {
    return static_cast<CliShellLine*>(shell->components[CliShellComponentLine]);
}

CliShellCompletions* completions_of(CliShell* shell) {
    return static_cast<CliShellCompletions*>(shell->components[CliShellComponentCompletions]);
}

// ---- built-in commands ----

void cli_command_help(PipeSide* pipe, VemiString* args, void* context) {
    (void)pipe;
    (void)args;
    auto* shell = static_cast<CliShell*>(context);
    printf("Available commands:\r\n" ANSI_FG_GREEN);
    size_t printed = 0;
    for (CliRegistry* registry : shell->registries) {
        cli_registry_lock(registry);
        CliCommandDict* commands = cli_registry_get_commands(registry);
        for (size_t i = 0; i < cli_command_dict_size(commands); i++) {
            printf("%-30s", cli_command_dict_get_at(commands, i, nullptr));
            if (++printed % 3 == 0) printf("\r\n");
        }
        cli_registry_unlock(registry);
    }
    printf(ANSI_RESET);
    if (printed % 3 != 0) printf("\r\n");
    printf("%s", kHelpFooter);
}

void cli_command_exit(PipeSide* pipe, VemiString* args, void* context) {
    (void)pipe;
    (void)args;
    auto* shell = static_cast<CliShell*>(context);
    // The flag is set before the loop stops so that on_kept_input stops pending itself. Stopping
    // the loop makes vemi_event_loop_run in shell_thread return, which starts the teardown.
    cli_shell_line_set_about_to_exit(line_of(shell));
    vemi_event_loop_stop(shell->event_loop);
}

// ---- keys ----

bool dispatch_to(const CliShellKeyComboSet& set, CliKeyCombo combo, void* context) {
    // Only the first record whose key and modifiers both match is tried. If its action returns
    // false, the fallback still gets the combo. Without a fallback the combo counts as not
    // handled.
    for (size_t i = 0; i < set.count; i++) {
        const CliShellKeyComboRecord& record = set.records[i];
        if (record.combo.key == combo.key && record.combo.modifiers == combo.modifiers) {
            if (record.action(combo, context)) return true;
            break;
        }
    }
    return set.fallback && set.fallback(combo, context);
}

void dispatch(CliShell* shell, CliKeyCombo combo) {
    // The completion set goes first so that an open list takes the arrows, Enter, Tab and Esc. Its
    // actions return false while the list is closed, and its fallback always returns false, so the
    // line editor then gets the key.
    if (dispatch_to(cli_shell_completions_key_combo_set, combo,
                    shell->components[CliShellComponentCompletions]))
        return;
    dispatch_to(cli_shell_line_key_combo_set, combo, shell->components[CliShellComponentLine]);
}

void process_byte(CliShell* shell, char c) {
    // The parser keeps partial escape sequences, so only a finished combo is dispatched.
    CliAnsiParserResult result = cli_ansi_parser_feed(shell->ansi_parser, c);
    if (result.is_done) dispatch(shell, result.result);
}

void on_data_arrived(PipeSide* pipe, void* context) {
    (void)pipe;
    auto* shell = static_cast<CliShell*>(context);
    // Restarting the one-shot timer on every byte lets on_ansi_timeout settle a sequence that
    // stalls, such as a lone ESC. One byte is read per callback, and the check stops the device if
    // that read does not return exactly one byte.
    vemi_event_loop_timer_start(shell->ansi_parsing_timer, kAnsiParsingTimeoutMs);
    char c;
    vemi_check(vemi_thread_stdin_read(&c, 1, VemiWaitForever) == 1, "shell input lost");
    process_byte(shell, c);
    vemi_thread_stdout_flush();
}

// Keys a command handed back (pipe_push_back) wake no subscription: they are read here.
void on_kept_input(void* context) {
    auto* shell = static_cast<CliShell*>(context);
    char c;
    // A zero timeout leaves the pipe alone when it is empty. One byte is handled per loop pass,
    // and the callback pends itself again, so other events are served between kept keys until
    // "exit" sets the flag.
    if (vemi_thread_stdin_read(&c, 1, 0) != 1) return;
    vemi_event_loop_timer_start(shell->ansi_parsing_timer, kAnsiParsingTimeoutMs);
    process_byte(shell, c);
    vemi_thread_stdout_flush();
    if (!cli_shell_line_is_about_to_exit(line_of(shell)))
        vemi_event_loop_pend_callback(shell->event_loop, on_kept_input, shell);
}

void on_pipe_broken(PipeSide* pipe, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    // What the other side sent before it left is still handled.
    if (pipe_bytes_available(pipe) == 0) vemi_event_loop_stop(shell->event_loop);
}

// Fires 10 ms after the last byte, so the parser can finish whatever it holds as a key, such as a
// lone ESC becoming the Esc key.
void on_ansi_timeout(void* context) {
    auto* shell = static_cast<CliShell*>(context);
    CliAnsiParserResult result = cli_ansi_parser_feed_timeout(shell->ansi_parser);
    if (result.is_done) dispatch(shell, result.result);
    vemi_thread_stdout_flush();
}

void install_pipe(CliShell* shell) {
    // The pipe becomes the shell thread's stdio, so printf and stdin reads use it. Its callbacks
    // run on the event loop with the shell as context. This is called at the start and again after
    // each command thread ends.
    pipe_install_as_stdio(shell->pipe);
    pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
    pipe_set_callback_context(shell->pipe, shell);
    pipe_set_data_arrived_callback(shell->pipe, on_data_arrived, VemiEventLoopEvent(0));
    pipe_set_broken_callback(shell->pipe, on_pipe_broken, VemiEventLoopEvent(0));
}

void remove_pipe(CliShell* shell) {
    // Flushing first sends buffered output through the pipe before the stdout callback is cleared.
    // Detaching stops the shell from taking bytes meant for a command thread.
    vemi_thread_stdout_flush();
    pipe_detach_from_event_loop(shell->pipe);
    vemi_thread_set_stdout_callback(nullptr, nullptr);
    vemi_thread_set_stdin_callback(nullptr, nullptr);
}

// ---- notifications ----

void print_notification(CliShell* shell, const char* text) {
    // Column 1 is used so that the notification writes over the prompt line, and "\033[0K" erases
    // what is left of the line. Each "\r\n"-separated piece gets its own labeled line: "a\r\nb"
    // gives "[p] a" and "[p] b". A trailing "\r\n" adds an empty labeled line. The prompt line and
    // any open list are then drawn again below.
    const char* label = shell->prompt ? shell->prompt : "notification";
    printf("\033[1G");
    for (const char* line = text;;) {
        const char* end = strstr(line, "\r\n");
        int length = end ? int(end - line) : int(strlen(line));
        printf(ANSI_FG_BR_CYAN "[%s]" ANSI_RESET " %.*s" ANSI_RESET "\033[0K\r\n", label, length,
               line);
        if (!end) break;
        line = end + 2;
    }
    cli_shell_line_redraw(line_of(shell));
    cli_shell_completions_redraw(completions_of(shell));
    vemi_thread_stdout_flush();
}

void on_api_request(VemiEventLoopObject* object, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    CliShellApiRequest request;
    // The queue event fires only when a request is there, so a zero timeout is enough.
    vemi_check(vemi_message_queue_get(static_cast<VemiMessageQueue*>(object), &request, 0) ==
               VemiStatusOk);
    switch (request.type) {
        case CliShellApiRequestTypeNotification:
            print_notification(shell, request.text);
            break;
    }
    // This releases the caller blocked in cli_shell_notification_print. That wait keeps
    // request.text valid while it is printed.
    vemi_api_done(request.api_lock);
}

// ---- command threads ----

struct CommandRun {
    // Lives on cli_shell_execute_command's stack, which joins the thread before it returns.
    PipeSide* pipe;
    VemiString* args;
    CliRegistryCommand command;
};

int32_t command_thread(void* context) {
    auto* run = static_cast<CommandRun*>(context);
    // Without DontAttachStdio, the command's printf and stdin use the pipe. The flush at the end
    // sends its output before the shell installs the pipe again.
    if (!(run->command.flags & CliCommandFlagDontAttachStdio)) pipe_install_as_stdio(run->pipe);
    run->command.execute_callback(run->pipe, run->args, run->command.context);
    vemi_thread_stdout_flush();
    return 0;
}

// ---- the shell thread ----

int32_t shell_thread(void* context) {
    auto* shell = static_cast<CliShell*>(context);
    // A pipe that is already broken gets no shell at all; only the pipe side is freed, if that was
    // asked for.
    if (pipe_state(shell->pipe) == PipeStateBroken) {
        if (shell->free_pipe_on_exit) {
            pipe_free(shell->pipe);
            shell->pipe = nullptr;
        }
        return 0;
    }

    CliRegistry* builtins = cli_registry_alloc();
    shell->registries[CliShellRegistryIdBuiltinCommands] = builtins;
    // All three built-ins run on the shell thread: exit has to stop this thread's own loop, and
    // help prints through the shell's stdio.
    const auto flags = CliCommandFlag(CliCommandFlagParallelSafe | CliCommandFlagUseShellThread);
    cli_registry_add_command(builtins, "help", flags, cli_command_help, shell);
    cli_registry_add_command(builtins, "?", flags, cli_command_help, shell);
    cli_registry_add_command(builtins, "exit", flags, cli_command_exit, shell);

    // The line editor is made first because the completions keep a pointer to it.
    CliShellLine* line = cli_shell_line_alloc(shell);
    shell->components[CliShellComponentLine] = line;
    shell->components[CliShellComponentCompletions] = cli_shell_completions_alloc(shell, line);

    shell->ansi_parser = cli_ansi_parser_alloc();
    shell->event_loop = vemi_event_loop_alloc();
    shell->ansi_parsing_timer = vemi_event_loop_timer_alloc(shell->event_loop, on_ansi_timeout,
                                                            VemiEventLoopTimerTypeOnce, shell);
    vemi_event_loop_subscribe_message_queue(shell->event_loop, shell->api_queue,
                                            VemiEventLoopEventIn, on_api_request, shell);
    // The pipe is installed last, so no pipe callback can fire before the parser, timer and queue
    // subscription exist.
    install_pipe(shell);

    VEMI_LOG_D(TAG, "Started");
    // The greeting and prompt are printed after install_pipe, so they go to the pipe.
    shell->motd(shell->callback_context);
    cli_shell_line_print_prompt(line);
    vemi_thread_stdout_flush();
    vemi_event_loop_run(shell->event_loop);
    VEMI_LOG_D(TAG, "Stopped");

    vemi_event_loop_unsubscribe(shell->event_loop, shell->api_queue);
    // Teardown runs in reverse: completions before the line they point to, and the pipe detached
    // before the loop it is attached to is freed. The pipe side is freed last, only if asked.
    cli_shell_completions_free(completions_of(shell));
    cli_shell_line_free(line);
    shell->components[CliShellComponentCompletions] = nullptr;
    shell->components[CliShellComponentLine] = nullptr;
    remove_pipe(shell);
    vemi_event_loop_timer_free(shell->ansi_parsing_timer);
    vemi_event_loop_free(shell->event_loop);
    cli_ansi_parser_free(shell->ansi_parser);
    cli_registry_free(builtins);
    shell->registries[CliShellRegistryIdBuiltinCommands] = nullptr;
    shell->event_loop = nullptr;
    shell->ansi_parser = nullptr;
    shell->ansi_parsing_timer = nullptr;
    if (shell->free_pipe_on_exit) {
        pipe_free(shell->pipe);
        shell->pipe = nullptr;
    }
    return 0;
}

void check_not_started(CliShell* shell) {
    vemi_check(shell);
    vemi_check(!shell->started, "the shell has already started");
}

}  // namespace

extern "C" {

CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliCommandExternalConfig* ext_config) {
    // The thread is created but not started. The global registry is only referenced, and
    // cli_shell_free does not free it.
    vemi_check(motd);
    vemi_check(pipe);
    vemi_check(registry);
    auto* shell = static_cast<CliShell*>(malloc(sizeof(CliShell)));
    shell->motd = motd;
    shell->callback_context = context;
    shell->pipe = pipe;
    shell->registries[CliShellRegistryIdGlobal] = registry;
    shell->ext_config = ext_config;
    shell->api_queue = vemi_message_queue_alloc(kApiQueueLength, sizeof(CliShellApiRequest));
    shell->thread = vemi_thread_alloc_ex("CliShell", kShellStackSize, shell_thread, shell);
    return shell;
}

void cli_shell_free(CliShell* shell) {
    vemi_check(shell);
    // Freeing a running shell would pull the thread and queue out from under it.
    vemi_check(vemi_thread_get_state(shell->thread) == VemiThreadStateStopped,
               "the shell is still running");
    vemi_thread_free(shell->thread);
    vemi_message_queue_free(shell->api_queue);
    free(shell->prompt);
    free(shell);
}

void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
    check_not_started(shell);
    free(shell->prompt);
    // NULL clears the prompt; any other text is copied.
    shell->prompt = prompt ? strdup(prompt) : nullptr;
}

void cli_shell_free_pipe_on_exit(CliShell* shell) {
    check_not_started(shell);
    shell->free_pipe_on_exit = true;
}

void cli_shell_start(CliShell* shell) {
    check_not_started(shell);
    shell->started = true;
    vemi_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
    vemi_check(shell);
    vemi_thread_join(shell->thread);
}

const char* cli_shell_get_prompt(CliShell* shell) {
    vemi_check(shell);
    return shell->prompt;
}

void cli_shell_execute_command(CliShell* shell, const char* command) {
    vemi_check(shell);
    vemi_check(command);
    vemi_check(vemi_thread_get_current() == shell->thread, "commands run from the shell thread");

    // The line is split at its first space: "led on 5" gives name "led" and args "on 5". Without a
    // space, args stays empty.
    VemiString* name = vemi_string_alloc_set_str(command);
    VemiString* args = vemi_string_alloc();
    size_t space = vemi_string_search_char(name, ' ', 0);
    if (space != VEMI_STRING_FAILURE) {
        vemi_string_set_str(args, command + space + 1);
        vemi_string_left(name, space);
    }

    // The loader must not start or stop applications under a running command.
    bool hold_loader = vemi_record_exists("loader");
    // The loader record stays open until the command has finished.
    if (hold_loader) vemi_record_open("loader");

    CliRegistryCommand found;
    // The global registry is searched first, so a global command with the same name shadows help,
    // ? or exit.
    if (!cli_registry_get_command(shell->registries[CliShellRegistryIdGlobal], name, &found) &&
        !cli_registry_get_command(shell->registries[CliShellRegistryIdBuiltinCommands], name,
                                  &found)) {
        printf(ANSI_FG_RED "could not find command `%s`, try `help`" ANSI_RESET,
               vemi_string_get_cstr(name));
    } else if (found.flags & CliCommandFlagUseShellThread) {
        found.execute_callback(shell->pipe, args, found.context);
    } else {
        // The command thread is the pipe's only reader until it ends.
        remove_pipe(shell);
        CommandRun run = {shell->pipe, args, found};
        VemiThread* thread = vemi_thread_alloc_ex(
            vemi_string_get_cstr(name), uint32_t(found.stack_depth), command_thread, &run);
        vemi_thread_start(thread);
        vemi_thread_join(thread);
        vemi_thread_free(thread);
        install_pipe(shell);
    }
    vemi_thread_stdout_flush();
    // Keys the command kept but did not read go to the line editor.
    if (pipe_bytes_available(shell->pipe) > 0)
        vemi_event_loop_pend_callback(shell->event_loop, on_kept_input, shell);

    if (hold_loader) vemi_record_close("loader");
    vemi_string_free(args);
    vemi_string_free(name);
}

void cli_shell_notification_print(CliShell* shell, const char* text) {
    vemi_check(shell);
    vemi_check(text);
    // The queue is served only by the shell's own loop, so calling from that thread would wait
    // forever.
    vemi_check(vemi_thread_get_current() != shell->thread, "a shell cannot wait for itself");
    CliShellApiRequest request = {CliShellApiRequestTypeNotification, nullptr, text};
    // Blocks until on_api_request has printed the text and called vemi_api_done.
    vemi_api_call(shell->api_queue, &request, &request.api_lock);
}

}  // extern "C"

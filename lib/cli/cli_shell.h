/*
 * The command shell: one instance per connection (a socket client, the co-processor link, the
 * host terminal), talking to its transport through one side of a pipe. It reads terminal keys,
 * edits a line with history and tab completion, runs each command in a thread of its own with
 * the pipe as that thread's standard input and output, and prints notifications from other
 * threads above its prompt. It ends on "exit", Ctrl+D, or when the pipe breaks and is drained.
 */
#pragma once

#include <containers/pipe.h>
#include <vemi/core/base.h>

#include "cli_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Greets the user when the shell starts (its output goes to the pipe). */
typedef void (*CliShellMotd)(void* context);

/* Where commands kept as files would be found; this device has none (pass NULL). */
typedef struct {
    const char* search_directory;
    const char* fal_prefix;
    const char* appid;
} CliCommandExternalConfig;

typedef struct CliShell CliShell;

CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliCommandExternalConfig* ext_config);
/* After the shell has ended (cli_shell_join). */
void cli_shell_free(CliShell* shell);
/* Before the start only: the text in front of ">: " (copied), and freeing the pipe side when the
 * shell ends. */
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
void cli_shell_free_pipe_on_exit(CliShell* shell);
void cli_shell_start(CliShell* shell);
/* Waits until the shell has ended. */
void cli_shell_join(CliShell* shell);
/* The prompt text, or NULL when there is none. */
const char* cli_shell_get_prompt(CliShell* shell);

/* Runs one command line as if typed (from the shell's own thread: commands and key actions). */
void cli_shell_execute_command(CliShell* shell, const char* command);

/* From any other thread: prints text (lines split at "\r\n") above the prompt and redraws the
 * prompt line. Returns once it is printed. */
void cli_shell_notification_print(CliShell* shell, const char* text);

#ifdef __cplusplus
}
#endif

/*
 * The device's command line as a whole: the start hook that creates the global command
 * registry with the build's commands and publishes it as the record "cli", and the greeting the
 * shells of the device's transports print.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CLI "cli"

/* Start hook: makes the registry, adds the commands of KORVANE_CLI_COMMANDS, creates "cli". */
void cli_on_system_start(void);

/* The greeting of the device's shells (a CliShellMotd; the context is unused). */
void cli_main_motd(void* context);

#ifdef __cplusplus
}
#endif

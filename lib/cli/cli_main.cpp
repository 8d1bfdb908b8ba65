/*
 * Builds the command registry from the build's table of commands and publishes it as the "cli"
 * record, and prints the greeting the shells show.
 */
#include "cli_main.h"

#include <startup/korvane.h>
#include <vemi/core/check.h>
#include <vemi/core/record.h>

#include "cli_registry.h"

extern "C" {

void cli_on_system_start(void) {
    CliRegistry* registry = cli_registry_alloc();
    // The board's own commands join here as their code comes into the build.
    for (size_t i = 0; i < KORVANE_CLI_COMMANDS_COUNT; i++) {
        const KorvaneInternalCommandApplication& row = KORVANE_CLI_COMMANDS[i];
        // Table commands are registered without a context, each with its own stack size.
        cli_registry_add_command_ex(registry, row.name, CliCommandFlag(row.flags), row.callback,
                                    nullptr, row.stack_size);
    }
    // The record is created only after every row is in the registry.
    vemi_record_create(RECORD_CLI, registry);
}

void cli_main_motd(void* context) {
    (void)context;
    printf(
        "\r\n"
        "PLIM Bar command line\r\n"
        "Type `help` for the commands, Tab to complete a name, Ctrl+D to leave.\r\n");
}

}  // extern "C"

/*
 * The command registry: the named commands a shell can run, each with its body, flags and the
 * stack of the thread it runs in. The device keeps one global registry under the record "cli"
 * (see cli_main.h) that services add their commands to; each shell also has a small one of its
 * own. Safe to use from any thread.
 */
#pragma once

#include <containers/pipe.h>
#include <vemi/core/base.h>
#include <vemi/core/vemi_string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CliCommandFlagDefault = 0,
    CliCommandFlagParallelSafe = (1 << 0),
    CliCommandFlagInsomniaSafe = (1 << 1),
    /* The command thread's standard input and output are not the pipe. */
    CliCommandFlagDontAttachStdio = (1 << 2),
    /* Runs inside the shell's own thread instead of a thread of its own. */
    CliCommandFlagUseShellThread = (1 << 3),
    CliCommandFlagExternal = (1 << 4),
} CliCommandFlag;

#define CLI_COMMAND_DEFAULT_STACK_SIZE 4096

/* A command body: the shell's pipe, the text after the command word, the registered context. */
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, VemiString* args, void* context);

typedef struct {
    void* context;
    CliCommandExecuteCallback execute_callback;
    CliCommandFlag flags;
    size_t stack_depth;
} CliRegistryCommand;

typedef struct CliRegistry CliRegistry;

CliRegistry* cli_registry_alloc(void);
void cli_registry_free(CliRegistry* registry);

/* Adds or replaces a command (stack CLI_COMMAND_DEFAULT_STACK_SIZE). The name has no spaces;
 * UseShellThread together with DontAttachStdio is refused. */
void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context);
void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context,
                                 size_t stack_size);
/* The name is trimmed and its spaces read as "_"; deleting a missing command changes nothing. */
void cli_registry_delete_command(CliRegistry* registry, const char* name);
/* Copies the command out; false if there is none of that name. */
bool cli_registry_get_command(CliRegistry* registry, const VemiString* name,
                              CliRegistryCommand* result);

/* Hold the lock (recursive) around walking the commands. */
void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);

/* The registry's commands in name order; valid while the lock is held. */
typedef struct CliCommandDict CliCommandDict;
CliCommandDict* cli_registry_get_commands(CliRegistry* registry);
size_t cli_command_dict_size(const CliCommandDict* commands);
/* The name of the index-th command (index below the size); command may be NULL. */
const char* cli_command_dict_get_at(const CliCommandDict* commands, size_t index,
                                    CliRegistryCommand* command);

#ifdef __cplusplus
}
#endif

/* The shell's insides, shared by the shell, its line editor and its completions. */
#pragma once

#include <vemi/core/api_lock.h>
#include <vemi/core/event_loop.h>
#include <vemi/core/message_queue.h>
#include <vemi/core/thread.h>

#include "cli_ansi.h"
#include "cli_shell.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CliShellRegistryIdGlobal = 0,
    CliShellRegistryIdBuiltinCommands = 1,
    CliShellRegistryIdCount = 2,
} CliShellRegistryId;

typedef enum {
    CliShellComponentCompletions = 0,
    CliShellComponentLine = 1,
    CliShellComponentCount = 2,
} CliShellComponent;

/* A key action: true when it consumed the key. */
typedef bool (*CliShellKeyComboAction)(CliKeyCombo combo, void* context);

typedef struct {
    CliKeyCombo combo;
    CliShellKeyComboAction action;
} CliShellKeyComboRecord;

/* The keys a component handles, and what it does with any other key. */
typedef struct {
    CliShellKeyComboAction fallback;
    size_t count;
    const CliShellKeyComboRecord* records;
} CliShellKeyComboSet;

typedef enum {
    CliShellApiRequestTypeNotification = 0,
} CliShellApiRequestType;

typedef struct {
    CliShellApiRequestType type;
    VemiApiLock api_lock;
    const char* text;
} CliShellApiRequest;

typedef struct CliShellLine CliShellLine;
typedef struct CliShellCompletions CliShellCompletions;

struct CliShell {
    CliShellMotd motd;
    void* callback_context;
    bool free_pipe_on_exit;
    bool started;
    CliRegistry* registries[CliShellRegistryIdCount];
    const CliCommandExternalConfig* ext_config;
    VemiThread* thread;
    char* prompt;
    VemiMessageQueue* api_queue;
    VemiEventLoop* event_loop;
    CliAnsiParser* ansi_parser;
    VemiEventLoopTimer* ansi_parsing_timer;
    void* components[CliShellComponentCount];
    PipeSide* pipe;
};

#ifdef __cplusplus
}
#endif

/*
 * A command registry: a vector of entries, kept sorted by name and searched with binary search,
 * guarded by one recursive mutex. Each entry owns a copy of its name, freed on delete or when the
 * registry is freed. Add, delete and get lock the mutex themselves. Code that walks the dictionary
 * through cli_registry_get_commands must call cli_registry_lock first and cli_registry_unlock
 * afterwards, because add and delete change the vector. Since the mutex is recursive, a holder of
 * that lock may still call the locking functions.
 */
#include "cli_registry.h"

#include <vemi/core/check.h>
#include <vemi/core/cpp_alloc.h>
#include <vemi/core/mutex.h>

#include <algorithm>

namespace {

struct Entry {
    // A strdup copy owned by the registry.
    char* name;
    CliRegistryCommand command;
};

}  // namespace

// Kept sorted by name: "help" and completions list commands in a stable, readable order.
struct CliCommandDict {
    vemi::vector<Entry> entries;
};

struct CliRegistry {
    VemiMutex* mutex;
    CliCommandDict commands;
};

namespace {

// Position of the first entry not before name.
vemi::vector<Entry>::iterator lower_bound(CliCommandDict& dict, const char* name) {
    // Relies on entries being sorted by strcmp; insertion at this position keeps them sorted.
    return std::lower_bound(dict.entries.begin(), dict.entries.end(), name,
                            [](const Entry& e, const char* n) { return strcmp(e.name, n) < 0; });
}

vemi::vector<Entry>::iterator find(CliCommandDict& dict, const char* name) {
    auto it = lower_bound(dict, name);
    // Returns end() when no entry has exactly this name.
    return it != dict.entries.end() && strcmp(it->name, name) == 0 ? it : dict.entries.end();
}

}  // namespace

extern "C" {

CliRegistry* cli_registry_alloc(void) {
    auto* registry = vemi_new<CliRegistry>();
    registry->mutex = vemi_mutex_alloc(VemiMutexTypeRecursive);
    return registry;
}

void cli_registry_free(CliRegistry* registry) {
    vemi_check(registry);
    vemi_check(vemi_mutex_acquire(registry->mutex, VemiWaitForever) == VemiStatusOk);
    // Only the names are freed by hand; the entries go with the registry.
    for (Entry& e : registry->commands.entries) free(e.name);
    vemi_check(vemi_mutex_release(registry->mutex) == VemiStatusOk);
    vemi_mutex_free(registry->mutex);
    vemi_delete(registry);
}

void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context) {
    cli_registry_add_command_ex(registry, name, flags, callback, context,
                                CLI_COMMAND_DEFAULT_STACK_SIZE);
}

void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context,
                                 size_t stack_size) {
    vemi_check(registry);
    vemi_check(name);
    vemi_check(callback);
    vemi_check(!strchr(name, ' '), "command name with a space");
    // Commands in the shell thread always use the pipe as their stdio, so this pair of flags is
    // refused.
    vemi_check(!((flags & CliCommandFlagUseShellThread) && (flags & CliCommandFlagDontAttachStdio)),
               "a command in the shell thread always has the pipe as stdio");

    CliRegistryCommand command = {context, callback, flags, stack_size};
    cli_registry_lock(registry);
    auto it = lower_bound(registry->commands, name);
    // Adding a name that already exists replaces its command but keeps the stored name. A new name
    // goes in at its sorted place: with "echo" and "help" present, "free" lands between them.
    if (it != registry->commands.entries.end() && strcmp(it->name, name) == 0)
        it->command = command;
    else
        registry->commands.entries.insert(it, Entry{strdup(name), command});
    cli_registry_unlock(registry);
}

void cli_registry_delete_command(CliRegistry* registry, const char* name) {
    vemi_check(registry);
    vemi_check(name);
    // The name is trimmed and its spaces become underscores before lookup, so " my cmd " removes
    // "my_cmd". An absent name changes nothing.
    VemiString* key = vemi_string_alloc_set_str(name);
    vemi_string_trim(key, nullptr);
    vemi_string_replace_all_str(key, " ", "_");

    cli_registry_lock(registry);
    auto it = find(registry->commands, vemi_string_get_cstr(key));
    if (it != registry->commands.entries.end()) {
        free(it->name);
        registry->commands.entries.erase(it);
    }
    cli_registry_unlock(registry);
    vemi_string_free(key);
}

bool cli_registry_get_command(CliRegistry* registry, const VemiString* name,
                              CliRegistryCommand* result) {
    vemi_check(registry);
    vemi_check(name);
    vemi_check(result);
    cli_registry_lock(registry);
    auto it = find(registry->commands, vemi_string_get_cstr(name));
    bool found = it != registry->commands.entries.end();
    // The command is copied out under the lock; result is left untouched when no entry matches.
    if (found) *result = it->command;
    cli_registry_unlock(registry);
    return found;
}

void cli_registry_lock(CliRegistry* registry) {
    vemi_check(registry);
    vemi_check(vemi_mutex_acquire(registry->mutex, VemiWaitForever) == VemiStatusOk);
}

void cli_registry_unlock(CliRegistry* registry) {
    vemi_check(registry);
    vemi_check(vemi_mutex_release(registry->mutex) == VemiStatusOk);
}

CliCommandDict* cli_registry_get_commands(CliRegistry* registry) {
    vemi_check(registry);
    // Returns the dictionary without locking; hold cli_registry_lock for as long as it is used.
    return &registry->commands;
}

size_t cli_command_dict_size(const CliCommandDict* commands) {
    vemi_check(commands);
    return commands->entries.size();
}

const char* cli_command_dict_get_at(const CliCommandDict* commands, size_t index,
                                    CliRegistryCommand* command) {
    vemi_check(commands);
    // index must be below cli_command_dict_size. The returned name belongs to the registry and
    // stays valid until that entry is deleted; command may be null.
    vemi_check(index < commands->entries.size(), "command index out of range");
    const Entry& e = commands->entries[index];
    if (command) *command = e.command;
    return e.name;
}

}  // extern "C"

/*
 * Tab completion of command names. Tab on a word completes it at once when one command fits,
 * or opens a list of the commands that start with it under the prompt line (three columns of
 * 30 characters, the selected one highlighted); the arrows and Tab move the selection, Enter
 * takes it, Esc or any other key closes the list.
 */
#pragma once

#include "cli_shell_i.h"
#include "cli_shell_line.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CliShellCompletionSegmentTypeCommand = 0,
    CliShellCompletionSegmentTypeArguments = 1,
} CliShellCompletionSegmentType;

/* The part of the line a completion replaces. */
typedef struct {
    CliShellCompletionSegmentType type;
    size_t start;
    size_t length;
} CliShellCompletionSegment;

CliShellCompletions* cli_shell_completions_alloc(CliShell* shell, CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);

/* Where the cursor is in the line the user sees: in the command word, or in its arguments. */
CliShellCompletionSegment cli_shell_completions_get_segment(CliShellCompletions* completions);
bool cli_shell_completions_is_displaying(CliShellCompletions* completions);
/* Draws the open list again under the prompt line (after the line was redrawn). */
void cli_shell_completions_redraw(CliShellCompletions* completions);

extern const CliShellKeyComboSet cli_shell_completions_key_combo_set;

#ifdef __cplusplus
}
#endif

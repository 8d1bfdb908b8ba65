/*
 * The shell's line editor: the line being typed, the cursor in it and the last commands. Entry 0
 * of the history is the line being edited, entries 1 and up are past commands, most recent
 * first; a past command is never changed in place: editing it edits a copy in entry 0. The
 * terminal is redrawn with cursor-column sequences, only where something changed.
 */
#pragma once

#include <vemi/core/vemi_string.h>

#include "cli_shell_i.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_SHELL_HISTORY_LENGTH 10
/* Characters a line may hold; the bell answers keys beyond. */
#define CLI_SHELL_LINE_MAX 1024

CliShellLine* cli_shell_line_alloc(CliShell* shell);
void cli_shell_line_free(CliShellLine* line);

/* The line on screen: the editing line or the past command selected with Up and Down. */
VemiString* cli_shell_line_get_selected(CliShellLine* line);
size_t cli_shell_line_get_line_position(CliShellLine* line);
/* The prompt as printed ("<prompt>>: ") and its width. */
void cli_shell_line_format_prompt(CliShellLine* line, VemiString* out);
size_t cli_shell_line_prompt_length(CliShellLine* line);
/* Terminal column (from 1) of a position in the line. */
size_t cli_shell_line_column(CliShellLine* line, size_t position);

/* A new prompt on a new line. */
void cli_shell_line_print_prompt(CliShellLine* line);
/* Prompt and line again from the first column, with the cursor where it was. */
void cli_shell_line_redraw(CliShellLine* line);
/* Replaces the text between start and the cursor by text and puts the cursor after it; false
 * (and the bell) when the line would grow too long. */
bool cli_shell_line_replace_before_cursor(CliShellLine* line, size_t start, const char* text);

void cli_shell_line_set_about_to_exit(CliShellLine* line);
bool cli_shell_line_is_about_to_exit(CliShellLine* line);

extern const CliShellKeyComboSet cli_shell_line_key_combo_set;

#ifdef __cplusplus
}
#endif

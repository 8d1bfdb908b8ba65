/*
 * Helpers for command bodies: taking words and numbers off the front of the argument text,
 * printing a usage error, and noticing Ctrl+C while a command runs for a long time.
 */
#pragma once

#include <containers/pipe.h>
#include <vemi/core/base.h>
#include <vemi/core/vemi_string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Length of the first word: up to the first space, or the whole text. */
size_t args_get_first_word_length(const VemiString* args);
/* Moves the first word into word and trims what remains; false (nothing changed) if args is
 * empty. */
bool args_read_string_and_trim(VemiString* args, VemiString* word);
/* The same for a decimal int32 that makes up the whole first word; false (nothing changed) when
 * the word is missing or is not such a number ("12abc", "99999999999"). */
bool args_read_int_and_trim(VemiString* args, int* value);
/* A word in double quotes may hold spaces ("\"My file\" 3" gives My file); an opening quote
 * without a closing one is refused. Anything else reads like args_read_string_and_trim. */
bool args_read_probably_quoted_string_and_trim(VemiString* args, VemiString* word);

/* Prints "<cmd>: illegal option -- <arg>" and "usage: <cmd> <usage>". */
void cli_print_usage(const char* cmd, const char* usage, const char* arg);

/* For commands that run until stopped: true when the pipe is broken or Ctrl+C came. Other keys
 * that came meanwhile are kept for the command's standard input, in order. */
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe);

#ifdef __cplusplus
}
#endif

/*
 * Takes command arguments off the front of a VemiString, one word, number or quoted string at a
 * time. Each successful read removes what it consumed and trims the rest, so the next call starts
 * at the next word. A failed read leaves args unchanged. One more helper pulls a single Ctrl+C out
 * of a command's input pipe without losing the other bytes waiting there.
 */
#include "cli_args.h"

#include <toolbox/strint.h>
#include <vemi/core/check.h>
#include <vemi/core/cpp_alloc.h>

#include "cli_ansi.h"

extern "C" {

size_t args_get_first_word_length(const VemiString* args) {
    vemi_check(args);
    // No space means the whole text is one word. For "ab cd" the length is 2.
    size_t space = vemi_string_search_char(args, ' ', 0);
    return space == VEMI_STRING_FAILURE ? vemi_string_size(args) : space;
}

bool args_read_string_and_trim(VemiString* args, VemiString* word) {
    vemi_check(args);
    vemi_check(word);
    // A text that starts with a space gives an empty word but still returns true.
    if (vemi_string_empty(args)) return false;
    size_t length = args_get_first_word_length(args);
    vemi_string_set_strn(word, vemi_string_get_cstr(args), length);
    vemi_string_right(args, length);
    vemi_string_trim(args, nullptr);
    return true;
}

bool args_read_int_and_trim(VemiString* args, int* value) {
    vemi_check(args);
    vemi_check(value);
    size_t length = args_get_first_word_length(args);
    if (length == 0) return false;
    VemiString* word = vemi_string_alloc();
    // The word is copied into its own string so the parser cannot read past it into the later
    // arguments.
    vemi_string_set_strn(word, vemi_string_get_cstr(args), length);
    char* end = nullptr;
    int32_t parsed = 0;
    // The whole word must be the number: "12abc" is no number.
    bool ok =
        strint_to_int32(vemi_string_get_cstr(word), &end, &parsed, 10) == StrintParseNoError &&
        end == vemi_string_get_cstr(word) + length;
    vemi_string_free(word);
    // On failure neither args nor *value is changed.
    if (!ok) return false;
    *value = parsed;
    vemi_string_right(args, length);
    vemi_string_trim(args, nullptr);
    return true;
}

bool args_read_probably_quoted_string_and_trim(VemiString* args, VemiString* word) {
    vemi_check(args);
    vemi_check(word);
    // A lone '"' (size 1) is read as a plain word. For "\"My file\" 3", close is 8, so the word is
    // the 7 bytes "My file" and cutting 9 bytes leaves " 3", which is trimmed to "3".
    if (vemi_string_size(args) > 1 && vemi_string_get_char(args, 0) == '"') {
        size_t close = vemi_string_search_char(args, '"', 1);
        if (close == VEMI_STRING_FAILURE) return false;
        vemi_string_set_strn(word, vemi_string_get_cstr(args) + 1, close - 1);
        vemi_string_right(args, close + 1);
        vemi_string_trim(args, nullptr);
        return true;
    }
    return args_read_string_and_trim(args, word);
}

void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
    vemi_check(cmd);
    vemi_check(usage);
    vemi_check(arg);
    printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
}

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
    vemi_check(pipe);
    // A broken pipe counts as a stop before any input is looked at.
    if (pipe_state(pipe) == PipeStateBroken) return true;
    size_t waiting = pipe_bytes_available(pipe);
    if (waiting == 0) return false;
    // Take what is waiting, keep everything but the first Ctrl+C for the command to read.
    vemi::vector<char> bytes(waiting);
    // waiting is reassigned because fewer bytes than announced may arrive.
    waiting = pipe_receive(pipe, bytes.data(), waiting);
    bool etx = false;
    size_t kept = 0;
    for (size_t i = 0; i < waiting; i++) {
        // Only the first ETX is dropped: "a\x03b\x03" pushes back "ab\x03" and returns true.
        if (!etx && bytes[i] == CliKeyETX)
            etx = true;
        else
            bytes[kept++] = bytes[i];
    }
    pipe_push_back(pipe, bytes.data(), kept);
    return etx;
}

}  // extern "C"

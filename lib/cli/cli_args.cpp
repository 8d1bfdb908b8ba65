#include "cli_args.h"

#include <vemi/core/check.h>
#include <vemi/core/cpp_alloc.h>

#include "cli_ansi.h"

namespace {

// Decimal int32 as the device parses integers everywhere: white space, one sign, an optional
// base prefix ("0x", "0b", or a leading "0") that is skipped, then digits of the base while
// they last. Returns false on a second sign, on no digits at all (a lone "0" is zero), or on
// overflow; end points after the last digit.
// TODO: use strint_to_int32 from toolbox/strint.h once it is in the tree.
bool parse_int32(const char* text, const char** end, int32_t* out, uint32_t base) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p == '+' || *p == '-') return false;

    uint32_t detected = 10;
    bool lone_zero = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        detected = 16;
        p += 2;
    } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
        detected = 2;
        p += 2;
    } else if (p[0] == '0') {
        detected = 8;
        lone_zero = true;
        p += 1;
    }
    if (base == 0) base = detected;

    const uint64_t limit = negative ? 2147483648ull : 2147483647ull;
    uint64_t value = 0;
    bool any = false;
    for (;; p++) {
        uint32_t digit;
        if (*p >= '0' && *p <= '9')
            digit = uint32_t(*p - '0');
        else if (*p >= 'a' && *p <= 'z')
            digit = uint32_t(*p - 'a' + 10);
        else if (*p >= 'A' && *p <= 'Z')
            digit = uint32_t(*p - 'A' + 10);
        else
            break;
        if (digit >= base) break;
        if (value * base + digit > limit) return false;
        value = value * base + digit;
        any = true;
    }
    if (!any && !lone_zero) return false;
    *out = negative ? int32_t(-int64_t(value)) : int32_t(value);
    if (end) *end = p;
    return true;
}

}  // namespace

extern "C" {

size_t args_get_first_word_length(const VemiString* args) {
    vemi_check(args);
    size_t space = vemi_string_search_char(args, ' ', 0);
    return space == VEMI_STRING_FAILURE ? vemi_string_size(args) : space;
}

bool args_read_string_and_trim(VemiString* args, VemiString* word) {
    vemi_check(args);
    vemi_check(word);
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
    vemi_string_set_strn(word, vemi_string_get_cstr(args), length);
    const char* end = nullptr;
    int32_t parsed = 0;
    bool ok = parse_int32(vemi_string_get_cstr(word), &end, &parsed, 10) &&
              end == vemi_string_get_cstr(word) + length;
    vemi_string_free(word);
    if (!ok) return false;
    *value = parsed;
    vemi_string_right(args, length);
    vemi_string_trim(args, nullptr);
    return true;
}

bool args_read_probably_quoted_string_and_trim(VemiString* args, VemiString* word) {
    vemi_check(args);
    vemi_check(word);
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
    if (pipe_state(pipe) == PipeStateBroken) return true;
    size_t waiting = pipe_bytes_available(pipe);
    if (waiting == 0) return false;
    // Take what is waiting, keep everything but the first Ctrl+C for the command to read.
    vemi::vector<char> bytes(waiting);
    waiting = pipe_receive(pipe, bytes.data(), waiting);
    bool etx = false;
    size_t kept = 0;
    for (size_t i = 0; i < waiting; i++) {
        if (!etx && bytes[i] == CliKeyETX)
            etx = true;
        else
            bytes[kept++] = bytes[i];
    }
    pipe_push_back(pipe, bytes.data(), kept);
    return etx;
}

}  // extern "C"

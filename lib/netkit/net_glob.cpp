#include "net_glob.h"

// Greedy with one back-track point: on a mismatch the last "*" takes one more character. This
// is linear in practice and never worse than pattern_len * text_len, whatever the input.
bool net_glob_match(const char* pattern, size_t pattern_len, const char* text, size_t text_len) {
    size_t p = 0, t = 0;
    size_t star = size_t(-1), star_t = 0;
    while (t < text_len) {
        if (p < pattern_len &&
            (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
            p++;
            t++;
        } else if (p < pattern_len && pattern[p] == '*') {
            star = p++;
            star_t = t;
        } else if (star != size_t(-1)) {
            p = star + 1;
            t = ++star_t;
        } else {
            return false;
        }
    }
    while (p < pattern_len && pattern[p] == '*') p++;
    return p == pattern_len;
}

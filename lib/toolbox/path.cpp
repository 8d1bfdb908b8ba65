/*
 * Splits and joins "/"-separated paths as text. Each reading helper copies its argument into a
 * fresh string and normalises it with cleanup. It then searches that copy for the last "/" or "."
 * and frees it afterwards. The caller's text is left as it was, except by path_append, which
 * normalises its own string in place.
 */
#include "path.h"

#include <vemi/core/check.h>

namespace {

constexpr const char* kWhiteSpace = " \t\r\n";

// Trailing slashes are cut after trimming, so "/ext/dir/ \n" becomes "/ext/dir", and "/" alone
// becomes empty.
void cleanup(VemiString* path) {
    vemi_string_trim(path, kWhiteSpace);
    size_t size = vemi_string_size(path);
    while (size > 0 && vemi_string_get_char(path, size - 1) == '/') size--;
    vemi_string_left(path, size);
}

VemiString* cleaned(const char* path) {
    vemi_check(path);
    VemiString* s = vemi_string_alloc_set_str(path);
    cleanup(s);
    return s;
}

// Offset of the last name in a cleaned path.
size_t name_start(const VemiString* path) {
    size_t slash = vemi_string_search_rchar(path, '/', 0);
    // With no "/" the whole cleaned path is the name.
    return slash == VEMI_STRING_FAILURE ? 0 : slash + 1;
}

}  // namespace

extern "C" {

void path_extract_filename(const char* path, VemiString* filename, bool trim_ext) {
    vemi_check(filename);
    VemiString* p = cleaned(path);
    vemi_string_set_str(filename, vemi_string_get_cstr(p) + name_start(p));
    if (trim_ext) {
        size_t dot = vemi_string_search_rchar(filename, '.', 0);
        // "a.tar.gz" loses only ".gz", since the search finds the last dot.
        if (dot != VEMI_STRING_FAILURE && dot > 0) vemi_string_left(filename, dot);
    }
    vemi_string_free(p);
}

void path_extract_filename_no_ext(const char* path, VemiString* filename) {
    path_extract_filename(path, filename, true);
}

void path_extract_extension(const char* path, char* ext, size_t ext_len_max) {
    vemi_check(ext && ext_len_max > 0);
    VemiString* p = cleaned(path);
    size_t slash = vemi_string_search_rchar(p, '/', 0);
    size_t dot = vemi_string_search_rchar(p, '.', 0);
    // Requiring dot > slash keeps a dot in a directory name from counting, so "/ext/v1.2/log" has
    // no extension.
    if (slash != VEMI_STRING_FAILURE && dot != VEMI_STRING_FAILURE && dot > slash) {
        snprintf(ext, ext_len_max, "%s", vemi_string_get_cstr(p) + dot);
    }
    vemi_string_free(p);
}

void path_extract_dirname(const char* path, VemiString* dirname) {
    vemi_check(dirname);
    VemiString* p = cleaned(path);
    size_t slash = vemi_string_search_rchar(p, '/', 0);
    if (slash != VEMI_STRING_FAILURE) vemi_string_left(p, slash);
    vemi_string_set(dirname, p);
    vemi_string_free(p);
}

void path_append(VemiString* path, const char* suffix) {
    vemi_check(path && suffix);
    cleanup(path);
    VemiString* s = vemi_string_alloc_set_str(suffix);
    vemi_string_trim(s, kWhiteSpace);
    // The suffix loses its own outer "/", so appending "/b/" to "/a/" gives "/a/b" with a single
    // separator.
    vemi_string_trim(s, "/");
    vemi_string_push_back(path, '/');
    vemi_string_cat(path, s);
    vemi_string_free(s);
}

void path_concat(const char* path, const char* suffix, VemiString* out_path) {
    vemi_check(path && out_path);
    vemi_string_set_str(out_path, path);
    path_append(out_path, suffix);
}

}  // extern "C"

/*
 * Paths as texts: "/"-separated names. Every helper first trims spaces, tabs, carriage returns
 * and line feeds from both ends of the path and drops trailing "/". A null argument is misuse.
 */
#pragma once

#include <vemi/core/vemi_string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The last name without its extension: "/ext/a/log.txt" gives "log", ".hidden" stays. */
void path_extract_filename_no_ext(const char* path, VemiString* filename);
/* The last name, without its extension when trim_ext is set. */
void path_extract_filename(const char* path, VemiString* filename, bool trim_ext);
/* The extension of the last name, dot included, cut to ext_len_max - 1 characters; `ext` is left
 * as it was when the path has no "/" or its last name has no extension. */
void path_extract_extension(const char* path, char* ext, size_t ext_len_max);
/* Everything before the last "/" ("/ext/dir/file" gives "/ext/dir"); the path itself if it has
 * none. */
void path_extract_dirname(const char* path, VemiString* dirname);
/* Appends "/" and the suffix (trimmed, without "/" at its ends). */
void path_append(VemiString* path, const char* suffix);
void path_concat(const char* path, const char* suffix, VemiString* out_path);

#ifdef __cplusplus
}
#endif

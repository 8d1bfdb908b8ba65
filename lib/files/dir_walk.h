/*
 * The directory walker: every entry under a directory, depth first, a directory before what it
 * holds, in the order the file system lists them. It keeps one directory open at a time (and
 * re-reads a parent's first entries to find its place again when it climbs back up).
 */
#pragma once

#include <storage/storage.h>
#include <vemi/core/vemi_string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DirWalk DirWalk;

typedef enum {
    DirWalkOk = 0,
    DirWalkError = 1,
    DirWalkLast = 2,
} DirWalkResult;

/* False leaves the entry out (its contents are still walked). */
typedef bool (*DirWalkFilterCb)(const char* name, FileInfo* fileinfo, void* ctx);

DirWalk* dir_walk_alloc(Storage* storage);
void dir_walk_free(DirWalk* dir_walk);
/* Recursive (the default) or this directory only. */
void dir_walk_set_recursive(DirWalk* dir_walk, bool recursive);
void dir_walk_set_filter_cb(DirWalk* dir_walk, DirWalkFilterCb cb, void* context);
bool dir_walk_open(DirWalk* dir_walk, const char* path);
/* The next entry's full path and information (fileinfo may be NULL). */
DirWalkResult dir_walk_read(DirWalk* dir_walk, VemiString* return_path, FileInfo* fileinfo);
FS_Error dir_walk_get_error(DirWalk* dir_walk);
void dir_walk_close(DirWalk* dir_walk);

#ifdef __cplusplus
}
#endif

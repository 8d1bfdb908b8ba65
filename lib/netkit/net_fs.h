/*
 * The file-system adapter that the kit's file server (net_http_serve_dir / _file) and upload
 * handlers use. The firmware supplies one over its storage; tests supply their own. Paths are
 * the adapter's own absolute paths; the kit never hands it one that leaves the served root.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of stat results and open modes. */
#define NET_FS_READ 1
#define NET_FS_WRITE 2
#define NET_FS_DIR 4

typedef void (*NetFsListCallback)(const char* name, void* arg);

typedef struct {
    /* NET_FS_* bits of the path, 0 when it does not exist; *size may be NULL. */
    int (*stat)(const char* path, size_t* size);
    /* Calls fn for each entry name of a directory. */
    void (*list)(const char* path, NetFsListCallback fn, void* arg);
    /* NET_FS_READ: an existing file; NET_FS_WRITE: create or append. NULL on failure. */
    void* (*open)(const char* path, int mode);
    void (*close)(void* file);
    size_t (*read)(void* file, void* buffer, size_t size);
    size_t (*write)(void* file, const void* data, size_t size);
    /* Absolute position; false on failure. */
    bool (*seek)(void* file, size_t offset);
    bool (*remove)(const char* path);
    bool (*mkdir)(const char* path);
} NetFs;

#ifdef __cplusplus
}
#endif

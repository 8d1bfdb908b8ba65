/*
 * The C library's file calls on the storage service: descriptors for files on the card. The
 * open flags and the stat record are those of the device's C library. Descriptors start at 3,
 * so a stray write to standard input, output or error never reaches a file.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STORAGE_O_RDONLY 0x0000
#define STORAGE_O_WRONLY 0x0001
#define STORAGE_O_RDWR 0x0002
#define STORAGE_O_ACCMODE 0x0003
#define STORAGE_O_APPEND 0x0008
#define STORAGE_O_CREAT 0x0200
#define STORAGE_O_TRUNC 0x0400
#define STORAGE_O_EXCL 0x0800

#define STORAGE_S_IFREG 0100000

typedef struct {
    uint32_t st_mode;
    uint64_t st_size;
} StoragePosixStat;

/* -1 with errno set on failure. */
int _open(const char* name, int flags, ...);
int _close(int fd);
int _read(int fd, void* buffer, size_t size);
int _write(int fd, const void* buffer, size_t size);
/* Whence: SEEK_SET, SEEK_CUR, SEEK_END. A target below 0 or beyond 4 GiB - 1 is refused
 * (EINVAL). */
int64_t _lseek(int fd, int64_t position, int whence);
int _fstat(int fd, StoragePosixStat* st);
/* Always 0: no file is a terminal. */
int _isatty(int fd);

#ifdef __cplusplus
}
#endif

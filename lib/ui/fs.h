/*
 * File-system drivers: how the toolkit reads files (images) without knowing the storage behind
 * them. The owner registers a driver per drive letter; a path "C:/ext/x.bin" goes to driver 'C'
 * as "/ext/x.bin", and a path without a drive prefix goes to the default drive ('C').
 *
 * Drivers return a UiFsResult for every operation; open returns the driver's own file handle
 * or null. Seek offsets are counted as the whence says; what "end" means for a driver is the
 * driver's to say.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    UiFsResultOk = 0,
    UiFsResultHwError = 1,
    UiFsResultFsError = 2,
    UiFsResultNotFound = 3,
    UiFsResultNotReady = 4, /* no driver for the drive */
    UiFsResultInvalidParameter = 5,
} UiFsResult;

typedef enum {
    UiFsModeRead = 1,
    UiFsModeWrite = 2,
} UiFsMode;

typedef enum {
    UiFsWhenceSet = 0,
    UiFsWhenceCur = 1,
    UiFsWhenceEnd = 2,
} UiFsWhence;

typedef struct UiFsDriver UiFsDriver;

struct UiFsDriver {
    char letter; /* 'A' to 'Z' */
    void* user_data;
    /* mode: UiFsMode bits. Null when the file cannot be opened. */
    void* (*open_cb)(UiFsDriver* driver, const char* path, uint32_t mode);
    UiFsResult (*close_cb)(UiFsDriver* driver, void* file);
    UiFsResult (*read_cb)(UiFsDriver* driver, void* file, void* buffer, uint32_t count,
                          uint32_t* done);
    UiFsResult (*write_cb)(UiFsDriver* driver, void* file, const void* buffer, uint32_t count,
                           uint32_t* done);
    UiFsResult (*seek_cb)(UiFsDriver* driver, void* file, uint32_t offset, UiFsWhence whence);
    UiFsResult (*tell_cb)(UiFsDriver* driver, void* file, uint32_t* position);
    void* (*dir_open_cb)(UiFsDriver* driver, const char* path);
    /* The next entry's name into `name` (at most `size` bytes with the NUL); "" at the end. */
    UiFsResult (*dir_read_cb)(UiFsDriver* driver, void* dir, char* name, uint32_t size);
    UiFsResult (*dir_close_cb)(UiFsDriver* driver, void* dir);
};

/* Registers a driver (kept by pointer; it must outlive the toolkit). A second driver for the
 * same letter replaces the first. A letter outside A..Z is a fatal check. */
void ui_fs_driver_register(UiFsDriver* driver);
/* The drive of paths without a prefix ('C' unless set). */
void ui_fs_set_default_letter(char letter);

typedef struct {
    UiFsDriver* driver;
    void* file;
} UiFsFile;

typedef struct {
    UiFsDriver* driver;
    void* dir;
} UiFsDir;

/* Splits "X:/path" into the drive and the path; paths without a prefix are on the default
 * drive. */
char ui_fs_get_letter(const char* path);
const char* ui_fs_get_path(const char* path);

UiFsResult ui_fs_open(UiFsFile* file, const char* path, uint32_t mode);
UiFsResult ui_fs_close(UiFsFile* file);
UiFsResult ui_fs_read(UiFsFile* file, void* buffer, uint32_t count, uint32_t* done);
UiFsResult ui_fs_write(UiFsFile* file, const void* buffer, uint32_t count, uint32_t* done);
UiFsResult ui_fs_seek(UiFsFile* file, uint32_t offset, UiFsWhence whence);
UiFsResult ui_fs_tell(UiFsFile* file, uint32_t* position);
UiFsResult ui_fs_dir_open(UiFsDir* dir, const char* path);
UiFsResult ui_fs_dir_read(UiFsDir* dir, char* name, uint32_t size);
UiFsResult ui_fs_dir_close(UiFsDir* dir);

/* Reads a whole file (at most max_size bytes) into a heap block the caller frees. */
UiFsResult ui_fs_read_file(const char* path, uint32_t max_size, uint8_t** data, uint32_t* size);

#ifdef __cplusplus
}
#endif

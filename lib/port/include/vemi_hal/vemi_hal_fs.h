/*
 * The FAT file system on the card: the two volumes (logical units 0 and 1, the card's first and
 * second partition), their files and directories. Every path starts with its volume, "0:" or
 * "1:", followed by "/"-separated names; repeated "/" are one separator. Names are compared
 * without regard to letter case, as the card stores them, and keep the case they were created
 * with. A name the card's file system cannot hold (control characters, any of " * / : < > ? \ |,
 * "." or "..", a trailing dot or space, more than 255 bytes, text that is not UTF-8) is refused
 * with VemiHalFsInvalidName, so no path ever leaves its volume.
 *
 * Only one thread (the storage service) calls these functions.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemiHalFsOk = 0,
    VemiHalFsNotReady = 1,      /* no card, or the volume is not mounted, or was since */
    VemiHalFsNoFile = 2,        /* the last name of the path does not exist */
    VemiHalFsNoPath = 3,        /* a directory on the way does not exist */
    VemiHalFsNoFilesystem = 4,  /* the partition holds no file system (or does not exist) */
    VemiHalFsInvalidName = 5,   /* a name the card cannot hold, or a bad volume */
    VemiHalFsDenied = 6,        /* not allowed: directory not empty, volume full, not a file... */
    VemiHalFsExist = 7,         /* the name is taken */
    VemiHalFsInvalidObject = 8, /* the file or directory object is not open */
    VemiHalFsInvalidParameter = 9,
    VemiHalFsDiskError = 10, /* the card failed to read or write */
} VemiHalFsResult;

typedef enum {
    VemiHalFsTypeNone = 0,
    VemiHalFsTypeFat12 = 1,
    VemiHalFsTypeFat16 = 2,
    VemiHalFsTypeFat32 = 3,
    VemiHalFsTypeExFat = 4,
} VemiHalFsType;

/* Open flags: an access (Read, Write or both) and at most one disposition. Without a
 * disposition the file must exist. */
typedef enum {
    VemiHalFsOpenRead = 0x01,
    VemiHalFsOpenWrite = 0x02,
    VemiHalFsOpenCreateNew = 0x04,    /* create; Exist if it is there */
    VemiHalFsOpenCreateAlways = 0x08, /* create, or empty an existing file */
    VemiHalFsOpenAlways = 0x10,       /* open, or create if missing */
    VemiHalFsOpenAppend = 0x20,       /* open, or create if missing; start at the end */
} VemiHalFsOpenFlags;

#define VEMI_HAL_FS_NAME_MAX 255

typedef struct {
    char name[VEMI_HAL_FS_NAME_MAX + 1];
    bool is_dir;
    uint64_t size;
} VemiHalFsEntry;

typedef struct {
    uint64_t clusters; /* clusters for data on the volume */
    uint64_t free_clusters;
    uint32_t sectors_per_cluster; /* of 512 bytes */
} VemiHalFsSpace;

typedef enum {
    VemiHalFsFormatAny = 0, /* the FAT type that suits the volume's size */
    VemiHalFsFormatExFat = 1,
} VemiHalFsFormat;

typedef struct VemiHalFsFile VemiHalFsFile;
typedef struct VemiHalFsDir VemiHalFsDir;

/* Volumes. Unmounting (or removing the card) leaves open objects unusable: every operation on
 * them but close reports NotReady. */
VemiHalFsResult vemi_hal_fs_mount(uint8_t unit);
VemiHalFsResult vemi_hal_fs_unmount(uint8_t unit);
VemiHalFsResult vemi_hal_fs_get_space(uint8_t unit, VemiHalFsSpace* space);
VemiHalFsType vemi_hal_fs_get_type(uint8_t unit);
/* label holds at least 34 bytes. */
VemiHalFsResult vemi_hal_fs_get_label(uint8_t unit, char* label);
VemiHalFsResult vemi_hal_fs_set_label(uint8_t unit, const char* label);
/* Creates an empty file system on the volume (which is unmounted by it). */
VemiHalFsResult vemi_hal_fs_make_filesystem(uint8_t unit, VemiHalFsFormat format);
/* Writes a new partition table: a first partition of first_sectors and a second one of
 * second_sectors, both without a file system; both volumes are unmounted. */
VemiHalFsResult vemi_hal_fs_make_partitions(uint32_t first_sectors, uint32_t second_sectors);

/* Files. `file` is set only on success; close always releases the object. A write that finds
 * the volume full stores what fits and reports Denied with that count. Seeking past the end
 * of a file opened for writing extends it (with zeros); opened for reading, the position stops
 * at the end. */
VemiHalFsResult vemi_hal_fs_file_open(VemiHalFsFile** file, const char* path, uint32_t flags);
VemiHalFsResult vemi_hal_fs_file_close(VemiHalFsFile* file);
VemiHalFsResult vemi_hal_fs_file_read(VemiHalFsFile* file, void* buffer, size_t size, size_t* read);
VemiHalFsResult vemi_hal_fs_file_write(VemiHalFsFile* file, const void* buffer, size_t size,
                                       size_t* written);
VemiHalFsResult vemi_hal_fs_file_seek(VemiHalFsFile* file, uint64_t position);
uint64_t vemi_hal_fs_file_tell(VemiHalFsFile* file);
uint64_t vemi_hal_fs_file_size(VemiHalFsFile* file);
/* Cuts the file at the current position. */
VemiHalFsResult vemi_hal_fs_file_truncate(VemiHalFsFile* file);
VemiHalFsResult vemi_hal_fs_file_sync(VemiHalFsFile* file);

/* Directories list their entries sorted by name; at the end, read gives an empty name. */
VemiHalFsResult vemi_hal_fs_dir_open(VemiHalFsDir** dir, const char* path);
VemiHalFsResult vemi_hal_fs_dir_close(VemiHalFsDir* dir);
VemiHalFsResult vemi_hal_fs_dir_read(VemiHalFsDir* dir, VemiHalFsEntry* entry);
VemiHalFsResult vemi_hal_fs_dir_rewind(VemiHalFsDir* dir);

/* The volume's root is a directory too. entry may be NULL. */
VemiHalFsResult vemi_hal_fs_stat(const char* path, VemiHalFsEntry* entry);
/* Removes a file or an empty directory. */
VemiHalFsResult vemi_hal_fs_unlink(const char* path);
VemiHalFsResult vemi_hal_fs_mkdir(const char* path);

/* True if two names are the same name on the card (letter case ignored). */
bool vemi_hal_fs_name_equal(const char* a, size_t a_length, const char* b, size_t b_length);
/* The time the file system stamps changes with: seconds since 1970 (the board's clock). */
uint32_t vemi_hal_fs_get_time(void);

#ifdef __cplusplus
}
#endif

/*
 * The firmware's file API: files and directories on the card, worked by the storage service
 * (the only thread that touches the card's file system). Its two volumes are "/ext" (the
 * user's files) and "/bkp" (a small backup volume, read-only in normal operation).
 * A path beginning "/data" or "/assets" names the calling application's own folder under
 * "/ext/apps_data/<appid>" or "/ext/apps_assets/<appid>".
 *
 * Every call is synchronous and runs on the service thread; thread context only. A path is open
 * through one handle at a time, except that any number of readers (a file opened with FSAM_READ
 * alone, neither created nor emptied) may share it: storage_file_open and storage_dir_open wait
 * until the handles in the way are closed, storage_file_try_open and storage_dir_try_open fail
 * at once instead. Record "storage".
 */
#pragma once

#include <vemi/core/base.h>
#include <vemi/core/pubsub.h>
#include <vemi/core/vemi_string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STORAGE "storage"

#define STORAGE_EXT_PATH_PREFIX "/ext"
#define STORAGE_BKP_PATH_PREFIX "/bkp"
#define STORAGE_APP_DATA_PATH_PREFIX "/data"
#define STORAGE_APP_ASSETS_PATH_PREFIX "/assets"

#define EXT_PATH(path) STORAGE_EXT_PATH_PREFIX "/" path
#define BKP_PATH(path) STORAGE_BKP_PATH_PREFIX "/" path
#define APP_DATA_PATH(path) STORAGE_APP_DATA_PATH_PREFIX "/" path
#define APP_ASSETS_PATH(path) STORAGE_APP_ASSETS_PATH_PREFIX "/" path

typedef struct Storage Storage;
typedef struct File File;

typedef enum {
    FSE_OK = 0,
    FSE_NOT_READY = 1,
    FSE_EXIST = 2,
    FSE_NOT_EXIST = 3,
    FSE_INVALID_PARAMETER = 4,
    FSE_DENIED = 5,
    FSE_INVALID_NAME = 6,
    FSE_INTERNAL = 7,
    FSE_NOT_IMPLEMENTED = 8,
    FSE_ALREADY_OPEN = 9,
} FS_Error;

typedef enum {
    FSAM_READ = (1 << 0),
    FSAM_WRITE = (1 << 1),
    FSAM_READ_WRITE = FSAM_READ | FSAM_WRITE,
} FS_AccessMode;

/* With several bits, APPEND before OPEN_ALWAYS decides how the file is opened; CREATE_NEW and
 * CREATE_ALWAYS add to it. */
typedef enum {
    FSOM_OPEN_EXISTING = 1, /* fail if missing */
    FSOM_OPEN_ALWAYS = 2,   /* create if missing */
    FSOM_OPEN_APPEND = 4,   /* open or create, position at the end */
    FSOM_CREATE_NEW = 8,    /* fail with FSE_EXIST if present */
    FSOM_CREATE_ALWAYS = 16 /* create, or empty an existing file */
} FS_OpenMode;

typedef enum {
    FileInfoFlagDirectory = (1 << 0),
} FileInfoFlags;

typedef struct {
    uint8_t flags;
    uint64_t size;
} FileInfo;

typedef enum {
    StorageFsTypeUnknown = 0,
    StorageFsTypeFat12 = 1,
    StorageFsTypeFat16 = 2,
    StorageFsTypeFat32 = 3,
    StorageFsTypeExfat = 4,
} StorageFsType;

typedef struct {
    StorageFsType fs_type;
    uint32_t kb_total;
    uint32_t kb_free;
    uint16_t cluster_size; /* sectors per cluster */
    uint16_t sector_size;  /* always 512 */
    char label[34];
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} StorageSdInfo;

/* Published on storage_get_pubsub: a file or directory was closed (a waiting opener may try
 * again), or the card was inserted (mounted, or not mountable) or removed (unmounted). */
typedef enum {
    StorageEventTypeCardMount = 0,
    StorageEventTypeCardUnmount = 1,
    StorageEventTypeCardMountError = 2,
    StorageEventTypeFileClose = 3,
    StorageEventTypeDirClose = 4,
} StorageEventType;

typedef struct {
    StorageEventType type;
} StorageEvent;

/* ---- Handles ---- */

File* storage_file_alloc(Storage* storage);
/* Closes the handle first if it is open. */
void storage_file_free(File* file);
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
/* The result of the handle's last operation. */
FS_Error storage_file_get_error(File* file);
/* The driver's own result code of the handle's last operation. */
int32_t storage_file_get_internal_error(File* file);
const char* storage_file_get_error_desc(File* file);
const char* storage_error_get_desc(FS_Error error);

/* ---- Files ---- */

/* Waits while another handle has the path open (unless both only read). Opening a handle that
 * is not closed is misuse. On failure the handle is closed again (its error tells why). */
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode,
                       FS_OpenMode open_mode);
/* One attempt: FSE_ALREADY_OPEN at once if another handle has the path open (unless both only
 * read). For threads that must never wait on another client (the web server). */
bool storage_file_try_open(File* file, const char* path, FS_AccessMode access_mode,
                           FS_OpenMode open_mode);
bool storage_file_close(File* file);
/* Byte counts; a short count means the operation stopped at an error or at the end. */
size_t storage_file_read(File* file, void* buffer, size_t size);
size_t storage_file_write(File* file, const void* buffer, size_t size);
/* From the start, or forward from the current position. */
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
/* Cuts the file at the current position. */
bool storage_file_truncate(File* file);
uint64_t storage_file_size(File* file);
bool storage_file_sync(File* file);
bool storage_file_eof(File* file);
bool storage_file_exists(Storage* storage, const char* path);

/* ---- Directories ---- */

bool storage_dir_open(File* file, const char* path);
/* One attempt, as storage_file_try_open. */
bool storage_dir_try_open(File* file, const char* path);
bool storage_dir_close(File* file);
/* The next entry; false with FSE_NOT_EXIST at the end. The name is cut to name_length - 1. */
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
bool storage_dir_rewind(File* file);
bool storage_dir_exists(Storage* storage, const char* path);

/* ---- Common ---- */

/* The volume's last modification time (seconds since 1970). */
FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp);
/* fileinfo may be NULL. */
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
/* A file or an empty directory that is not open. */
FS_Error storage_common_remove(Storage* storage, const char* path);
FS_Error storage_common_mkdir(Storage* storage, const char* path);
/* Any output may be NULL. */
FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space,
                                uint64_t* free_space, bool* is_read_only);
bool storage_common_exists(Storage* storage, const char* path);
/* Same file or directory, after aliases, ignoring letter case and repeated "/". */
bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2);
/* True if `path` is `parent` or lies inside it (same rules as storage_common_equivalent_path). */
bool storage_common_is_subdir(Storage* storage, const char* parent, const char* path);
/* Applies the caller's aliases to `path` in place, making its "/data" folder if needed. */
void storage_common_resolve_path(Storage* storage, VemiString* path);

/* True if removed or not there. */
bool storage_simply_remove(Storage* storage, const char* path);
/* True if made or already there. */
bool storage_simply_mkdir(Storage* storage, const char* path);
/* A name in `dirname` not yet taken: `filename` if free, else `filename` followed by the first
 * free number ("log2" when log.txt and log1.txt exist). The result is written without the
 * extension. */
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
                               const char* fileextension, VemiString* nextfilename,
                               uint8_t max_len);

/* ---- Volumes ---- */

/* Empties the volume: a new file system labelled "Korvane SD". */
FS_Error storage_sd_format(Storage* storage, const char* path);
/* Repartitions the card ("/" only): a 256 MiB backup volume and the rest, both exFAT. */
FS_Error storage_sd_make_filesystem(Storage* storage, const char* path);
FS_Error storage_sd_info(Storage* storage, const char* path, StorageSdInfo* info);
/* FSE_OK while the volume is mounted. */
FS_Error storage_sd_status(Storage* storage, const char* path);
void storage_backup_set_readonly(Storage* storage, bool read_only);
const char* storage_fs_type_get_text(StorageFsType fs_type);

VemiPubSub* storage_get_pubsub(Storage* storage);

#ifdef __cplusplus
}
#endif

/*
 * Inside the storage service: the service object, the volumes with their lists of open
 * entries and the driver table. The messages clients send are the file API's
 * (storage_messages.h).
 */
#pragma once

#include <storage/storage_messages.h>
#include <vemi/core/cpp_alloc.h>
#include <vemi/core/event_loop.h>

#include "storage_service.h"

#define STORAGE_SCRATCH_PATH_SIZE 256
/* The backup partition of a card partitioned for this device; a larger one is an old layout. */
#define STORAGE_BACKUP_SIZE_MAX 0x200FFFFFull

typedef enum {
    StorageVolumeBackup = 0,
    StorageVolumeExternal = 1,
    StorageVolumeCount = 2,
} StorageVolume;

typedef enum {
    StorageStatusOk = 0,
    StorageStatusNotReady = 1,
    StorageStatusNotMounted = 2,
    StorageStatusNoFS = 3,
    StorageStatusNotAccessible = 4,
    StorageStatusErrorInternal = 5,
} StorageStatus;

/* One open file or directory: the client's handle, the driver's object and the path as the
 * driver knows it ("1:/..."). A reader (a file opened to read, neither created nor emptied)
 * shares its path with other readers; every other handle has its path to itself. */
typedef struct {
    File* file;
    uint32_t id;
    bool is_dir;
    bool reader;
    void* file_data;
    VemiString* path;
} StorageFile;

typedef struct StorageData StorageData;

/* The driver table of a volume type. File and directory operations report their outcome in the
 * handle's error_id and internal_error_id. */
typedef struct {
    struct {
        bool (*open)(StorageData* storage, StorageFile* entry, const char* path,
                     FS_AccessMode access_mode, FS_OpenMode open_mode);
        bool (*close)(StorageData* storage, StorageFile* entry);
        uint32_t (*read)(StorageData* storage, StorageFile* entry, void* buffer, uint32_t size);
        uint32_t (*write)(StorageData* storage, StorageFile* entry, const void* buffer,
                          uint32_t size);
        bool (*seek)(StorageData* storage, StorageFile* entry, uint32_t offset, bool from_start);
        uint64_t (*tell)(StorageData* storage, StorageFile* entry);
        bool (*truncate)(StorageData* storage, StorageFile* entry);
        uint64_t (*size)(StorageData* storage, StorageFile* entry);
        bool (*sync)(StorageData* storage, StorageFile* entry);
        bool (*eof)(StorageData* storage, StorageFile* entry);
    } file;
    struct {
        bool (*open)(StorageData* storage, StorageFile* entry, const char* path);
        bool (*close)(StorageData* storage, StorageFile* entry);
        bool (*read)(StorageData* storage, StorageFile* entry, FileInfo* fileinfo, char* name,
                     uint16_t name_length);
        bool (*rewind)(StorageData* storage, StorageFile* entry);
    } dir;
    struct {
        FS_Error (*stat)(StorageData* storage, const char* path, FileInfo* fileinfo);
        FS_Error (*remove)(StorageData* storage, const char* path);
        FS_Error (*mkdir)(StorageData* storage, const char* path);
        FS_Error (*fs_info)(StorageData* storage, uint64_t* total_space, uint64_t* free_space);
        /* Both paths of this volume type; with check_subdir, true also when path2 lies inside
         * path1. */
        bool (*equivalent_path)(const char* path1, const char* path2, bool check_subdir);
    } common;
    struct {
        FS_Error (*mount)(StorageData* storage);
        FS_Error (*unmount)(StorageData* storage);
        FS_Error (*format)(StorageData* storage);
        FS_Error (*info)(StorageData* storage, StorageSdInfo* info);
        const char* (*prefix)(StorageData* storage);
    } storage;
} StorageDriver;

/* Driver state of a FAT volume. */
typedef struct {
    uint8_t unit;
    const char* prefix; /* "0:/" or "1:/" */
} StorageFatData;

struct StorageData {
    const StorageDriver* driver;
    StorageFatData data;
    StorageStatus status;
    vemi::vector<StorageFile> files;
    uint32_t timestamp;
    bool read_only;
};

/* The service object; `api` is what clients reach through the record. */
struct StorageService {
    Storage api;
    StorageData storage[StorageVolumeCount];
    VemiString* path_aliased;
    VemiString* path_storage;
    VemiEventLoop* loop;
    uint32_t last_file_id;
};

/* ---- Service side ---- */

void storage_process_message(StorageService* storage, StorageMessage* message);
void storage_process_card_change(StorageService* storage);
/* Brings the card up at start and after an insertion: true if /ext is mounted. */
bool storage_card_start(StorageService* storage);
void storage_card_stop(StorageService* storage);
const char* storage_data_status_text(StorageStatus status);

/* The FAT driver on the board's file system. */
void storage_fat_init(StorageData* storage, uint8_t unit);
FS_Error storage_fat_make_partitions(StorageService* storage);

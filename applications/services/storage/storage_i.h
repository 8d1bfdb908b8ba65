/*
 * Inside the storage service: the service object, the volumes with their lists of open
 * entries, the driver table and the messages clients send.
 */
#pragma once

#include <vemi/core/api_lock.h>
#include <vemi/core/cpp_alloc.h>
#include <vemi/core/event_loop.h>
#include <vemi/core/message_queue.h>
#include <vemi/core/thread.h>

#include "storage.h"

#define STORAGE_MESSAGE_QUEUE_SIZE 8
#define STORAGE_SCRATCH_PATH_SIZE 256
/* The largest chunk one message carries: length fields are 16 bits. */
#define STORAGE_CHUNK_MAX 65535u
/* The backup partition of a card partitioned for this device; a larger one is an old layout. */
#define STORAGE_BACKUP_SIZE_MAX 0x200FFFFFull

struct File {
    uint32_t file_id;
    FileType type;
    FS_Error error_id;
    int32_t internal_error_id;
    Storage* storage;
};

typedef enum {
    ST_BKP = 0,
    ST_EXT = 1,
    ST_MAX = 2,
} StorageType;

typedef enum {
    StorageStatusOK = 0,
    StorageStatusNotReady = 1,
    StorageStatusNotMounted = 2,
    StorageStatusNoFS = 3,
    StorageStatusNotAccessible = 4,
    StorageStatusErrorInternal = 5,
} StorageStatus;

/* One open file or directory: the client's handle, the driver's object and the path as the
 * driver knows it ("1:/..."). */
typedef struct {
    File* file;
    uint32_t id;
    bool is_dir;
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
        uint16_t (*read)(StorageData* storage, StorageFile* entry, void* buffer, uint16_t size);
        uint16_t (*write)(StorageData* storage, StorageFile* entry, const void* buffer,
                          uint16_t size);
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
        FS_Error (*info)(StorageData* storage, SDInfo* info);
        const char* (*prefix)(StorageData* storage);
    } storage;
} FS_Api;

/* Driver state of a FAT volume. */
typedef struct {
    uint8_t unit;
    const char* prefix; /* "0:/" or "1:/" */
} StorageFatData;

struct StorageData {
    const FS_Api* fs_api;
    StorageFatData data;
    StorageStatus status;
    vemi::vector<StorageFile> files;
    uint32_t timestamp;
    bool read_only;
};

struct Storage {
    VemiMessageQueue* message_queue;
    StorageData storage[ST_MAX];
    VemiPubSub* pubsub;
    VemiString* path_aliased;
    VemiString* path_storage;
    VemiEventLoop* loop;
    uint32_t last_file_id;
};

typedef enum {
    StorageCommandFileOpen = 0,
    StorageCommandFileClose = 1,
    StorageCommandFileRead = 2,
    StorageCommandFileWrite = 3,
    StorageCommandFileSeek = 4,
    StorageCommandFileTell = 5,
    StorageCommandFileTruncate = 6,
    StorageCommandFileSize = 7,
    StorageCommandFileSync = 8,
    StorageCommandFileEof = 9,
    StorageCommandDirOpen = 10,
    StorageCommandDirClose = 11,
    StorageCommandDirRead = 12,
    StorageCommandDirRewind = 13,
    StorageCommandCommonTimestamp = 14,
    StorageCommandCommonStat = 15,
    StorageCommandCommonRemove = 16,
    StorageCommandCommonMkDir = 17,
    StorageCommandCommonFSInfo = 18,
    StorageCommandSDFormat = 19,
    StorageCommandSDMakePartitions = 20,
    /* 21 and 25 (unmount, mount) are not sent on this device: the card's insertion and
     * removal mount and unmount the volumes. */
    StorageCommandSDInfo = 22,
    StorageCommandSDStatus = 23,
    StorageCommandCommonResolvePath = 24,
    StorageCommandCommonEquivalentPath = 26,
    StorageCommandBackupReadOnly = 27,
} StorageCommand;

typedef struct {
    File* file;
    const char* path;
    FS_AccessMode access_mode;
    FS_OpenMode open_mode;
    VemiThreadId thread_id;
} SADataFOpen;

typedef struct {
    File* file;
    void* buffer;
    uint16_t size;
} SADataFRead;

typedef struct {
    File* file;
    const void* buffer;
    uint16_t size;
} SADataFWrite;

typedef struct {
    File* file;
    uint32_t offset;
    bool from_start;
} SADataFSeek;

typedef struct {
    File* file;
} SADataFile;

typedef struct {
    File* file;
    const char* path;
    VemiThreadId thread_id;
} SADataDOpen;

typedef struct {
    File* file;
    FileInfo* fileinfo;
    char* name;
    uint16_t name_length;
} SADataDRead;

typedef struct {
    const char* path;
    uint32_t* timestamp;
    VemiThreadId thread_id;
} SADataCTimestamp;

typedef struct {
    const char* path;
    FileInfo* fileinfo;
    VemiThreadId thread_id;
} SADataCStat;

typedef struct {
    const char* path;
    VemiThreadId thread_id;
} SADataCPath;

typedef struct {
    const char* fs_path;
    uint64_t* total_space;
    uint64_t* free_space;
    bool* is_read_only;
    VemiThreadId thread_id;
} SADataCFSInfo;

typedef struct {
    const char* path;
    SDInfo* info;
    VemiThreadId thread_id;
} SADataSDInfo;

typedef struct {
    VemiString* path;
    VemiThreadId thread_id;
} SADataCResolvePath;

typedef struct {
    const char* path1;
    const char* path2;
    bool check_subdir;
    VemiThreadId thread_id;
} SADataCEquivPath;

typedef struct {
    bool read_only;
} SADataBackupReadOnly;

typedef union {
    SADataFOpen fopen;
    SADataFRead fread;
    SADataFWrite fwrite;
    SADataFSeek fseek;
    SADataFile file;
    SADataDOpen dopen;
    SADataDRead dread;
    SADataCTimestamp ctimestamp;
    SADataCStat cstat;
    SADataCPath cpath;
    SADataCFSInfo cfsinfo;
    SADataSDInfo sdinfo;
    SADataCResolvePath cresolvepath;
    SADataCEquivPath cequivpath;
    SADataBackupReadOnly breadonly;
} SAData;

typedef union {
    bool bool_value;
    uint16_t uint16_value;
    uint64_t uint64_value;
    FS_Error error_value;
} SAReturn;

typedef struct {
    VemiApiLock lock;
    StorageCommand command;
    SAData* data;
    SAReturn* return_data;
} StorageMessage;

/* ---- Service side ---- */

void storage_process_message(Storage* storage, StorageMessage* message);
void storage_process_card_change(Storage* storage);
/* Brings the card up at start and after an insertion: true if /ext is mounted. */
bool storage_card_start(Storage* storage);
void storage_card_stop(Storage* storage);
const char* storage_data_status_text(StorageStatus status);

/* The FAT driver on the board's file system. */
void storage_fat_init(StorageData* storage, uint8_t unit);
FS_Error storage_fat_make_partitions(Storage* storage);

/* ---- Client side ---- */

void storage_posix_api_init(Storage* storage);

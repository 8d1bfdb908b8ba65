/*
 * Between the file API and the storage service: the handle behind File, the client-side view of
 * the service object, and the messages every file API call becomes. Only the file API and the
 * service include it.
 */
#pragma once

#include <vemi/core/api_lock.h>
#include <vemi/core/message_queue.h>
#include <vemi/core/pubsub.h>
#include <vemi/core/thread.h>

#include "storage.h"

#define STORAGE_MESSAGE_QUEUE_SIZE 8
/* The largest chunk one message carries: large sequential transfers take few round trips to
 * the service thread. */
#define STORAGE_CHUNK_MAX (1024u * 1024u)

/* What the file API needs of the service: where requests go and where events come from. The
 * service publishes this part of its object as the record. */
struct Storage {
    VemiMessageQueue* message_queue;
    VemiPubSub* pubsub;
};

typedef enum {
    FileTypeClosed = 0,
    FileTypeOpenDir = 1,
    FileTypeOpenFile = 2,
} FileType;

struct File {
    uint32_t file_id;
    FileType type;
    FS_Error error_id;
    int32_t internal_error_id;
    Storage* storage;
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
    StorageCommandCommonFsInfo = 18,
    StorageCommandSdFormat = 19,
    StorageCommandSdMakePartitions = 20,
    /* 21 and 25 (unmount, mount) are not sent on this device: the card's insertion and
     * removal mount and unmount the volumes. */
    StorageCommandSdInfo = 22,
    StorageCommandSdStatus = 23,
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
} StorageRequestFileOpen;

typedef struct {
    File* file;
    void* buffer;
    uint32_t size;
} StorageRequestFileRead;

typedef struct {
    File* file;
    const void* buffer;
    uint32_t size;
} StorageRequestFileWrite;

typedef struct {
    File* file;
    uint32_t offset;
    bool from_start;
} StorageRequestFileSeek;

typedef struct {
    File* file;
} StorageRequestFile;

typedef struct {
    File* file;
    const char* path;
    VemiThreadId thread_id;
} StorageRequestDirOpen;

typedef struct {
    File* file;
    FileInfo* fileinfo;
    char* name;
    uint16_t name_length;
} StorageRequestDirRead;

typedef struct {
    const char* path;
    uint32_t* timestamp;
    VemiThreadId thread_id;
} StorageRequestTimestamp;

typedef struct {
    const char* path;
    FileInfo* fileinfo;
    VemiThreadId thread_id;
} StorageRequestStat;

typedef struct {
    const char* path;
    VemiThreadId thread_id;
} StorageRequestPath;

typedef struct {
    const char* fs_path;
    uint64_t* total_space;
    uint64_t* free_space;
    bool* is_read_only;
    VemiThreadId thread_id;
} StorageRequestFsInfo;

typedef struct {
    const char* path;
    StorageSdInfo* info;
    VemiThreadId thread_id;
} StorageRequestSdInfo;

typedef struct {
    VemiString* path;
    VemiThreadId thread_id;
} StorageRequestResolvePath;

typedef struct {
    const char* path1;
    const char* path2;
    bool check_subdir;
    VemiThreadId thread_id;
} StorageRequestEquivalentPath;

typedef struct {
    bool read_only;
} StorageRequestBackupReadOnly;

typedef union {
    StorageRequestFileOpen fopen;
    StorageRequestFileRead fread;
    StorageRequestFileWrite fwrite;
    StorageRequestFileSeek fseek;
    StorageRequestFile file;
    StorageRequestDirOpen dopen;
    StorageRequestDirRead dread;
    StorageRequestTimestamp ctimestamp;
    StorageRequestStat cstat;
    StorageRequestPath cpath;
    StorageRequestFsInfo cfsinfo;
    StorageRequestSdInfo sdinfo;
    StorageRequestResolvePath cresolvepath;
    StorageRequestEquivalentPath cequivpath;
    StorageRequestBackupReadOnly breadonly;
} StorageRequest;

typedef union {
    bool bool_value;
    uint32_t uint32_value;
    uint64_t uint64_value;
    FS_Error error_value;
} StorageReply;

typedef struct {
    VemiApiLock lock;
    StorageCommand command;
    StorageRequest* data;
    StorageReply* return_data;
} StorageMessage;

/* Makes the C library's file calls (storage_posix.h) work on this service. */
void storage_posix_api_init(Storage* storage);

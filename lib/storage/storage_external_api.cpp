// The client side: every call becomes one message (or one per 1 MiB chunk) to the service
// thread, sent with vemi_api_call: the caller waits until it has been handled.

#include <vemi/core/check.h>
#include <vemi/core/log.h>

#include "storage_messages.h"

#define TAG "StorageApi"

namespace {

constexpr uint32_t kClosedEvent = 1u << 0;

// Builds the message on the caller's stack with a null lock and hands it to vemi_api_call. Because
// the caller waits until the request is handled, data and ret (locals of the calling function)
// stay valid for the whole request. A null storage stops with a fatal check.
void send(Storage* storage, StorageCommand command, StorageRequest* data, StorageReply* ret) {
    vemi_check(storage);
    StorageMessage message = {nullptr, command, data, ret};
    vemi_api_call(storage->message_queue, &message, &message.lock);
}

// Sent along with path requests so the service knows which application's "/data" and "/assets"
// folders the path names.
VemiThreadId caller() {
    return vemi_thread_get_current_id();
}

// Runs for every storage event. Only file and directory closes wake a waiting opener; card mount,
// unmount and mount-error events are ignored. context is the VemiEventFlag given at subscription.
void on_storage_event(const void* message, void* context) {
    auto type = static_cast<const StorageEvent*>(message)->type;
    if (type == StorageEventTypeFileClose || type == StorageEventTypeDirClose) {
        vemi_event_flag_set(static_cast<VemiEventFlag*>(context), kClosedEvent);
    }
}

// One open request. The handle's type is set to open before the request goes out and set back to
// closed if the service answers false, so a failed open leaves the handle closed. The reason is
// then read from file->error_id, as open_waiting does.
bool open_once(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode,
               bool dir) {
    StorageRequest data;
    StorageReply ret = {};
    StorageCommand command;
    if (dir) {
        data.dopen = {file, path, caller()};
        command = StorageCommandDirOpen;
    } else {
        data.fopen = {file, path, access_mode, open_mode, caller()};
        command = StorageCommandFileOpen;
    }
    file->type = dir ? FileTypeOpenDir : FileTypeOpenFile;
    send(file->storage, command, &data, &ret);
    if (!ret.bool_value) file->type = FileTypeClosed;
    return ret.bool_value;
}

// Both kinds of open require a non-null handle and path and a handle that is still closed;
// reopening an open handle stops with a fatal check.
void check_closed(File* file, const char* path) {
    vemi_check(file && path);
    vemi_check(file->type == FileTypeClosed, "storage: the handle is already open");
}

// Tries again each time some handle is closed, until the path is free or the open fails for
// another reason. Subscribing before the first try means no close can slip in between.
bool open_waiting(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode,
                  bool dir) {
    check_closed(file, path);
    VemiEventFlag* flag = vemi_event_flag_alloc();
    VemiPubSub* pubsub = storage_get_pubsub(file->storage);
    VemiPubSubSubscription* subscription = vemi_pubsub_subscribe(pubsub, on_storage_event, flag);
    bool result;
    // Only FSE_ALREADY_OPEN loops; any other failure, such as FSE_NOT_EXIST, returns at once.
    // Every close wakes the loop for another try, even a close on an unrelated path.
    while (!(result = open_once(file, path, access_mode, open_mode, dir)) &&
           file->error_id == FSE_ALREADY_OPEN) {
        vemi_event_flag_wait(flag, kClosedEvent, VemiFlagWaitAny, VemiWaitForever);
    }
    // Unsubscribed before the flag is freed, so the callback no longer holds a pointer to it.
    vemi_pubsub_unsubscribe(pubsub, subscription);
    vemi_event_flag_free(flag);
    VEMI_LOG_T(TAG, dir ? "Dir %p - %p open (%s)" : "File %p - %p open (%s)", (void*)file,
               (void*)(uintptr_t)file->file_id, storage_file_get_error_desc(file));
    return result;
}

// Closing with the wrong kind of handle, such as storage_file_close on an open directory or on a
// closed handle, sends nothing and reports FSE_INVALID_PARAMETER with internal error 0.
bool close_handle(File* file, FileType type) {
    vemi_check(file);
    if (file->type != type) {
        file->error_id = FSE_INVALID_PARAMETER;
        file->internal_error_id = 0;
        return false;
    }
    StorageRequest data;
    data.file = {file};
    StorageReply ret = {};
    send(file->storage, type == FileTypeOpenDir ? StorageCommandDirClose : StorageCommandFileClose,
         &data, &ret);
    VEMI_LOG_T(TAG, type == FileTypeOpenDir ? "Dir %p - %p closed" : "File %p - %p closed",
               (void*)file, (void*)(uintptr_t)file->file_id);
    // The handle counts as closed even when the service reports a failure, so storage_file_free
    // does not try to close it again.
    file->type = FileTypeClosed;
    return ret.bool_value;
}

// Shared by requests that carry only the handle. The caller reads whichever reply field its
// command fills: uint64_value for tell and size, bool_value for the others.
StorageReply file_command(File* file, StorageCommand command) {
    vemi_check(file);
    StorageRequest data;
    data.file = {file};
    StorageReply ret = {};
    send(file->storage, command, &data, &ret);
    return ret;
}

// Shared by requests made of one path plus the caller's thread; the reply is read as an FS_Error.
FS_Error path_command(Storage* storage, StorageCommand command, const char* path) {
    vemi_check(path);
    StorageRequest data;
    data.cpath = {path, caller()};
    StorageReply ret = {};
    send(storage, command, &data, &ret);
    return ret.error_value;
}

// check_subdir false asks whether both paths name the same thing. True asks whether path2 is path1
// or lies inside it, which is why storage_common_is_subdir passes parent first.
bool equivalent(Storage* storage, const char* path1, const char* path2, bool check_subdir) {
    vemi_check(path1 && path2);
    StorageRequest data;
    data.cequivpath = {path1, path2, check_subdir, caller()};
    StorageReply ret = {};
    send(storage, StorageCommandCommonEquivalentPath, &data, &ret);
    return ret.bool_value;
}

}  // namespace

extern "C" {

// ---- Handles ----

File* storage_file_alloc(Storage* storage) {
    // Starts closed with no error; file_id and internal_error_id are not set here.
    vemi_check(storage);
    auto* file = static_cast<File*>(malloc(sizeof(File)));
    file->type = FileTypeClosed;
    file->error_id = FSE_OK;
    file->storage = storage;
    return file;
}

void storage_file_free(File* file) {
    vemi_check(file);
    // Whichever kind of handle is open gets closed first; a closed handle is just freed.
    if (file->type == FileTypeOpenDir) storage_dir_close(file);
    if (file->type == FileTypeOpenFile) storage_file_close(file);
    free(file);
}

// True only for an open file: a handle open on a directory gives false here and true from
// storage_file_is_dir.
bool storage_file_is_open(File* file) {
    vemi_check(file);
    return file->type == FileTypeOpenFile;
}

bool storage_file_is_dir(File* file) {
    vemi_check(file);
    return file->type == FileTypeOpenDir;
}

FS_Error storage_file_get_error(File* file) {
    vemi_check(file);
    return file->error_id;
}

int32_t storage_file_get_internal_error(File* file) {
    vemi_check(file);
    return file->internal_error_id;
}

const char* storage_file_get_error_desc(File* file) {
    vemi_check(file);
    return storage_error_get_desc(file->error_id);
}

// Values outside the enum fall out of the switch to "unknown error".
const char* storage_error_get_desc(FS_Error error) {
    switch (error) {
        case FSE_OK:
            return "OK";
        case FSE_NOT_READY:
            return "filesystem not ready";
        case FSE_EXIST:
            return "file/dir already exist";
        case FSE_NOT_EXIST:
            return "file/dir not exist";
        case FSE_INVALID_PARAMETER:
            return "invalid parameter";
        case FSE_DENIED:
            return "access denied";
        case FSE_INVALID_NAME:
            return "invalid name/path";
        case FSE_INTERNAL:
            return "internal error";
        case FSE_NOT_IMPLEMENTED:
            return "function not implemented";
        case FSE_ALREADY_OPEN:
            return "file is already open";
    }
    return "unknown error";
}

// ---- Files ----

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode,
                       FS_OpenMode open_mode) {
    return open_waiting(file, path, access_mode, open_mode, false);
}

bool storage_file_try_open(File* file, const char* path, FS_AccessMode access_mode,
                           FS_OpenMode open_mode) {
    // Same precondition as the waiting open, then a single attempt; FSE_ALREADY_OPEN comes
    // straight back to the caller.
    check_closed(file, path);
    return open_once(file, path, access_mode, open_mode, false);
}

bool storage_file_close(File* file) {
    return close_handle(file, FileTypeOpenFile);
}

// Splits the transfer into messages of at most STORAGE_CHUNK_MAX bytes. For 2.5 MiB the chunks are
// 1 MiB, 1 MiB and 0.5 MiB; if the second returns only 300 KiB, the loop ends with a total of 1
// MiB + 300 KiB. The cast to uint32_t keeps every bit because a chunk never exceeds 1 MiB.
size_t storage_file_read(File* file, void* buffer, size_t size) {
    vemi_check(file && (buffer || size == 0));
    size_t total = 0;
    while (total < size) {
        auto chunk = uint32_t(size - total < STORAGE_CHUNK_MAX ? size - total : STORAGE_CHUNK_MAX);
        StorageRequest data;
        data.fread = {file, static_cast<uint8_t*>(buffer) + total, chunk};
        StorageReply ret = {};
        send(file->storage, StorageCommandFileRead, &data, &ret);
        total += ret.uint32_value;
        // A short chunk means end of file or an error, so the loop stops instead of asking again.
        if (file->error_id != FSE_OK || ret.uint32_value < chunk) break;
    }
    return total;
}

// Same chunking and stopping rule as storage_file_read; the result counts only the bytes the
// service reports as written.
size_t storage_file_write(File* file, const void* buffer, size_t size) {
    vemi_check(file && (buffer || size == 0));
    size_t total = 0;
    while (total < size) {
        auto chunk = uint32_t(size - total < STORAGE_CHUNK_MAX ? size - total : STORAGE_CHUNK_MAX);
        StorageRequest data;
        data.fwrite = {file, static_cast<const uint8_t*>(buffer) + total, chunk};
        StorageReply ret = {};
        send(file->storage, StorageCommandFileWrite, &data, &ret);
        total += ret.uint32_value;
        if (file->error_id != FSE_OK || ret.uint32_value < chunk) break;
    }
    return total;
}

// offset is 32-bit, so one call moves at most 4 GiB - 1. Larger positions take several forward
// seeks, as seek_to in the C library layer does.
bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    vemi_check(file);
    StorageRequest data;
    data.fseek = {file, offset, from_start};
    StorageReply ret = {};
    send(file->storage, StorageCommandFileSeek, &data, &ret);
    return ret.bool_value;
}

uint64_t storage_file_tell(File* file) {
    return file_command(file, StorageCommandFileTell).uint64_value;
}

bool storage_file_truncate(File* file) {
    return file_command(file, StorageCommandFileTruncate).bool_value;
}

uint64_t storage_file_size(File* file) {
    return file_command(file, StorageCommandFileSize).uint64_value;
}

bool storage_file_sync(File* file) {
    return file_command(file, StorageCommandFileSync).bool_value;
}

bool storage_file_eof(File* file) {
    return file_command(file, StorageCommandFileEof).bool_value;
}

// A directory at path, or any stat error, gives false; storage_dir_exists is the mirror of this
// test.
bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info;
    return storage_common_stat(storage, path, &info) == FSE_OK &&
           !(info.flags & FileInfoFlagDirectory);
}

// ---- Directories ----

bool storage_dir_open(File* file, const char* path) {
    // Directories are always opened read-only and must already exist; waiting on a busy path works
    // as for files.
    return open_waiting(file, path, FSAM_READ, FSOM_OPEN_EXISTING, true);
}

bool storage_dir_try_open(File* file, const char* path) {
    check_closed(file, path);
    return open_once(file, path, FSAM_READ, FSOM_OPEN_EXISTING, true);
}

bool storage_dir_close(File* file) {
    return close_handle(file, FileTypeOpenDir);
}

// The service fills name and fileinfo. A listing loop ends when this returns false with
// FSE_NOT_EXIST as the handle's error.
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    vemi_check(file);
    StorageRequest data;
    data.dread = {file, fileinfo, name, name_length};
    StorageReply ret = {};
    send(file->storage, StorageCommandDirRead, &data, &ret);
    return ret.bool_value;
}

bool storage_dir_rewind(File* file) {
    return file_command(file, StorageCommandDirRewind).bool_value;
}

bool storage_dir_exists(Storage* storage, const char* path) {
    FileInfo info;
    return storage_common_stat(storage, path, &info) == FSE_OK &&
           (info.flags & FileInfoFlagDirectory);
}

// ---- Common ----

FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp) {
    // timestamp is required here, unlike stat's fileinfo, which may be NULL.
    vemi_check(path && timestamp);
    StorageRequest data;
    data.ctimestamp = {path, timestamp, caller()};
    StorageReply ret = {};
    send(storage, StorageCommandCommonTimestamp, &data, &ret);
    return ret.error_value;
}

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    vemi_check(path);
    StorageRequest data;
    data.cstat = {path, fileinfo, caller()};
    StorageReply ret = {};
    send(storage, StorageCommandCommonStat, &data, &ret);
    return ret.error_value;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    return path_command(storage, StorageCommandCommonRemove, path);
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    return path_command(storage, StorageCommandCommonMkDir, path);
}

FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space,
                                uint64_t* free_space, bool* is_read_only) {
    vemi_check(fs_path);
    StorageRequest data;
    data.cfsinfo = {fs_path, total_space, free_space, is_read_only, caller()};
    StorageReply ret = {};
    send(storage, StorageCommandCommonFsInfo, &data, &ret);
    return ret.error_value;
}

// Any result other than FSE_OK, including FSE_NOT_READY on an unmounted card, reads as not
// existing.
bool storage_common_exists(Storage* storage, const char* path) {
    return storage_common_stat(storage, path, nullptr) == FSE_OK;
}

bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2) {
    return equivalent(storage, path1, path2, false);
}

bool storage_common_is_subdir(Storage* storage, const char* parent, const char* path) {
    return equivalent(storage, parent, path, true);
}

// path is both input and output: the service rewrites it in place, using the caller's thread to
// pick the application aliases.
void storage_common_resolve_path(Storage* storage, VemiString* path) {
    vemi_check(path);
    StorageRequest data;
    data.cresolvepath = {path, caller()};
    StorageReply ret = {};
    send(storage, StorageCommandCommonResolvePath, &data, &ret);
}

// ---- Volumes ----

FS_Error storage_sd_format(Storage* storage, const char* path) {
    return path_command(storage, StorageCommandSdFormat, path);
}

FS_Error storage_sd_make_filesystem(Storage* storage, const char* path) {
    return path_command(storage, StorageCommandSdMakePartitions, path);
}

FS_Error storage_sd_info(Storage* storage, const char* path, StorageSdInfo* info) {
    vemi_check(path && info);
    StorageRequest data;
    data.sdinfo = {path, info, caller()};
    StorageReply ret = {};
    send(storage, StorageCommandSdInfo, &data, &ret);
    return ret.error_value;
}

FS_Error storage_sd_status(Storage* storage, const char* path) {
    return path_command(storage, StorageCommandSdStatus, path);
}

// Carries no path or thread, because the setting applies to the backup volume as a whole.
void storage_backup_set_readonly(Storage* storage, bool read_only) {
    StorageRequest data;
    data.breadonly = {read_only};
    StorageReply ret = {};
    send(storage, StorageCommandBackupReadOnly, &data, &ret);
}

// StorageFsTypeUnknown and any value outside the enum both give "UNKNOWN".
const char* storage_fs_type_get_text(StorageFsType fs_type) {
    switch (fs_type) {
        case StorageFsTypeFat12:
            return "FAT12";
        case StorageFsTypeFat16:
            return "FAT16";
        case StorageFsTypeFat32:
            return "FAT32";
        case StorageFsTypeExfat:
            return "EXFAT";
        case StorageFsTypeUnknown:
            break;
    }
    return "UNKNOWN";
}

// The same pubsub that open_waiting subscribes to; other clients can listen here for card mount
// and unmount events.
VemiPubSub* storage_get_pubsub(Storage* storage) {
    vemi_check(storage);
    return storage->pubsub;
}

}  // extern "C"

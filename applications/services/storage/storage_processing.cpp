// The service side of every client call: path aliases, the choice of volume, the rule that a
// path is open through one handle at a time (or through several that only read it), read-only
// volumes, and the driver calls.

#include <vemi/core/check.h>
#include <vemi_hal/vemi_hal_fs.h>

#include "storage_i.h"

namespace {

// Folders on /ext under which each application's data and assets folders lie, named by its appid.
constexpr const char* kAppsData = "/ext/apps_data";
constexpr const char* kAppsAssets = "/ext/apps_assets";

// Stamps are read by StorageCommandCommonTimestamp. Callers stamp before the driver call, so a
// change that then fails still moves the time.
void stamp(StorageData* volume) {
    volume->timestamp = vemi_hal_fs_get_time();
}

// The alias is the whole first name of the path: "/data" and "/data/x", never "/database".
bool starts_with_alias(const VemiString* path, const char* alias) {
    // The byte after the alias must be the end or "/". So "/database" fails against "/data"
    // because text[5] is 'b'.
    size_t length = strlen(alias);
    const char* text = vemi_string_get_cstr(path);
    return strncmp(text, alias, length) == 0 && (text[length] == '\0' || text[length] == '/');
}

// The first four characters are compared with the volume prefixes, and a fifth must be "/" or
// absent. "/ext" and "/ext/x" pass; "/extra" fails because path[4] is 'r'. Anything else gives
// StorageVolumeCount.
StorageVolume type_of(const char* path) {
    size_t length = strlen(path);
    if (length < 4 || (length >= 5 && path[4] != '/')) return StorageVolumeCount;
    if (strncmp(path, STORAGE_EXT_PATH_PREFIX, 4) == 0) return StorageVolumeExternal;
    if (strncmp(path, STORAGE_BKP_PATH_PREFIX, 4) == 0) return StorageVolumeBackup;
    return StorageVolumeCount;
}

// Makes a folder on /ext if it is missing (the application folders of the aliases).
void ensure_folder(StorageService* storage, const char* path) {
    // Nothing is made unless /ext is Ok and writable. The driver path is the volume prefix
    // followed by the path after its first four characters.
    StorageData* ext = &storage->storage[StorageVolumeExternal];
    if (ext->status != StorageStatusOk || ext->read_only) return;
    VemiString* driver_path = vemi_string_alloc_printf("%s%s", ext->data.prefix, path + 4);
    const char* text = vemi_string_get_cstr(driver_path);
    // The folder is made only when stat reports FSE_NOT_EXIST; any other stat result leaves it
    // alone.
    if (ext->driver->common.stat(ext, text, nullptr) == FSE_NOT_EXIST) {
        stamp(ext);
        ext->driver->common.mkdir(ext, text);
    }
    vemi_string_free(driver_path);
}

// Replaces a leading "/data" or "/assets" by the calling application's folder.
void apply_aliases(StorageService* storage, VemiString* path, VemiThreadId thread_id,
                   bool create_folders) {
    // Example: "/data/cfg" from an application with appid x becomes "/ext/apps_data/x/cfg". A path
    // without either alias is left unchanged.
    const char* base;
    size_t alias_length;
    if (starts_with_alias(path, STORAGE_APP_DATA_PATH_PREFIX)) {
        base = kAppsData;
        alias_length = strlen(STORAGE_APP_DATA_PATH_PREFIX);
    } else if (starts_with_alias(path, STORAGE_APP_ASSETS_PATH_PREFIX)) {
        base = kAppsAssets;
        alias_length = strlen(STORAGE_APP_ASSETS_PATH_PREFIX);
        create_folders = false;  // assets come with the application, never made here
    } else {
        return;
    }
    const char* appid = vemi_thread_get_appid(thread_id);
    VemiString* folder = vemi_string_alloc_printf("%s/%s", base, appid);
    if (create_folders) {
        // The base folder comes first because the application folder lies inside it.
        ensure_folder(storage, base);
        ensure_folder(storage, vemi_string_get_cstr(folder));
    }
    // Whatever follows the alias is appended unchanged: the rest of the path with its leading "/",
    // or nothing.
    vemi_string_cat_str(folder, vemi_string_get_cstr(path) + alias_length);
    vemi_string_set(path, folder);
    vemi_string_free(folder);
}

// The volume a path names (aliases applied, in path_aliased), without looking at its state.
StorageData* volume_of(StorageService* storage, const char* path, VemiThreadId thread_id,
                       bool create) {
    // path_aliased is shared scratch. Each call overwrites it, and storage_process_message empties
    // it after every message. The volume is returned whatever its status.
    vemi_string_set_str(storage->path_aliased, path);
    apply_aliases(storage, storage->path_aliased, thread_id, create);
    StorageVolume type = type_of(vemi_string_get_cstr(storage->path_aliased));
    return type == StorageVolumeCount ? nullptr : &storage->storage[type];
}

// The ready volume of a path and the driver's path for it (in path_storage).
FS_Error resolve(StorageService* storage, const char* path, VemiThreadId thread_id, bool create,
                 StorageData** volume) {
    // No volume gives FSE_INVALID_NAME, and a volume not Ok gives FSE_NOT_READY. Only on success
    // are path_storage and *volume set.
    StorageData* v = volume_of(storage, path, thread_id, create);
    if (!v) return FSE_INVALID_NAME;
    if (v->status != StorageStatusOk) return FSE_NOT_READY;
    vemi_string_printf(storage->path_storage, "%s%s", v->driver->storage.prefix(v),
                       vemi_string_get_cstr(storage->path_aliased) + 4);
    *volume = v;
    return FSE_OK;
}

// Valid until the next resolve or the end of the current message.
const char* driver_path(StorageService* storage) {
    return vemi_string_get_cstr(storage->path_storage);
}

// Whether a handle has the path open that a new one cannot share it with: readers share with
// readers, nothing else shares (reader false: any open handle). Compared as the card compares
// names: "/ext/A.txt" and "/ext//a.txt" are one file.
bool path_is_taken(StorageData* volume, const char* path, bool reader) {
    // A new reader skips existing readers; every other entry is compared. Because check_subdir is
    // false, only the same path counts; a file open inside a directory does not block that
    // directory.
    for (const StorageFile& entry : volume->files) {
        if (reader && entry.reader) continue;
        if (volume->driver->common.equivalent_path(vemi_string_get_cstr(entry.path), path, false)) {
            return true;
        }
    }
    return false;
}

bool path_is_open(StorageData* volume, const char* path) {
    return path_is_taken(volume, path, false);
}

// A linear search of every volume's list by File pointer; on a match *volume is set too.
StorageFile* find_entry(StorageService* storage, File* file, StorageData** volume) {
    for (StorageData& v : storage->storage) {
        for (StorageFile& entry : v.files) {
            if (entry.file == file) {
                *volume = &v;
                return &entry;
            }
        }
    }
    return nullptr;
}

// Pointers into files, including entry, are invalid after the erase.
void erase_entry(StorageData* volume, StorageFile* entry) {
    vemi_string_free(entry->path);
    volume->files.erase(volume->files.begin() + (entry - volume->files.data()));
}

// Errors decided by the service carry no driver code, so internal_error_id is 0.
void set_error(File* file, FS_Error error) {
    file->error_id = error;
    file->internal_error_id = 0;
}

// The entry of an open handle of the given kind, or NULL with the error set in the handle: a
// closed or unknown handle (or one of the other kind) is FSE_INVALID_PARAMETER, one whose
// volume is gone FSE_NOT_READY.
StorageFile* open_entry(StorageService* storage, File* file, bool dir, StorageData** volume) {
    // A handle of the other kind fails like an unknown one. Failed opens are erased, so a listed
    // entry always has a driver object. An entry whose volume is not Ok stays listed and can still
    // be closed.
    StorageFile* entry = find_entry(storage, file, volume);
    if (!entry || entry->is_dir != dir) {
        set_error(file, FSE_INVALID_PARAMETER);
        return nullptr;
    }
    vemi_check(entry->file_data, "storage: open entry without a driver object");
    if ((*volume)->status != StorageStatusOk) {
        set_error(file, FSE_NOT_READY);
        return nullptr;
    }
    return entry;
}

StorageFile* add_entry(StorageService* storage, StorageData* volume, File* file, bool dir,
                       bool reader) {
    // The path is copied out of path_storage so it outlives the scratch string. push_back may move
    // the vector's storage, so only the returned pointer is current.
    volume->files.push_back({file, ++storage->last_file_id, dir, reader, nullptr,
                             vemi_string_alloc_set(storage->path_storage)});
    file->file_id = volume->files.back().id;
    return &volume->files.back();
}

// ---- Files ----

bool file_open(StorageService* storage, StorageRequestFileOpen* data) {
    // Checks run in this order: resolve (creating alias folders), sharing, read-only. Only then is
    // the volume stamped and the entry added. The entry must exist before the driver open because
    // the driver writes file_data into it.
    File* file = data->file;
    StorageData* volume = nullptr;
    FS_OpenMode open_mode = data->open_mode;
    FS_Error error = resolve(storage, data->path, data->thread_id, true, &volume);
    const int creating = FSOM_CREATE_NEW | FSOM_CREATE_ALWAYS;
    // Read access with FSOM_OPEN_EXISTING is a reader. FSOM_CREATE_ALWAYS, which empties the file,
    // or any write access is not.
    bool reader = data->access_mode == FSAM_READ && !(open_mode & creating);
    if (error == FSE_OK && path_is_taken(volume, driver_path(storage), reader))
        error = FSE_ALREADY_OPEN;
    if (error == FSE_OK && volume->read_only) {
        // Nothing may change on a read-only volume, not even by creating or emptying a file
        // through a handle opened for reading.
        if ((data->access_mode & FSAM_WRITE) || (open_mode & creating)) error = FSE_DENIED;
        // Forcing OPEN_EXISTING also keeps open-always or append from creating a missing file on
        // the read-only volume.
        open_mode = FSOM_OPEN_EXISTING;
    }
    if (error != FSE_OK) {
        set_error(file, error);
        return false;
    }
    // Stamped only when the open can change the volume.
    if ((data->access_mode & FSAM_WRITE) || (open_mode & creating)) stamp(volume);
    StorageFile* entry = add_entry(storage, volume, file, false, reader);
    if (!volume->driver->file.open(volume, entry, driver_path(storage), data->access_mode,
                                   open_mode)) {
        // The driver has already set the handle's error; erasing frees the path for later opens.
        erase_entry(volume, entry);
        return false;
    }
    return true;
}

// Volume status is not checked, so a handle left from a removed card can still be closed to
// release its path. The entry is erased and the close event published even when the driver close
// fails, and that failure is what the call returns.
bool close_entry(StorageService* storage, File* file, bool dir) {
    StorageData* volume = nullptr;
    StorageFile* entry = find_entry(storage, file, &volume);
    if (!entry || entry->is_dir != dir) {
        set_error(file, FSE_INVALID_PARAMETER);
        return false;
    }
    bool ok =
        dir ? volume->driver->dir.close(volume, entry) : volume->driver->file.close(volume, entry);
    erase_entry(volume, entry);
    StorageEvent event = {dir ? StorageEventTypeDirClose : StorageEventTypeFileClose};
    vemi_pubsub_publish(storage->api.pubsub, &event);
    return ok;
}

// An invalid handle returns 0 with the error already in the handle.
uint32_t file_read(StorageService* storage, StorageRequestFileRead* data) {
    StorageData* volume = nullptr;
    StorageFile* entry = open_entry(storage, data->file, false, &volume);
    if (!entry) return 0;
    return volume->driver->file.read(volume, entry, data->buffer, data->size);
}

// An entry whose volume may be changed; FSE_DENIED in the handle on a read-only volume.
StorageFile* writable_entry(StorageService* storage, File* file, StorageData** volume) {
    // open_entry runs first, so an unknown or not-ready handle reports that error rather than
    // FSE_DENIED.
    StorageFile* entry = open_entry(storage, file, false, volume);
    if (!entry) return nullptr;
    if ((*volume)->read_only) {
        set_error(file, FSE_DENIED);
        return nullptr;
    }
    stamp(*volume);
    return entry;
}

uint32_t file_write(StorageService* storage, StorageRequestFileWrite* data) {
    StorageData* volume = nullptr;
    StorageFile* entry = writable_entry(storage, data->file, &volume);
    if (!entry) return 0;
    return volume->driver->file.write(volume, entry, data->buffer, data->size);
}

// ---- Directories ----

bool dir_open(StorageService* storage, StorageRequestDirOpen* data) {
    // Directories never share: any open handle on the path blocks the directory, and an open
    // directory blocks any new open of it.
    StorageData* volume = nullptr;
    FS_Error error = resolve(storage, data->path, data->thread_id, true, &volume);
    if (error == FSE_OK && path_is_open(volume, driver_path(storage))) error = FSE_ALREADY_OPEN;
    if (error != FSE_OK) {
        set_error(data->file, error);
        return false;
    }
    StorageFile* entry = add_entry(storage, volume, data->file, true, false);
    if (!volume->driver->dir.open(volume, entry, driver_path(storage))) {
        erase_entry(volume, entry);
        return false;
    }
    return true;
}

// ---- Common ----

FS_Error common_remove(StorageService* storage, StorageRequestPath* data) {
    // Alias folders are not created for a remove. An open path gives FSE_ALREADY_OPEN before the
    // read-only check.
    StorageData* volume = nullptr;
    FS_Error error = resolve(storage, data->path, data->thread_id, false, &volume);
    if (error != FSE_OK) return error;
    if (path_is_open(volume, driver_path(storage))) return FSE_ALREADY_OPEN;
    if (volume->read_only) return FSE_DENIED;
    stamp(volume);
    return volume->driver->common.remove(volume, driver_path(storage));
}

FS_Error common_mkdir(StorageService* storage, StorageRequestPath* data) {
    StorageData* volume = nullptr;
    // Unlike remove, no open-handle check is made, and alias folders are created.
    FS_Error error = resolve(storage, data->path, data->thread_id, true, &volume);
    if (error != FSE_OK) return error;
    if (volume->read_only) return FSE_DENIED;
    stamp(volume);
    return volume->driver->common.mkdir(volume, driver_path(storage));
}

FS_Error common_fs_info(StorageService* storage, StorageRequestFsInfo* data) {
    StorageData* volume = nullptr;
    // is_read_only is optional; a null pointer skips it.
    FS_Error error = resolve(storage, data->fs_path, data->thread_id, false, &volume);
    if (error != FSE_OK) return error;
    if (data->is_read_only) *data->is_read_only = volume->read_only;
    return volume->driver->common.fs_info(volume, data->total_space, data->free_space);
}

bool common_equivalent_path(StorageService* storage, StorageRequestEquivalentPath* data) {
    // Both scratch strings serve as buffers, one per path. No alias folders are created.
    VemiString* paths[2] = {storage->path_aliased, storage->path_storage};
    const char* given[2] = {data->path1, data->path2};
    StorageVolume types[2];
    for (int i = 0; i < 2; i++) {
        vemi_string_set_str(paths[i], given[i]);
        apply_aliases(storage, paths[i], data->thread_id, false);
        types[i] = type_of(vemi_string_get_cstr(paths[i]));
    }
    // Paths on different volumes, or on none, are never equivalent.
    if (types[0] == StorageVolumeCount || types[0] != types[1]) return false;
    StorageData* volume = &storage->storage[types[0]];
    if (volume->status != StorageStatusOk) return false;
    // The first four characters are dropped, so the driver compares only the part after the volume
    // prefix.
    return volume->driver->common.equivalent_path(
        vemi_string_get_cstr(paths[0]) + 4, vemi_string_get_cstr(paths[1]) + 4, data->check_subdir);
}

FS_Error sd_format(StorageService* storage, StorageRequestPath* data) {
    // volume_of is used instead of resolve, so a volume with no filesystem or not mounted can
    // still be formatted; only read-only is refused.
    StorageData* volume = volume_of(storage, data->path, data->thread_id, false);
    if (!volume) return FSE_INVALID_NAME;
    if (volume->read_only) return FSE_DENIED;
    stamp(volume);
    return volume->driver->storage.format(volume);
}

FS_Error sd_make_partitions(StorageService* storage, StorageRequestPath* data) {
    // Only "/" is accepted. The backup volume is read-only after storage_card_start, so a client
    // must clear that with StorageCommandBackupReadOnly first.
    if (strcmp(data->path, "/") != 0) return FSE_INVALID_NAME;
    for (StorageData& volume : storage->storage) {
        if (volume.read_only) return FSE_DENIED;
    }
    for (StorageData& volume : storage->storage) stamp(&volume);
    return storage_fat_make_partitions(storage);
}

FS_Error sd_info(StorageService* storage, StorageRequestSdInfo* data) {
    StorageData* volume = nullptr;
    // Zeroed first so fields the driver leaves unset, such as card identification, read as 0.
    FS_Error error = resolve(storage, data->path, data->thread_id, false, &volume);
    if (error != FSE_OK) return error;
    memset(data->info, 0, sizeof *data->info);
    return volume->driver->storage.info(volume, data->info);
}

FS_Error sd_status(StorageService* storage, StorageRequestPath* data) {
    // Works on a volume in any state; only a path naming no volume gives FSE_INVALID_NAME.
    StorageData* volume = volume_of(storage, data->path, data->thread_id, false);
    if (!volume) return FSE_INVALID_NAME;
    return volume->status == StorageStatusOk ? FSE_OK : FSE_NOT_READY;
}

}  // namespace

// Handles one client request. Each command writes its result into ret, and an unknown command
// stops the system.
void storage_process_message(StorageService* storage, StorageMessage* message) {
    StorageRequest* data = message->data;
    StorageReply* ret = message->return_data;
    StorageData* volume = nullptr;
    StorageFile* entry = nullptr;
    switch (message->command) {
        case StorageCommandFileOpen:
            ret->bool_value = file_open(storage, &data->fopen);
            break;
        case StorageCommandFileClose:
            ret->bool_value = close_entry(storage, data->file.file, false);
            break;
        case StorageCommandFileRead:
            ret->uint32_value = file_read(storage, &data->fread);
            break;
        case StorageCommandFileWrite:
            ret->uint32_value = file_write(storage, &data->fwrite);
            break;
        case StorageCommandFileSeek:
            // On a failed lookup the && stops before the driver, leaving false and the error
            // already set in the handle.
            entry = open_entry(storage, data->fseek.file, false, &volume);
            ret->bool_value = entry && volume->driver->file.seek(volume, entry, data->fseek.offset,
                                                                 data->fseek.from_start);
            break;
        case StorageCommandFileTell:
            entry = open_entry(storage, data->file.file, false, &volume);
            ret->uint64_value = entry ? volume->driver->file.tell(volume, entry) : 0;
            break;
        case StorageCommandFileTruncate:
            entry = writable_entry(storage, data->file.file, &volume);
            ret->bool_value = entry && volume->driver->file.truncate(volume, entry);
            break;
        case StorageCommandFileSize:
            entry = open_entry(storage, data->file.file, false, &volume);
            ret->uint64_value = entry ? volume->driver->file.size(volume, entry) : 0;
            break;
        case StorageCommandFileSync:
            entry = writable_entry(storage, data->file.file, &volume);
            ret->bool_value = entry && volume->driver->file.sync(volume, entry);
            break;
        case StorageCommandFileEof:
            entry = open_entry(storage, data->file.file, false, &volume);
            ret->bool_value = entry && volume->driver->file.eof(volume, entry);
            break;
        case StorageCommandDirOpen:
            ret->bool_value = dir_open(storage, &data->dopen);
            break;
        case StorageCommandDirClose:
            ret->bool_value = close_entry(storage, data->file.file, true);
            break;
        case StorageCommandDirRead:
            entry = open_entry(storage, data->dread.file, true, &volume);
            ret->bool_value =
                entry && volume->driver->dir.read(volume, entry, data->dread.fileinfo,
                                                  data->dread.name, data->dread.name_length);
            break;
        case StorageCommandDirRewind:
            entry = open_entry(storage, data->file.file, true, &volume);
            ret->bool_value = entry && volume->driver->dir.rewind(volume, entry);
            break;
        // The timestamp is given only for a ready volume; any other outcome leaves it untouched.
        case StorageCommandCommonTimestamp: {
            StorageRequestTimestamp* d = &data->ctimestamp;
            ret->error_value = resolve(storage, d->path, d->thread_id, false, &volume);
            if (ret->error_value == FSE_OK) *d->timestamp = volume->timestamp;
            break;
        }
        case StorageCommandCommonStat: {
            StorageRequestStat* d = &data->cstat;
            ret->error_value = resolve(storage, d->path, d->thread_id, false, &volume);
            if (ret->error_value == FSE_OK) {
                ret->error_value =
                    volume->driver->common.stat(volume, driver_path(storage), d->fileinfo);
            }
            break;
        }
        case StorageCommandCommonRemove:
            ret->error_value = common_remove(storage, &data->cpath);
            break;
        case StorageCommandCommonMkDir:
            ret->error_value = common_mkdir(storage, &data->cpath);
            break;
        case StorageCommandCommonFsInfo:
            ret->error_value = common_fs_info(storage, &data->cfsinfo);
            break;
        case StorageCommandSdFormat:
            ret->error_value = sd_format(storage, &data->cpath);
            break;
        case StorageCommandSdMakePartitions:
            ret->error_value = sd_make_partitions(storage, &data->cpath);
            break;
        case StorageCommandSdInfo:
            ret->error_value = sd_info(storage, &data->sdinfo);
            break;
        case StorageCommandSdStatus:
            ret->error_value = sd_status(storage, &data->cpath);
            break;
        case StorageCommandCommonResolvePath:
            // The client's string is rewritten in place, with folder creation; the command has no
            // reply value.
            apply_aliases(storage, data->cresolvepath.path, data->cresolvepath.thread_id, true);
            break;
        case StorageCommandCommonEquivalentPath:
            ret->bool_value = common_equivalent_path(storage, &data->cequivpath);
            break;
        case StorageCommandBackupReadOnly:
            // The flag changes whatever the volume's status; the next storage_card_start sets it
            // true again.
            storage->storage[StorageVolumeBackup].read_only = data->breadonly.read_only;
            break;
        default:
            vemi_crash("storage: unknown command");
    }
    // The scratch strings are emptied so no path carries over into the next message.
    vemi_string_reset(storage->path_aliased);
    vemi_string_reset(storage->path_storage);
    // The message's lock is released only after the reply is written and the scratch is reset.
    vemi_api_done(message->lock);
}

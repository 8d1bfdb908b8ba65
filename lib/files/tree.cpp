// Whole trees on the file API: copy, move, remove, and making a directory with its parents.
// They run in the caller's thread.

#include "tree.h"

#include <toolbox/path.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>

#include "dir_walk.h"
#include "file_stream.h"

#define TAG "StorageApi"

namespace {

constexpr size_t kNameBufferSize = 257;
// Directories made with their parents log as path helpers always have.
constexpr const char* kPathTag = "Path";

// Streams a file into a new one. A copy that comes out short (a full card, a read error) is
// removed again, so a copy either exists whole or not at all.
FS_Error copy_file(Storage* storage, const char* old_path, const char* new_path) {
    Stream* source = file_stream_alloc(storage);
    Stream* target = file_stream_alloc(storage);
    FS_Error error = FSE_OK;
    if (!file_stream_open(source, old_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        error = file_stream_get_error(source);
    } else if (!file_stream_open(target, new_path, FSAM_WRITE, FSOM_CREATE_NEW)) {
        error = file_stream_get_error(target);
    } else {
        size_t size = stream_size(source);
        if (stream_copy_full(source, target) != size) {
            error = file_stream_get_error(target);
            if (error == FSE_OK) error = file_stream_get_error(source);
            if (error == FSE_OK) error = FSE_INTERNAL;
            stream_free(target);
            target = nullptr;
            FS_Error removed = storage_common_remove(storage, new_path);
            if (removed != FSE_OK) {
                VEMI_LOG_E(TAG, "Partial copy %s left behind: %s", new_path,
                           storage_error_get_desc(removed));
            }
        }
    }
    if (target) stream_free(target);
    stream_free(source);
    return error;
}

// Makes the target directory, then every directory and file of the source tree under it. On
// failure the target tree made so far is removed.
FS_Error copy_dir(Storage* storage, const char* old_path, const char* new_path) {
    FS_Error error = storage_common_mkdir(storage, new_path);
    if (error != FSE_OK) return error;
    DirWalk* walk = dir_walk_alloc(storage);
    VemiString* path = vemi_string_alloc();
    VemiString* target = vemi_string_alloc();
    size_t old_length = strlen(old_path);
    if (!dir_walk_open(walk, old_path)) {
        error = dir_walk_get_error(walk);
    } else {
        FileInfo info;
        for (DirWalkResult r; (r = dir_walk_read(walk, path, &info)) != DirWalkLast;) {
            if (r == DirWalkError) {
                error = dir_walk_get_error(walk);
                if (error == FSE_OK) error = FSE_INTERNAL;
                break;
            }
            vemi_string_printf(target, "%s%s", new_path, vemi_string_get_cstr(path) + old_length);
            const char* to = vemi_string_get_cstr(target);
            error = (info.flags & FileInfoFlagDirectory)
                        ? storage_common_mkdir(storage, to)
                        : copy_file(storage, vemi_string_get_cstr(path), to);
            if (error != FSE_OK) break;
        }
    }
    dir_walk_free(walk);
    vemi_string_free(path);
    vemi_string_free(target);
    if (error != FSE_OK) storage_simply_remove_recursive(storage, new_path);
    return error;
}

}  // namespace

extern "C" {

FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path) {
    vemi_check(old_path && new_path);
    FileInfo info;
    FS_Error error = storage_common_stat(storage, old_path, &info);
    if (error != FSE_OK) return error;
    // Onto itself the target open would wait for the source handle this very thread holds.
    if (storage_common_equivalent_path(storage, old_path, new_path)) return FSE_EXIST;
    if (info.flags & FileInfoFlagDirectory) {
        // Into its own tree the copy would walk what it makes until the card is full.
        if (storage_common_is_subdir(storage, old_path, new_path)) return FSE_INVALID_NAME;
        return copy_dir(storage, old_path, new_path);
    }
    return copy_file(storage, old_path, new_path);
}

FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path) {
    vemi_check(old_path && new_path);
    FileInfo info;
    FS_Error error = storage_common_stat(storage, old_path, &info);
    if (error == FSE_NOT_EXIST) return FSE_INVALID_NAME;
    if (error != FSE_OK) return error;
    bool same = storage_common_equivalent_path(storage, old_path, new_path);
    if (info.flags & FileInfoFlagDirectory) {
        if (same || storage_file_exists(storage, new_path)) return FSE_INVALID_NAME;
        if (storage_common_is_subdir(storage, old_path, new_path)) return FSE_INVALID_NAME;
    } else if (same) {
        return FSE_OK;  // the same name, perhaps in other letter case: nothing to do
    }
    if (storage_file_exists(storage, new_path)) {
        error = storage_common_remove(storage, new_path);
        if (error != FSE_OK) return error;
    }
    error = storage_common_copy(storage, old_path, new_path);
    if (error != FSE_OK) return error;
    return storage_simply_remove_recursive(storage, old_path) ? FSE_OK : FSE_INTERNAL;
}

// Depth first with one directory handle: files go as they are met, a subdirectory is entered
// at once, and a directory without subdirectories left is removed and its parent reopened.
bool storage_simply_remove_recursive(Storage* storage, const char* path) {
    vemi_check(storage && path);
    if (storage_simply_remove(storage, path)) return true;
    File* dir = storage_file_alloc(storage);
    VemiString* current = vemi_string_alloc_set_str(path);
    VemiString* entry_path = vemi_string_alloc();
    auto* name = static_cast<char*>(malloc(kNameBufferSize));
    bool ok = true;
    while (ok) {
        if (!storage_dir_open(dir, vemi_string_get_cstr(current))) {
            ok = false;
            break;
        }
        bool deeper = false;
        FileInfo info;
        while (storage_dir_read(dir, &info, name, kNameBufferSize)) {
            if (info.flags & FileInfoFlagDirectory) {
                vemi_string_cat_printf(current, "/%s", name);
                deeper = true;
                break;
            }
            vemi_string_printf(entry_path, "%s/%s", vemi_string_get_cstr(current), name);
            if (!storage_simply_remove(storage, vemi_string_get_cstr(entry_path))) {
                ok = false;
                break;
            }
        }
        if (ok && !deeper && storage_file_get_error(dir) != FSE_NOT_EXIST) ok = false;
        storage_dir_close(dir);
        if (!ok || deeper) continue;
        if (!storage_simply_remove(storage, vemi_string_get_cstr(current))) {
            ok = false;
        } else if (vemi_string_equal_str(current, path)) {
            break;
        } else {
            vemi_string_left(current, vemi_string_search_rchar(current, '/', 0));
        }
    }
    free(name);
    vemi_string_free(entry_path);
    vemi_string_free(current);
    storage_file_free(dir);
    return ok;
}

FS_Error path_recursive_create_dir(Storage* storage, const char* path) {
    vemi_check(storage && path);
    if (storage_dir_exists(storage, path)) return FSE_OK;
    VemiString* parent = vemi_string_alloc();
    path_extract_dirname(path, parent);
    FS_Error result = FSE_OK;
    if (!vemi_string_empty(parent))
        result = path_recursive_create_dir(storage, vemi_string_get_cstr(parent));
    if (result != FSE_OK) {
        VEMI_LOG_E(kPathTag, "Failed to create directory: %s", vemi_string_get_cstr(parent));
    } else if (strcmp(path, STORAGE_EXT_PATH_PREFIX) != 0 &&
               strcmp(path, STORAGE_BKP_PATH_PREFIX) != 0) {
        result = storage_common_mkdir(storage, path);
        // Made in the meantime, or by the "/data" alias on the way: it is there all the same.
        if (result == FSE_EXIST && storage_dir_exists(storage, path)) result = FSE_OK;
        if (result == FSE_OK) VEMI_LOG_D(kPathTag, "Created directory: %s", path);
    }
    vemi_string_free(parent);
    return result;
}

}  // extern "C"

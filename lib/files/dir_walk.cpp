/*
 * Walks a directory tree depth first with a single File handle. DirWalk keeps the path of the open
 * directory and, for each level above it, how many entries had been read there when the walk went
 * down. When recursive, dir_walk_read descends into a directory as soon as it reads it. At a
 * directory's end it uses climb to reopen the parent and skip the counted entries. dir_walk_open
 * must precede reads, and it resets any earlier walk through dir_walk_close.
 */
#include "dir_walk.h"

#include <vemi/core/check.h>
#include <vemi/core/cpp_alloc.h>

namespace {

constexpr uint16_t kNameSize = 256;

}  // namespace

struct DirWalk {
    File* file;
    VemiString* path;
    vemi::vector<size_t> index_list;  // per parent: entries read there before descending
    // Entries read from the directory now open; pushed onto index_list on descent and zeroed for
    // the new directory.
    size_t current_index;
    bool recursive;
    DirWalkFilterCb filter_cb;
    void* filter_context;
};

namespace {

// Climbs to the parent and reads past the entries already walked there.
bool climb(DirWalk* w, char* name) {
    // If the finished subdirectory was the parent's third entry, saved is 3: three reads skip past
    // it and the next read gives the fourth. name only serves as scratch space here.
    size_t saved = w->index_list.back();
    w->index_list.pop_back();
    storage_dir_close(w->file);
    size_t slash = vemi_string_search_rchar(w->path, '/', 0);
    // Drops the last path component; with no '/' the path becomes empty.
    vemi_string_left(w->path, slash == VEMI_STRING_FAILURE ? 0 : slash);
    if (!storage_dir_open(w->file, vemi_string_get_cstr(w->path))) return false;
    w->current_index = 0;
    while (w->current_index < saved) {
        if (!storage_dir_read(w->file, nullptr, name, kNameSize)) return false;
        w->current_index++;
    }
    return true;
}

}  // namespace

extern "C" {

DirWalk* dir_walk_alloc(Storage* storage) {
    vemi_check(storage);
    DirWalk* w = vemi_new<DirWalk>();
    w->file = storage_file_alloc(storage);
    w->path = vemi_string_alloc();
    w->recursive = true;
    return w;
}

void dir_walk_free(DirWalk* dir_walk) {
    vemi_check(dir_walk);
    storage_file_free(dir_walk->file);
    vemi_string_free(dir_walk->path);
    vemi_delete(dir_walk);
}

void dir_walk_set_recursive(DirWalk* dir_walk, bool recursive) {
    vemi_check(dir_walk);
    dir_walk->recursive = recursive;
}

void dir_walk_set_filter_cb(DirWalk* dir_walk, DirWalkFilterCb cb, void* context) {
    vemi_check(dir_walk);
    dir_walk->filter_cb = cb;
    dir_walk->filter_context = context;
}

bool dir_walk_open(DirWalk* dir_walk, const char* path) {
    vemi_check(path);
    dir_walk_close(dir_walk);
    vemi_string_set_str(dir_walk->path, path);
    return storage_dir_open(dir_walk->file, path);
}

DirWalkResult dir_walk_read(DirWalk* dir_walk, VemiString* return_path, FileInfo* fileinfo) {
    vemi_check(dir_walk && return_path);
    DirWalk* w = dir_walk;
    // A fresh buffer on each call, freed on every way out of the loop.
    auto* name = static_cast<char*>(malloc(kNameSize));
    DirWalkResult result = DirWalkOk;
    for (;;) {
        FileInfo info;
        if (storage_dir_read(w->file, &info, name, kNameSize)) {
            w->current_index++;
            // The filter decides only what is returned; a rejected directory is still descended
            // into below.
            bool accepted = !w->filter_cb || w->filter_cb(name, &info, w->filter_context);
            if (accepted) {
                // Built before the path is extended, so a directory is reported under its parent's
                // path.
                vemi_string_printf(return_path, "%s/%s", vemi_string_get_cstr(w->path), name);
                if (fileinfo) *fileinfo = info;
            }
            if ((info.flags & FileInfoFlagDirectory) && w->recursive) {
                w->index_list.push_back(w->current_index);
                w->current_index = 0;
                storage_dir_close(w->file);
                vemi_string_cat_printf(w->path, "/%s", name);
                storage_dir_open(w->file, vemi_string_get_cstr(w->path));
            }
            if (accepted) break;
        } else if (storage_file_get_error(w->file) == FSE_NOT_EXIST) {
            if (w->index_list.empty()) {
                result = DirWalkLast;
                break;
            }
            if (!climb(w, name)) {
                result = DirWalkError;
                break;
            }
        } else {
            result = DirWalkError;
            break;
        }
    }
    free(name);
    return result;
}

FS_Error dir_walk_get_error(DirWalk* dir_walk) {
    vemi_check(dir_walk);
    return storage_file_get_error(dir_walk->file);
}

void dir_walk_close(DirWalk* dir_walk) {
    vemi_check(dir_walk);
    // Closes only a directory handle; index_list, path and the count are reset in every case.
    if (storage_file_is_dir(dir_walk->file)) storage_dir_close(dir_walk->file);
    dir_walk->index_list.clear();
    vemi_string_reset(dir_walk->path);
    dir_walk->current_index = 0;
}

}  // extern "C"

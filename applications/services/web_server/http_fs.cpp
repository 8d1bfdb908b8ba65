// The file-system adapter over the storage service, and the static files served through it.
//
// The server thread must never wait on another client: every open is a single attempt, so a
// file someone else holds open reads as unavailable instead of stalling the whole server.

#include <netkit/net_url.h>
#include <storage/storage.h>
#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi/core/record.h>

#include "web_server_i.h"

#define TAG "HttpFs"

namespace {

// The storage record for the length of one call.
vemi::RecordGuard<Storage> storage_record() {
    return vemi::RecordGuard<Storage>(RECORD_STORAGE);
}

int fs_stat(const char* path, size_t* size) {
    FileInfo info;
    if (storage_common_stat(storage_record(), path, &info) != FSE_OK) return 0;
    if (size) *size = size_t(info.size);
    return NET_FS_READ | NET_FS_WRITE | ((info.flags & FileInfoFlagDirectory) ? NET_FS_DIR : 0);
}

void fs_list(const char* path, NetFsListCallback fn, void* arg) {
    File* dir = storage_file_alloc(storage_record());
    if (storage_dir_try_open(dir, path)) {
        char name[256];
        FileInfo info;
        while (storage_dir_read(dir, &info, name, sizeof name)) fn(name, arg);
    }
    storage_file_free(dir);
}

void* fs_open(const char* path, int mode) {
    vemi::RecordGuard<Storage> storage{RECORD_STORAGE};
    File* file = storage_file_alloc(storage);
    FileInfo info;
    if (storage_common_stat(storage, path, &info) == FSE_OK &&
        (info.flags & FileInfoFlagDirectory)) {
        VEMI_LOG_W(TAG, "%s is a directory", path);
        storage_file_free(file);
        return nullptr;
    }
    bool ok = (mode & NET_FS_WRITE)
                  ? storage_file_try_open(file, path, FSAM_READ_WRITE, FSOM_OPEN_APPEND)
                  : storage_file_try_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if (!ok) {
        storage_file_free(file);
        return nullptr;
    }
    return file;
}

void fs_close(void* file) {
    storage_file_free(static_cast<File*>(file));  // closes it first
}

size_t fs_read(void* file, void* buffer, size_t size) {
    return storage_file_read(static_cast<File*>(file), buffer, size);
}

size_t fs_write(void* file, const void* data, size_t size) {
    return storage_file_write(static_cast<File*>(file), data, size);
}

bool fs_seek(void* file, size_t offset) {
    if (offset > UINT32_MAX) return false;
    return storage_file_seek(static_cast<File*>(file), uint32_t(offset), true);
}

bool fs_remove(const char* path) {
    return storage_common_remove(storage_record(), path) == FSE_OK;
}

bool fs_mkdir(const char* path) {
    return storage_common_mkdir(storage_record(), path) == FSE_OK;
}

const NetFs kStorageFs = {fs_stat,  fs_list, fs_open,   fs_close, fs_read,
                          fs_write, fs_seek, fs_remove, fs_mkdir};

void not_found(NetConn* conn) {
    net_http_reply(conn, 404, "Content-Type: text/plain\r\n", "Not Found\n");
}

}  // namespace

const NetFs* http_fs_get(void) {
    return &kStorageFs;
}

bool http_static_path_is_safe(const char* path) {
    if (strchr(path, '\\')) return false;
    for (const char* p = path; *p;) {
        while (*p == '/') p++;
        size_t len = strcspn(p, "/");
        if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.')) return false;
        p += len;
    }
    return true;
}

void http_static_serve(NetConn* conn, NetHttpMessage* hm, const HttpHandler* row, bool dir) {
    NetHttpServeOpts opts = {http_fs_get(), row->path, row->mime_types_custom, row->extra_headers};
    if (!dir) {
        net_http_serve_file(conn, hm, row->path, &opts);
        return;
    }
    // The folder holds the device's own web files; nothing outside it is ever served.
    char decoded[256];
    if (net_url_decode(hm->uri.ptr, hm->uri.len, decoded, sizeof decoded, false) < 0 ||
        !http_static_path_is_safe(decoded)) {
        not_found(conn);
        return;
    }
    net_http_serve_dir(conn, hm, &opts);
}

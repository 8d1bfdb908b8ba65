/* File access through the registered drivers. */
#include "ui/fs.h"

#include <algorithm>

#include "ui_private.h"

namespace {

UiFsDriver* driver_for(char letter) {
    // Linear search; registration keeps at most one driver per letter, so the first match is the
    // only one.
    for (UiFsDriver* d : ui_g()->fs_drivers) {
        if (d->letter == letter) return d;
    }
    return nullptr;
}

bool has_prefix(const char* path) {
    // The short-circuit stops an empty path at its terminator, so path[1] is never read past it.
    return path[0] >= 'A' && path[0] <= 'Z' && path[1] == ':';
}

}  // namespace

void ui_fs_driver_register(UiFsDriver* driver) {
    vemi_check(driver && driver->letter >= 'A' && driver->letter <= 'Z', "drive letter");
    UiGlobal* g = ui_g();
    auto& list = g->fs_drivers;
    // Registering a letter again drops the older driver for it; the new one goes to the end of the
    // list.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](UiFsDriver* d) { return d->letter == driver->letter; }),
               list.end());
    list.push_back(driver);
}

void ui_fs_set_default_letter(char letter) {
    vemi_check(letter >= 'A' && letter <= 'Z', "drive letter");
    ui_g()->fs_default_letter = letter;
}

char ui_fs_get_letter(const char* path) {
    vemi_check(path);
    // "S:/img.bin" gives 'S'; "img.bin" gives the default letter.
    return has_prefix(path) ? path[0] : ui_g()->fs_default_letter;
}

const char* ui_fs_get_path(const char* path) {
    vemi_check(path);
    // "S:/img.bin" gives "/img.bin"; a path without a prefix is returned unchanged.
    return has_prefix(path) ? path + 2 : path;
}

UiFsResult ui_fs_open(UiFsFile* file, const char* path, uint32_t mode) {
    vemi_check(file && path && mode);
    file->driver = driver_for(ui_fs_get_letter(path));
    // The handle is cleared first, so after any failure it is not open and ui_fs_close on it trips
    // the check.
    file->file = nullptr;
    if (!file->driver || !file->driver->open_cb) return UiFsResultNotReady;
    file->file = file->driver->open_cb(file->driver, ui_fs_get_path(path), mode);
    // NotReady means no driver or no open callback; NotFound means the callback gave no handle.
    return file->file ? UiFsResultOk : UiFsResultNotFound;
}

UiFsResult ui_fs_close(UiFsFile* file) {
    vemi_check(file && file->driver && file->file, "file not open");
    UiFsResult r =
        file->driver->close_cb ? file->driver->close_cb(file->driver, file->file) : UiFsResultOk;
    // Cleared even when the driver's close fails, so a second close trips the check instead of
    // reaching the driver.
    file->file = nullptr;
    return r;
}

UiFsResult ui_fs_read(UiFsFile* file, void* buffer, uint32_t count, uint32_t* done) {
    vemi_check(file && file->file && buffer && done, "file not open");
    *done = 0;
    if (!file->driver->read_cb) return UiFsResultNotReady;
    return file->driver->read_cb(file->driver, file->file, buffer, count, done);
}

UiFsResult ui_fs_write(UiFsFile* file, const void* buffer, uint32_t count, uint32_t* done) {
    vemi_check(file && file->file && buffer && done, "file not open");
    *done = 0;
    if (!file->driver->write_cb) return UiFsResultNotReady;
    return file->driver->write_cb(file->driver, file->file, buffer, count, done);
}

UiFsResult ui_fs_seek(UiFsFile* file, uint32_t offset, UiFsWhence whence) {
    vemi_check(file && file->file && whence <= UiFsWhenceEnd, "file not open");
    if (!file->driver->seek_cb) return UiFsResultNotReady;
    return file->driver->seek_cb(file->driver, file->file, offset, whence);
}

UiFsResult ui_fs_tell(UiFsFile* file, uint32_t* position) {
    vemi_check(file && file->file && position, "file not open");
    if (!file->driver->tell_cb) return UiFsResultNotReady;
    return file->driver->tell_cb(file->driver, file->file, position);
}

UiFsResult ui_fs_dir_open(UiFsDir* dir, const char* path) {
    vemi_check(dir && path);
    dir->driver = driver_for(ui_fs_get_letter(path));
    dir->dir = nullptr;
    if (!dir->driver || !dir->driver->dir_open_cb) return UiFsResultNotReady;
    dir->dir = dir->driver->dir_open_cb(dir->driver, ui_fs_get_path(path));
    return dir->dir ? UiFsResultOk : UiFsResultNotFound;
}

UiFsResult ui_fs_dir_read(UiFsDir* dir, char* name, uint32_t size) {
    vemi_check(dir && dir->dir && name && size, "directory not open");
    // The name is emptied first, so a missing callback or a failing read leaves an empty string.
    name[0] = '\0';
    if (!dir->driver->dir_read_cb) return UiFsResultNotReady;
    return dir->driver->dir_read_cb(dir->driver, dir->dir, name, size);
}

UiFsResult ui_fs_dir_close(UiFsDir* dir) {
    vemi_check(dir && dir->dir, "directory not open");
    UiFsResult r =
        dir->driver->dir_close_cb ? dir->driver->dir_close_cb(dir->driver, dir->dir) : UiFsResultOk;
    dir->dir = nullptr;
    return r;
}

UiFsResult ui_fs_read_file(const char* path, uint32_t max_size, uint8_t** data, uint32_t* size) {
    vemi_check(path && data && size);
    *data = nullptr;
    *size = 0;
    UiFsFile file;
    UiFsResult r = ui_fs_open(&file, path, UiFsModeRead);
    if (r != UiFsResultOk) return r;
    /* Read in blocks until a short read: the size is not asked of the driver. */
    uint32_t capacity = 0, length = 0;
    uint8_t* bytes = nullptr;
    for (;;) {
        if (length == capacity) {
            // A max_size of 0 fails at once with InvalidParameter.
            if (capacity >= max_size) {
                r = UiFsResultInvalidParameter; /* larger than the caller takes */
                break;
            }
            // Capacity grows 1024, 2048, 4096... and never past max_size: with 3000 it goes 1024,
            // 2048, 3000.
            capacity = std::min(max_size, capacity ? capacity * 2 : 1024u);
            bytes = (uint8_t*)realloc(bytes, capacity);
        }
        uint32_t done = 0;
        r = ui_fs_read(&file, bytes + length, capacity - length, &done);
        if (r != UiFsResultOk) break;
        length += done;
        // The loop ends on a read that returns no bytes.
        if (done == 0) break;
    }
    // The open file is closed on every path out of the loop; its result is not reported.
    ui_fs_close(&file);
    if (r != UiFsResultOk || length == 0) {
        free(bytes);
        // An empty file is reported as FsError, with nothing handed back.
        return r != UiFsResultOk ? r : UiFsResultFsError;
    }
    *data = bytes;
    *size = length;
    // The caller owns the buffer in *data and releases it with free().
    return UiFsResultOk;
}

// Descriptors for the C library: a table from descriptor to handle, guarded by a mutex that is
// never held while a file call waits on the service (a waiting open must not keep another
// thread from closing the descriptor it waits for).

#include "storage_posix.h"

#include <errno.h>
#include <vemi/core/check.h>
#include <vemi/core/cpp_alloc.h>
#include <vemi/core/log.h>
#include <vemi/core/mutex.h>

#include "storage_messages.h"

#define TAG "StoragePosix"

namespace {

// Descriptors below 3 are never handed out or found in the table. Table slot i is descriptor i +
// 3, so the first open gets 3.
constexpr int kFirstFd = 3;
// The largest size the table may grow to, so descriptors run from 3 to 65537.
constexpr size_t kMaxOpen = 65535;

// append is kept per descriptor because every _write on such a descriptor moves to the end first.
struct Descriptor {
    File* file;
    bool append;
};

// Set once by storage_posix_api_init. Until then _open fails with EINVAL and every lookup or take
// finds nothing.
Storage* posix_storage = nullptr;
VemiMutex* table_lock = nullptr;
vemi::vector<Descriptor>* table = nullptr;

// Holds the table mutex for one scope; a failed acquire or release stops with a fatal check.
struct TableLock {
    TableLock() { vemi_check(vemi_mutex_acquire(table_lock, VemiWaitForever) == VemiStatusOk); }
    ~TableLock() { vemi_check(vemi_mutex_release(table_lock) == VemiStatusOk); }
};

// FSE_NOT_READY, FSE_INTERNAL, FSE_NOT_IMPLEMENTED and FSE_OK all fall to EIO.
int errno_for(FS_Error error) {
    switch (error) {
        case FSE_NOT_EXIST:
            return ENOENT;
        case FSE_EXIST:
            return EEXIST;
        case FSE_DENIED:
            return EACCES;
        case FSE_ALREADY_OPEN:
            return EBUSY;
        case FSE_INVALID_NAME:
        case FSE_INVALID_PARAMETER:
            return EINVAL;
        default:
            return EIO;
    }
}

int fail(int error) {
    errno = error;
    return -1;
}

// The descriptor's entry, or NULL if it is not open.
Descriptor lookup(int fd) {
    // Returns a copy of the entry, so the caller uses the handle after the lock is released; no
    // file call runs while the lock is held.
    if (!table_lock || fd < kFirstFd) return {nullptr, false};
    TableLock lock;
    size_t index = size_t(fd - kFirstFd);
    return index < table->size() ? (*table)[index] : Descriptor{nullptr, false};
}

// Takes the lowest free slot, so descriptors are reused: with 3 and 4 open and 3 then closed, the
// next open gets 3 again. The vector grows by one only when every slot is taken.
int add(File* file, bool append) {
    TableLock lock;
    size_t index = 0;
    while (index < table->size() && (*table)[index].file) index++;
    if (index == kMaxOpen) return -1;
    if (index == table->size()) table->push_back({});
    (*table)[index] = {file, append};
    return int(index) + kFirstFd;
}

// Clears the slot under the lock, so the descriptor stops resolving and the slot is free for reuse
// before the handle itself is closed outside the lock.
File* take(int fd) {
    if (!table_lock || fd < kFirstFd) return nullptr;
    TableLock lock;
    size_t index = size_t(fd - kFirstFd);
    if (index >= table->size()) return nullptr;
    File* file = (*table)[index].file;
    (*table)[index] = {nullptr, false};
    return file;
}

// Seeks by 32-bit steps: files on exFAT may be larger than one step.
bool seek_to(File* file, uint64_t position) {
    // Starts from 0 and then moves forward. For 5 GiB (5368709120) that is one step of 4294967295
    // and one of 1073741825.
    if (!storage_file_seek(file, 0, true)) return false;
    while (position > 0) {
        auto step = uint32_t(position > UINT32_MAX ? UINT32_MAX : position);
        if (!storage_file_seek(file, step, false)) return false;
        position -= step;
    }
    return true;
}

}  // namespace

void storage_posix_api_init(Storage* storage) {
    posix_storage = storage;
    table_lock = vemi_mutex_alloc(VemiMutexTypeNormal);
    table = vemi_new<vemi::vector<Descriptor>>();
}

extern "C" {

int _open(const char* name, int flags, ...) {
    if (!name || !posix_storage) return fail(EINVAL);
    // Any access bits other than write-only or read-write open the file for reading.
    int access_flags = flags & STORAGE_O_ACCMODE;
    FS_AccessMode access_mode = access_flags == STORAGE_O_WRONLY ? FSAM_WRITE
                                : access_flags == STORAGE_O_RDWR ? FSAM_READ_WRITE
                                                                 : FSAM_READ;
    bool create = flags & STORAGE_O_CREAT;
    bool append = flags & STORAGE_O_APPEND;
    // O_TRUNC is ignored for a read-only open.
    bool truncate = (flags & STORAGE_O_TRUNC) && (access_mode & FSAM_WRITE);
    FS_OpenMode open_mode = FSOM_OPEN_EXISTING;
    // O_EXCL wins over O_TRUNC, which wins over O_APPEND. O_WRONLY|O_CREAT|O_TRUNC gives
    // FSOM_CREATE_ALWAYS and O_CREAT|O_APPEND gives FSOM_OPEN_APPEND. Without O_CREAT the file
    // must already exist.
    if (create && (flags & STORAGE_O_EXCL))
        open_mode = FSOM_CREATE_NEW;
    else if (create && truncate)
        open_mode = FSOM_CREATE_ALWAYS;
    else if (create && append)
        open_mode = FSOM_OPEN_APPEND;
    else if (create)
        open_mode = FSOM_OPEN_ALWAYS;

    File* file = storage_file_alloc(posix_storage);
    // Waits while another handle holds the path, so _open can block until that other descriptor is
    // closed.
    bool ok = storage_file_open(file, name, access_mode, open_mode);
    // Without O_CREAT an existing file is emptied (O_TRUNC) or written at its end (O_APPEND)
    // only once it is open.
    if (ok && open_mode == FSOM_OPEN_EXISTING && truncate) ok = storage_file_truncate(file);
    if (ok && open_mode == FSOM_OPEN_EXISTING && append)
        ok = seek_to(file, storage_file_size(file));
    if (!ok) {
        FS_Error error = storage_file_get_error(file);
        VEMI_LOG_T(TAG,
                   "Failed to open file %s, flags in %d, access_mode %d, open_mode %d, error %d",
                   name, flags, int(access_mode), int(open_mode), int(error));
        storage_file_free(file);
        return fail(errno_for(error));
    }
    // append is stored for every appending open, including those with O_CREAT, so later writes
    // always go to the end.
    int fd = add(file, append);
    if (fd < 0) {
        storage_file_free(file);
        return fail(EMFILE);
    }
    VEMI_LOG_T(TAG, "Opened file %s, file %p", name, (void*)file);
    return fd;
}

// The descriptor is already removed, and the handle is freed even when the close fails; only errno
// reports the failure.
int _close(int fd) {
    File* file = take(fd);
    if (!file) return fail(EBADF);
    bool ok = storage_file_close(file);
    FS_Error error = storage_file_get_error(file);
    storage_file_free(file);
    return ok ? 0 : fail(errno_for(error));
}

int _read(int fd, void* buffer, size_t size) {
    File* file = lookup(fd).file;
    if (!file) return fail(EBADF);
    // Clamped so the byte count fits the int result.
    if (size > INT32_MAX) size = INT32_MAX;
    size_t done = storage_file_read(file, buffer, size);
    // A partial read returns its count, and 0 with no error means end of file; an error is
    // reported only when nothing was read.
    if (done == 0 && size > 0 && storage_file_get_error(file) != FSE_OK) {
        return fail(errno_for(storage_file_get_error(file)));
    }
    return int(done);
}

int _write(int fd, const void* buffer, size_t size) {
    Descriptor d = lookup(fd);
    if (!d.file) return fail(EBADF);
    if (size > INT32_MAX) size = INT32_MAX;
    // Each appending write first moves to the current end, whatever _lseek did in between.
    if (d.append && !seek_to(d.file, storage_file_size(d.file))) {
        return fail(errno_for(storage_file_get_error(d.file)));
    }
    size_t done = storage_file_write(d.file, buffer, size);
    if (done == 0 && size > 0) return fail(errno_for(storage_file_get_error(d.file)));
    return int(done);
}

int64_t _lseek(int fd, int64_t position, int whence) {
    File* file = lookup(fd).file;
    if (!file) return fail(EBADF);
    int64_t base;
    // For example, SEEK_END on a 100-byte file with position -10 gives a target of 90.
    switch (whence) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = int64_t(storage_file_tell(file));
            break;
        case SEEK_END:
            base = int64_t(storage_file_size(file));
            break;
        default:
            return fail(EINVAL);
    }
    int64_t target;
    // The service seeks to 32-bit positions: nothing below 0 or beyond 4 GiB - 1 reaches it.
    if (__builtin_add_overflow(base, position, &target) || target < 0 ||
        target > int64_t(UINT32_MAX)) {
        return fail(EINVAL);
    }
    if (!storage_file_seek(file, uint32_t(target), true)) {
        return fail(errno_for(storage_file_get_error(file)));
    }
    // Returns the position the service reports after the seek.
    return int64_t(storage_file_tell(file));
}

int _fstat(int fd, StoragePosixStat* st) {
    File* file = lookup(fd).file;
    if (!file || !st) return fail(EBADF);
    // Only the type and size are filled in; descriptors in this table only ever come from _open of
    // a file.
    st->st_mode = STORAGE_S_IFREG;
    st->st_size = storage_file_size(file);
    return 0;
}

int _isatty(int fd) {
    (void)fd;
    // No descriptor in this table is a terminal.
    return 0;
}

}  // extern "C"

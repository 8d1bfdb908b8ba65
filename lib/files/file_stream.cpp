/*
 * Implements the stream interface over one storage file. FileStream puts the Stream first so that
 * a Stream* from file_stream_alloc can be turned back into it, and as_file_stream checks the
 * vtable before each cast. Most vtable entries forward to the storage file API. Seeks go through
 * seek_to because that API takes 32-bit offsets. delete_and_insert rebuilds the file from the
 * position on through a scratch file in /ext, which is why the Storage is kept in the struct.
 */
#include "file_stream.h"

#include <toolbox/stream_i.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>

#define TAG "FileStream"

namespace {

struct FileStream {
    Stream stream_base;
    Storage* storage;
    File* file;
};

constexpr const char* kScratchDir = "/ext";

extern const StreamVTable file_stream_vtable;

FileStream* as_file_stream(Stream* stream) {
    vemi_check(stream && stream->vtable == &file_stream_vtable, "not a file stream");
    // Holds because stream_base is the first member and the vtable check rejects other stream
    // kinds.
    return reinterpret_cast<FileStream*>(stream);
}

// Seeks to a 64-bit position with the file API's 32-bit steps.
bool seek_to(File* file, uint64_t position) {
    // UINT32_MAX + 10 becomes a seek from the start to UINT32_MAX, then a forward step of 10.
    auto first = uint32_t(position > UINT32_MAX ? UINT32_MAX : position);
    if (!storage_file_seek(file, first, true)) return false;
    for (position -= first; position > 0;) {
        auto step = uint32_t(position > UINT32_MAX ? UINT32_MAX : position);
        if (!storage_file_seek(file, step, false)) return false;
        position -= step;
    }
    return true;
}

void file_stream_free(Stream* stream) {
    FileStream* fs = as_file_stream(stream);
    storage_file_free(fs->file);
    free(fs);
}

bool file_stream_eof(Stream* stream) {
    return storage_file_eof(as_file_stream(stream)->file);
}

size_t file_stream_tell(Stream* stream) {
    return size_t(storage_file_tell(as_file_stream(stream)->file));
}

size_t file_stream_size(Stream* stream) {
    return size_t(storage_file_size(as_file_stream(stream)->file));
}

void file_stream_clean(Stream* stream) {
    File* file = as_file_stream(stream)->file;
    // Truncates at the current position, so nothing is removed when the seek to 0 fails.
    if (storage_file_seek(file, 0, true)) storage_file_truncate(file);
}

bool file_stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    File* file = as_file_stream(stream)->file;
    size_t target = 0;
    bool in_range =
        stream_seek_target(size_t(storage_file_tell(file)), size_t(storage_file_size(file)), offset,
                           offset_type, &target);
    // The file moves to whatever target stream_seek_target produced even when it reports out of
    // range; the call then returns false.
    return seek_to(file, target) && in_range;
}

size_t file_stream_write(Stream* stream, const uint8_t* data, size_t size) {
    return storage_file_write(as_file_stream(stream)->file, data, size);
}

size_t file_stream_read(Stream* stream, uint8_t* data, size_t size) {
    return storage_file_read(as_file_stream(stream)->file, data, size);
}

// Copies `size` bytes from `from`'s position to `to`'s; false if any is missing.
bool copy_exactly(Stream* from, Stream* to, size_t size) {
    return stream_copy(from, to, size) == size;
}

// The new bytes and everything after the deleted ones go to a scratch file on the card first,
// then back over the stream from the position. Should writing them back fail part-way, the
// scratch file is kept: it then holds the only whole copy of the stream's tail.
bool file_stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback,
                                   const void* context) {
    FileStream* fs = as_file_stream(stream);
    VemiString* name = vemi_string_alloc();
    // A free name in /ext of at most 255 characters, used with the .pad extension below.
    storage_get_next_filename(fs->storage, kScratchDir, ".scratch", ".pad", name, 255);
    VemiString* scratch_path =
        vemi_string_alloc_printf("%s/%s.pad", kScratchDir, vemi_string_get_cstr(name));
    Stream* scratch = file_stream_alloc(fs->storage);
    size_t position = file_stream_tell(stream);
    size_t size = file_stream_size(stream);
    // The end of the deleted range, clamped to the file's end: size 100, position 90 and delete 20
    // give rest 100.
    size_t rest = position + (delete_size < size - position ? delete_size : size - position);
    bool keep_scratch = false;
    bool ok = file_stream_open(scratch, vemi_string_get_cstr(scratch_path), FSAM_READ_WRITE,
                               FSOM_CREATE_NEW);
    if (ok) {
        // The callback writes the new bytes at the start of the empty scratch file, so its size
        // afterwards is the inserted count.
        ok = write_callback(scratch, context);
        size_t inserted = file_stream_size(scratch);
        // Scratch then holds the new bytes followed by the kept tail. With size 100, position 10,
        // delete 5 and 3 bytes inserted, rest is 15, 85 tail bytes are copied, and scratch has 88.
        ok = ok && seek_to(fs->file, rest) && copy_exactly(stream, scratch, size - rest);
        ok = ok && stream_rewind(scratch) && seek_to(fs->file, position);
        if (ok) {
            size_t total = file_stream_size(scratch);
            // Written back from position, so the data ends at position + total (98 in the
            // example), and the truncate drops what lies beyond. Only a failure here keeps the
            // scratch file, since the stream may already be partly overwritten.
            ok = copy_exactly(scratch, stream, total) && storage_file_truncate(fs->file);
            keep_scratch = !ok;
            // Leaves the position just after the inserted bytes, 13 in the example.
            ok = ok && seek_to(fs->file, position + inserted);
        }
    }
    stream_free(scratch);
    if (keep_scratch) {
        VEMI_LOG_E(TAG, "Rewrite failed, the data is kept in %s",
                   vemi_string_get_cstr(scratch_path));
    } else {
        storage_simply_remove(fs->storage, vemi_string_get_cstr(scratch_path));
    }
    vemi_string_free(scratch_path);
    vemi_string_free(name);
    return ok;
}

const StreamVTable file_stream_vtable = {
    .free = file_stream_free,
    .eof = file_stream_eof,
    .clean = file_stream_clean,
    .seek = file_stream_seek,
    .tell = file_stream_tell,
    .size = file_stream_size,
    .write = file_stream_write,
    .read = file_stream_read,
    .delete_and_insert = file_stream_delete_and_insert,
};

}  // namespace

extern "C" {

Stream* file_stream_alloc(Storage* storage) {
    vemi_check(storage);
    // Allocated with malloc and released with free in file_stream_free, reached through the
    // vtable.
    auto* fs = static_cast<FileStream*>(malloc(sizeof(FileStream)));
    fs->stream_base.vtable = &file_stream_vtable;
    fs->storage = storage;
    fs->file = storage_file_alloc(storage);
    return &fs->stream_base;
}

bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode,
                      FS_OpenMode open_mode) {
    return storage_file_open(as_file_stream(stream)->file, path, access_mode, open_mode);
}

bool file_stream_close(Stream* stream) {
    return storage_file_close(as_file_stream(stream)->file);
}

FS_Error file_stream_get_error(Stream* stream) {
    return storage_file_get_error(as_file_stream(stream)->file);
}

}  // extern "C"

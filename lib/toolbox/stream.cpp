/*
 * Public stream calls dispatch through the stream's operation table; table() refuses a null stream
 * or table before any call. stream_copy is built only on read and write. stream_seek_target gives
 * every implementation one shared rule for where a seek lands.
 */
#include "stream.h"

#include <vemi/core/check.h>

#include "stream_i.h"

namespace {

constexpr size_t kCopyChunk = 512;

const StreamVTable* table(Stream* stream) {
    vemi_check(stream && stream->vtable);
    return stream->vtable;
}

}  // namespace

// Computed in 64 bits so that a negative offset from a small position cannot wrap. With current 10
// and size 20: from current -15 gives -5, so the target is 0 and the result false. From end +5
// gives 25, so the target is 20 and the result false.
bool stream_seek_target(size_t current, size_t size, int32_t offset, StreamOffset offset_type,
                        size_t* target) {
    int64_t base;
    switch (offset_type) {
        case StreamOffsetFromStart:
            base = 0;
            break;
        case StreamOffsetFromCurrent:
            base = int64_t(current);
            break;
        case StreamOffsetFromEnd:
            base = int64_t(size);
            break;
        default:
            *target = 0;
            return false;
    }
    int64_t wanted = base + offset;
    if (wanted < 0) {
        *target = 0;
        return false;
    }
    if (uint64_t(wanted) > size) {
        *target = size;
        return false;
    }
    *target = size_t(wanted);
    return true;
}

extern "C" {

// Parenthesised: `free` is also the C library's name, which firmware code maps to its heap.
void stream_free(Stream* stream) {
    (table(stream)->free)(stream);
}

bool stream_eof(Stream* stream) {
    return table(stream)->eof(stream);
}

void stream_clean(Stream* stream) {
    table(stream)->clean(stream);
}

bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    return table(stream)->seek(stream, offset, offset_type);
}

size_t stream_tell(Stream* stream) {
    return table(stream)->tell(stream);
}

size_t stream_size(Stream* stream) {
    return table(stream)->size(stream);
}

size_t stream_write(Stream* stream, const uint8_t* data, size_t size) {
    return table(stream)->write(stream, data, size);
}

size_t stream_read(Stream* stream, uint8_t* data, size_t size) {
    return table(stream)->read(stream, data, size);
}

bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback,
                              const void* context) {
    vemi_check(write_callback);
    return table(stream)->delete_and_insert(stream, delete_size, write_callback, context);
}

bool stream_rewind(Stream* stream) {
    return stream_seek(stream, 0, StreamOffsetFromStart);
}

size_t stream_copy(Stream* from, Stream* to, size_t size) {
    vemi_check(from && to);
    auto* buffer = static_cast<uint8_t*>(malloc(kCopyChunk));
    size_t copied = 0;
    while (copied < size) {
        // Chunks are at most 512 bytes: 1300 bytes go as 512, 512 and 276.
        size_t want = size - copied < kCopyChunk ? size - copied : kCopyChunk;
        size_t got = stream_read(from, buffer, want);
        // A zero-byte read skips the write. A read shorter than asked or a write shorter than the
        // read ends the loop: with 700 bytes left of 1300 asked, it copies 512, then 188, and
        // stops.
        size_t put = got ? stream_write(to, buffer, got) : 0;
        copied += put;
        if (got < want || put < got) break;
    }
    free(buffer);
    return copied;
}

size_t stream_copy_full(Stream* from, Stream* to) {
    // `to` is rewound, not emptied, so any bytes it holds beyond the copied length remain.
    if (!stream_rewind(from) || !stream_rewind(to)) return 0;
    return stream_copy(from, to, stream_size(from));
}

}  // extern "C"

/*
 * Streams: a byte sequence with a position, behind a table of operations, so that code that
 * reads or writes bytes does not care whether they live in a file on the card or in memory.
 * Positions and sizes are byte counts; a null stream is misuse.
 */
#pragma once

#include <vemi/core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Stream Stream;

typedef enum {
    StreamOffsetFromCurrent = 0,
    StreamOffsetFromStart = 1,
    StreamOffsetFromEnd = 2,
} StreamOffset;

/* Writes the bytes to insert at the stream's position (stream_delete_and_insert). */
typedef bool (*StreamWriteCB)(Stream* stream, const void* context);

typedef struct {
    void (*const free)(Stream* stream);
    bool (*const eof)(Stream* stream);
    /* Empties the stream. */
    void (*const clean)(Stream* stream);
    bool (*const seek)(Stream* stream, int32_t offset, StreamOffset offset_type);
    size_t (*const tell)(Stream* stream);
    size_t (*const size)(Stream* stream);
    size_t (*const write)(Stream* stream, const uint8_t* data, size_t size);
    size_t (*const read)(Stream* stream, uint8_t* data, size_t size);
    bool (*const delete_and_insert)(Stream* stream, size_t delete_size,
                                    StreamWriteCB write_callback, const void* context);
} StreamVTable;

/* Every stream starts with this header. */
struct Stream {
    const StreamVTable* vtable;
};

void stream_free(Stream* stream);
bool stream_eof(Stream* stream);
void stream_clean(Stream* stream);
/* False (and the position at the start or the end) for a target before the start or past the
 * end. */
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t stream_tell(Stream* stream);
size_t stream_size(Stream* stream);
size_t stream_write(Stream* stream, const uint8_t* data, size_t size);
size_t stream_read(Stream* stream, uint8_t* data, size_t size);
/* Replaces delete_size bytes at the position by what write_callback writes; the position ends
 * after the inserted bytes. */
bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback,
                              const void* context);
bool stream_rewind(Stream* stream);
/* Copies up to `size` bytes from `from`'s position to `to`'s, 512 bytes at a time, and stops
 * at the first short read or write; returns the bytes copied. */
size_t stream_copy(Stream* from, Stream* to, size_t size);
/* Rewinds both and copies the whole of `from`; 0 if either cannot be rewound. */
size_t stream_copy_full(Stream* from, Stream* to);

#ifdef __cplusplus
}
#endif

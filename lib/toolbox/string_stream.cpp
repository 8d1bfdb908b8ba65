/*
 * An in-memory Stream. A StringStream begins with the Stream header so the public calls reach it
 * through the table, and as_string_stream checks the table pointer before casting back. All
 * growing and shrinking goes through resize, which keeps the NUL after the bytes. Write, seek and
 * delete_and_insert keep the position within 0..size.
 */
#include "string_stream.h"

#include <vemi/core/check.h>

#include "stream_i.h"

namespace {

// The bytes are always followed by one NUL that is not part of the stream.
struct StringStream {
    Stream stream_base;
    char* data;
    size_t size;
    size_t capacity;
    size_t position;
};

extern const StreamVTable string_stream_vtable;

StringStream* as_string_stream(Stream* stream) {
    vemi_check(stream && stream->vtable == &string_stream_vtable, "not a string stream");
    return reinterpret_cast<StringStream*>(stream);
}

// Starts empty with 16 bytes of room, the first of them holding the NUL.
StringStream* make() {
    auto* s = static_cast<StringStream*>(malloc(sizeof(StringStream)));
    s->stream_base.vtable = &string_stream_vtable;
    s->capacity = 16;
    s->data = static_cast<char*>(malloc(s->capacity));
    s->data[0] = '\0';
    s->size = s->position = 0;
    return s;
}

void destroy(StringStream* s) {
    free(s->data);
    free(s);
}

// Makes the stream `size` bytes long (new bytes are zero).
void resize(StringStream* s, size_t size) {
    // Capacity doubles until it holds size + 1 bytes for the NUL, so a capacity of 16 grows to 64
    // for a size of 40. The second memset clears bytes left from an earlier shrink, so a grown
    // stream reads zeros there.
    if (size + 1 > s->capacity) {
        size_t capacity = s->capacity;
        while (capacity < size + 1) capacity *= 2;
        s->data = static_cast<char*>(realloc(s->data, capacity));
        memset(s->data + s->capacity, 0, capacity - s->capacity);
        s->capacity = capacity;
    }
    if (size > s->size) memset(s->data + s->size, 0, size - s->size);
    s->size = size;
    s->data[size] = '\0';
}

void string_stream_free(Stream* stream) {
    destroy(as_string_stream(stream));
}

bool string_stream_eof(Stream* stream) {
    StringStream* s = as_string_stream(stream);
    return s->position >= s->size;
}

void string_stream_clean(Stream* stream) {
    StringStream* s = as_string_stream(stream);
    resize(s, 0);
    s->position = 0;
}

bool string_stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    StringStream* s = as_string_stream(stream);
    // The target is written straight into the position, so a failed seek still moves it to the
    // start or the end.
    return stream_seek_target(s->position, s->size, offset, offset_type, &s->position);
}

size_t string_stream_tell(Stream* stream) {
    return as_string_stream(stream)->position;
}

size_t string_stream_size(Stream* stream) {
    return as_string_stream(stream)->size;
}

size_t string_stream_write(Stream* stream, const uint8_t* data, size_t size) {
    StringStream* s = as_string_stream(stream);
    if (size == 0) return 0;
    vemi_check(data);
    // Writing inside the bytes overwrites them, and only what passes the end grows the stream: 3
    // bytes at position 5 of 6 make it 8 long.
    if (s->position + size > s->size) resize(s, s->position + size);
    memcpy(s->data + s->position, data, size);
    s->position += size;
    return size;
}

size_t string_stream_read(Stream* stream, uint8_t* data, size_t size) {
    StringStream* s = as_string_stream(stream);
    size_t available = s->size - s->position;
    size_t n = size < available ? size : available;
    if (n) memcpy(data, s->data + s->position, n);
    s->position += n;
    return n;
}

bool string_stream_delete_and_insert(Stream* stream, size_t delete_size,
                                     StreamWriteCB write_callback, const void* context) {
    StringStream* s = as_string_stream(stream);
    // The callback writes into a temporary stream, so a failing callback leaves this one
    // unchanged.
    StringStream* inserted = make();
    bool ok = write_callback(&inserted->stream_base, context);
    if (ok) {
        size_t available = s->size - s->position;
        size_t deleted = delete_size < available ? delete_size : available;
        size_t tail = available - deleted;
        size_t old_size = s->size;
        // Growth comes before the move so the tail has room. The tail lies inside the old size,
        // which resize does not touch. For size 10, position 2, delete 1, insert 4: grow to 13,
        // move the 7 tail bytes from 3 to 6, copy at 2, and the position ends at 6.
        if (inserted->size > deleted) resize(s, old_size - deleted + inserted->size);
        memmove(s->data + s->position + inserted->size, s->data + s->position + deleted, tail);
        memcpy(s->data + s->position, inserted->data, inserted->size);
        // This resize shrinks the stream when more was deleted than inserted, and it sets the NUL:
        // size 10, position 2, delete 5, insert 2 gives size 7.
        resize(s, old_size - deleted + inserted->size);
        s->position += inserted->size;
    }
    destroy(inserted);
    return ok;
}

const StreamVTable string_stream_vtable = {
    .free = string_stream_free,
    .eof = string_stream_eof,
    .clean = string_stream_clean,
    .seek = string_stream_seek,
    .tell = string_stream_tell,
    .size = string_stream_size,
    .write = string_stream_write,
    .read = string_stream_read,
    .delete_and_insert = string_stream_delete_and_insert,
};

}  // namespace

extern "C" {

Stream* string_stream_alloc(void) {
    return &make()->stream_base;
}

const char* string_stream_get_cstr(Stream* stream) {
    return as_string_stream(stream)->data;
}

}  // extern "C"

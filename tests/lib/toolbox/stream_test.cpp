// Streams: the seek rules and the replace-in-place operation of both kinds of stream, the
// copier's chunks and its stop at a short read or write, and the file stream's errors.

#include <files/file_stream.h>
#include <gtest/gtest.h>
#include <toolbox/string_stream.h>

#include <cstddef>
#include <string>
#include <vector>

#include "storage_fixture.h"

namespace {

// Reads the whole stream from the start, then seeks back, so the caller's position is unchanged.
std::string content(Stream* stream) {
    std::string s(stream_size(stream), '\0');
    size_t position = stream_tell(stream);
    stream_rewind(stream);
    EXPECT_EQ(stream_read(stream, reinterpret_cast<uint8_t*>(s.data()), s.size()), s.size());
    stream_seek(stream, int32_t(position), StreamOffsetFromStart);
    return s;
}

void put(Stream* stream, const std::string& s) {
    EXPECT_EQ(stream_write(stream, reinterpret_cast<const uint8_t*>(s.data()), s.size()), s.size());
}

// The same rules for every stream, on 5 bytes: a target outside lands at the nearer end and
// says so.
void check_seeks(Stream* stream) {
    stream_clean(stream);
    put(stream, "01234");
    struct Case {
        int32_t offset;
        StreamOffset type;
        bool ok;
        size_t position;
    };
    // The cases run in order, each starting from the position the previous one left. After the
    // write the position is 5. -10 from the end fails and lands at 0, and 7 from the start fails
    // at 5. -2 from the end gives 3, and +1 from there gives 4. -5 from 4 would be -1, so it fails
    // at 0. An unknown offset type also fails and leaves the position at 0.
    const Case cases[] = {
        {-10, StreamOffsetFromEnd, false, 0},    {7, StreamOffsetFromStart, false, 5},
        {-2, StreamOffsetFromEnd, true, 3},      {1, StreamOffsetFromCurrent, true, 4},
        {-5, StreamOffsetFromCurrent, false, 0}, {5, StreamOffsetFromStart, true, 5},
        {0, StreamOffsetFromEnd, true, 5},       {2, StreamOffset(3), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " from " << int(c.type));
        EXPECT_EQ(stream_seek(stream, c.offset, c.type), c.ok);
        EXPECT_EQ(stream_tell(stream), c.position);
    }
    // eof must hold exactly when the position equals the size. Here it is false, because the last
    // case left the position at 0.
    EXPECT_TRUE(stream_eof(stream) == (stream_tell(stream) == 5));
    EXPECT_EQ(content(stream), "01234");
}

// The insert callback for stream_delete_and_insert. The context is the text to write, and the call
// reports success only if every byte was written.
bool write_text(Stream* stream, const void* context) {
    const std::string& s = *static_cast<const std::string*>(context);
    return stream_write(stream, reinterpret_cast<const uint8_t*>(s.data()), s.size()) == s.size();
}

void check_delete_and_insert(Stream* stream) {
    struct Case {
        int32_t position;
        size_t deleted;
        std::string inserted;
        const char* result;
        size_t position_after;
    };
    // The position after is the start plus the inserted length: at 3, deleting "34" and inserting
    // "ab" gives 3 + 2 = 5. Deleting 100 bytes from 8 removes only the two that are there.
    const Case cases[] = {
        {3, 2, "ab", "012ab56789", 5},
        {0, 0, "xy", "xy0123456789", 2},
        {10, 5, "end", "0123456789end", 13},
        {8, 100, "", "01234567", 8},
        {2, 3, "LONGER_TEXT", "01LONGER_TEXT56789", 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        stream_clean(stream);
        put(stream, "0123456789");
        ASSERT_TRUE(stream_seek(stream, c.position, StreamOffsetFromStart));
        EXPECT_TRUE(stream_delete_and_insert(stream, c.deleted, write_text, &c.inserted));
        EXPECT_EQ(stream_tell(stream), c.position_after);
        EXPECT_EQ(content(stream), c.result);
    }
    // The stream still holds the last case's result, and a callback that fails must leave it
    // unchanged.
    stream_seek(stream, 4, StreamOffsetFromStart);
    EXPECT_FALSE(stream_delete_and_insert(
        stream, 2, [](Stream*, const void*) { return false; }, nullptr));
    EXPECT_EQ(content(stream), "01LONGER_TEXT56789") << "a failed insert changes nothing";
}

extern const StreamVTable kTestStreamTable;

// A stream over a text that reads what it holds and takes at most `room` bytes; it records
// the size of every read.
struct TestStream {
    explicit TestStream(std::string text) : data(std::move(text)) {}
    // The embedded Stream whose vtable calls back into this struct; self() recovers the TestStream
    // from its address.
    Stream base{&kTestStreamTable};
    std::string data;
    size_t position = 0;
    // Writes stop once the text reaches this total size. SIZE_MAX means no limit.
    size_t room = SIZE_MAX;
    // The size requested by each read, kept so the tests can check how the copier splits its work.
    std::vector<size_t> reads;
};

// Subtracts the member's offset from the Stream pointer to reach the enclosing TestStream.
TestStream* self(Stream* s) {
    return reinterpret_cast<TestStream*>(reinterpret_cast<char*>(s) - offsetof(TestStream, base));
}

const StreamVTable kTestStreamTable = {
    .free = [](Stream*) {},
    .eof = [](Stream* s) { return self(s)->position >= self(s)->data.size(); },
    .clean = [](Stream* s) { self(s)->data.clear(); },
    .seek =
        [](Stream* s, int32_t offset, StreamOffset) {
            // Ignores the offset type and always succeeds.
            self(s)->position = size_t(offset);
            return true;
        },
    .tell = [](Stream* s) { return self(s)->position; },
    .size = [](Stream* s) { return self(s)->data.size(); },
    .write =
        [](Stream* s, const uint8_t* data, size_t size) {
            TestStream* t = self(s);
            // Appends at the end whatever the position, and takes only what is left of room. With
            // room 700 and 512 bytes held, a 488-byte write keeps 188.
            size_t n = std::min(size, t->room - t->data.size());
            t->data.append(reinterpret_cast<const char*>(data), n);
            return n;
        },
    .read =
        [](Stream* s, uint8_t* data, size_t size) {
            TestStream* t = self(s);
            t->reads.push_back(size);
            // Reads only what remains after the position, never past the end.
            size_t n = std::min(size, t->data.size() - t->position);
            memcpy(data, t->data.data() + t->position, n);
            t->position += n;
            return n;
        },
    .delete_and_insert = [](Stream*, size_t, StreamWriteCB, const void*) { return false; },
};

}  // namespace

TEST(Stream, StringStream) {
    run_firmware([] {
        Stream* s = string_stream_alloc();
        EXPECT_STREQ(string_stream_get_cstr(s), "");
        put(s, "hello");
        stream_seek(s, 1, StreamOffsetFromStart);
        put(s, "EL");
        EXPECT_STREQ(string_stream_get_cstr(s), "hELlo");
        stream_seek(s, 0, StreamOffsetFromEnd);
        put(s, std::string("\0!", 2));
        EXPECT_EQ(stream_size(s), 7u);
        EXPECT_EQ(content(s), std::string("hELlo\0!", 7));
        check_seeks(s);
        check_delete_and_insert(s);
        stream_free(s);
    });
}

TEST(Stream, CopyGoesIn512ByteChunksAndStopsShort) {
    run_firmware([] {
        TestStream from(std::string(1000, 'a'));
        Stream* to = string_stream_alloc();
        EXPECT_EQ(stream_copy(&from.base, to, 1000), 1000u);
        // The copier asks for at most 512 bytes per read, then the remainder: 1000 = 512 + 488.
        EXPECT_EQ(from.reads, (std::vector<size_t>{512, 488}));
        EXPECT_EQ(stream_size(to), 1000u);

        from.reads.clear();
        // The source is at its end after the first copy, yet copy_full reads all 1000 bytes again,
        // so it starts from the beginning of the source.
        EXPECT_EQ(stream_copy_full(&from.base, to), 1000u);
        EXPECT_EQ(from.reads, (std::vector<size_t>{512, 488}));
        EXPECT_EQ(stream_copy(&from.base, to, 10), 0u) << "the source is at its end";
        EXPECT_EQ(stream_copy_full(&from.base, to), 1000u);

        TestStream small("");
        small.room = 700;
        from.reads.clear();
        // The second write only has room for 188 bytes, so 512 + 188 = 700 bytes are copied.
        EXPECT_EQ(stream_copy_full(&from.base, &small.base), 700u);
        EXPECT_EQ(from.reads, (std::vector<size_t>{512, 488})) << "stops at the short write";
        stream_free(to);
    });
}

TEST_F(StorageTest, FileStream) {
    write_host_file(ext_dir() / "five", "01234");
    run([](Storage* storage) {
        Stream* f = file_stream_alloc(storage);
        // Opening a missing file fails, and the reason for the failure is kept on the stream.
        EXPECT_FALSE(file_stream_open(f, "/ext/missing", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(file_stream_get_error(f), FSE_NOT_EXIST);
        ASSERT_TRUE(file_stream_open(f, "/ext/five", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        // check_seeks cleans the file and writes "01234" again, so these checks do not depend on
        // the file prepared on the host.
        check_seeks(f);
        check_delete_and_insert(f);
        // The only entry left is the original file, so replacing in the middle leaves no extra
        // file in the folder.
        EXPECT_EQ(list_dir(storage, "/ext"), (std::vector<std::string>{"five"}))
            << "the scratch file is gone";

        Stream* copy = file_stream_alloc(storage);
        ASSERT_TRUE(file_stream_open(copy, "/ext/copy", FSAM_READ_WRITE, FSOM_CREATE_NEW));
        // f is not at its start after the checks, yet all 18 bytes of "01LONGER_TEXT56789" are
        // copied.
        EXPECT_EQ(stream_copy_full(f, copy), 18u);
        EXPECT_EQ(content(copy), "01LONGER_TEXT56789");
        // Cleaning empties the file stream without closing it.
        stream_clean(copy);
        EXPECT_EQ(stream_size(copy), 0u);
        EXPECT_TRUE(file_stream_close(copy));
        stream_free(copy);
        stream_free(f);
    });
}

TEST_F(StorageDeathTest, StreamMisuse) {
    // Asking a string stream for a file error and passing a null stream both end the process with
    // code 70 and their own message.
    EXPECT_EXIT(run([](Storage*) { file_stream_get_error(string_stream_alloc()); }),
                testing::ExitedWithCode(70), "not a file stream");
    EXPECT_EXIT(run([](Storage*) { stream_size(nullptr); }), testing::ExitedWithCode(70),
                "vemi_check failed");
}

// The C library's file calls: open flags as the C library means them, descriptors from 3,
// and seeks the 32-bit service cannot take refused.

#include <storage/storage_posix.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "storage_fixture.h"

namespace {

// content shows where writing starts: "abcxy" is an append, "xyc" an overwrite from 0 that keeps
// the rest, and "xy" an empty or new file.
struct OpenCase {
    const char* name;
    int flags;
    bool exists;          // "abc" is there before the open
    int error;            // 0: the open works
    const char* content;  // after writing "xy"
};

constexpr int W = STORAGE_O_WRONLY;

const OpenCase kOpenCases[] = {
    {"append keeps the file (fopen \"a\")", W | STORAGE_O_CREAT | STORAGE_O_APPEND, true, 0,
     "abcxy"},
    {"append creates", W | STORAGE_O_CREAT | STORAGE_O_APPEND, false, 0, "xy"},
    {"append without create", W | STORAGE_O_APPEND, true, 0, "abcxy"},
    {"append without create, missing", W | STORAGE_O_APPEND, false, ENOENT, nullptr},
    {"exclusive on an existing file", W | STORAGE_O_CREAT | STORAGE_O_EXCL, true, EEXIST, nullptr},
    {"exclusive creates", W | STORAGE_O_CREAT | STORAGE_O_EXCL, false, 0, "xy"},
    {"create and truncate (fopen \"w\")", W | STORAGE_O_CREAT | STORAGE_O_TRUNC, true, 0, "xy"},
    {"truncate alone empties", W | STORAGE_O_TRUNC, true, 0, "xy"},
    {"truncate alone never creates", W | STORAGE_O_TRUNC, false, ENOENT, nullptr},
    {"create alone keeps the content", W | STORAGE_O_CREAT, true, 0, "xyc"},
    {"create alone creates", W | STORAGE_O_CREAT, false, 0, "xy"},
    {"plain open", STORAGE_O_RDWR, true, 0, "xyc"},
    {"plain open, missing", STORAGE_O_RDONLY, false, ENOENT, nullptr},
};

}  // namespace

TEST_F(StorageTest, PosixOpenFlags) {
    run([](Storage* storage) {
        for (const OpenCase& c : kOpenCases) {
            SCOPED_TRACE(c.name);
            // Each case starts with the file removed, then recreated with "abc" only when the case
            // says it exists.
            storage_simply_remove(storage, "/ext/p");
            if (c.exists) write_file(storage, "/ext/p", "abc");
            errno = 0;
            int fd = _open("/ext/p", c.flags);
            if (c.error) {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(errno, c.error);
                // A refused open neither creates nor removes the file.
                EXPECT_EQ(storage_file_exists(storage, "/ext/p"), c.exists);
                continue;
            }
            // 0 to 2 are never given out, so a successful open is 3 or more.
            ASSERT_GE(fd, 3);
            EXPECT_EQ(_write(fd, "xy", 2), 2);
            EXPECT_EQ(_close(fd), 0);
            EXPECT_EQ(read_file(storage, "/ext/p"), c.content);
        }
    });
}

TEST_F(StorageTest, PosixDescriptors) {
    run([](Storage* storage) {
        write_file(storage, "/ext/f", "0123456789");
        // Descriptors never opened, including 0 to 2, negative ones and large ones, all give
        // EBADF.
        for (int fd : {0, 1, 2, 3, -1, 1000}) {
            errno = 0;
            EXPECT_EQ(_write(fd, "x", 1), -1) << fd;
            EXPECT_EQ(errno, EBADF) << fd;
        }
        int a = _open("/ext/f", STORAGE_O_RDONLY);
        int b = _open("/ext/g", STORAGE_O_RDWR | STORAGE_O_CREAT);
        EXPECT_EQ(a, 3) << "descriptors start at 3";
        EXPECT_EQ(b, 4);
        EXPECT_EQ(_close(a), 0);
        EXPECT_EQ(_close(a), -1);
        EXPECT_EQ(_open("/ext/f", STORAGE_O_RDONLY), 3) << "the lowest free one";
        errno = 0;
        // A path with ".." is refused with EINVAL, and no descriptor is used.
        EXPECT_EQ(_open("/ext/../f", STORAGE_O_RDONLY), -1);
        EXPECT_EQ(errno, EINVAL);

        char buffer[16] = {};
        // In the 10-byte file, -2 from the end gives 8 and the read returns the last 2 bytes. -3
        // from the new position 10 then gives 7.
        EXPECT_EQ(_lseek(3, -2, SEEK_END), 8);
        EXPECT_EQ(_read(3, buffer, sizeof buffer), 2);
        EXPECT_STREQ(buffer, "89");
        EXPECT_EQ(_lseek(3, -3, SEEK_CUR), 7);
        EXPECT_EQ(_lseek(3, 1, SEEK_SET), 1);
        // Offsets below 0 or at 2^32 and above are refused, as are a SEEK_CUR that would overflow
        // and an unknown whence. None of them moves the position.
        for (int64_t target : {int64_t(-1), int64_t(1) << 32, INT64_MAX}) {
            errno = 0;
            EXPECT_EQ(_lseek(3, target, SEEK_SET), -1) << target;
            EXPECT_EQ(errno, EINVAL);
        }
        EXPECT_EQ(_lseek(3, INT64_MAX, SEEK_CUR), -1) << "no overflow";
        EXPECT_EQ(_lseek(3, 0, 7), -1);
        EXPECT_EQ(_lseek(3, 0, SEEK_CUR), 1) << "refused seeks leave the position";

        StoragePosixStat st;
        EXPECT_EQ(_fstat(3, &st), 0);
        EXPECT_EQ(st.st_size, 10u);
        EXPECT_EQ(st.st_mode, unsigned(STORAGE_S_IFREG));
        EXPECT_EQ(_isatty(3), 0);
        EXPECT_EQ(_close(3), 0);
        EXPECT_EQ(_close(4), 0);
    });
}

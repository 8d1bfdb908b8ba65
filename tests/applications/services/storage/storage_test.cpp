// The storage service through its client API: volumes and aliases, the names the card refuses
// and paths that try to leave a volume, one open per path, reads and writes, and the common
// operations.

#include <files/tree.h>
#include <gtest/gtest.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage_fixture.h"

namespace fs = std::filesystem;

namespace {

// Allocates a fresh handle for a single open attempt and returns the error that handle reports. It
// also checks that the boolean result agrees with FSE_OK and that a failed open leaves the handle
// closed. The handle is freed before returning, so no open made here can block a later call in the
// same test.
FS_Error open_error(Storage* storage, const char* path, FS_AccessMode access, FS_OpenMode mode) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, path, access, mode);
    FS_Error error = storage_file_get_error(file);
    EXPECT_EQ(ok, error == FSE_OK) << path;
    EXPECT_EQ(storage_file_is_open(file), ok) << "a failed open leaves the handle closed";
    storage_file_free(file);
    return error;
}

}  // namespace

// backup.bin is written on the host before run, so it already exists once /bkp turns read-only.
// The host checks after run show which writes reached the disk and which were refused.
TEST_F(StorageTest, VolumesAndTheirRules) {
    write_host_file(bkp_dir() / "backup.bin", "kept");
    run([](Storage* storage) {
        EXPECT_EQ(write_file(storage, "/ext/a.txt", "hello"), FSE_OK);
        EXPECT_EQ(read_file(storage, "/ext/a.txt"), "hello");
        EXPECT_TRUE(storage_dir_exists(storage, "/ext")) << "/ext alone is the volume's root";
        EXPECT_TRUE(storage_dir_exists(storage, "/bkp"));

        // "/extra" begins with the letters of "/ext" but is not a volume. The first name must
        // match a volume whole, so this is refused as a name, as are "/foo" and the empty path.
        EXPECT_EQ(open_error(storage, "/extra/x", FSAM_WRITE, FSOM_CREATE_ALWAYS),
                  FSE_INVALID_NAME);
        EXPECT_EQ(open_error(storage, "/foo", FSAM_READ, FSOM_OPEN_EXISTING), FSE_INVALID_NAME);
        EXPECT_EQ(open_error(storage, "", FSAM_READ, FSOM_OPEN_EXISTING), FSE_INVALID_NAME);
        // A good volume with a missing file gives FSE_NOT_EXIST, which is kept apart from the name
        // errors above.
        EXPECT_EQ(open_error(storage, "/ext/missing", FSAM_READ, FSOM_OPEN_EXISTING),
                  FSE_NOT_EXIST);

        // /bkp is read-only after start: reading works, nothing may change, not even through a
        // handle opened for reading that would create or empty a file.
        EXPECT_EQ(read_file(storage, "/bkp/backup.bin"), "kept");
        EXPECT_EQ(open_error(storage, "/bkp/x", FSAM_WRITE, FSOM_CREATE_ALWAYS), FSE_DENIED);
        // Read access combined with CREATE_ALWAYS would still empty the existing file, so it is
        // denied; the host check after run finds "kept" unchanged.
        EXPECT_EQ(open_error(storage, "/bkp/backup.bin", FSAM_READ, FSOM_CREATE_ALWAYS),
                  FSE_DENIED);
        // OPEN_ALWAYS on a missing file in /bkp reports FSE_NOT_EXIST rather than creating it, and
        // the host check after run finds no "new" file.
        EXPECT_EQ(open_error(storage, "/bkp/new", FSAM_READ, FSOM_OPEN_ALWAYS), FSE_NOT_EXIST);
        EXPECT_EQ(storage_common_mkdir(storage, "/bkp/d"), FSE_DENIED);
        EXPECT_EQ(storage_common_remove(storage, "/bkp/backup.bin"), FSE_DENIED);
        bool read_only = false;
        // Null total and free pointers are allowed: only the read-only flag is filled in.
        EXPECT_EQ(storage_common_fs_info(storage, "/bkp", nullptr, nullptr, &read_only), FSE_OK);
        EXPECT_TRUE(read_only);

        // Once read-only is lifted, the write lands, and the host check after run finds "1" in
        // bkp/x.
        storage_backup_set_readonly(storage, false);
        EXPECT_EQ(write_file(storage, "/bkp/x", "1"), FSE_OK);
        storage_backup_set_readonly(storage, true);
    });
    EXPECT_EQ(read_host_file(bkp_dir() / "backup.bin"), "kept");
    EXPECT_EQ(read_host_file(ext_dir() / "a.txt"), "hello");
    EXPECT_EQ(read_host_file(bkp_dir() / "x"), "1");
    EXPECT_FALSE(fs::exists(bkp_dir() / "new"));
}

// The run is given appid "plim", so /data maps to /ext/apps_data/plim. A file written through the
// alias is read back through the full path and found on the host, and the folder itself exists
// after run.
TEST_F(StorageTest, AliasesNameTheApplicationsOwnFolders) {
    run(
        [](Storage* storage) {
            EXPECT_EQ(write_file(storage, "/data/settings", "s"), FSE_OK);
            EXPECT_EQ(read_file(storage, "/ext/apps_data/plim/settings"), "s");
            EXPECT_TRUE(storage_dir_exists(storage, "/data"));
            EXPECT_TRUE(storage_common_equivalent_path(storage, "/data/settings",
                                                       "/ext/apps_data/plim/settings"));
            // Only the whole first name is an alias.
            EXPECT_EQ(open_error(storage, "/database", FSAM_WRITE, FSOM_CREATE_ALWAYS),
                      FSE_INVALID_NAME);
            // Like "/database", "/datax/y" does not fall back to /data, because only a whole first
            // name matches an alias.
            EXPECT_EQ(open_error(storage, "/datax/y", FSAM_WRITE, FSOM_CREATE_ALWAYS),
                      FSE_INVALID_NAME);
            // Assets come with the application: their folder is never made.
            EXPECT_EQ(open_error(storage, "/assets/icon.bin", FSAM_READ, FSOM_OPEN_EXISTING),
                      FSE_NOT_EXIST);
            // The failed /assets lookup made nothing: no apps_assets folder appears under /ext.
            EXPECT_FALSE(storage_common_exists(storage, "/ext/apps_assets"));

            // resolve_path rewrites the string in place. Only the alias is replaced, so
            // "/data/x/y" becomes "/ext/apps_data/plim/x/y" and the rest of the path is kept as
            // given.
            VemiString* path = vemi_string_alloc_set_str("/data/x/y");
            storage_common_resolve_path(storage, path);
            EXPECT_STREQ(vemi_string_get_cstr(path), "/ext/apps_data/plim/x/y");
            vemi_string_free(path);
        },
        {.appid = "plim"});
    EXPECT_TRUE(fs::is_directory(ext_dir() / "apps_data" / "plim"));
    EXPECT_EQ(read_host_file(ext_dir() / "apps_data" / "plim" / "settings"), "s");
}

// Whatever a caller passes, nothing outside the volume's folder is reached, and a name the
// card's file system could not hold is refused rather than made on the host.
TEST_F(StorageTest, PathsNeverLeaveTheirVolume) {
    // "outside" sits in data_dir beside the card folder, so any path that escapes /ext would reach
    // it. "link" is a directory symlink and "flink" a file symlink, and both point into it from
    // within ext.
    fs::path outside = data_dir / "outside";
    write_host_file(outside / "secret", "secret");
    fs::create_directories(ext_dir() / "d");
    fs::create_directory_symlink(outside, ext_dir() / "link");
    fs::create_symlink(outside / "secret", ext_dir() / "flink");
    write_host_file(ext_dir() / "d" / "f", "in");
    // 256 characters is one more than the 255-character name that the end of the run shows is
    // accepted.
    const std::string long_name(256, 'n');
    // Each entry is refused by name. They include dot segments, even "/ext/./d/f", which names a
    // real file; characters the card forbids; a trailing dot or space; a control character; high
    // bytes; an overlong name; and a climb into another volume.
    const std::vector<std::string> refused = {
        "/ext/..",
        "/ext/../outside/secret",
        "/ext/d/../../outside/secret",
        "/ext/./d/f",
        "/ext/d/.",
        "/ext/a:b",
        "/ext/a\\b",
        "/ext/a*",
        "/ext/a?",
        "/ext/a|b",
        "/ext/a<b>",
        "/ext/a\"b",
        "/ext/trailing.",
        "/ext/trailing ",
        "/ext/ctl\x01name",
        "/ext/bad\xff\xfe",
        "/ext/" + long_name,
        "/ext/../bkp/x",
    };
    run([&](Storage* storage) {
        // Four different entry points (open, mkdir, remove and stat) must each answer
        // FSE_INVALID_NAME for every refused path. SCOPED_TRACE tags each failure with the path
        // that caused it.
        for (const std::string& path : refused) {
            SCOPED_TRACE(path);
            EXPECT_EQ(open_error(storage, path.c_str(), FSAM_READ_WRITE, FSOM_OPEN_ALWAYS),
                      FSE_INVALID_NAME);
            EXPECT_EQ(storage_common_mkdir(storage, path.c_str()), FSE_INVALID_NAME);
            EXPECT_EQ(storage_common_remove(storage, path.c_str()), FSE_INVALID_NAME);
            EXPECT_EQ(storage_common_stat(storage, path.c_str(), nullptr), FSE_INVALID_NAME);
        }
        // Links lead nowhere: not listed, not opened, not removed, not written through.
        EXPECT_EQ(list_dir(storage, "/ext"), (std::vector<std::string>{"d/"}));
        // These link paths are valid names, so the answer is FSE_DENIED rather than
        // FSE_INVALID_NAME. The host checks after run show that the outside secret is unchanged,
        // no "new" file appeared there, and flink is still a link.
        EXPECT_EQ(open_error(storage, "/ext/link/secret", FSAM_READ, FSOM_OPEN_EXISTING),
                  FSE_DENIED);
        EXPECT_EQ(open_error(storage, "/ext/link/new", FSAM_WRITE, FSOM_CREATE_NEW), FSE_DENIED);
        EXPECT_EQ(open_error(storage, "/ext/flink", FSAM_WRITE, FSOM_CREATE_ALWAYS), FSE_DENIED);
        EXPECT_EQ(storage_common_remove(storage, "/ext/flink"), FSE_DENIED);
        EXPECT_FALSE(storage_simply_remove_recursive(storage, "/ext/link"));
        File* dir = storage_file_alloc(storage);
        EXPECT_FALSE(storage_dir_open(dir, "/ext/link"));
        storage_file_free(dir);
        // Repeated separators are one; the names of a good path still work.
        EXPECT_EQ(read_file(storage, "/ext//d///f"), "in");
        std::string longest = "/ext/" + std::string(255, 'n');
        EXPECT_EQ(write_file(storage, longest.c_str(), "x"), FSE_OK);
    });
    EXPECT_EQ(read_host_file(outside / "secret"), "secret");
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_TRUE(fs::is_symlink(ext_dir() / "flink"));
    // recursive_directory_iterator does not follow directory symlinks by default. "link" therefore
    // counts as one entry and the outside folder's contents are not counted, which is why exactly
    // eight entries are expected.
    std::vector<fs::path> made;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(data_dir / "sd"))
        made.push_back(e.path());
    EXPECT_EQ(made.size(), 8u)
        << "card.conf, bkp, ext, d, d/f, link, flink, the long name and nothing else";
}

// The host file is created as Dir/File.TXT. Lookups in any letter case find it, while listings
// keep the case it was made with.
TEST_F(StorageTest, NamesIgnoreLetterCaseAsOnTheCard) {
    write_host_file(ext_dir() / "Dir" / "File.TXT", "data");
    run([](Storage* storage) {
        EXPECT_EQ(read_file(storage, "/ext/dir/file.txt"), "data");
        EXPECT_EQ(read_file(storage, "/ext/DIR/FILE.txt"), "data");
        EXPECT_EQ(list_dir(storage, "/ext/dir"), (std::vector<std::string>{"File.TXT"}))
            << "names keep the case they were made with";
        // CREATE_NEW under another spelling of an existing name gives FSE_EXIST, and mkdir of
        // "dIR" does the same.
        EXPECT_EQ(open_error(storage, "/ext/dir/FILE.TXT", FSAM_WRITE, FSOM_CREATE_NEW), FSE_EXIST);
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/dIR"), FSE_EXIST);
        // Case folding also covers letters beyond ASCII, both the umlaut and Cyrillic.
        EXPECT_EQ(write_file(storage, "/ext/Ärger.txt", "1"), FSE_OK);
        EXPECT_EQ(read_file(storage, "/ext/äRGER.TXT"), "1");
        EXPECT_EQ(write_file(storage, "/ext/Привет", "2"), FSE_OK);
        EXPECT_EQ(read_file(storage, "/ext/пРИВЕТ"), "2");

        // Renaming to the same name in other letter case leaves the file alone.
        EXPECT_EQ(storage_common_rename(storage, "/ext/Dir/File.TXT", "/ext/dir/file.txt"), FSE_OK);
        EXPECT_EQ(list_dir(storage, "/ext/dir"), (std::vector<std::string>{"File.TXT"}));
    });
    EXPECT_EQ(read_host_file(ext_dir() / "Dir" / "File.TXT"), "data");
}

namespace {

// Shared between the test thread and the opener thread. storage and path go in; opened and at (the
// tick when the open returned) come out. The test reads the outputs only after vemi_thread_join.
struct Opener {
    Storage* storage;
    const char* path;
    bool opened = false;
    uint32_t at = 0;
};

// Runs on the opener thread: a blocking open for writing of an existing file, then a record of the
// result and the tick, then the handle is freed.
int32_t open_and_close(void* context) {
    auto* o = static_cast<Opener*>(context);
    File* file = storage_file_alloc(o->storage);
    o->opened = storage_file_open(file, o->path, FSAM_WRITE, FSOM_OPEN_EXISTING);
    o->at = vemi_get_tick();
    storage_file_free(file);
    return 0;
}

}  // namespace

// One handle per path, compared as the card compares names, except that readers share a path
// with readers. A second opener in the way waits until the first handle closes; a single
// attempt fails at once instead (the web server's way).
TEST_F(StorageTest, OnePathOneHandleExceptReaders) {
    // The host name is "A.txt", yet the loop below opens "/ext/a.txt", which relies on case
    // folding.
    write_host_file(ext_dir() / "A.txt", "a");
    run([](Storage* storage) {
        struct Mode {
            FS_AccessMode access;
            FS_OpenMode open;
            bool reader;
        };
        // Only the two read modes that never change the file count as readers. READ with
        // CREATE_ALWAYS empties the file, so it is treated as a writer.
        const Mode modes[] = {
            {FSAM_READ, FSOM_OPEN_EXISTING, true},   {FSAM_READ, FSOM_OPEN_ALWAYS, true},
            {FSAM_WRITE, FSOM_OPEN_EXISTING, false}, {FSAM_READ_WRITE, FSOM_OPEN_APPEND, false},
            {FSAM_READ, FSOM_CREATE_ALWAYS, false},
        };
        File* held = storage_file_alloc(storage);
        File* other = storage_file_alloc(storage);
        // Covers all 5 × 5 = 25 ordered pairs. For example, first READ/OPEN_EXISTING and second
        // WRITE/OPEN_EXISTING gives shared = false, so every spelling fails at once with
        // FSE_ALREADY_OPEN. held is closed at the end of each pair so the next pair can open it.
        for (const Mode& first : modes) {
            for (const Mode& second : modes) {
                ASSERT_TRUE(storage_file_open(held, "/ext/a.txt", first.access, first.open));
                bool shared = first.reader && second.reader;
                for (const char* same :
                     {"/ext/a.txt", "/ext/A.TXT", "/ext//a.txt", "/ext/a.txt/"}) {
                    EXPECT_EQ(storage_file_try_open(other, same, second.access, second.open),
                              shared)
                        << same << " " << first.access << "/" << first.open << " then "
                        << second.access << "/" << second.open;
                    if (shared) {
                        storage_file_close(other);
                    } else {
                        EXPECT_EQ(storage_file_get_error(other), FSE_ALREADY_OPEN) << same;
                    }
                }
                // While any handle is open, removal is refused with FSE_ALREADY_OPEN, even under
                // the upper-case spelling.
                EXPECT_EQ(storage_common_remove(storage, "/ext/A.TXT"), FSE_ALREADY_OPEN);
                storage_file_close(held);
            }
        }

        // Two readers read the whole file each, from their own positions.
        ASSERT_TRUE(storage_file_open(held, "/ext/a.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        storage_file_write(held, "shared", 6);
        storage_file_close(held);
        ASSERT_TRUE(storage_file_open(held, "/ext/a.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(storage_file_open(other, "/ext/A.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        // The 8-byte zeroed buffers keep a terminator after the 6 bytes, which EXPECT_STREQ needs.
        // held reads 3, then asks for 5 and gets the remaining 3. other reads all 6 from its own
        // start, unaffected by held's position.
        char a[8] = {}, b[8] = {};
        EXPECT_EQ(storage_file_read(held, a, 3), 3u);
        EXPECT_EQ(storage_file_read(other, b, sizeof b), 6u);
        EXPECT_EQ(storage_file_read(held, a + 3, 5), 3u);
        EXPECT_STREQ(a, "shared");
        EXPECT_STREQ(b, "shared");
        storage_file_close(other);

        // A writer waits for the reader to close.
        Opener waiting{storage, "/ext/A.txt"};
        VemiThread* t = vemi_thread_alloc_ex("opener", 2048, open_and_close, &waiting);
        vemi_thread_start(t);
        // After 50 ms the opener must still be blocked. The tick it records has to equal
        // closed_at, the tick taken just before the close, so it woke in the same tick the handle
        // closed.
        vemi_delay_ms(50);
        EXPECT_FALSE(waiting.opened) << "still waiting for the first handle";
        uint32_t closed_at = vemi_get_tick();
        EXPECT_TRUE(storage_file_close(held));
        vemi_thread_join(t);
        EXPECT_TRUE(waiting.opened);
        EXPECT_EQ(waiting.at, closed_at);
        vemi_thread_free(t);

        // With held closed and the opener's handle freed, the path is free again.
        EXPECT_TRUE(storage_file_try_open(other, "/ext/a.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        storage_file_free(other);
        storage_file_free(held);

        // Directories are never shared.
        File* dir = storage_file_alloc(storage);
        File* lister = storage_file_alloc(storage);
        ASSERT_TRUE(storage_dir_open(dir, "/ext"));
        EXPECT_FALSE(storage_dir_try_open(lister, "/ext/"));
        EXPECT_EQ(storage_file_get_error(lister), FSE_ALREADY_OPEN);
        storage_dir_close(dir);
        EXPECT_TRUE(storage_dir_try_open(lister, "/ext"));
        storage_file_free(lister);
        storage_file_free(dir);
    });
}

TEST_F(StorageTest, HandlesClosedOrOfTheOtherKindAreInvalidParameters) {
    run([](Storage* storage) {
        // A handle that was allocated but never opened: both read and close fail with
        // FSE_INVALID_PARAMETER.
        File* file = storage_file_alloc(storage);
        char buffer[4];
        EXPECT_EQ(storage_file_read(file, buffer, sizeof buffer), 0u);
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        EXPECT_FALSE(storage_file_close(file));
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);

        // A failed open leaves the handle closed and reusable, and reserves nothing.
        EXPECT_FALSE(storage_file_open(file, "/ext/x", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(file), FSE_NOT_EXIST);
        // The same handle then creates the same path, so the failed open reserved nothing.
        EXPECT_TRUE(storage_file_open(file, "/ext/x", FSAM_WRITE, FSOM_CREATE_NEW));

        File* dir = storage_file_alloc(storage);
        ASSERT_TRUE(storage_dir_open(dir, "/ext"));
        // A directory handle refuses file calls, and closing it as a file leaves it open.
        // Likewise, a file handle refuses dir_read.
        EXPECT_EQ(storage_file_write(dir, "x", 1), 0u);
        EXPECT_EQ(storage_file_get_error(dir), FSE_INVALID_PARAMETER);
        EXPECT_FALSE(storage_file_close(dir));
        EXPECT_TRUE(storage_file_is_dir(dir)) << "closing it as a file left it open";
        FileInfo info;
        EXPECT_FALSE(storage_dir_read(file, &info, buffer, sizeof buffer));
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        storage_file_free(dir);
        storage_file_free(file);
    });
}

TEST_F(StorageTest, ReadWriteSeekTruncate) {
    // The file is 2 MiB + 200000 bytes, which takes three 1 MiB messages. The pattern i*7 + i/251
    // keeps bytes varying, so a shifted chunk would mismatch; for example, i = 251 gives 1758, low
    // byte 222.
    std::string big(2 * 1024 * 1024 + 200000, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7 + i / 251);
    write_host_file(ext_dir() / "70k", std::string(70000, 'k'));
    run([&](Storage* storage) {
        // Transfers larger than one message's 1 MiB.
        EXPECT_EQ(write_file(storage, "/ext/big", big), FSE_OK);
        EXPECT_EQ(read_file(storage, "/ext/big"), big);

        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/70k", FSAM_READ, FSOM_OPEN_EXISTING));
        std::string buffer(100000, '\0');
        // Asking for 100000 bytes returns the 70000 that exist with FSE_OK: a short read at the
        // end of the file is not an error.
        EXPECT_EQ(storage_file_read(file, buffer.data(), buffer.size()), 70000u);
        EXPECT_EQ(storage_file_get_error(file), FSE_OK);
        EXPECT_TRUE(storage_file_eof(file));
        // Opened for reading, a seek past the end stops at the end.
        EXPECT_TRUE(storage_file_seek(file, 80000, true));
        EXPECT_EQ(storage_file_tell(file), 70000u);
        EXPECT_EQ(storage_file_write(file, "x", 1), 0u);
        // Writing through a read-only handle reports FSE_DENIED, not FSE_INVALID_PARAMETER as a
        // closed handle does.
        EXPECT_EQ(storage_file_get_error(file), FSE_DENIED);
        storage_file_close(file);

        // Trace: writing 10 bytes leaves the position at 10; seeking to 4 then +2 gives 6;
        // truncate cuts the size to 6; seeking to 8 grows it to 8. The result is "012345\0\0", so
        // the expected value is built with an explicit length to keep the NULs.
        ASSERT_TRUE(storage_file_open(file, "/ext/f", FSAM_READ_WRITE, FSOM_CREATE_NEW));
        EXPECT_EQ(storage_file_write(file, "0123456789", 10), 10u);
        EXPECT_TRUE(storage_file_seek(file, 4, true));
        EXPECT_TRUE(storage_file_seek(file, 2, false));
        EXPECT_EQ(storage_file_tell(file), 6u);
        EXPECT_TRUE(storage_file_truncate(file));
        EXPECT_EQ(storage_file_size(file), 6u);
        // Opened for writing, a seek past the end extends the file with zeros.
        EXPECT_TRUE(storage_file_seek(file, 8, true));
        EXPECT_EQ(storage_file_size(file), 8u);
        EXPECT_TRUE(storage_file_sync(file));
        EXPECT_EQ(storage_file_write(file, nullptr, 0), 0u);
        // The handle is freed without a close, and the read that follows needs the path to be
        // free.
        storage_file_free(file);
        EXPECT_EQ(read_file(storage, "/ext/f"), std::string("012345\0\0", 8));

        ASSERT_TRUE(storage_file_open(file = storage_file_alloc(storage), "/ext/f", FSAM_WRITE,
                                      FSOM_OPEN_APPEND));
        // Append mode writes after the 8 existing bytes, giving 9.
        EXPECT_EQ(storage_file_write(file, "!", 1), 1u);
        storage_file_free(file);
        EXPECT_EQ(read_file(storage, "/ext/f"), std::string("012345\0\0!", 9));
    });
}

TEST_F(StorageTest, DirectoriesAndCommonOperations) {
    run([](Storage* storage) {
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/d"), FSE_OK);
        // Creating an existing directory gives FSE_EXIST, and a missing parent gives FSE_NOT_EXIST
        // because parents are not created. simply_mkdir returns true for an existing directory.
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/d"), FSE_EXIST);
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/no/d"), FSE_NOT_EXIST);
        EXPECT_TRUE(storage_simply_mkdir(storage, "/ext/d"));
        for (const char* name : {"/ext/d/b", "/ext/d/a", "/ext/d/c_long_name"})
            write_file(storage, name, "12");
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/d/sub"), FSE_OK);
        EXPECT_EQ(list_dir(storage, "/ext/d"),
                  (std::vector<std::string>{"a", "b", "c_long_name", "sub/"}));

        File* dir = storage_file_alloc(storage);
        ASSERT_TRUE(storage_dir_open(dir, "/ext/d"));
        FileInfo info;
        // A 5-byte name buffer keeps 4 characters plus the terminator. The reads go: a, with size
        // 2 from "12"; then b; then c_long_name cut to "c_lo"; then sub, flagged as a directory;
        // then false.
        char name[5];
        EXPECT_TRUE(storage_dir_read(dir, &info, name, sizeof name));
        EXPECT_EQ(info.size, 2u);
        for (int i = 0; i < 2; i++) EXPECT_TRUE(storage_dir_read(dir, &info, name, sizeof name));
        EXPECT_STREQ(name, "c_lo") << "cut to the buffer";
        EXPECT_TRUE(storage_dir_read(dir, &info, name, sizeof name));
        EXPECT_TRUE(info.flags & FileInfoFlagDirectory);
        EXPECT_FALSE(storage_dir_read(dir, &info, name, sizeof name));
        EXPECT_EQ(storage_file_get_error(dir), FSE_NOT_EXIST) << "the end of the directory";
        EXPECT_TRUE(storage_dir_rewind(dir));
        EXPECT_TRUE(storage_dir_read(dir, &info, name, sizeof name));
        EXPECT_STREQ(name, "a");
        storage_file_free(dir);

        EXPECT_EQ(storage_common_stat(storage, "/ext/d/a", &info), FSE_OK);
        EXPECT_FALSE(info.flags & FileInfoFlagDirectory);
        EXPECT_TRUE(storage_file_exists(storage, "/ext/d/a"));
        EXPECT_FALSE(storage_dir_exists(storage, "/ext/d/a"));
        // A directory that still holds files is refused with FSE_DENIED. simply_remove returns
        // true for a file already gone, and the recursive remove clears b, c_long_name and sub
        // together with d.
        EXPECT_EQ(storage_common_remove(storage, "/ext/d"), FSE_DENIED) << "not empty";
        EXPECT_EQ(storage_common_remove(storage, "/ext/d/a"), FSE_OK);
        EXPECT_TRUE(storage_simply_remove(storage, "/ext/d/a")) << "already gone";
        EXPECT_TRUE(storage_simply_remove_recursive(storage, "/ext/d"));
        EXPECT_FALSE(storage_common_exists(storage, "/ext/d"));
    });
}

TEST_F(StorageTest, SpaceAndTimestampFollowChanges) {
    // small_card(1024) gives a total of 1024 × 1024 bytes. 4097 bytes is one byte over a 4096-byte
    // cluster, so the file takes two clusters and free space drops by 8192.
    use_card(small_card(1024));
    run([](Storage* storage) {
        uint64_t total = 0, free_before = 0, free_after = 0;
        EXPECT_EQ(storage_common_fs_info(storage, "/ext", &total, &free_before, nullptr), FSE_OK);
        EXPECT_EQ(total, 1024u * 1024u);
        uint32_t stamp_before = 0, stamp_after = 0;
        // A timestamp can be asked for through a path that does not exist; the stamp belongs to
        // the volume. After a 5000 ms delay and a write, /ext's stamp must have grown by at least
        // 5, while /bkp keeps the starting value.
        EXPECT_EQ(storage_common_timestamp(storage, "/ext/anything", &stamp_before), FSE_OK);
        vemi_delay_ms(5000);
        EXPECT_EQ(write_file(storage, "/ext/f", std::string(4097, 'x')), FSE_OK);
        EXPECT_EQ(storage_common_fs_info(storage, "/ext", nullptr, &free_after, nullptr), FSE_OK);
        EXPECT_EQ(free_before - free_after, 8192u) << "two 4 KiB clusters";
        EXPECT_EQ(storage_common_timestamp(storage, "/ext", &stamp_after), FSE_OK);
        EXPECT_GE(stamp_after - stamp_before, 5u);
        uint32_t bkp_stamp = 0;
        EXPECT_EQ(storage_common_timestamp(storage, "/bkp", &bkp_stamp), FSE_OK);
        EXPECT_EQ(bkp_stamp, stamp_before) << "each volume has its own stamp";
        EXPECT_EQ(storage_common_timestamp(storage, "/nope", &bkp_stamp), FSE_INVALID_NAME);
    });
}

TEST_F(StorageTest, NextFreeFileName) {
    write_host_file(ext_dir() / "log.txt", "");
    write_host_file(ext_dir() / "log1.txt", "");
    run([](Storage* storage) {
        VemiString* name = vemi_string_alloc();
        // log.txt and log1.txt exist, so the next name is "log2", returned without the extension.
        // A free base name such as "new" comes back unchanged.
        storage_get_next_filename(storage, "/ext", "log", ".txt", name, 255);
        EXPECT_STREQ(vemi_string_get_cstr(name), "log2");
        storage_get_next_filename(storage, "/ext", "new", ".txt", name, 255);
        EXPECT_STREQ(vemi_string_get_cstr(name), "new");
        // With a limit of 4, "log2" does not fit, and the bare "log" comes back even though
        // log.txt exists.
        storage_get_next_filename(storage, "/ext", "log", ".txt", name, 4);
        EXPECT_STREQ(vemi_string_get_cstr(name), "log") << "log2 would not fit";
        vemi_string_free(name);
    });
}

TEST_F(StorageDeathTest, MisuseStopsTheDevice) {
    // EXPECT_EXIT runs each block in a child process, so the test survives. Opening a handle that
    // is already open, or allocating a handle without a storage, must exit with code 70 and print
    // the given message.
    EXPECT_EXIT(run([](Storage* storage) {
                    File* file = storage_file_alloc(storage);
                    storage_file_open(file, "/ext/a", FSAM_WRITE, FSOM_CREATE_ALWAYS);
                    storage_file_open(file, "/ext/b", FSAM_WRITE, FSOM_CREATE_ALWAYS);
                }),
                testing::ExitedWithCode(70), "the handle is already open");
    EXPECT_EXIT(run([](Storage*) { storage_file_alloc(nullptr); }), testing::ExitedWithCode(70),
                "vemi_check failed");
}

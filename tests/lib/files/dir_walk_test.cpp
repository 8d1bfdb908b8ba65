// The directory walker: depth first, a directory before its contents, one directory open at a
// time, finding its place again in a parent after climbing back up.

#include <files/dir_walk.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage_fixture.h"

namespace {

std::vector<std::string> walk(DirWalk* w, const char* path, FS_Error* last_error = nullptr) {
    std::vector<std::string> seen;
    if (!dir_walk_open(w, path)) return {"open failed"};
    VemiString* p = vemi_string_alloc();
    FileInfo info;
    DirWalkResult r;
    while ((r = dir_walk_read(w, p, &info)) == DirWalkOk) {
        seen.push_back(std::string(vemi_string_get_cstr(p)) +
                       ((info.flags & FileInfoFlagDirectory) ? "/" : ""));
    }
    if (r == DirWalkError) seen.push_back("error");
    if (last_error) *last_error = dir_walk_get_error(w);
    vemi_string_free(p);
    dir_walk_close(w);
    return seen;
}

}  // namespace

class DirWalkTest : public StorageTest {
   protected:
    void SetUp() override {
        StorageTest::SetUp();
        // Entries on both sides of each subdirectory, two levels deep.
        write_host_file(ext_dir() / "d" / "a", "");
        write_host_file(ext_dir() / "d" / "s" / "t" / "u", "");
        write_host_file(ext_dir() / "d" / "s" / "y", "");
        std::filesystem::create_directories(ext_dir() / "d" / "s" / "v");
        write_host_file(ext_dir() / "d" / "z", "");
    }
};

TEST_F(DirWalkTest, DepthFirstDirectoryBeforeItsContents) {
    run([](Storage* storage) {
        DirWalk* w = dir_walk_alloc(storage);
        FS_Error error = FSE_INTERNAL;
        EXPECT_EQ(walk(w, "/ext/d", &error),
                  (std::vector<std::string>{"/ext/d/a", "/ext/d/s/", "/ext/d/s/t/", "/ext/d/s/t/u",
                                            "/ext/d/s/v/", "/ext/d/s/y", "/ext/d/z"}));
        EXPECT_EQ(error, FSE_NOT_EXIST) << "ended at the end of the top directory";

        dir_walk_set_recursive(w, false);
        EXPECT_EQ(walk(w, "/ext/d"),
                  (std::vector<std::string>{"/ext/d/a", "/ext/d/s/", "/ext/d/z"}));
        dir_walk_set_recursive(w, true);

        // The filter leaves entries out, not the directories' contents.
        dir_walk_set_filter_cb(
            w,
            [](const char*, FileInfo* info, void*) {
                return !(info->flags & FileInfoFlagDirectory);
            },
            nullptr);
        EXPECT_EQ(walk(w, "/ext/d"),
                  (std::vector<std::string>{"/ext/d/a", "/ext/d/s/t/u", "/ext/d/s/y", "/ext/d/z"}));
        dir_walk_set_filter_cb(w, nullptr, nullptr);

        EXPECT_EQ(walk(w, "/ext/missing"), (std::vector<std::string>{"open failed"}));
        EXPECT_EQ(dir_walk_get_error(w), FSE_NOT_EXIST);
        EXPECT_EQ(walk(w, "/ext/d/s/v"), (std::vector<std::string>{}));

        // Opening again in the middle of a walk starts afresh.
        VemiString* p = vemi_string_alloc();
        ASSERT_TRUE(dir_walk_open(w, "/ext/d"));
        for (int i = 0; i < 3; i++) EXPECT_EQ(dir_walk_read(w, p, nullptr), DirWalkOk);
        EXPECT_EQ(walk(w, "/ext/d").size(), 7u);
        vemi_string_free(p);
        dir_walk_free(w);
    });
}

// The parent lost entries while the walker was below it: it cannot find its place again and
// says so rather than skip or repeat entries.
TEST_F(DirWalkTest, AParentChangedBelowTheWalkerIsAnError) {
    run([](Storage* storage) {
        DirWalk* w = dir_walk_alloc(storage);
        VemiString* p = vemi_string_alloc();
        ASSERT_TRUE(dir_walk_open(w, "/ext/d"));
        EXPECT_EQ(dir_walk_read(w, p, nullptr), DirWalkOk);  // a
        EXPECT_EQ(dir_walk_read(w, p, nullptr), DirWalkOk);  // s, and it went in
        EXPECT_EQ(storage_common_remove(storage, "/ext/d/a"), FSE_OK);
        EXPECT_EQ(storage_common_remove(storage, "/ext/d/z"), FSE_OK);
        EXPECT_EQ(dir_walk_read(w, p, nullptr), DirWalkOk);  // s/t
        EXPECT_EQ(dir_walk_read(w, p, nullptr), DirWalkOk);  // s/t/u
        EXPECT_EQ(dir_walk_read(w, p, nullptr), DirWalkOk);  // s/v
        EXPECT_EQ(dir_walk_read(w, p, nullptr), DirWalkOk);  // s/y
        EXPECT_EQ(dir_walk_read(w, p, nullptr), DirWalkError);
        vemi_string_free(p);
        dir_walk_free(w);
    });
}

// Making a directory with its parents. (Copies, moves and removing whole trees are tested with
// the card's own tests, where they must never lose data.)

#include <files/tree.h>
#include <gtest/gtest.h>

#include <string>

#include "storage_fixture.h"

TEST_F(StorageTest, RecursiveCreateDir) {
    write_host_file(ext_dir() / "file", "f");
    run([](Storage* storage) {
        EXPECT_EQ(path_recursive_create_dir(storage, "/ext"), FSE_OK);
        EXPECT_EQ(path_recursive_create_dir(storage, "/ext/a/b/c"), FSE_OK);
        EXPECT_TRUE(storage_dir_exists(storage, "/ext/a/b/c"));
        EXPECT_EQ(path_recursive_create_dir(storage, "/ext/a/b/c/"), FSE_OK);
        EXPECT_EQ(path_recursive_create_dir(storage, "/data/x/y"), FSE_OK)
            << "the alias's own folder is made on the way";
        EXPECT_TRUE(storage_dir_exists(storage, "/ext/apps_data/test/x/y"));
        EXPECT_EQ(path_recursive_create_dir(storage, "/ext/file/sub"), FSE_EXIST)
            << "a file is in the way";
        EXPECT_NE(firmware_log().find("Failed to create directory: /ext/file"), std::string::npos);
        EXPECT_EQ(path_recursive_create_dir(storage, "/bkp/d"), FSE_DENIED);
        EXPECT_EQ(path_recursive_create_dir(storage, "/nope/d"), FSE_INVALID_NAME);
    });
}

// Files of the device-data folder written whole: the new content replaces the old in one step,
// with the permissions asked for, and a write that fails leaves the old file and no temporary
// file behind.

#include "hal/board_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

class BoardFileTest : public testing::Test {
   protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("plim-board-file-" + std::to_string(getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Every name in the folder, so that a stray temporary file shows.
    std::string names() const {
        std::string out;
        for (const auto& e : fs::directory_iterator(dir)) out += e.path().filename().string() + " ";
        return out;
    }

    fs::path dir;
};

}  // namespace

TEST_F(BoardFileTest, ReplacesTheWholeFileWithThePermissionsAskedFor) {
    std::string path = (dir / "flags").string();
    ASSERT_TRUE(board_file_write_whole(path, "a long first content\n", 21));
    ASSERT_TRUE(board_file_write_whole(path, "7\n", 2));
    EXPECT_EQ(read(path), "7\n") << "nothing of the longer old content is left";
    EXPECT_EQ(names(), "flags ");

    std::string secret = (dir / "key").string();
    ASSERT_TRUE(board_file_write_whole(secret, "\0\1\2", 3, 0600));
    EXPECT_EQ(read(secret), std::string("\0\1\2", 3));
    struct stat st {};
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BoardFileTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    struct Case {
        const char* name;
        fs::path path;
    };
    // A folder in the way of the rename, and a folder that does not exist.
    fs::create_directories(dir / "in_the_way" / "child");
    const Case cases[] = {
        {"rename refused", dir / "in_the_way"},
        {"no such folder", dir / "missing" / "flags"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(board_file_write_whole(c.path.string(), "new", 3)) << c.name;
        EXPECT_EQ(names(), "in_the_way ") << c.name;
    }
    EXPECT_TRUE(fs::is_directory(dir / "in_the_way" / "child")) << "the old entry is untouched";
}

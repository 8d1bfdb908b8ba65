// The device's own files put onto the card at start: what changed is copied, what did not is
// left alone without being read.

#include "sim/card_assets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "storage_service_run.h"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CardAssets : public testing::Test {
   public:
    void SetUp() override {
        std::string id = std::to_string(getpid());
        data_ = fs::temp_directory_path() / ("card_assets_data_" + id);
        source_ = fs::temp_directory_path() / ("card_assets_source_" + id);
        fs::remove_all(source_);
        storage_card_setup(data_);
        write_file(source_ / "web_server/www/index.html", "<p>page</p>");
        write_file(source_ / "web_server/www/big.bin", std::string(300000, 'b'));
        write_file(source_ / "clock/face.txt", "face");
    }
    void TearDown() override {
        fs::remove_all(data_);
        fs::remove_all(source_);
    }
    fs::path on_card(const std::string& name) const {
        return fs::path(sd_card_model_folder(1)) / "apps_assets" / name;
    }
    fs::path data_;
    fs::path source_;
};

}  // namespace

TEST_F(CardAssets, TheFirstBootCopiesAllAndABootWithoutChangeCopiesNothing) {
    EXPECT_EQ(sd_card_install_assets(source_.string()), 3u);
    EXPECT_EQ(read_file(on_card("web_server/www/big.bin")), std::string(300000, 'b'));
    EXPECT_EQ(read_file(on_card("clock/face.txt")), "face");
    EXPECT_EQ(sd_card_install_assets(source_.string()), 0u);
    EXPECT_EQ(sd_card_install_assets(source_.string()), 0u);
}

// Each way an asset can differ is seen: a new build's file of the same size, a file of another
// size, a copy edited on the card, a copy removed, a copy that is a folder now.
TEST_F(CardAssets, AChangedAssetIsCopiedAndOnlyIt) {
    struct Case {
        const char* what;
        std::function<void(CardAssets&)> change;
        const char* name;
        std::string expected;
    };
    const Case cases[] = {
        {"same size, newer build",
         [](CardAssets& t) { write_file(t.source_ / "clock/face.txt", "FACE"); }, "clock/face.txt",
         "FACE"},
        {"other size", [](CardAssets& t) { write_file(t.source_ / "clock/face.txt", "a face"); },
         "clock/face.txt", "a face"},
        {"edited on the card, same size",
         [](CardAssets& t) { write_file(t.on_card("web_server/www/index.html"), "<p>PAGE</p>"); },
         "web_server/www/index.html", "<p>page</p>"},
        {"removed from the card",
         [](CardAssets& t) { fs::remove(t.on_card("web_server/www/big.bin")); },
         "web_server/www/big.bin", std::string(300000, 'b')},
    };
    ASSERT_EQ(sd_card_install_assets(source_.string()), 3u);
    for (const Case& c : cases) {
        c.change(*this);
        EXPECT_EQ(sd_card_install_assets(source_.string()), 1u) << c.what;
        EXPECT_EQ(read_file(on_card(c.name)), c.expected) << c.what;
        EXPECT_EQ(sd_card_install_assets(source_.string()), 0u) << c.what;
    }

    // Something else in the way of an asset is left alone and reported, the rest is copied.
    fs::remove(on_card("clock/face.txt"));
    fs::create_directories(on_card("clock/face.txt"));
    write_file(source_ / "clock/new.txt", "new");
    EXPECT_EQ(sd_card_install_assets(source_.string()), 1u);
    EXPECT_TRUE(fs::is_directory(on_card("clock/face.txt")));
    EXPECT_EQ(read_file(on_card("clock/new.txt")), "new");
}

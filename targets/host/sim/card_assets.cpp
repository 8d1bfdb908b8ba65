#include "card_assets.h"

#include <cstdio>
#include <filesystem>

#include "sd_card.h"

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kUserVolume = 1;

// Whether target already is the source's copy: a regular file of its size with its
// modification time (the copy takes the source's time). Nothing is read, so a boot costs the
// same whatever the assets weigh; a file changed on either side differs in time.
bool same_file(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(target, ec))) return false;
    if (fs::file_size(source, ec) != fs::file_size(target, ec) || ec) return false;
    auto source_time = fs::last_write_time(source, ec);
    if (ec) return false;
    return fs::last_write_time(target, ec) == source_time && !ec;
}

}  // namespace

size_t sd_card_install_assets(const std::string& source) {
    SdCardPartition volume;
    if (!sd_card_model_partition(kUserVolume, &volume) || volume.fs == VemiHalFsTypeNone) return 0;
    std::error_code ec;
    if (!fs::is_directory(source, ec)) {
        std::fprintf(stderr, "board: no assets in %s\n", source.c_str());
        return 0;
    }
    fs::path root = fs::path(sd_card_model_folder(kUserVolume)) / "apps_assets";
    size_t written = 0;
    for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        fs::path target = root / fs::relative(it->path(), source, ec);
        if (same_file(it->path(), target)) continue;
        fs::file_status status = fs::symlink_status(target, ec);
        if (fs::exists(status) && !fs::is_regular_file(status)) {
            std::fprintf(stderr, "board: %s is in the way of an asset\n", target.c_str());
            continue;
        }
        fs::create_directories(target.parent_path(), ec);
        if (!fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec)) {
            std::fprintf(stderr, "board: cannot put %s on the card: %s\n", target.c_str(),
                         ec.message().c_str());
            continue;
        }
        fs::last_write_time(target, fs::last_write_time(it->path(), ec), ec);
        written++;
    }
    return written;
}

/*
 * Loads and saves the co-processor's store files: a read takes the whole file, and a write first
 * makes the folder, then stops the run if the file cannot be written.
 */
#include "nwp_store.h"

#include <kernel/kernel.h>

#include <fstream>
#include <iterator>

#include "hal/board_file.h"

namespace sim {

bool nwp_store_read(const std::filesystem::path& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !out.empty();
}

void nwp_store_write(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::filesystem::create_directories(path.parent_path());
    if (!board_file_write_whole(path.string(), data, size, 0600))
        kernel_fatal("co-processor model: cannot write its store");
}

}  // namespace sim

#include "nwp_store.h"

#include <kernel/kernel.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace sim {

bool nwp_store_read(const std::filesystem::path& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !out.empty();
}

void nwp_store_write(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::path tmp = path;
    tmp += ".new";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) kernel_fatal("co-processor model: cannot write its store");
    chmod(tmp.c_str(), 0600);
    bool ok = std::fwrite(data, 1, size, f) == size;
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0)
        kernel_fatal("co-processor model: cannot write its store");
}

}  // namespace sim

// What the co-processor's channel servers share: 32-bit little-endian words in messages, and
// its non-volatile store (files in its folder, each written whole and renamed into place, so a
// power loss never leaves a torn one; readable by the owner only, since they hold secrets).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace sim {

inline uint32_t nwp_get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void nwp_put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// The whole file; false if it is missing or empty.
bool nwp_store_read(const std::filesystem::path& path, std::vector<uint8_t>& out);
void nwp_store_write(const std::filesystem::path& path, const uint8_t* data, size_t size);

}  // namespace sim

// PNG files as 8-bit RGBA pixels (host side: tools and tests).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PngImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // width x height x 4, rows top to bottom
};

// False with a reason in *error when the file cannot be read or written.
bool png_read(const std::string& path, PngImage* image, std::string* error);
bool png_write(const std::string& path, const PngImage& image, std::string* error);

/*
 * Reads and writes PNG files through libpng's simplified png_image API, always as 8-bit RGBA with
 * tightly packed rows (a row stride of 0).
 */
#include "png_io.h"

#include <png.h>

#include <cstring>

bool png_read(const std::string& path, PngImage* image, std::string* error) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        *error = path + ": " + png.message;
        return false;
    }
    // Setting the format after the header is read makes libpng convert any PNG colour type to
    // RGBA, and PNG_IMAGE_SIZE then sizes the buffer for that format.
    png.format = PNG_FORMAT_RGBA;
    image->width = png.width;
    image->height = png.height;
    image->rgba.assign(PNG_IMAGE_SIZE(png), 0);
    if (!png_image_finish_read(&png, nullptr, image->rgba.data(), 0, nullptr)) {
        *error = path + ": " + png.message;
        // libpng's read state is released here after a failed finish.
        png_image_free(&png);
        return false;
    }
    return true;
}

bool png_write(const std::string& path, const PngImage& image, std::string* error) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&png, path.c_str(), 0, image.rgba.data(), 0, nullptr)) {
        *error = path + ": " + png.message;
        return false;
    }
    return true;
}

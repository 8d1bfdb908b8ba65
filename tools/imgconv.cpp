// imgconv: converts between PNG and the device's binary image file.
//
//   imgconv encode FORMAT IN.png OUT.bin [--premultiplied] [--stride N]
//   imgconv decode IN.bin OUT.png
//
// FORMAT is one of l8 i1 i2 i4 i8 a1 a2 a4 a8 rgb888 argb8888 xrgb8888 rgb565. Decoding reads
// the file with the firmware's own image reader, so it shows what the device will draw
// (alpha-only images come out black with their alpha).
#include <ui/image.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image_encode.h"
#include "png_io.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: imgconv encode FORMAT IN.png OUT.bin [--premultiplied] [--stride N]\n"
                 "       imgconv decode IN.bin OUT.png\n");
    return 2;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "imgconv: %s\n", message.c_str());
    return 1;
}

int encode(int argc, char** argv) {
    if (argc < 5) return usage();
    int format = image_format_from_name(argv[2]);
    if (format < 0) return fail(std::string("unknown format ") + argv[2]);
    bool premultiplied = false;
    uint32_t stride = 0;
    for (int i = 5; i < argc; i++) {
        if (!std::strcmp(argv[i], "--premultiplied")) {
            premultiplied = true;
        } else if (!std::strcmp(argv[i], "--stride") && i + 1 < argc) {
            stride = (uint32_t)std::stoul(argv[++i]);
        } else {
            return usage();
        }
    }
    PngImage png;
    std::string error;
    if (!png_read(argv[3], &png, &error)) return fail(error);
    std::vector<uint8_t> bin;
    if (!image_encode(png, format, premultiplied, stride, &bin, &error)) {
        return fail(std::string(argv[3]) + ": " + error);
    }
    std::ofstream out(argv[4], std::ios::binary);
    out.write((const char*)bin.data(), (std::streamsize)bin.size());
    if (!out) return fail(std::string("cannot write ") + argv[4]);
    return 0;
}

int decode(int argc, char** argv) {
    if (argc != 4) return usage();
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) return fail(std::string("cannot read ") + argv[2]);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    UiImage image;
    UiImageStatus status = ui_image_decode(bytes.data(), bytes.size(), &image);
    if (status != UiImageStatusOk) {
        return fail(std::string(argv[2]) + ": " + ui_image_status_get_text(status));
    }
    PngImage png;
    png.width = image.width;
    png.height = image.height;
    png.rgba.resize((size_t)png.width * png.height * 4);
    for (uint32_t y = 0; y < image.height; y++) {
        for (uint32_t x = 0; x < image.width; x++) {
            UiOpa alpha;
            UiColor c = ui_image_get_pixel(&image, x, y, &alpha);
            uint8_t* p = &png.rgba[4 * ((size_t)y * png.width + x)];
            p[0] = c.red, p[1] = c.green, p[2] = c.blue, p[3] = alpha;
        }
    }
    std::string error;
    if (!png_write(argv[3], png, &error)) return fail(error);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    if (!std::strcmp(argv[1], "encode")) return encode(argc, argv);
    if (!std::strcmp(argv[1], "decode")) return decode(argc, argv);
    return usage();
}

/*
 * Turns RGBA pixels into the device image file: a 12-byte little-endian header (0x19, format code,
 * flags, width, height, stride, a zero word), then, for indexed formats, a full palette of B,G,R,A
 * entries, then height rows each padded to stride. kFormats maps names to codes and bit depths.
 * image_encode checks the sizes, builds the palette from the image's distinct colours, then packs
 * each pixel according to its format.
 */
#include "image_encode.h"

#include <ui/color.h>

#include <map>

namespace {

struct FormatName {
    const char* name;
    int code;
    int bpp;
};

// Codes 0x07 to 0x0A are indexed and 0x0B to 0x0E are alpha-only, because image_encode tests these
// code ranges, so codes and depths must stay in step with it.
const FormatName kFormats[] = {
    {"l8", 0x06, 8},      {"i1", 0x07, 1},      {"i2", 0x08, 2},        {"i4", 0x09, 4},
    {"i8", 0x0A, 8},      {"a1", 0x0B, 1},      {"a2", 0x0C, 2},        {"a4", 0x0D, 4},
    {"a8", 0x0E, 8},      {"rgb888", 0x0F, 24}, {"argb8888", 0x10, 32}, {"xrgb8888", 0x11, 32},
    {"rgb565", 0x12, 16},
};

const FormatName* find_code(int code) {
    for (const auto& f : kFormats) {
        if (f.code == code) return &f;
    }
    return nullptr;
}

void put_u16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back((uint8_t)(v & 0xFF));
    out.push_back((uint8_t)(v >> 8));
}

// Writes `bits` wide value v at pixel x of a row packed from the top bit.
void put_packed(uint8_t* row, uint32_t x, int bits, uint32_t v) {
    // Depths are 1, 2, 4 or 8, so a pixel never straddles two bytes; for 2 bits at x = 5, bit is
    // 10, which gives byte 1 with v shifted left by 4. The row must start zeroed and v must fit in
    // bits, since it is ORed in.
    uint32_t bit = x * bits;
    row[bit / 8] |= (uint8_t)(v << (8 - bits - bit % 8));
}

}  // namespace

int image_format_from_name(const std::string& name) {
    for (const auto& f : kFormats) {
        if (name == f.name) return f.code;
    }
    return -1;
}

bool image_encode(const PngImage& image, int format, bool premultiplied, uint32_t stride,
                  std::vector<uint8_t>* out, std::string* error) {
    const FormatName* f = find_code(format);
    if (!f) {
        *error = "unknown format";
        return false;
    }
    if (image.width == 0 || image.height == 0 || image.width > 0xFFFF || image.height > 0xFFFF) {
        *error = "image size out of range";
        return false;
    }
    // Rounds the row's bits up to whole bytes: a 10-pixel i1 row needs (10 + 7) / 8 = 2 bytes.
    uint32_t min_stride = (image.width * f->bpp + 7) / 8;
    if (stride == 0) stride = min_stride;
    if (stride < min_stride || stride > 0xFFFF) {
        *error = "stride out of range";
        return false;
    }
    bool indexed = format >= 0x07 && format <= 0x0A;
    bool alpha_only = format >= 0x0B && format <= 0x0E;
    out->clear();
    out->push_back(0x19);
    out->push_back((uint8_t)format);
    // The flag is written for any format, though only ARGB8888 colours are multiplied below.
    put_u16(*out, premultiplied ? 0x0001 : 0);
    put_u16(*out, image.width);
    put_u16(*out, image.height);
    put_u16(*out, stride);
    put_u16(*out, 0);

    std::map<uint32_t, uint32_t> palette;  // RGBA -> index
    if (indexed) {
        for (size_t i = 0; i < image.rgba.size(); i += 4) {
            const uint8_t* p = &image.rgba[i];
            uint32_t key = (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
            palette.emplace(key, 0);
        }
        if (palette.size() > (1u << f->bpp)) {
            *error = std::to_string(palette.size()) + " colours do not fit a palette of " +
                     std::to_string(1u << f->bpp);
            return false;
        }
        uint32_t index = 0;
        // std::map iterates in key order, so indices follow ascending RGBA value with red as the
        // top byte.
        for (auto& [key, value] : palette) value = index++;
        // The palette always holds 2^bpp entries; unused ones stay zero.
        std::vector<uint8_t> entries(4u << f->bpp, 0);
        for (auto& [key, value] : palette) {
            entries[4 * value + 0] = (uint8_t)(key >> 8);   // blue
            entries[4 * value + 1] = (uint8_t)(key >> 16);  // green
            entries[4 * value + 2] = (uint8_t)(key >> 24);  // red
            entries[4 * value + 3] = (uint8_t)key;          // alpha
        }
        out->insert(out->end(), entries.begin(), entries.end());
    }

    std::vector<uint8_t> row(stride);
    for (uint32_t y = 0; y < image.height; y++) {
        // Clearing is needed because put_packed ORs bits in, and padding past the pixels must be
        // zero.
        std::fill(row.begin(), row.end(), 0);
        for (uint32_t x = 0; x < image.width; x++) {
            const uint8_t* p = &image.rgba[4 * ((size_t)y * image.width + x)];
            uint8_t r = p[0], g = p[1], b = p[2], a = p[3];
            if (indexed) {
                uint32_t key = (uint32_t)r << 24 | g << 16 | b << 8 | a;
                put_packed(row.data(), x, f->bpp, palette[key]);
            } else if (alpha_only) {
                uint32_t max = (1u << f->bpp) - 1;
                // Scales alpha to the depth with rounding: for a4, 128 becomes (128 * 15 + 127) /
                // 255 = 8.
                put_packed(row.data(), x, f->bpp, (a * max + 127) / 255);
            } else if (format == 0x06) {
                row[x] = ui_color_to_grey(ui_color_make(r, g, b));
            } else if (format == 0x0F) {
                row[3 * x] = b, row[3 * x + 1] = g, row[3 * x + 2] = r;
            } else if (format == 0x10 || format == 0x11) {
                if (premultiplied && format == 0x10) {
                    r = (uint8_t)((r * a + 127) / 255);
                    g = (uint8_t)((g * a + 127) / 255);
                    b = (uint8_t)((b * a + 127) / 255);
                }
                row[4 * x] = b, row[4 * x + 1] = g, row[4 * x + 2] = r;
                row[4 * x + 3] = format == 0x10 ? a : 0xFF;
            } else {  // RGB565
                uint32_t v = ((r * 31 + 127) / 255) << 11 | ((g * 63 + 127) / 255) << 5 |
                             ((b * 31 + 127) / 255);
                // Each 16-bit pixel is stored low byte first.
                row[2 * x] = (uint8_t)v, row[2 * x + 1] = (uint8_t)(v >> 8);
            }
        }
        out->insert(out->end(), row.begin(), row.end());
    }
    return true;
}

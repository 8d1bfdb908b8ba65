// Encoding RGBA pixels into the device's binary image file (host side: the image converter
// and the tests that make images of every colour format).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "png_io.h"

// Format names as the converter takes them: "l8", "i1", "i2", "i4", "i8", "a1", "a2", "a4",
// "a8", "rgb888", "argb8888", "xrgb8888", "rgb565". Returns the format's code, or -1.
int image_format_from_name(const std::string& name);

// The file's bytes; false with a reason in *error (e.g. too many colours for a palette).
// L8 weighs red, green and blue as the device's renderer does. Indexed formats take the
// image's colours as they are (no dithering or reduction). Alpha-only formats keep alpha only.
// `premultiplied` multiplies ARGB8888 colours by alpha and sets the flag; `stride` 0 packs
// rows tightly, a larger value pads them.
bool image_encode(const PngImage& image, int format, bool premultiplied, uint32_t stride,
                  std::vector<uint8_t>* out, std::string* error);

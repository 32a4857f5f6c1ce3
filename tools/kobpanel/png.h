// A PNG file from RGB pixels, for the plot's picture. No PNG or zlib
// library is at hand for the 32-bit Windows build, and a picture of a plot
// is small: the image data goes into stored (uncompressed) deflate blocks,
// which every PNG reader takes. Plain C++.
#ifndef KOBPANEL_PNG_H
#define KOBPANEL_PNG_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace kobpanel {

// The bytes of a PNG file: 8-bit RGB, no interlacing, every row with
// filter 0 (none). rgb holds width * height pixels of three bytes (red,
// green, blue), the top row first. Empty when a size is not above 0 or rgb
// does not hold that many pixels.
std::vector<uint8_t> png_encode(int width, int height, const std::vector<uint8_t> &rgb);

// The checksums the format uses: CRC-32 (as in zip and PNG chunks, over
// type and data) and Adler-32 (of a zlib stream's uncompressed bytes).
// crc32_update(0, ...) starts; pass the result on to continue.
uint32_t crc32_update(uint32_t crc, const uint8_t *data, size_t size);
uint32_t adler32(const uint8_t *data, size_t size);

} // namespace kobpanel

#endif

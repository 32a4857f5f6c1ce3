// A PNG writer with stored deflate blocks (png.h).
#include "png.h"

namespace kobpanel {

namespace {

// A stored deflate block holds at most this many bytes (its LEN is 16 bits).
const size_t STORED_MAX = 65535;

void put32(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back((uint8_t)(v >> 24));
    out.push_back((uint8_t)(v >> 16));
    out.push_back((uint8_t)(v >> 8));
    out.push_back((uint8_t)v);
}

// One chunk: length, type, data, and the CRC over type and data.
void put_chunk(std::vector<uint8_t> &out, const char type[4], const std::vector<uint8_t> &data)
{
    put32(out, (uint32_t)data.size());
    size_t from = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, crc32_update(0, out.data() + from, out.size() - from));
}

// A zlib stream (RFC 1950) of stored deflate blocks (RFC 1951, BTYPE 00).
std::vector<uint8_t> zlib_stored(const std::vector<uint8_t> &raw)
{
    std::vector<uint8_t> z;
    // CMF: deflate with a 32K window; FLG: no dictionary, the lowest level,
    // and check bits that make CMF * 256 + FLG a multiple of 31.
    z.push_back(0x78);
    z.push_back(0x01);
    size_t at = 0;
    do {
        size_t n = raw.size() - at < STORED_MAX ? raw.size() - at : STORED_MAX;
        bool last = at + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back((uint8_t)n);
        z.push_back((uint8_t)(n >> 8));
        z.push_back((uint8_t)~n);
        z.push_back((uint8_t)(~n >> 8));
        z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
        at += n;
    } while (at < raw.size());
    put32(z, adler32(raw.data(), raw.size()));
    return z;
}

struct crc_table {
    uint32_t entry[256];
    crc_table()
    {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            entry[n] = c;
        }
    }
};

} // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t *data, size_t size)
{
    static const crc_table table;
    crc = ~crc;
    for (size_t i = 0; i < size; i++)
        crc = table.entry[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

uint32_t adler32(const uint8_t *data, size_t size)
{
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < size; i++) {
        a = (a + data[i]) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

std::vector<uint8_t> png_encode(int width, int height, const std::vector<uint8_t> &rgb)
{
    if (width <= 0 || height <= 0 || rgb.size() / 3 / (size_t)width != (size_t)height ||
        rgb.size() != (size_t)width * (size_t)height * 3)
        return {};
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> out(signature, signature + 8);

    std::vector<uint8_t> header;
    put32(header, (uint32_t)width);
    put32(header, (uint32_t)height);
    header.push_back(8);    // bits per sample
    header.push_back(2);    // colour type: RGB
    header.push_back(0);    // compression: deflate
    header.push_back(0);    // filter method 0
    header.push_back(0);    // no interlacing
    put_chunk(out, "IHDR", header);

    size_t row = (size_t)width * 3;
    std::vector<uint8_t> raw;
    raw.reserve((row + 1) * (size_t)height);
    for (int y = 0; y < height; y++) {
        raw.push_back(0);   // filter: none
        raw.insert(raw.end(), rgb.begin() + (size_t)y * row, rgb.begin() + (size_t)(y + 1) * row);
    }
    put_chunk(out, "IDAT", zlib_stored(raw));
    put_chunk(out, "IEND", {});
    return out;
}

} // namespace kobpanel

// The PNG writer, read back by a small reader written here against the
// file format: chunks and their CRCs, the zlib header, stored deflate
// blocks with LEN and NLEN, the Adler-32, and the rows. The checksums are
// checked against published values, not against the writer's own.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "png.h"

using namespace kobpanel;

namespace {

uint32_t be32(const std::vector<uint8_t> &b, size_t at)
{
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

struct decoded {
    bool ok = false;
    std::string error;
    uint32_t width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
    std::vector<std::string> chunks;
    int stored_blocks = 0;
    std::vector<uint8_t> rgb;
};

decoded fail(decoded d, const std::string &why)
{
    d.error = why;
    return d;
}

// A reader for what the writer may produce: any chunk order with IHDR first
// and IEND last, IDAT split or not, a zlib stream of stored blocks only.
decoded decode(const std::vector<uint8_t> &file)
{
    decoded d;
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (file.size() < 8 || memcmp(file.data(), signature, 8) != 0)
        return fail(d, "no PNG signature");
    std::vector<uint8_t> z;
    size_t at = 8;
    while (at + 12 <= file.size()) {
        uint32_t length = be32(file, at);
        if (at + 12 + length > file.size())
            return fail(d, "a chunk runs past the end");
        std::string type(file.begin() + at + 4, file.begin() + at + 8);
        uint32_t crc = crc32_update(0, file.data() + at + 4, 4 + length);
        if (crc != be32(file, at + 8 + length))
            return fail(d, "bad CRC in " + type);
        const uint8_t *data = file.data() + at + 8;
        d.chunks.push_back(type);
        if (type == "IHDR") {
            if (length != 13)
                return fail(d, "IHDR of " + std::to_string(length) + " bytes");
            std::vector<uint8_t> h(data, data + 13);
            d.width = be32(h, 0);
            d.height = be32(h, 4);
            d.depth = h[8];
            d.colour = h[9];
            d.interlace = h[12];
        } else if (type == "IDAT") {
            z.insert(z.end(), data, data + length);
        }
        at += 12 + length;
    }
    if (at != file.size())
        return fail(d, "bytes after the last chunk");
    if (d.chunks.empty() || d.chunks.front() != "IHDR" || d.chunks.back() != "IEND")
        return fail(d, "IHDR must come first and IEND last");

    // zlib: CMF/FLG, then deflate blocks, then the Adler-32 of the data.
    if (z.size() < 6 || (z[0] & 0x0f) != 8 || ((z[0] << 8) | z[1]) % 31 != 0 || (z[1] & 0x20))
        return fail(d, "not a zlib header");
    std::vector<uint8_t> raw;
    size_t p = 2;
    for (bool last = false; !last;) {
        if (p + 5 > z.size())
            return fail(d, "the deflate stream ends early");
        last = z[p] & 1;
        if ((z[p] >> 1 & 3) != 0)
            return fail(d, "a block that is not stored");
        uint16_t len = (uint16_t)(z[p + 1] | z[p + 2] << 8), nlen = (uint16_t)(z[p + 3] | z[p + 4] << 8);
        if ((uint16_t)~len != nlen)
            return fail(d, "LEN and NLEN disagree");
        p += 5;
        if (p + len > z.size())
            return fail(d, "a stored block runs past the stream");
        raw.insert(raw.end(), z.begin() + p, z.begin() + p + len);
        p += len;
        d.stored_blocks++;
    }
    if (p + 4 != z.size() || be32(z, p) != adler32(raw.data(), raw.size()))
        return fail(d, "bad or misplaced Adler-32");

    size_t row = (size_t)d.width * 3;
    if (raw.size() != (row + 1) * d.height)
        return fail(d, "image data of " + std::to_string(raw.size()) + " bytes");
    for (uint32_t y = 0; y < d.height; y++) {
        if (raw[y * (row + 1)] != 0)
            return fail(d, "a row filter other than none");
        d.rgb.insert(d.rgb.end(), raw.begin() + y * (row + 1) + 1, raw.begin() + (y + 1) * (row + 1));
    }
    d.ok = true;
    return d;
}

std::vector<uint8_t> gradient(int width, int height)
{
    std::vector<uint8_t> rgb;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            rgb.push_back((uint8_t)x);
            rgb.push_back((uint8_t)y);
            rgb.push_back((uint8_t)(x * 7 + y * 13));
        }
    return rgb;
}

} // namespace

TEST(Png, ChecksumsMatchTheirPublishedValues)
{
    const uint8_t digits[] = "123456789";
    EXPECT_EQ(crc32_update(0, digits, 9), 0xcbf43926u) << "the CRC-32 check value";
    // Every PNG ends with the same IEND chunk: its CRC is well known.
    EXPECT_EQ(crc32_update(0, (const uint8_t *)"IEND", 4), 0xae426082u);
    // Continuing a CRC over a second part gives the CRC of the whole.
    EXPECT_EQ(crc32_update(crc32_update(0, digits, 4), digits + 4, 5), 0xcbf43926u);
    EXPECT_EQ(adler32((const uint8_t *)"Wikipedia", 9), 0x11e60398u);
    EXPECT_EQ(adler32(nullptr, 0), 1u);
    // Sums past the modulus: 70000 bytes of 0xff.
    std::vector<uint8_t> ff(70000, 0xff);
    uint64_t a = 1, b = 0;
    for (uint8_t x : ff) {
        a = (a + x) % 65521;
        b = (b + a) % 65521;
    }
    EXPECT_EQ(adler32(ff.data(), ff.size()), (uint32_t)(b << 16 | a));
}

TEST(Png, ThePixelsComeBackAsTheyWent)
{
    struct row {
        int width, height;
        int blocks;     // stored blocks of at most 65535 bytes
    };
    // 1x1; a plot-sized picture of many blocks; image data of exactly one
    // block's limit (15 rows of 1 + 3 * 1456 bytes = 65535), and one row more.
    const row rows[] = {{1, 1, 1}, {40, 30, 1}, {760, 300, 11}, {1456, 15, 1}, {1456, 16, 2}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height));
        std::vector<uint8_t> rgb = gradient(r.width, r.height);
        decoded d = decode(png_encode(r.width, r.height, rgb));
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.width, (uint32_t)r.width);
        EXPECT_EQ(d.height, (uint32_t)r.height);
        EXPECT_EQ(d.depth, 8);
        EXPECT_EQ(d.colour, 2) << "RGB";
        EXPECT_EQ(d.interlace, 0);
        EXPECT_EQ(d.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
        EXPECT_EQ(d.stored_blocks, r.blocks);
        EXPECT_TRUE(d.rgb == rgb) << "the pixels differ";
    }
}

TEST(Png, SizesThatMakeNoPictureAreRefused)
{
    EXPECT_TRUE(png_encode(0, 5, {}).empty());
    EXPECT_TRUE(png_encode(5, 0, {}).empty());
    EXPECT_TRUE(png_encode(-1, -1, std::vector<uint8_t>(3)).empty());
    EXPECT_TRUE(png_encode(2, 2, std::vector<uint8_t>(11)).empty()) << "a pixel short";
    EXPECT_TRUE(png_encode(2, 2, std::vector<uint8_t>(13)).empty()) << "a byte over";
    EXPECT_FALSE(png_encode(2, 2, std::vector<uint8_t>(12)).empty());
}

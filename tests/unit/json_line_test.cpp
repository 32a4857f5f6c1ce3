// The hand-made JSON lines of the call log and the simulator's JSON trace
// (kob/json_line.h): 8-bit texts read back byte for byte, UTC times, and a
// line too long for its buffer cut into one whole object.
#include "kob/json_line.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

using nlohmann::json;

namespace {

std::string finish(json_line &l)
{
    size_t n = json_end(&l);
    std::string s(l.out, n);
    EXPECT_EQ('\n', s.back());
    return s;
}

// Every character of the decoded text, taken as one byte.
std::string bytes_of(const std::string &utf8)
{
    std::string out;
    for (size_t i = 0; i < utf8.size(); i++) {
        unsigned char c = (unsigned char)utf8[i];
        if (c >= 0x80) {
            out.push_back((char)(((c & 0x03) << 6) | ((unsigned char)utf8[++i] & 0x3F)));
        } else {
            out.push_back((char)c);
        }
    }
    return out;
}

TEST(JsonLine, EveryByteOfATextComesBack)
{
    std::string all;
    for (int b = 1; b < 256; b++)
        all.push_back((char)b);
    all.push_back('\0');   // a NUL within the given length is a byte like any other
    char buf[4096];
    json_line l;
    json_begin(&l, buf, sizeof buf);
    json_text(&l, "t", all.data(), all.size());
    json_int(&l, "after", -5);
    std::string line = finish(l);
    json j = json::parse(line);
    EXPECT_EQ(all, bytes_of(j["t"]));
    EXPECT_EQ(-5, j["after"]);
    EXPECT_FALSE(j.contains("cut"));
    for (char c : line.substr(0, line.size() - 1))
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "only printable ASCII in the line: " << (int)(unsigned char)c;
}

TEST(JsonLine, NumbersArraysHexAndWords)
{
    char buf[512];
    json_line l;
    json_begin_with(&l, buf, sizeof buf, "{\"kob_log\":1,");
    const int32_t v[] = {INT32_MIN, -1, 0, INT32_MAX};
    const uint8_t b[] = {0x00, 0x7f, 0x80, 0xff};
    json_ints(&l, "ints", v, 4);
    json_ints(&l, "none", v, 0);
    json_hex(&l, "hex", b, 4);
    json_uint(&l, "big", UINT64_MAX);
    json_int(&l, "small", INT64_MIN);
    json_word(&l, "w", "answered");
    json_bool(&l, "b", false);
    std::string line = finish(l);
    EXPECT_EQ(0u, line.rfind("{\"kob_log\":1,\"ints\":[", 0)) << line;
    json j = json::parse(line);
    EXPECT_EQ(json({INT32_MIN, -1, 0, INT32_MAX}), j["ints"]);
    EXPECT_EQ(json::array(), j["none"]);
    EXPECT_EQ("007f80ff", j["hex"]);
    EXPECT_EQ(UINT64_MAX, j["big"].get<uint64_t>());
    EXPECT_EQ(INT64_MIN, j["small"].get<int64_t>());
    EXPECT_EQ("answered", j["w"]);
    EXPECT_EQ(false, j["b"]);
}

struct utc_case {
    uint64_t us;
    const char *text;
};

TEST(JsonLine, UtcTimes)
{
    const utc_case cases[] = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {951782400000000ULL + 1, "2000-02-29T00:00:00.000001Z"},
        {1709251199999999ULL, "2024-02-29T23:59:59.999999Z"},
        {1735689599500000ULL, "2024-12-31T23:59:59.500000Z"},
        {1735787045123456ULL, "2025-01-02T03:04:05.123456Z"},
        {4107542400000000ULL, "2100-03-01T00:00:00.000000Z"},
    };
    for (const utc_case &c : cases) {
        char buf[128];
        json_line l;
        json_begin(&l, buf, sizeof buf);
        json_utc(&l, "time", c.us);
        EXPECT_EQ(c.text, json::parse(finish(l))["time"]) << c.us;
    }
}

// A line too long for its buffer: the text is cut short and closed, the
// fields after it are left out, the line says so and is one object.
TEST(JsonLine, ALineTooLongIsCutIntoOneWholeObject)
{
    for (size_t size : {64u, 100u, 101u, 150u, 200u}) {
        SCOPED_TRACE(size);
        std::vector<char> buf(size);
        json_line l;
        json_begin_with(&l, buf.data(), size, "{\"kob_log\":1,");
        json_word(&l, "ev", "call");
        std::string text(300, '\x01');   // six characters each
        json_text(&l, "text", text.data(), text.size());
        json_int(&l, "status", 7);
        std::string line = finish(l);
        EXPECT_LE(line.size(), size);
        json j = json::parse(line);
        EXPECT_EQ(true, j["cut"]);
        EXPECT_FALSE(j.contains("status"));
        if (j.contains("text")) {
            std::string got = bytes_of(j["text"]);
            EXPECT_LT(got.size(), text.size());
            EXPECT_EQ(text.substr(0, got.size()), got);
        }
    }
    // A field other than a text that does not fit is left out whole.
    char buf[48];
    json_line l;
    json_begin(&l, buf, sizeof buf);
    json_int(&l, "a", 1);
    const int32_t v[] = {111111111, 222222222, 333333333};
    json_ints(&l, "ints", v, 3);
    json_int(&l, "b", 2);
    json j = json::parse(finish(l));
    EXPECT_EQ(json({{"a", 1}, {"cut", true}}), j);
}

} // namespace

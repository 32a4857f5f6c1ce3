// The decoding of device information words and the family readings.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "device_info.h"
#include "exports.h"

namespace {

// Checks how raw device words become text and fields, and that the table of family readings agrees
// with the table of exports. The version and status cases are parameter tables, each run through
// one comparison. The family tests walk family_readings and look up each export by name with
// export_named, so a change to either table alone shows up here.
struct version_case {
    int32_t word;
    const char *text;
};

class VersionText : public ::testing::TestWithParam<version_case> {};

// The low byte is written in decimal and not padded: 0x010a has the bytes 1 and 10 and gives
// "1.10", not "1.a". A word that does not fit in two bytes is shown whole in hex, with -1 as its
// unsigned pattern 0xffffffff.
TEST_P(VersionText, HighByteDotLowByte)
{
    EXPECT_EQ(kob::version_text(GetParam().word), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Words, VersionText, ::testing::Values(
    version_case{0x0100, "1.0"},
    version_case{0x0400, "4.0"},
    version_case{0x0203, "2.3"},
    version_case{0x010a, "1.10"},
    version_case{0x0000, "0.0"},
    version_case{0xffff, "255.255"},
    version_case{0x10000, "0x10000"},
    version_case{-1, "0xffffffff"}));

struct status_case {
    int32_t bits;
    const char *text;
};

class StatusText : public ::testing::TestWithParam<status_case> {};

// 5 is 1 + 4, so it gives "asleep,moving". A set bit without a name is still shown, by its number:
// 8 gives "bit 3". No bits at all give "-" instead of an empty text.
TEST_P(StatusText, OneNamePerBitLowestFirst)
{
    EXPECT_EQ(kob::status_text(GetParam().bits), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Bits, StatusText, ::testing::Values(
    status_case{0, "-"},
    status_case{1, "asleep"},
    status_case{2, "clocks_stopped"},
    status_case{4, "moving"},
    status_case{5, "asleep,moving"},
    status_case{7, "asleep,clocks_stopped,moving"},
    status_case{8, "bit 3"},
    status_case{(int32_t)0x80000004u, "moving,bit 31"}));

TEST(DeviceInfo, AllWordsGoToTheirFieldsInCallOrder)
{
    // The order of these words is the contract: the decoder tells them apart by index alone, so
    // w[5] is the baud rate and w[7] the address.
    const int32_t w[8] = {4, 700, 40001, 0x0400, 4, 19200, 6, 77};
    kob::device_info d = kob::decode_all_device_info(w);
    EXPECT_TRUE(d.has_all);
    EXPECT_EQ(d.family, 4);
    EXPECT_EQ(d.model, 700);
    EXPECT_EQ(d.serial, 40001);
    EXPECT_EQ(d.version, 0x0400);
    EXPECT_EQ(d.positions, 4);
    EXPECT_EQ(d.baud_rate, 19200);
    EXPECT_EQ(d.status_bits, 6);
    EXPECT_EQ(d.address, 77);

    // The short form takes just the first four words. The address stays 0 although w[7] holds 77,
    // and `has_all` tells a caller that such zeros were not read from the device.
    kob::device_info four = kob::decode_device_info(w);
    EXPECT_FALSE(four.has_all);
    EXPECT_EQ(four.serial, 40001);
    EXPECT_EQ(four.address, 0);
}

TEST(Family, NamesIdsAndArticles)
{
    EXPECT_STREQ(kob::family_name(1), "Q4");
    EXPECT_STREQ(kob::family_name(2), "P6");
    EXPECT_STREQ(kob::family_name(3), "LX9");
    EXPECT_STREQ(kob::family_name(4), "NQ7");
    EXPECT_EQ(kob::family_name(0), nullptr);
    EXPECT_EQ(kob::family_name(5), nullptr);
    // The lookup ignores case, and an unknown name gives 0, which is no family's id.
    EXPECT_EQ(kob::family_id("nq7"), 4);
    EXPECT_EQ(kob::family_id("Q5"), 0);
    // The article follows the spoken letter, so N and L take "an". An unknown id still gives a
    // usable phrase with the number in it.
    EXPECT_EQ(kob::family_with_article(4), "an NQ7");
    EXPECT_EQ(kob::family_with_article(3), "an LX9");
    EXPECT_EQ(kob::family_with_article(1), "a Q4");
    EXPECT_EQ(kob::family_with_article(2), "a P6");
    EXPECT_EQ(kob::family_with_article(9), "a device of unknown family 9");
}

// Every reading names an export that takes the device address first, the
// channel exactly when the reading has one, and one out-parameter per value.
TEST(FamilyReadings, MatchTheExportsTheyCall)
{
    for (int32_t family = 1; family <= 4; family++) {
        SCOPED_TRACE(kob::family_name(family));
        // `positions` collects the distinct position values for the count at the end; `seen` holds
        // every value of the family, to catch one that two readings deliver.
        std::set<std::string> positions;
        std::set<std::string> seen;
        for (const kob::device_reading &r : kob::family_readings(family)) {
            SCOPED_TRACE(r.export_name);
            const kob::export_row *row = kob::export_named(r.export_name);
            // An ASSERT, because the row is dereferenced from here on.
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(std::string(row->name).rfind(kob::family_name(family), 0), 0u)
                << "a reading calls an export of its own family";
            EXPECT_EQ(row->args[0], 'v');
            EXPECT_EQ(kob::count_args(*row, 'c'), r.channel >= 0 ? 1 : 0);
            EXPECT_EQ(kob::count_args(*row, 'v'), 1);
            // The out-parameters must match `value_count`, the number of values the reading
            // describes.
            EXPECT_EQ(kob::count_args(*row, 'o'), r.value_count);
            for (int i = 0; i < r.value_count; i++) {
                const kob::reading_value &v = r.values[i];
                // Only NQ7 values carry a channel, with -1 for one that belongs to no channel.
                // When the call itself takes a channel, all its values must be of that channel.
                if (family == kob::FAMILY_NQ7) {
                    EXPECT_TRUE(v.channel >= -1 && v.channel < KOB_NQ7_CHANNELS) << v.name;
                    if (r.channel >= 0) {
                        EXPECT_EQ(v.channel, r.channel);
                    }
                } else {
                    EXPECT_EQ(v.channel, -1) << v.name;
                }
                // The channel is part of the key, since one name may occur once per channel:
                // "position/0" and "position/1" are different values.
                std::string key = std::string(v.name) + "/" + std::to_string(v.channel);
                EXPECT_TRUE(seen.insert(key).second) << "value read twice: " << key;
                if (std::string(v.name).rfind("position", 0) == 0)
                    positions.insert(key);
            }
        }
        // Together with the check for duplicates, this makes the readings cover exactly as many
        // positions as the family is said to have.
        EXPECT_EQ((int)positions.size(), kob::family_positions(family));
    }
    EXPECT_TRUE(kob::family_readings(0).empty());
    EXPECT_TRUE(kob::family_readings(9).empty());
}

// Each NQ7 channel has its position, resolution and CMR.
TEST(FamilyReadings, EveryNq7ChannelHasEveryValue)
{
    // Channels are taken from the values, not the readings, so one call that returns several
    // channels counts for each of them.
    for (const char *name : {"position", "resolution", "cmr"}) {
        std::set<int> channels;
        for (const kob::device_reading &r : kob::family_readings(kob::FAMILY_NQ7))
            for (int i = 0; i < r.value_count; i++)
                if (std::string(r.values[i].name) == name)
                    channels.insert(r.values[i].channel);
        EXPECT_EQ(channels, (std::set<int>{0, 1, 2, 3})) << name;
    }
}

} // namespace

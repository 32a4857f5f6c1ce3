// The command table the library is built from and the servers read requests
// by (kob/commands.h), against the export list that the tools and tests
// write down independently (exports.h): a wrong row in either shows here.
#include <gtest/gtest.h>

#include "exports.h"
#include "kob/commands.h"

namespace {

TEST(CommandTable, EveryExportHasItsRow)
{
    for (const kob::export_row &x : kob::export_rows) {
        // The text export has no command row, so looking it up by name would fail the test.
        if (x.kind == kob::KIND_TEXT)
            continue;
        SCOPED_TRACE(x.name);
        const kob_command *c = kob_command_named(x.name);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->code, x.code);
        // Compares pointers: name and code must lead to the very same row, not just to equal ones.
        EXPECT_EQ(c, kob_command_of(x.code));
        // An export with a channel argument, 'c', has 4 channels in the table and the others 1.
        EXPECT_EQ(c->channels, kob::count_args(x, 'c') ? 4 : 1);
        EXPECT_EQ(kob_command_words(*c), kob::count_args(x, 'v'));
        EXPECT_EQ(c->replies, kob::count_args(x, 'o'));
        bool raw = x.kind == kob::KIND_RAW_BYTES || x.kind == kob::KIND_RAW_ELEMENTS;
        EXPECT_EQ((c->sends & KOB_SENDS_RAW) != 0, raw);
        EXPECT_EQ(c->raw, x.kind == kob::KIND_RAW_BYTES      ? KOB_RAW_BYTES
                          : x.kind == kob::KIND_RAW_ELEMENTS ? KOB_RAW_ELEMENTS
                                                             : KOB_RAW_NONE);
        EXPECT_EQ(c->sends & KOB_SENDS_CAPTION, 0);
        EXPECT_EQ(kob_command_lock_ms(*c), x.lock_ms);
        EXPECT_EQ(kob_command_ack_ms(*c), x.ack_ms);
    }
    // Every row but the two of attach and detach is an export's.
    EXPECT_EQ(kob_command_count, (size_t)kob::export_count - 1 + 2);
}

TEST(CommandTable, RegisterAndUnregister)
{
    const kob_command *reg = kob_command_of(KOB_CMD_REGISTER), *unreg = kob_command_of(KOB_CMD_UNREGISTER);
    ASSERT_NE(reg, nullptr);
    ASSERT_NE(unreg, nullptr);
    // The flags are compared as a whole, so an extra one would show too. Attach sends a caption
    // besides its word; detach sends the word alone.
    EXPECT_EQ(reg->sends, KOB_SENDS_WORD4 | KOB_SENDS_CAPTION);
    EXPECT_EQ(unreg->sends, KOB_SENDS_WORD4);
    for (const kob_command *c : {reg, unreg}) {
        EXPECT_EQ(kob_command_lock_ms(*c), 1000u);
        EXPECT_EQ(kob_command_ack_ms(*c), 5000u);
        EXPECT_EQ(c->replies, 0);
    }
}

struct raw_count_case {
    int32_t word, request, reply;
};

TEST(CommandTable, RawCountsAreCutToTheAreas)
{
    const kob_command &m = *kob_command_named("Mcommand");
    // The two directions have limits of their own, 120 for the request and 140 for the reply. A
    // word of 121 is thus cut to 120 on the way out but stays 121 for the reply, and a negative
    // word counts as 0.
    const raw_count_case cases[] = {{-5, 0, 0}, {0, 0, 0}, {1, 1, 1}, {120, 120, 120}, {121, 120, 121},
                                    {140, 120, 140}, {141, 120, 140}};
    for (const raw_count_case &k : cases) {
        EXPECT_EQ(kob_raw_request_count(m, k.word), k.request) << k.word;
        EXPECT_EQ(kob_raw_reply_count(m, k.word), k.reply) << k.word;
    }
    // A command without raw data gives 0 in both directions, whatever the word says.
    const kob_command &q = *kob_command_named("Q4GetPosition");
    EXPECT_EQ(kob_raw_request_count(q, 5), 0);
    EXPECT_EQ(kob_raw_reply_count(q, 5), 0);
}

} // namespace

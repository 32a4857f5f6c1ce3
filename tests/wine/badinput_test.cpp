// Bad and extreme input through the real DLL against the recording server:
// raw counts at and beyond their bounds with and without buffers, NQ7
// channels outside 0..3, NULL out-parameters, and raw elements beyond a
// byte. Each row checks the status, the error text, the out-parameters or
// reply entries, and what reached the block.
#include "harness.h"
#include "row_calls.h"
#include "messages.h"
#include "kob/block.h"
#include "KOBDrv32.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using harness::error_text;
using harness::expect_nothing_sent;
using harness::raw_call;
using harness::word_call;

class BadInput : public harness::suite_with_fresh_block {};

// The counts of the raw calls, with the buffers given and with NULL ones:
// the bounds (120 bytes out, 140 in), the order of the two checks, negative
// counts that are sent as they are and copy nothing, a NULL command that
// sends zero bytes in its range (never what an earlier request left in the
// block), nothing written to a NULL reply, and an over-long count refused
// before the exchange whatever the buffers are.
TEST_F(BadInput, RawCallCounts)
{
    enum { SENT, REFUSED_OUT, REFUSED_IN };
    struct {
        bool null_command, null_reply;
        int32_t out, in;
        int outcome;
    } cases[] = {
        {false, false, 120, 140, SENT},
        {false, false, 121, 0, REFUSED_OUT},
        {false, false, 0, 141, REFUSED_IN},
        {false, false, 121, 141, REFUSED_OUT},
        {false, false, INT_MAX, 0, REFUSED_OUT},
        {false, false, 0, INT_MAX, REFUSED_IN},
        {false, false, 0, 0, SENT},
        {false, false, -1, 3, SENT},
        {false, false, 3, -1, SENT},
        {false, false, INT_MIN, INT_MIN, SENT},
        {true, false, 5, 4, SENT},
        {true, false, 120, 4, SENT},
        {false, true, 5, 4, SENT},
        {true, true, 120, 140, SENT},
        {true, true, 0, 0, SENT},
        {true, true, -1, -1, SENT},
        {true, true, INT_MIN, INT_MIN, SENT},
        {true, false, 121, 4, REFUSED_OUT},
        {false, true, 5, 141, REFUSED_IN},
        {true, true, INT_MAX, INT_MAX, REFUSED_OUT},
        {true, true, INT_MIN, INT_MAX, REFUSED_IN},
    };
    std::vector<uint8_t> raw(KOB_RAW_REPLY_BYTES);
    for (unsigned i = 0; i < raw.size(); i++)
        raw[i] = (uint8_t)(0x80 + i * 3);
    for (bool lng : {false, true}) {
        const char *name = lng ? "McommandLong" : "Mcommand";
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(name) + (k.null_command ? " NULL command" : "") +
                         (k.null_reply ? " NULL reply" : "") + " sizeout " + std::to_string(k.out) +
                         " sizein " + std::to_string(k.in));
            rec::fresh();
            raw_call c(lng, k.out, k.in, k.null_command, k.null_reply);
            rec::script({harness::raw_answer(0, raw)});
            int32_t st = c.run(lib);
            if (k.outcome == SENT) {
                EXPECT_EQ(0, st);
                std::vector<rec::request> got = rec::records();
                ASSERT_EQ(1u, got.size());
                EXPECT_EQ("", rec::block_diff(got[0].block, c.expected_request()));
                c.expect_reply(raw, k.null_reply || k.in < 0 ? 0 : k.in);
            } else {
                bool out = k.outcome == REFUSED_OUT;
                EXPECT_EQ(out ? KOB_ERR_SIZEOUT_TOO_LARGE : KOB_ERR_SIZEIN_TOO_LARGE, st);
                EXPECT_EQ(kob::BANNER + kob::msg_aborted(name, out ? "sizeout too large" : "sizein too large"),
                          error_text(lib));
                expect_nothing_sent();
                c.expect_reply({}, 0);
            }
        }
    }
}

// A channel outside 0..3, with the out-parameter given or NULL: refused
// before any exchange, with the export's own name in the message, and the
// out-parameter stays as it was. The edges 0 and 3 go out with the first
// and the last code of the call, also with a NULL out-parameter, and the
// value a setter sends (INT_MIN here) goes out as it is.
TEST_F(BadInput, NQ7ChannelsOutOfRangeAreRefused)
{
    for (const kob::export_row &r : kob::export_rows) {
        if (!kob::count_args(r, 'c'))
            continue;
        for (int ch : {-1, 4, INT_MAX, INT_MIN, 0, 3}) {
            for (bool null_out : {false, true}) {
                if (null_out && !kob::count_args(r, 'o'))
                    continue;
                SCOPED_TRACE(std::string(r.name) + " channel " + std::to_string(ch) +
                             (null_out ? ", NULL out-parameter" : ""));
                rec::fresh();
                word_call c(r, ch, null_out ? ~0u : 0u);
                c.send_values(2, INT_MIN);
                rec::script({c.answer(0)});
                int32_t st = c.run(lib);
                if (ch == 0 || ch == 3) {
                    EXPECT_EQ(0, st);
                    std::vector<rec::request> got = rec::records();
                    ASSERT_EQ(1u, got.size());
                    EXPECT_EQ(r.code + ch, got[0].code());
                    EXPECT_EQ("", rec::block_diff(got[0].block, c.expected_request()));
                    c.expect_outs(true);
                    continue;
                }
                EXPECT_EQ(KOB_ERR_CHANNEL_RANGE, st);
                EXPECT_EQ(kob::BANNER + kob::msg_aborted(r.name, "channel out of range"), error_text(lib));
                c.expect_outs(false);
                expect_nothing_sent();
            }
        }
    }
}

// A NULL out-parameter is skipped; the others are filled as usual. NULL
// raw replies and a NULL error text buffer are no fault either.
TEST_F(BadInput, NullOutParametersAreSkipped)
{
    for (const kob::export_row &r : kob::export_rows) {
        int outs = kob::count_args(r, 'o');
        if (r.kind != kob::KIND_WORDS || !outs)
            continue;
        std::vector<unsigned> masks;
        for (int k = 0; k < outs; k++)
            masks.push_back(1u << k);
        masks.push_back((1u << outs) - 1);
        for (unsigned mask : masks) {
            SCOPED_TRACE(std::string(r.name) + " NULL mask " + std::to_string(mask));
            rec::fresh();
            word_call c(r, 1, mask);
            rec::script({c.answer(17)});
            EXPECT_EQ(17, c.run(lib));
            c.expect_outs(true);
        }
    }
    for (bool lng : {false, true}) {
        SCOPED_TRACE(lng ? "McommandLong" : "Mcommand");
        rec::fresh();
        raw_call c(lng, 1, 4, false, true);
        rec::script({harness::raw_answer(0, {1, 2, 3, 4})});
        EXPECT_EQ(0, c.run(lib));
        EXPECT_EQ(1u, rec::records().size());
    }
    EXPECT_EQ(0, lib.GetLastErrorText(NULL));
}

// McommandLong sends the low 8 bits of each element and returns each reply
// byte as 0 to 255.
TEST_F(BadInput, McommandLongElementsAreBytes)
{
    int32_t cmd[3] = {65, 511, -1};
    int32_t reply[5] = {-7, -7, -7, -7, -7};
    rec::script({harness::raw_answer(0, {240, 0x80, 0xFF, 0x01})});
    EXPECT_EQ(0, lib.McommandLong(cmd, 3, reply, 4));
    std::vector<rec::request> got = rec::records();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(65, got[0].block[12]);
    EXPECT_EQ(255, got[0].block[13]);
    EXPECT_EQ(255, got[0].block[14]);
    EXPECT_EQ(rec::sentinel(15), got[0].block[15]);
    EXPECT_EQ(240, reply[0]);
    EXPECT_EQ(128, reply[1]);
    EXPECT_EQ(255, reply[2]);
    EXPECT_EQ(1, reply[3]);
    EXPECT_EQ(-7, reply[4]);
}

} // namespace

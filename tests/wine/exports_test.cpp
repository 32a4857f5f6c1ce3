// The 55 exports of the real DLL, loaded at run time, against the recording
// test server: what each call writes into the request block (and leaves
// alone), where its reply words land, what it returns and which message it
// leaves.
#include "harness.h"
#include "row_calls.h"
#include "messages.h"
#include "kob/block.h"
#include "KOBDrv32.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using harness::error_text;
using harness::expect_nothing_sent;
using harness::put_word;
using harness::raw_call;
using harness::word_call;

class Exports : public harness::suite_with_fresh_block {};

TEST_F(Exports, ErrorTextIsTheBannerAloneAfterAFreshLoad)
{
    // A new load starts with an empty error text, whatever earlier tests left.
    kob::unload_library(&lib);
    std::string error;
    ASSERT_EQ(kob::LOAD_OK, kob::load_library(harness::dll_path(), &lib, &error)) << error;
    rec::fresh();
    EXPECT_EQ(kob::BANNER, error_text(lib));
    expect_nothing_sent();
}

// Every export (each found by name at its ordinal: the binder checks that
// at the load); for each channel and for a failing and a succeeding answer:
// the request shows the code and the written words and nothing else, every
// out-parameter gets its reply word (also with the failure code), the
// result comes back, and the message follows the result.
TEST_F(Exports, EveryExportSendsItsRequestAndTakesItsReply)
{
    for (const kob::export_row &r : kob::export_rows) {
        SCOPED_TRACE(r.name);
        if (r.kind == kob::KIND_TEXT) {
            rec::fresh();
            std::string t = error_text(lib);
            EXPECT_EQ(kob::BANNER, t.substr(0, kob::BANNER.size()));
            expect_nothing_sent();
            continue;
        }

        int channels = kob::count_args(r, 'c') ? KOB_NQ7_CHANNELS : 1;
        for (int ch = 0; ch < channels; ch++) {
            SCOPED_TRACE("channel " + std::to_string(ch));
            const int32_t failure = 20000 + r.ordinal * 10 + ch;
            const std::string message = std::string("message of ") + r.name + " " + std::to_string(ch);
            for (int32_t result : {failure, 0}) {
                SCOPED_TRACE("server result " + std::to_string(result));
                rec::fresh();
                if (r.kind == kob::KIND_WORDS) {
                    word_call c(r, ch);
                    rec::answer a = c.answer(result);
                    a.set_text = true;
                    a.text = message;
                    rec::script({a});
                    EXPECT_EQ(result, c.run(lib));
                    std::vector<rec::request> got = rec::records();
                    ASSERT_EQ(1u, got.size());
                    EXPECT_EQ(c.code, got[0].code());
                    EXPECT_EQ("", rec::block_diff(got[0].block, c.expected_request()));
                    c.expect_outs(true);
                    // Afterwards the block holds the request under the
                    // server's reply; the library wrote nothing more but
                    // the NUL at 1023 that ends a server message it took.
                    std::vector<uint8_t> after = c.expected_request();
                    put_word(after, KOB_OFF_CODE, result);
                    for (int i = 0; i < KOB_REPLY_WORDS_MAX; i++)
                        put_word(after, KOB_OFF_REPLY_WORDS + 4 * i, c.reply[i]);
                    memcpy(&after[KOB_OFF_REPLY_TEXT], message.c_str(), message.size() + 1);
                    if (result != 0)
                        after[KOB_OFF_REPLY_TEXT_LAST] = 0;
                    EXPECT_EQ("", rec::block_diff(rec::block(), after)) << "block after the exchange";
                } else {
                    raw_call c(r.kind == kob::KIND_RAW_ELEMENTS, 5, 7);
                    // reply bytes above 127 show a sign extension; the NUL
                    // after them ends the message
                    std::vector<uint8_t> raw = {0xC1, 0x02, 0x93, 0x44, 0xE5, 0x16, 0xF7, 0};
                    rec::script({harness::raw_answer(result, raw)});
                    EXPECT_EQ(result, c.run(lib));
                    std::vector<rec::request> got = rec::records();
                    ASSERT_EQ(1u, got.size());
                    EXPECT_EQ("", rec::block_diff(got[0].block, c.expected_request()));
                    c.expect_reply(raw, 7);
                    std::vector<uint8_t> after = c.expected_request();
                    put_word(after, KOB_OFF_CODE, result);
                    memcpy(&after[KOB_OFF_RAW_REPLY], raw.data(), raw.size());
                    if (result != 0)
                        after[KOB_OFF_REPLY_TEXT_LAST] = 0;
                    EXPECT_EQ("", rec::block_diff(rec::block(), after)) << "block after the exchange";
                }
                // The failing pass leaves the message; the succeeding pass
                // after it must not change it.
                std::string want = r.kind == kob::KIND_WORDS ? message
                                                             : std::string("\xC1\x02\x93\x44\xE5\x16\xF7");
                EXPECT_EQ(kob::BANNER + want, error_text(lib));
            }
        }
    }
}

// A call that writes only some words leaves the others as the previous
// exchange left them, as the server sees them.
TEST_F(Exports, UnwrittenWordsKeepWhatThePreviousExchangeLeft)
{
    ASSERT_EQ(0, lib.Q4SetPosition(5, 300));
    ASSERT_EQ(0, lib.Q4SetStrobe());
    ASSERT_EQ(0, lib.Q4SetOrigin(9));
    std::vector<rec::request> got = rec::records();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(20, got[1].word(0));
    EXPECT_EQ(5, got[1].word(4));
    EXPECT_EQ(300, got[1].word(8));
    EXPECT_EQ(23, got[2].word(0));
    EXPECT_EQ(9, got[2].word(4));
    EXPECT_EQ(300, got[2].word(8));
}

} // namespace

// The error text and GetLastErrorText: banner, the 483/484 boundary, the
// lasting cut, the server's message without a NUL, and whole messages
// under concurrent writers and readers.
#include "unit_fixture.h"
#include "channel/error_text.h"

#include <atomic>
#include <set>
#include <thread>

using namespace unit;

namespace {

// The error text itself, without the banner and without the cut that a
// fetch makes.
std::string current_error_text()
{
    char text[KOB_ERROR_TEXT_SIZE];
    error_text_read(text);
    return text;
}

const std::string &MARK = kob::MARK_TOO_LONG;

std::string text_of(size_t n)
{
    std::string t;
    for (size_t i = 0; i < n; i++)
        t.push_back((char)('a' + i % 26));
    return t;
}

class ErrorText : public Attached {
protected:
    // A failing call whose server message is `text`.
    void fail_with(const std::string &text)
    {
        reply.result = 7;
        reply.text = text;
        ASSERT_EQ(7, Q4SetStrobe());
    }
};

// Run in a fresh process: the error text of this one has seen failures.
TEST(ErrorTextFresh, BannerAloneBeforeAnyFailure)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            char buf[KOB_ERROR_TEXT_SIZE];
            memset(buf, '#', sizeof buf);
            int32_t r = GetLastErrorText(buf);
            exit(r == 0 && std::string(buf) == BANNER ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ErrorTextFresh, NullBufferReturnsZero)
{
    EXPECT_EQ(0, GetLastErrorText(nullptr));
}

struct length_case {
    size_t length;          // characters of the server's message
    size_t first, second;   // length of the first and of the second fetch
    bool cut;
};

const length_case length_cases[] = {
    {0, 27, 27, false},
    {1, 28, 28, false},
    {482, 509, 509, false},
    {483, 510, 510, false},
    {484, 511, 494, true},
    {485, 511, 494, true},
    {511, 511, 494, true},
};

TEST_F(ErrorText, LengthBoundaryAndLastingCut)
{
    for (const length_case &c : length_cases) {
        SCOPED_TRACE(c.length);
        std::string text = text_of(c.length);
        fail_with(text);
        std::string first = fetch_error();
        std::string second = fetch_error();
        EXPECT_EQ(c.first, first.size());
        EXPECT_EQ(c.second, second.size());
        if (c.cut) {
            std::string kept = BANNER + text.substr(0, 466) + "\n";
            EXPECT_EQ(kept + MARK, first);
            EXPECT_EQ(kept, second) << "the cut does not last";
            EXPECT_EQ(text.substr(0, 466) + "\n", current_error_text());
        } else {
            EXPECT_EQ(BANNER + text, first);
            EXPECT_EQ(first, second);
        }
    }
}

TEST_F(ErrorText, ServerMessageWithoutNulTakesFirst511Characters)
{
    dbl::s.on_request = [](unsigned char *b) {
        kob_block_set_word(b, KOB_OFF_CODE, 7);
        memset(b + KOB_OFF_REPLY_TEXT, 'x', KOB_REPLY_TEXT_SIZE);
    };
    EXPECT_EQ(7, Q4SetStrobe());
    EXPECT_EQ(0, dbl::block_as_left()[KOB_OFF_REPLY_TEXT_LAST]);
    EXPECT_EQ(std::string(511, 'x'), current_error_text());
    EXPECT_EQ(BANNER + std::string(466, 'x') + "\n" + MARK, fetch_error());
    EXPECT_EQ(BANNER + std::string(466, 'x') + "\n", fetch_error());
}

TEST_F(ErrorText, NewMessageReplacesTheOldOneWhole)
{
    fail_with(text_of(300));
    fail_with("short");
    EXPECT_EQ(BANNER + "short", fetch_error());
}

TEST_F(ErrorText, SuccessLeavesTheTextAsItWas)
{
    const std::string texts[] = {text_of(40), text_of(483), text_of(500)};
    for (const std::string &t : texts) {
        SCOPED_TRACE(t.size());
        fail_with(t);
        std::string first = fetch_error();
        reply.result = 0;
        reply.text = "not a failure";
        int32_t pos;
        EXPECT_EQ(0, Q4GetPosition(1, &pos));
        std::string second = fetch_error();
        if (t.size() <= 483) {
            EXPECT_EQ(first, second);
        } else {
            EXPECT_EQ(first.substr(0, 494), second) << "the success changed a cut text";
        }
    }
}

TEST_F(ErrorText, FetchNeverWritesPast512Bytes)
{
    fail_with(text_of(511));
    for (int round = 0; round < 2; round++) {
        std::vector<char> buf(KOB_ERROR_TEXT_SIZE + 64, '#');
        EXPECT_EQ(0, GetLastErrorText(buf.data()));
        EXPECT_LT(strnlen(buf.data(), KOB_ERROR_TEXT_SIZE), (size_t)KOB_ERROR_TEXT_SIZE);
        for (size_t i = KOB_ERROR_TEXT_SIZE; i < buf.size(); i++)
            ASSERT_EQ('#', buf[i]) << "byte " << i << " written";
    }
}

// Writers that need no OS call (the refusals) race readers: every fetch
// must show the banner and one whole message, never a mix of two.
TEST(ErrorTextThreads, FetchesSeeWholeMessages)
{
    const std::set<std::string> valid = {
        BANNER + kob::msg_aborted("Mcommand", "sizeout too large"),
        BANNER + kob::msg_aborted("McommandLong", "sizein too large"),
        BANNER + kob::msg_aborted("NQ7GetCMR", "channel out of range"),
    };
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    seed_error_text();
    auto writer = [&](int which) {
        while (!stop) {
            if (which == 0)
                Mcommand(nullptr, 121, nullptr, 0);
            else if (which == 1)
                McommandLong(nullptr, 0, nullptr, 141);
            else
                NQ7GetCMR(0, 9, nullptr);
        }
    };
    auto reader = [&] {
        char buf[KOB_ERROR_TEXT_SIZE];
        for (int i = 0; i < 20000; i++) {
            GetLastErrorText(buf);
            if (!valid.count(buf))
                torn++;
        }
    };
    std::vector<std::thread> writers, readers;
    for (int w = 0; w < 3; w++)
        writers.emplace_back(writer, w);
    for (int r = 0; r < 2; r++)
        readers.emplace_back(reader);
    for (std::thread &t : readers)
        t.join();
    stop = true;
    for (std::thread &t : writers)
        t.join();
    EXPECT_EQ(0, torn.load());
}

// Each thread fails again and again and fetches right after each failure:
// the fetch shows that failure's message or one written after it, never an
// older one. Checked without tickets: a message of thread j whose number is
// at most what j had finished before this failure began is older than it.
// The newest message's slot must never be taken for a new message, also
// when its writer has sealed it but not yet made it the newest; and a writer
// that is only slow (preempted while others write) keeps its slot while
// free ones remain. Both races need a thread preempted at the wrong
// instruction, so they show most on few cores (taskset -c 0,1).
TEST(ErrorTextThreads, FetchAfterAFailureNeverShowsAnOlderMessage)
{
    enum { THREADS = 8 };
    std::atomic<unsigned> done[THREADS];
    for (std::atomic<unsigned> &d : done)
        d = 0;
    std::atomic<bool> stop{false};
    std::atomic<long> older{0}, fetches{0};
    std::atomic<int> first_taken{0};
    std::string first;
    auto run = [&](int k) {
        char message[32], text[KOB_ERROR_TEXT_SIZE];
        for (unsigned n = 1; !stop; n++) {
            unsigned before[THREADS];
            for (int j = 0; j < THREADS; j++)
                before[j] = done[j];
            snprintf(message, sizeof message, "T%d %u", k, n);
            error_text_set(message);
            GetLastErrorText(text);
            fetches++;
            int j = -1;
            unsigned m = 0;
            bool parsed = sscanf(text + BANNER.size(), "T%d %u", &j, &m) == 2 && j >= 0 && j < THREADS;
            if (!parsed || (j == k ? m != n : m <= before[j])) {
                older++;
                if (first_taken.exchange(1) == 0)
                    first = std::string(message) + " -> " + (text + BANNER.size());
            }
            done[k] = n;
        }
    };
    std::vector<std::thread> threads;
    for (int k = 0; k < THREADS; k++)
        threads.emplace_back(run, k);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_GT(fetches.load(), 0);
    EXPECT_EQ(0, older.load()) << "of " << fetches.load() << " fetches, e.g. " << first;
}

} // namespace

// Shared pieces of the native unit tests: the fixed texts, an attached
// library over the OS double with a scripted server, and block sentinels.
#ifndef KOB_TESTS_UNIT_FIXTURE_H
#define KOB_TESTS_UNIT_FIXTURE_H

#include "os_double.h"
#include "kob/block.h"
#include "link/link.h"
#include "KOBDrv32.h"
#include "messages.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <string>
#include <vector>

namespace unit {

inline void *const MODULE = (void *)(uintptr_t)0x10000000;

inline const std::string &BANNER = kob::BANNER;
inline const std::string &MSG_LOCK = kob::MSG_LOCK_TIMEOUT;
inline const std::string &MSG_WAIT = kob::MSG_WAIT;
inline const std::string MSG_SEED = kob::msg_aborted("Mcommand", "sizeout too large");

inline constexpr uint32_t WAIT_FAILED = OS_WAIT_FAILED;
inline constexpr int32_t UNTOUCHED = -7777;   // out-parameter sentinel

// A test parameter name from any text: letters and digits kept, a minus
// sign before a digit spelt out, every run of anything else one underscore.
inline std::string param_name(const std::string &text)
{
    std::string n;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (c == '-' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9')
            n += "minus";
        else if (keep)
            n.push_back(c);
        else if (!n.empty() && n.back() != '_')
            n.push_back('_');
    }
    while (!n.empty() && n.back() == '_')
        n.pop_back();
    return n.empty() ? "_" : n;
}

// GetLastErrorText into a heap buffer of exactly 512 bytes, so that the
// sanitizer sees any write past it.
inline std::string fetch_error()
{
    std::vector<char> buf(KOB_ERROR_TEXT_SIZE, '#');
    EXPECT_EQ(0, GetLastErrorText(buf.data()));
    size_t n = strnlen(buf.data(), buf.size());
    EXPECT_LT(n, buf.size()) << "no NUL within 512 bytes";
    return std::string(buf.data(), n);
}

// Puts a known message into the error text without any OS call.
inline void seed_error_text()
{
    EXPECT_EQ(KOB_ERR_SIZEOUT_TOO_LARGE, Mcommand(nullptr, 121, nullptr, 0));
}

inline uint8_t sentinel_byte(size_t i)
{
    return (uint8_t)(0x5A + i * 13);
}

inline void fill_sentinels(unsigned char *block)
{
    for (size_t i = 0; i < sizeof dbl::s.block; i++)
        block[i] = sentinel_byte(i);
}

inline int32_t word_at(const unsigned char *block, unsigned offset)
{
    return kob_block_word(block, offset);
}

inline int32_t sentinel_word(unsigned offset)
{
    unsigned char b[4] = {sentinel_byte(offset), sentinel_byte(offset + 1),
                          sentinel_byte(offset + 2), sentinel_byte(offset + 3)};
    return kob_block_word(b, 0);
}

// What the scripted server writes when the request signal is set.
struct server_reply {
    int32_t result = 0;
    int32_t words[KOB_REPLY_WORDS_MAX] = {};   // offsets 8, 12, ..., 36
    std::string text;                          // at 512, with its NUL
};

// The library attached to the double with every object present; the block
// is then filled with sentinels and the record cleared. Waits return what
// lock_result and ack_result say; the server copies the request aside and
// writes `reply`.
class Attached : public ::testing::Test {
protected:
    uint32_t lock_result = 0, ack_result = 0;
    server_reply reply;
    bool served = false;
    unsigned char request[sizeof dbl::s.block] = {};   // block when the request signal was set
    unsigned char before[sizeof dbl::s.block] = {};

    // Between the double's reset and the attach (the call log's
    // environment, for one).
    virtual void before_attach() {}

    void SetUp() override
    {
        dbl::reset();
        before_attach();
        lock_result = ack_result = 0;
        reply = server_reply();
        served = false;
        ASSERT_TRUE(link_attach(MODULE));
        fill_sentinels(dbl::s.block);
        memcpy(before, dbl::s.block, sizeof before);
        dbl::s.released_block = false;
        dbl::s.calls.clear();
        dbl::s.os_calls = 0;
        dbl::s.fallible_calls = 0;
        dbl::s.on_wait = [this](dbl::object o, uint32_t) {
            if (o == dbl::LOCK)
                return lock_result;
            return o == dbl::ACKNOWLEDGE ? ack_result : 0u;
        };
        dbl::s.on_request = [this](unsigned char *b) {
            served = true;
            memcpy(request, b, sizeof request);
            kob_block_set_word(b, KOB_OFF_CODE, reply.result);
            for (unsigned i = 0; i < KOB_REPLY_WORDS_MAX; i++)
                kob_block_set_word(b, KOB_OFF_REPLY_WORDS + 4 * i, reply.words[i]);
            memcpy(b + KOB_OFF_REPLY_TEXT, reply.text.c_str(), reply.text.size() + 1);
        };
    }

    void TearDown() override
    {
        dbl::s.fail_at = 0;
        dbl::s.on_wait = nullptr;
        dbl::s.on_request = nullptr;
        link_detach(MODULE);
    }

    // The block as the call left it, before another client could get in.
    bool block_unchanged() const
    {
        return memcmp(before, dbl::block_as_left(), sizeof before) == 0;
    }

    void expect_lock_free() const
    {
        EXPECT_FALSE(dbl::s.lock_owned) << "the access lock was left held";
        EXPECT_EQ(0, dbl::s.bad_releases) << "the access lock was released while not held";
    }
};

} // namespace unit

#endif

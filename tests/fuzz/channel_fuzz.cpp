// Fuzz target of the request channel: arbitrary block contents, server
// replies, wait results and calls (which export, its arguments, sizes and
// channels, NULL or valid out-parameters) go through the real exports and
// GetLastErrorText over the OS double. Raw buffers are heap blocks of
// exactly the size the caller promises, and the 512-byte result of
// GetLastErrorText sits in a larger buffer with guard bytes, so every
// overrun is seen. Beyond memory safety it checks what must hold for any
// input: the lock is never left held or released unheld, out-parameters
// are written exactly when a reply came, and the status matches the waits.
#include "export_table.h"
#include "messages.h"
#include "os_double.h"
#include "kob/block.h"
#include "link/link.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

struct step_script {
    uint32_t lock = 0, ack = 0;
    bool server_writes = true;
    int32_t result = 0;
    int32_t words[KOB_REPLY_WORDS_MAX] = {};
    std::vector<uint8_t> text;   // written at 512, no NUL added
};

step_script script;
unsigned char before[sizeof dbl::s.block];    // the block before the call
unsigned char request[sizeof dbl::s.block];   // the block when the request signal was set

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "channel fuzz: %s\n", what);
        abort();
    }
}

void server(unsigned char *block)
{
    memcpy(request, block, sizeof request);
    if (!script.server_writes)
        return;
    kob_block_set_word(block, KOB_OFF_CODE, script.result);
    for (unsigned i = 0; i < KOB_REPLY_WORDS_MAX; i++)
        kob_block_set_word(block, KOB_OFF_REPLY_WORDS + 4 * i, script.words[i]);
    if (!script.text.empty())
        memcpy(block + KOB_OFF_REPLY_TEXT, script.text.data(), script.text.size());
}

void attach_once()
{
    static bool attached = false;
    if (attached)
        return;
    attached = true;
    dbl::reset();
    // Each step's checks read the block as the call left it.
    dbl::s.scramble_on_release = false;
    check(link_attach((void *)(uintptr_t)0x10000000), "attach failed");
    dbl::s.on_wait = [](dbl::object o, uint32_t) {
        if (o == dbl::LOCK)
            return script.lock;
        return o == dbl::ACKNOWLEDGE ? script.ack : 0u;
    };
    dbl::s.on_request = server;
}

uint32_t wait_result(FuzzedDataProvider &in)
{
    static const uint32_t usual[] = {0, 0, 0, 128, 258, OS_WAIT_FAILED};
    uint8_t pick = in.ConsumeIntegralInRange<uint8_t>(0, 6);
    return pick < 6 ? usual[pick] : in.ConsumeIntegral<uint32_t>();
}

int32_t some_int(FuzzedDataProvider &in, int32_t lo, int32_t hi)
{
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(lo, hi) : in.ConsumeIntegral<int32_t>();
}

// The text GetLastErrorText yields, checked for its bounds.
std::string fetch_error()
{
    enum { GUARD = 64 };
    std::vector<char> buf(GUARD + KOB_ERROR_TEXT_SIZE + GUARD, '\x5c');
    char *text = buf.data() + GUARD;
    check(GetLastErrorText(text) == 0, "GetLastErrorText did not return 0");
    for (size_t i = 0; i < GUARD; i++)
        check(buf[i] == '\x5c' && buf[GUARD + KOB_ERROR_TEXT_SIZE + i] == '\x5c',
              "GetLastErrorText wrote outside the 512 bytes");
    size_t n = strnlen(text, KOB_ERROR_TEXT_SIZE);
    check(n < KOB_ERROR_TEXT_SIZE, "no NUL within 512 bytes");
    check(strncmp(text, kob::BANNER.c_str(), kob::BANNER.size()) == 0, "banner missing");
    return std::string(text, n);
}

void script_step(FuzzedDataProvider &in)
{
    script = step_script();
    script.lock = wait_result(in);
    script.ack = wait_result(in);
    script.server_writes = in.ConsumeIntegralInRange<uint8_t>(0, 7) != 0;
    static const int32_t codes[] = {0, 0, 128, 258, -1, 3, 7};
    uint8_t pick = in.ConsumeIntegralInRange<uint8_t>(0, 7);
    script.result = pick < 7 ? codes[pick] : in.ConsumeIntegral<int32_t>();
    for (int32_t &w : script.words)
        w = in.ConsumeIntegral<int32_t>();
    size_t len = in.ConsumeIntegralInRange<size_t>(0, KOB_REPLY_TEXT_SIZE);
    script.text = in.ConsumeBytes<uint8_t>(len);
    if (in.ConsumeBool()) {
        // Arbitrary leftovers of an earlier exchange anywhere in the block.
        size_t at = in.ConsumeIntegralInRange<size_t>(0, sizeof dbl::s.block - 1);
        std::vector<uint8_t> junk = in.ConsumeBytes<uint8_t>(sizeof dbl::s.block - at);
        if (!junk.empty())
            memcpy(dbl::s.block + at, junk.data(), junk.size());
    }
}

// Runs one export with fuzzed arguments and checks its outcome.
void call_step(FuzzedDataProvider &in)
{
    const kob::export_row &r = export_rows[in.ConsumeIntegralInRange<int>(0, export_row_count - 1)];
    bool raw = is_raw(r);
    bool elements = r.kind == kob::KIND_RAW_ELEMENTS;
    kob::call_args args;
    args.values[0] = raw ? some_int(in, -3, 125) : in.ConsumeIntegral<int32_t>();
    args.values[1] = raw ? some_int(in, -3, 145) : in.ConsumeIntegral<int32_t>();
    args.channel = some_int(in, -2, 5);

    const int32_t UNTOUCHED = -0x1F2E3D4C;
    int32_t outs[8];
    for (int i = 0; i < 8; i++) {
        outs[i] = UNTOUCHED;
        args.out[i] = in.ConsumeBool() ? &outs[i] : nullptr;
    }
    // Raw buffers of exactly the promised size. For a count of 0 or less
    // the caller passes NULL or a small buffer that must stay untouched.
    size_t elem = elements ? sizeof(int32_t) : 1;
    int32_t sizeout = args.values[0], sizein = args.values[1];
    size_t out_n = raw && sizeout > 0 && sizeout <= KOB_RAW_REQUEST_MAX ? (size_t)sizeout : 0;
    size_t in_n = raw && sizein > 0 && sizein <= KOB_RAW_REPLY_MAX ? (size_t)sizein : 0;
    bool spare_out = !out_n && in.ConsumeBool();
    bool spare_in = !in_n && in.ConsumeBool();
    size_t out_bytes = (spare_out ? 16 : out_n) * elem;
    size_t in_bytes = (spare_in ? 16 : in_n) * elem;
    std::vector<uint8_t> command = in.ConsumeBytes<uint8_t>(out_bytes);
    command.resize(out_bytes);
    uint8_t *command_buf = out_bytes ? (uint8_t *)malloc(out_bytes) : nullptr;
    uint8_t *reply_buf = in_bytes ? (uint8_t *)malloc(in_bytes) : nullptr;
    if (command_buf)
        memcpy(command_buf, command.data(), out_bytes);
    if (reply_buf)
        memset(reply_buf, 0xA7, in_bytes);
    args.command = command_buf;
    args.reply = reply_buf;

    fetch_error();
    std::string text_before = fetch_error();   // a second fetch finds any cut made
    // Every step starts with a fresh exchange record, nothing owed: the
    // record's paths have their own tests, and this target checks what
    // reaches the block and back.
    memset(dbl::s.exchange, 0, sizeof dbl::s.exchange);
    dbl::s.calls.clear();
    memcpy(before, dbl::s.block, sizeof before);
    int32_t status = call_export(r, args);

    check(!dbl::s.lock_owned, "lock left held");
    check(dbl::s.bad_releases == 0, "lock released while not held");
    bool refused = (raw && (args.values[0] > KOB_RAW_REQUEST_MAX || args.values[1] > KOB_RAW_REPLY_MAX)) ||
                   (per_channel(r) && (uint32_t)args.channel >= KOB_NQ7_CHANNELS);
    bool locked = !refused && script.lock == 0;
    bool replied = locked && script.ack == 0;
    if (refused) {
        int32_t expected = !raw ? KOB_ERR_CHANNEL_RANGE
                           : args.values[0] > KOB_RAW_REQUEST_MAX ? KOB_ERR_SIZEOUT_TOO_LARGE
                                                          : KOB_ERR_SIZEIN_TOO_LARGE;
        check(status == expected, "refusal status");
        check(dbl::s.calls.empty(), "a refused call made an OS call");
    }
    else if (!locked)
        check(status == KOB_ERR_LOCK_TIMEOUT, "lock failure not 1000100");
    else if (!replied)
        // Any result of the acknowledge wait but 0 and a failed wait is a
        // time-out: an event's wait yields no other.
        check(status == (strcmp(r.name, "InitializeKOB") == 0 ? KOB_ERR_INIT_NO_ACK
                         : script.ack == OS_WAIT_FAILED       ? -1
                                                              : KOB_WAIT_TIMEOUT),
              "acknowledge failure status");
    else
        check(status == kob_block_word(dbl::s.block, KOB_OFF_CODE), "status is not the result code");

    for (int i = 0; i < 8; i++) {
        if (!args.out[i])
            continue;
        // A reply word is whatever stands in the block at its offset: the
        // server's word, or a leftover when the server wrote nothing.
        int32_t expected = UNTOUCHED;
        if (replied && i < out_count(r))
            expected = kob_block_word(dbl::s.block, r.out_offsets[i]);
        if (replied && i < out_count(r) && script.server_writes)
            check(expected == script.words[(r.out_offsets[i] - 8) / 4], "reply word overwritten");
        check(outs[i] == expected, "out-parameter");
    }
    if (reply_buf && (!replied || spare_in))
        for (size_t i = 0; i < in_bytes; i++)
            check(reply_buf[i] == 0xA7, "raw reply written without a reply or beyond its count");
    for (size_t i = 0; replied && i < in_n; i++) {
        int32_t got = elements ? ((const int32_t *)reply_buf)[i] : reply_buf[i];
        check(got == dbl::s.block[KOB_OFF_RAW_REPLY + i], "raw reply differs from the block");
    }
    // The raw request: the command's bytes (low 8 bits of elements), and
    // every other byte of the area as it was before the call.
    for (size_t i = 0; raw && locked && i < KOB_RAW_REQUEST_MAX; i++) {
        uint8_t expected = before[KOB_OFF_RAW_REQUEST + i];
        if (i < out_n)
            expected = elements ? (uint8_t)((const int32_t *)command_buf)[i] : command_buf[i];
        check(request[KOB_OFF_RAW_REQUEST + i] == expected, "raw request bytes");
    }

    std::string text_after = fetch_error();
    if (status == 0)
        check(text_after == text_before, "a success changed the error text");
    free(command_buf);
    free(reply_buf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    attach_once();
    FuzzedDataProvider in(data, size);
    int steps = in.ConsumeIntegralInRange<int>(1, 6);
    for (int i = 0; i < steps && in.remaining_bytes() > 0; i++) {
        script_step(in);
        call_step(in);
        if (in.ConsumeIntegralInRange<uint8_t>(0, 15) == 0)
            check(GetLastErrorText(nullptr) == 0, "GetLastErrorText(NULL) did not return 0");
    }
    return 0;
}

// Fuzz target of the simulator's command handling and its bus file parser.
// Input starting with 'B': the rest is a bus file; a bus that parses must
// print and parse back to the same text, and then serve a few requests.
// Input starting with 'C': the rest arrives on a control connection; each
// request line is run against the bus, which must stay consistent; a
// refused request must change nothing, and every reply is one JSON line.
// Any other input: the first 1024 bytes (zero-padded) are the request block
// as a client left it, the rest are 13-byte requests (selector, word 4,
// word 8, time step) served one after the other.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "bus_file.h"
#include "kob/block.h"
#include "commands.h"
#include "control.h"

using namespace kobsim;

namespace {

// Codes the selector picks from: every command, its neighbours and a few
// codes no client sends.
const int32_t codes[] = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 20, 21, 22, 23,
                         24, 25, 26, 27, 28, 29, 30, 31, 40, 41, 42, 43, 44, 51, 52, 53, 54, 55, 56,
                         57, 58, 59, 60, 61, 62, 70, 71, 72, 75, 76, 79, 80, 83, 84, 87, 88, 91, 92,
                         95, 96, 99, 100, 101, 102, 0, -1, 103, 50000, 50001, 49999, 50002};
const int ncodes = sizeof codes / sizeof codes[0];

void check_state(const server &s)
{
    if (s.nclients < 0 || s.nclients > CLIENTS_MAX) abort();
    if (!baud_rate_valid(s.b.baud)) abort();
    for (int i = 0; i < s.b.setup.count; i++) {
        const device_state &d = s.b.state[i];
        if (d.address < ADDRESS_MIN || d.address > ADDRESS_MAX) abort();
        if (bus_find(s.b, d.address) != i) abort();   // addresses stay unique
        if (d.mode < 0 || d.mode > 7) abort();
        for (int a = 0; a < DEVICE_MAX_AXES; a++)
            if (d.resolution[a] < 1 || d.resolution[a] > 16) abort();
    }
}

void serve_one(server &s, uint8_t *block, int64_t now, const fault_rule *rules, int nrules)
{
    static exchange e;
    uint8_t before[KOB_BLOCK_MIN_SIZE];
    memcpy(before, block, sizeof before);
    action a = serve_request(s, block, now, rules, nrules, e);
    (void)a;
    if (e.r.nwords < 0 || e.r.nwords > KOB_REPLY_WORDS_MAX || e.r.nraw < 0 || e.r.nraw > KOB_RAW_REPLY_BYTES) abort();
    write_reply(block, e.r);
    if (kob_block_word(block, 0) != e.r.result) abort();
    if (e.r.result != 0) {
        if (!memchr(block + KOB_OFF_REPLY_TEXT, 0, KOB_REPLY_TEXT_SIZE)) abort();
        if (block[KOB_OFF_REPLY_TEXT] == 0) abort();   // every failure says something
    } else if (e.r.nraw == 0 && memcmp(before + KOB_OFF_REPLY_TEXT, block + KOB_OFF_REPLY_TEXT, KOB_REPLY_TEXT_SIZE)) {
        abort();   // a success leaves the text area alone
    }
    // The request words a reply does not cover are left as the client wrote them.
    for (unsigned off = 8 + 4 * (unsigned)e.r.nwords; off < KOB_OFF_REPLY_TEXT; off++)
        if (before[off] != block[off]) abort();
    check_state(s);
}

void fuzz_bus_file(const uint8_t *data, size_t size)
{
    static bus_setup setup, again;
    static char error[256], text[BUS_MAX_DEVICES * 400 + 64], text2[sizeof text];
    if (!parse_bus_text((const char *)data, size, setup, error, sizeof error)) {
        if (!memchr(error, 0, sizeof error) || strncmp(error, "line ", 5) != 0) abort();
        return;
    }
    size_t n = format_bus_text(setup, text, sizeof text);
    if (!parse_bus_text(text, n, again, error, sizeof error)) abort();
    size_t n2 = format_bus_text(again, text2, sizeof text2);
    if (n != n2 || memcmp(text, text2, n) != 0) abort();
    static server s;
    server_load(s, setup, 0);
    uint8_t *block = (uint8_t *)calloc(1, KOB_BLOCK_MIN_SIZE);
    for (int i = 0; i < ncodes; i++) {
        kob_block_set_word(block, 0, i == 0 ? 2 : codes[i]);
        kob_block_set_word(block, 4, i == 0 ? 1 : setup.count ? setup.dev[i % setup.count].address : 1);
        kob_block_set_word(block, 8, i);
        serve_one(s, block, (int64_t)i * 1000000, nullptr, 0);
    }
    free(block);
}

void fuzz_control(const uint8_t *data, size_t size)
{
    static sim_state st;
    static server before;
    server_load(st.s, default_bus_setup(), 0);
    st.rules.clear();
    control_line_reader reader;
    int64_t now = 0;
    // Arrives in pieces of 1..16 bytes, as a pipe may hand them over.
    for (size_t i = 0; i < size;) {
        size_t n = 1 + data[i] % 16;
        if (n > size - i) n = size - i;
        reader.feed((const char *)data + i, n);
        i += n;
        std::string line;
        for (control_line_reader::status r; (r = reader.next(line)) != control_line_reader::NONE;) {
            if (r != control_line_reader::LINE) continue;
            if (line.size() > CONTROL_LINE_MAX || !control_text_valid(line)) abort();
            memcpy(&before, &st.s, sizeof before);
            size_t rules = st.rules.size();
            now += 1000000;
            control_outcome o = control_run(st, line, now);
            std::string reply = control_reply_line(o);
            if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1) abort();
            if (!control_json::accept(reply)) abort();
            if (!o.ok && (memcmp(&before, &st.s, sizeof before) != 0 || st.rules.size() != rules)) abort();
            check_state(st.s);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0 && data[0] == 'B') {
        fuzz_bus_file(data + 1, size - 1);
        return 0;
    }
    if (size > 0 && data[0] == 'C') {
        fuzz_control(data + 1, size - 1);
        return 0;
    }
    static server s;
    static fault_rule rules[2];
    rules[0] = {9, FAULT_FAIL, 0, 77, ""};
    memset(rules[0].message, 'f', sizeof rules[0].message);   // longer than the text area allows
    rules[1] = {11, FAULT_DELAY, 5, 0, "unused"};
    server_load(s, default_bus_setup(), 0);
    // Exactly 1024 bytes on the heap, so that ASan sees any write past the block.
    uint8_t *block = (uint8_t *)calloc(1, KOB_BLOCK_MIN_SIZE);
    size_t head = size < KOB_BLOCK_MIN_SIZE ? size : KOB_BLOCK_MIN_SIZE;
    memcpy(block, data, head);
    int64_t now = 0;
    for (size_t i = head; i + 13 <= size; i += 13) {
        int32_t w4, w8, dt;
        memcpy(&w4, data + i + 1, 4);
        memcpy(&w8, data + i + 5, 4);
        memcpy(&dt, data + i + 9, 4);
        uint8_t sel = data[i];
        int32_t code = sel < 0xF0 ? codes[sel % ncodes] : (int32_t)((uint32_t)w4 ^ (uint32_t)w8);
        kob_block_set_word(block, 0, code);
        kob_block_set_word(block, 4, w4);
        kob_block_set_word(block, 8, w8);
        now += (int64_t)(uint32_t)dt * 1000;
        serve_one(s, block, now, rules, 2);
    }
    free(block);
    return 0;
}

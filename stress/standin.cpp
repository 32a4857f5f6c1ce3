// Stand-in server role: the smallest server that keeps per-device state for
// the calls the clients check, counts register and unregister requests, and
// answers one command code late. It serves through the server skeleton
// (support/win32/server.h): it works out each reply when the request signal
// comes and writes it only after the delay, as a slow server would, so a
// late reply lands in whatever the block holds by then. Like the simulator
// it takes over the objects of a server that has ended while clients still
// hold them. It lets a fault be told apart from a fault of the simulator.
#include "stress.h"
#include "exports.h"
#include "kob/block.h"
#include "win32/server.h"

#include <stdio.h>
#include <string.h>
#include <map>

namespace stress {
namespace {

// How many request words (at 4, then 8) a command code's call sends, from
// the export list; -1 for a code no call sends.
int words_sent(int32_t code)
{
    for (const kob::export_row &r : kob::export_rows) {
        int span = kob::count_args(r, 'c') ? KOB_NQ7_CHANNELS : 1;
        if (r.kind != kob::KIND_TEXT && code >= r.code && code < r.code + span)
            return kob::count_args(r, 'v');
    }
    return -1;
}

class standin : public kob::server_handler {
public:
    std::map<int32_t, std::vector<int32_t>> infos;
    long registers = 0, unregisters = 0, answered = 0, delayed = 0;
    int32_t late_code = -1;
    uint32_t late_ms = 0;
    HANDLE trace = INVALID_HANDLE_VALUE;   // one line per request run, as the simulator writes them

    kob::server_action handle(uint8_t *block) override
    {
        trace_line(block);
        code_ = kob_block_word(block, KOB_OFF_CODE);
        replies_ = 0;
        echo_bytes_ = -1;
        result_ = work_out(block, code_, kob_block_word(block, KOB_OFF_WORD4), kob_block_word(block, KOB_OFF_WORD8));
        kob::server_action a;
        if (code_ == late_code) {
            delayed++;
            a.delay_ms = late_ms;
        }
        return a;
    }

    void reply(uint8_t *block) override
    {
        kob_block_set_word(block, KOB_OFF_CODE, result_);
        for (int i = 0; i < replies_; i++)
            kob_block_set_word(block, KOB_OFF_REPLY_WORDS + 4 * i, reply_[i]);
        if (echo_bytes_ >= 0)
            memcpy(block + KOB_OFF_RAW_REPLY, echo_, (size_t)echo_bytes_);
        if (result_)
            snprintf((char *)block + KOB_OFF_REPLY_TEXT, KOB_REPLY_TEXT_SIZE, "unknown command code %ld",
                     (long)code_);
        answered++;
        // Before the acknowledge signal: a request answered is in the trace
        // even when the stand-in is killed right after.
        if (trace != INVALID_HANDLE_VALUE) {
            DWORD wrote = 0;
            WriteFile(trace, line_.data(), (DWORD)line_.size(), &wrote, NULL);
        }
    }

private:
    std::string line_;

    // The request's line, made while the request is still in the block:
    // "T client=ID Name(code)" for a register or unregister request, else
    // "T client=- Name(code) req=W4,W8 bytes=HEX", the words the call sends.
    void trace_line(const uint8_t *block)
    {
        int32_t code = kob_block_word(block, KOB_OFF_CODE), w4 = kob_block_word(block, KOB_OFF_WORD4);
        char text[600];
        if (code == KOB_CMD_REGISTER || code == KOB_CMD_UNREGISTER) {
            snprintf(text, sizeof text, "0.000000 client=0x%08x %s(%ld)\r\n", (unsigned)w4,
                     code == KOB_CMD_REGISTER ? "Register" : "Unregister", (long)code);
            line_ = text;
            return;
        }
        int words = words_sent(code);
        snprintf(text, sizeof text, "0.000000 client=- Call(%ld) req=", (long)code);
        line_ = text;
        if (words != 0)
            line_ += std::to_string(w4);
        if (words < 0 || words == 2)
            line_ += "," + std::to_string(kob_block_word(block, KOB_OFF_WORD8));
        if (code == 13 || code == 14) {   // Mcommand, McommandLong: their raw bytes
            int32_t n = w4 < 0 ? 0 : (w4 > KOB_RAW_REQUEST_BYTES ? KOB_RAW_REQUEST_BYTES : w4);
            line_ += " bytes=";
            for (int32_t i = 0; i < n; i++) {
                snprintf(text, sizeof text, "%02x", block[KOB_OFF_RAW_REQUEST + i]);
                line_ += text;
            }
        }
        line_ += "\r\n";
    }

    std::map<int32_t, int32_t> q4_position_;
    std::map<int64_t, int32_t> nq7_position_;
    int32_t code_ = 0, result_ = 0, reply_[4] = {};
    int replies_ = 0;
    unsigned char echo_[KOB_RAW_REPLY_BYTES] = {};
    int32_t echo_bytes_ = -1;   // raw reply bytes to write, -1: none

    int32_t answer(std::initializer_list<int32_t> words)
    {
        for (int32_t w : words)
            reply_[replies_++] = w;
        return 0;
    }

    // The result of the request as it stands now, and its reply words.
    int32_t work_out(const uint8_t *block, int32_t code, int32_t w4, int32_t w8)
    {
        if (code == KOB_CMD_REGISTER)
            return registers++, 0;
        if (code == KOB_CMD_UNREGISTER)
            return unregisters++, 0;
        if (code == 29)                          // Q4SetPosition
            return q4_position_[w4] = w8, 0;
        if (code == 28)                          // Q4GetPosition
            return answer({q4_position_[w4]});
        if (code >= 88 && code <= 91)            // NQ7SetPosition, channel 0..3
            return nq7_position_[(int64_t)w4 * 4 + (code - 88)] = w8, 0;
        if (code >= 84 && code <= 87)            // NQ7GetPosition
            return answer({nq7_position_[(int64_t)w4 * 4 + (code - 84)]});
        if (code == 7 && infos.count(w4)) {      // GetDeviceInfo
            const std::vector<int32_t> &w = infos[w4];
            return answer({w[0], w[1], w[2], w[3]});
        }
        if (code == 24)                          // Q4GetMode
            return answer({0});
        if (code == 2)                           // InitializeKOB
            return 0;
        if (code == 13 || code == 14) {          // raw commands: an echo device
            int32_t out = w4 < 0 ? 0 : (w4 > KOB_RAW_REQUEST_BYTES ? KOB_RAW_REQUEST_BYTES : w4);
            int32_t in = w8 < 0 ? 0 : (w8 > KOB_RAW_REPLY_BYTES ? KOB_RAW_REPLY_BYTES : w8);
            memset(echo_, 0, sizeof echo_);
            memcpy(echo_, block + KOB_OFF_RAW_REQUEST, (size_t)(out < in ? out : in));
            echo_bytes_ = in;
            return 0;
        }
        return 99;
    }
};

} // namespace

int run_standin(const standin_options &o)
{
    standin s;
    s.late_code = (int32_t)o.delay_code;
    s.late_ms = (uint32_t)o.delay_ms;
    if (FILE *f = fopen(o.infos.c_str(), "r")) {
        long d, w[4];
        while (fscanf(f, "%ld %ld %ld %ld %ld", &d, &w[0], &w[1], &w[2], &w[3]) == 5)
            s.infos[(int32_t)d] = {(int32_t)w[0], (int32_t)w[1], (int32_t)w[2], (int32_t)w[3]};
        fclose(f);
    }

    if (!o.trace.empty()) {
        s.trace = CreateFileA(o.trace.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (s.trace == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "kobstress serve: cannot open the trace %s\n", o.trace.c_str());
            return 2;
        }
    }
    kob::server_objects objects;
    kob::server_options opt;
    opt.stop_name = STANDIN_STOP;
    // Objects that exist were left by a server of this repository that has
    // ended (the simulator or another stand-in): the skeleton begins on the
    // exchange record as a takeover.
    opt.adopts_own_objects = true;
    std::string error;
    if (!kob::server_create(objects, opt, &error)) {
        fprintf(stderr, "kobstress serve: %s\n", error.c_str());
        return 2;
    }
    if (!kob::server_announce(objects, true, 0, &error)) {
        fprintf(stderr, "kobstress serve: %s\n", error.c_str());
        kob::server_close(objects);
        return 2;
    }
    kob::server_serve(objects, s);

    if (FILE *f = o.counts.empty() ? NULL : fopen(o.counts.c_str(), "w")) {
        fprintf(f, "registers %ld\nunregisters %ld\nanswered %ld\ndelayed %ld\n", s.registers,
                s.unregisters, s.answered, s.delayed);
        fclose(f);
    }
    kob::server_close(objects);
    if (s.trace != INVALID_HANDLE_VALUE)
        CloseHandle(s.trace);
    return 0;
}

} // namespace stress

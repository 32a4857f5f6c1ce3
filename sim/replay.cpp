#include "replay.h"

#include <string.h>

#include <algorithm>

#include "kob/block.h"
#include "kob/commands.h"

namespace kobsim {

namespace {

const char HEX[] = "0123456789abcdef";

std::string hex(const std::vector<uint8_t> &b)
{
    std::string s;
    for (uint8_t c : b) {
        s.push_back(HEX[c >> 4]);
        s.push_back(HEX[c & 15]);
    }
    return s;
}

std::string words_text(const std::vector<int32_t> &w)
{
    std::string s = "[";
    for (size_t i = 0; i < w.size(); i++) s += (i ? "," : "") + std::to_string(w[i]);
    return s + "]";
}

bool is_client(int32_t code) { return code == KOB_CMD_REGISTER || code == KOB_CMD_UNREGISTER; }

// The moment a line's own request went out, or its settling ended: after
// the lock and the wait for an earlier reply.
uint64_t settled_at(const kob::log_line &l) { return l.mono_us + l.lock_us + l.before_us; }

// A recorded call from its line; false with the reason when the line does
// not fit its command.
bool recorded_from(const kob::log_line &l, recorded_call &c, std::string *error)
{
    const kob_command *cmd = kob_command_of(l.code);
    if (!cmd || l.call != cmd->name) {
        *error = "code " + std::to_string(l.code) + " is " + (cmd ? std::string(cmd->name) + "'s" : "no call's") +
                 ", not " + l.call + "'s";
        return false;
    }
    if ((int)l.req.size() != kob_command_words(*cmd)) {
        *error = l.call + " sends " + std::to_string(kob_command_words(*cmd)) + " request word(s), the line has " +
                 std::to_string(l.req.size());
        return false;
    }
    int32_t raw = (cmd->sends & KOB_SENDS_RAW) ? kob_raw_request_count(*cmd, l.req[0]) : 0;
    if ((int32_t)l.req_bytes.size() != raw) {
        *error = l.call + " with these words sends " + std::to_string(raw) + " raw byte(s), the line has " +
                 std::to_string(l.req_bytes.size());
        return false;
    }
    c.line = l.number;
    c.stream = l.session + "/" + std::to_string(l.tid);
    c.locked_us = l.mono_us + l.lock_us;
    c.key.code = l.code;
    c.key.words = l.req;
    c.key.bytes = l.req_bytes;
    c.answered = l.request == "answered";
    c.status = l.status;
    c.reply = l.reply;
    c.reply_bytes = l.reply_bytes;
    // 0, 128 and 258 bring no message of the server's: the log's text for
    // the last two is the library's own wait message.
    c.server_text = c.answered && l.has_text && l.status != 0 && l.status != 128 && l.status != 258;
    c.text = c.server_text ? l.text : "";
    c.reply_ms = (uint32_t)(l.reply_us / 1000);
    uint32_t in_time = kob_command_ack_ms(*cmd) - REPLAY_IN_TIME_MARGIN_MS;
    if (c.answered && c.reply_ms > in_time) c.reply_ms = in_time;
    return true;
}

// How long the reply of a call that got none in time is held back: until
// the log shows it taken by a later call (of any client), and at least past
// the call's own time-out.
uint32_t hold_for(const kob::log_line &l, const std::vector<kob::log_line> &lines)
{
    uint32_t least = kob_command_ack_ms(*kob_command_of(l.code)) + REPLAY_LATE_MARGIN_MS;
    if (l.sent_seq == 0) return least;
    uint64_t sent = settled_at(l);
    for (const kob::log_line &o : lines) {
        if (o.before != "late" || o.before_seq != l.sent_seq || o.mono_us < l.mono_us) continue;
        uint64_t taken = settled_at(o);
        uint64_t ms = taken > sent ? (taken - sent + 999) / 1000 : 0;
        return ms > least ? (uint32_t)std::min<uint64_t>(ms, UINT32_MAX) : least;
    }
    return least;
}

}  // namespace

std::string describe_key(const replay_key &k)
{
    const char *name = command_name(k.code);
    std::string s = std::string(name ? name : "unknown") + "(" + std::to_string(k.code) + ") req=" + words_text(k.words);
    if (!k.bytes.empty()) s += " bytes=" + hex(k.bytes);
    return s;
}

bool read_replay_log(const std::string &text, replay_log &out, std::string *error)
{
    std::vector<kob::log_line> lines;
    if (!kob::read_log(text, lines, error)) return false;
    // Nothing recorded: a replay of it would serve no one and never end.
    if (lines.empty()) {
        *error = "it has no line of a call log (the file is empty): nothing to replay";
        return false;
    }
    out = replay_log();
    // The sessions that will come: every one with a request that reached
    // the server, also when its load line is not in this file (a log
    // rotated while it ran keeps that line in FILE.1). A load that failed
    // before its register request never comes.
    std::vector<std::string> sessions;
    for (const kob::log_line &l : lines) {
        if (l.reached_server() && std::find(sessions.begin(), sessions.end(), l.session) == sessions.end())
            sessions.push_back(l.session);
        if (l.ev != "call" || !l.reached_server()) continue;
        recorded_call c;
        std::string why;
        if (!recorded_from(l, c, &why)) {
            *error = "line " + std::to_string(l.number) + ": " + why;
            return false;
        }
        if (!c.answered) c.hold_ms = hold_for(l, lines);
        out.calls.push_back(c);
    }
    out.sessions = (int)sessions.size();
    std::stable_sort(out.calls.begin(), out.calls.end(),
                     [](const recorded_call &a, const recorded_call &b) { return a.locked_us < b.locked_us; });
    // One at a time: each stream's calls are one run, without another's in
    // between.
    std::vector<std::string> done;
    for (size_t i = 0; i < out.calls.size(); i++) {
        const std::string &s = out.calls[i].stream;
        if (i > 0 && out.calls[i - 1].stream == s) continue;
        if (std::find(done.begin(), done.end(), s) != done.end()) out.one_at_a_time = false;
        done.push_back(s);
    }
    return true;
}

replay_key key_of_request(const uint8_t *block)
{
    replay_key k;
    k.code = kob_block_word(block, KOB_OFF_CODE);
    const kob_command *c = kob_command_of(k.code);
    int32_t w4 = kob_block_word(block, KOB_OFF_WORD4), w8 = kob_block_word(block, KOB_OFF_WORD8);
    if (!c || (c->sends & KOB_SENDS_WORD4)) k.words.push_back(w4);
    if (!c || (c->sends & KOB_SENDS_WORD8)) k.words.push_back(w8);
    if (c && (c->sends & KOB_SENDS_RAW)) {
        int32_t n = kob_raw_request_count(*c, w4);
        k.bytes.assign(block + KOB_OFF_RAW_REQUEST, block + KOB_OFF_RAW_REQUEST + n);
    }
    return k;
}

replay_matcher::replay_matcher(const replay_log &log, replay_order order, bool fast)
    : log_(log), order_(order), fast_(fast), served_(log.calls.size(), false)
{
}

replay_answer replay_matcher::from(const recorded_call &c)
{
    replay_answer a;
    a.matched = true;
    a.call = &c;
    memset(&a.r, 0, sizeof a.r);
    if (!c.answered) {
        // Held back past the caller's time-out; what it then says is
        // never read.
        a.delay_ms = c.hold_ms;
        return a;
    }
    a.r.result = c.status;
    a.r.nwords = (int)std::min<size_t>(c.reply.size(), KOB_REPLY_WORDS_MAX);
    for (int i = 0; i < a.r.nwords; i++) a.r.word[i] = c.reply[i];
    a.r.nraw = (int)std::min<size_t>(c.reply_bytes.size(), KOB_RAW_REPLY_BYTES);
    if (a.r.nraw) memcpy(a.r.raw, c.reply_bytes.data(), (size_t)a.r.nraw);
    // The message goes to 512 after the raw bytes, whose start it is when
    // both are there (they share the area).
    size_t n = std::min<size_t>(c.text.size(), KOB_REPLY_TEXT_SIZE - 1);
    if (n) memcpy(a.r.message, c.text.data(), n);
    a.delay_ms = fast_ ? 0 : c.reply_ms;
    return a;
}

replay_answer replay_matcher::answer(const replay_key &k)
{
    if (is_client(k.code)) {
        replay_answer a;
        a.matched = true;
        memset(&a.r, 0, sizeof a.r);
        return a;
    }
    const std::vector<recorded_call> &calls = log_.calls;
    size_t found = calls.size();
    std::string expected;
    if (order_ == REPLAY_STRICT) {
        if (next_ < calls.size() && calls[next_].key == k) found = next_++;
        else if (next_ < calls.size())
            expected = describe_key(calls[next_].key) + " (log line " + std::to_string(calls[next_].line) + ")";
        else
            expected = "no more calls (the log has " + std::to_string(calls.size()) + ")";
    } else {
        for (size_t i = 0; i < calls.size() && found == calls.size(); i++)
            if (!served_[i] && calls[i].key == k) found = i;
        for (size_t i = calls.size(); order_ == REPLAY_ANY && found == calls.size() && i-- > 0;)
            if (calls[i].key == k) found = i;   // all of its key used: the last one again
        if (found == calls.size()) {
            bool any = false;
            for (const recorded_call &c : calls) any = any || c.key == k;
            expected = any ? "no more calls of it (all of them were served)" : "no call of it in the log";
        }
    }
    if (found < calls.size()) {
        served_[found] = true;
        return from(calls[found]);
    }
    divergences_++;
    replay_answer a;
    memset(&a.r, 0, sizeof a.r);
    a.difference = "expected " + expected + ", received " + describe_key(k);
    if (order_ == REPLAY_STRICT && next_ < calls.size()) a.expected_line = calls[next_].line;
    a.r.result = RESULT_REPLAY_DIVERGED;
    std::string message = "replay diverged: " + a.difference;
    size_t n = std::min<size_t>(message.size(), KOB_REPLY_TEXT_SIZE - 1);
    memcpy(a.r.message, message.data(), n);
    return a;
}

bool replay_matcher::finished() const
{
    return std::find(served_.begin(), served_.end(), false) == served_.end();
}

std::vector<std::string> replay_matcher::unserved() const
{
    std::vector<std::string> v;
    for (size_t i = 0; i < served_.size(); i++)
        if (!served_[i])
            v.push_back("line " + std::to_string(log_.calls[i].line) + ": " + describe_key(log_.calls[i].key));
    return v;
}

}  // namespace kobsim

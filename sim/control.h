// The control channel's commands: one request line changes or shows the
// running simulator's bus and fault rules, one reply line (a JSON object)
// answers it. Portable, so that every command and every refusal is unit
// tested; the Win32 side (control_win32.cpp) carries the lines over the
// named pipe and runs each command under the guard it shares with the
// request loop.
#ifndef KOBSIM_CONTROL_H
#define KOBSIM_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"

namespace kobsim {

// Objects keep their keys in the order written: "address" and "family"
// first, as people read them.
using control_json = nlohmann::ordered_json;

// What the request loop and the control channel share.
struct sim_state {
    server s;
    std::vector<fault_rule> rules;
};

enum { CONTROL_LINE_MAX = 1024 };   // bytes of one request, its newline not counted

struct control_outcome {
    bool ok = false;
    control_json result;     // when ok
    std::string error;         // when not
    bool changed = false;      // the bus or the rules changed
    // `save`: the text to write to save_path, outside the guard
    // (control_finish_save), so that the request loop never waits for a disk.
    std::string save_path, save_text;
};

// Runs one request line (without its newline) against the state at time
// now_ns. A refused request changes nothing.
control_outcome control_run(sim_state &st, const std::string &line, int64_t now_ns);
// Writes a `save` outcome's file and sets its result or error; does nothing
// for other outcomes.
void control_finish_save(control_outcome &o);
// The reply line: {"ok":true,"result":...} or {"ok":false,"error":"..."},
// ended by "\n".
std::string control_reply_line(const control_outcome &o);
// A reply for a request refused before it was run (too long, not text).
control_outcome control_refusal(const std::string &error);

// The trace line of a control request that changed the bus or the rules
// (or was meant to and failed):
//   12.345678 control "move 1 1234" ok
//   12.400000 control "save /nowhere/x.bus" error="cannot write ..."
std::string control_trace_line(int64_t elapsed_ns, const std::string &line, const control_outcome &o);

// The command list (`help`), one usage line each.
const std::vector<std::string> &control_commands();

// The JSON of the whole state (`state`).
control_json control_state(const sim_state &st, int64_t now_ns);

// Splits what arrives on one connection into request lines: "\n" ends a
// line, a "\r" before it is dropped. A line longer than CONTROL_LINE_MAX
// bytes, or one that is not text (valid UTF-8 without control characters
// other than tab), is refused as a whole: one refusal, however it arrives.
class control_line_reader {
public:
    enum status {
        NONE,       // no whole line yet
        LINE,       // `line` holds a request
        TOO_LONG,   // a request was too long: refuse it (its rest up to its newline is dropped)
        NOT_TEXT,   // a request was not text: refuse it
    };
    void feed(const char *data, size_t n);
    status next(std::string &line);
    // Bytes of an unfinished line are waiting (a client that stops in the
    // middle of a request).
    bool partial() const { return !buffer_.empty() || dropping_; }

private:
    std::string buffer_;
    bool dropping_ = false;    // inside a too long line, up to its newline
};

// Is this text valid UTF-8 with no control characters but tab?
bool control_text_valid(const std::string &text);

}  // namespace kobsim

#endif

// The Simulator page's model: the command lines it sends down the
// simulator's control channel (one line per command, one JSON reply line
// each; support/control_reply.h reads the replies), built from the page's
// fields, and what it makes of the simulator's state. Plain C++.
#ifndef KOBPANEL_SIM_CONTROL_H
#define KOBPANEL_SIM_CONTROL_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control_reply.h"

namespace kobpanel {

// The page's commands from its fields. Numbers are checked here (decimal
// or 0x hex, as the simulator reads them) so that a typo gets its message at
// once; an empty channel field sends no channel. Each returns false and
// says why in *error.
bool make_move_command(const std::string &address, const std::string &channel, const std::string &position,
                       std::string *line, std::string *error);
bool make_speed_command(const std::string &address, const std::string &channel, const std::string &speed,
                        std::string *line, std::string *error);
// VALUE a number, or "output": the input loops the output back.
bool make_input_command(const std::string &address, const std::string &value, std::string *line,
                        std::string *error);
// add FAMILY ADDRESS [key=value...]: keys as in a bus file line.
bool make_add_command(const std::string &family, const std::string &address, const std::string &keys,
                      std::string *line, std::string *error);
bool make_remove_command(const std::string &address, std::string *line, std::string *error);
// kind: "delay" (rule CODE:MS), "no-answer" (CODE), "fail" (CODE:RESULT[:MESSAGE]).
bool make_fault_command(const std::string &kind, const std::string &rule, std::string *line, std::string *error);
// A command typed as it is: one line of printable text within the bound.
bool check_command_line(const std::string &text, std::string *line, std::string *error);

// The `state` result as the page lists it: per device its positions and
// speeds, and the values the device list does not show already.
struct sim_device {
    int address = 0;
    std::string family;
    std::string positions;      // "120", "0/10/-5/3" (one per position or channel)
    std::string speeds;         // counts per second, the same way
    std::string details;        // the rest: "mode=0, resolution=1, output=0, ..."
};
struct sim_state {
    bool valid = false;
    std::string error;
    int initialized = -1;       // 1 yes, 0 no, -1 not said
    int port = 0;               // 0: not said (not initialised)
    int baud = 0;
    int clients = -1;           // -1: not said
    std::vector<sim_device> devices;
    std::vector<std::string> rules;
};
sim_state parse_state(const nlohmann::ordered_json &result);

// A command's result as the page's reply box shows it, as text rather than
// JSON: a text as it is, a list one item a line, an object one "key: value"
// line per member (a list of values joined by ", ", "none" when empty; an
// object's members on indented lines below its key; a list of objects one
// indented line each, as key=value words). No newline at the end.
std::string reply_text(const nlohmann::ordered_json &result);
// "initialised on COM1, 9600 baud, 5 devices, 1 client, no fault rules".
std::string state_summary(const sim_state &s);

} // namespace kobpanel

#endif

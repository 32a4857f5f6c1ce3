// kobctl: parse the arguments of one export, call it, describe the outcome.
#ifndef KOBCTL_RUN_CALL_H
#define KOBCTL_RUN_CALL_H

#include <string>
#include <vector>

#include "commands.h"
#include "output.h"

namespace kobctl {

// The command-line arguments a row takes: its parameters that are not
// out-parameters, in call order.
std::vector<const param *> cli_params(const command &c);
// "Q4GetPosition DEVICE -> position"
std::string usage_line(const command &c);

// Fills frame from args (the in-parameters in order). false with a message
// in why when an argument is missing, extra or malformed.
bool parse_call(const command &c, const std::vector<std::string> &args,
                call_frame &frame, std::string &why);
// Makes the call and gathers status, out-parameters and, for a non-zero
// status, the error text.
call_outcome run_call(const command &c, call_frame &frame);

} // namespace kobctl

#endif

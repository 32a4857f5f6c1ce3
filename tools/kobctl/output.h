// kobctl output: the outcome of one call, printed as text or as JSON.
#ifndef KOBCTL_OUTPUT_H
#define KOBCTL_OUTPUT_H

#include <stdint.h>
#include <string>
#include <vector>

namespace kobctl {

// One named value of a call: a scalar, a list (raw bytes) or a text.
struct named_value {
    std::string name;
    enum { NUMBER, LIST, TEXT } type = NUMBER;
    int32_t number = 0;
    std::vector<int32_t> list;
    std::string text;
};

struct call_outcome {
    std::string name;
    std::vector<std::string> c_args;   // arguments as the C call reads: "1", "&position"
    std::vector<named_value> inputs;
    int32_t status = 0;
    std::vector<named_value> outputs;
    bool has_error_text = false;
    std::string error_text;            // what GetLastErrorText returned
};

// Symbolic name of a status code the library itself produces, or "".
const char *status_name(int32_t status);

std::string json_string(const std::string &s);
std::string json_value(const named_value &v);
std::string to_json(const call_outcome &o);
// "Q4GetPosition(1, &position) = 0" and then one indented line per output
// and the error text.
std::string to_text(const call_outcome &o);

// Byte list in the form the tool reads and prints: "0x10 0x02".
std::string hex_list(const std::vector<int32_t> &v);

} // namespace kobctl

#endif

// kobctl: calls the exports of the KOB bus library from the command line.
//
//   kobctl [--json] EXPORT ARGS...    one call, named after the export
//   kobctl [--json] scan [--init V1 V2]
//   kobctl [--json] watch DEVICE [--count N] [--interval MS]
//   kobctl --help
//
// Exit status: 0 when the call returned 0, 1 for any other status, 2 for
// bad arguments.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "bus_view.h"
#include "commands.h"
#include "output.h"
#include "parse.h"
#include "run_call.h"

namespace {

using namespace kobctl;

const int EXIT_STATUS_NOT_ZERO = 1;
const int EXIT_BAD_ARGUMENTS = 2;

void print_help(FILE *to)
{
    fputs("usage: kobctl [--json] COMMAND ARGS...\n"
          "\n"
          "Calls the KOB bus library. Loading the library starts the bus server\n"
          "when none runs; the server keeps running after kobctl exits.\n"
          "Numbers are decimal or 0x hexadecimal, signed 32-bit. Byte lists are\n"
          "values separated by commas or blanks (\"0x10,0x01\", \"\" for none).\n"
          "Every call prints its status, each out-parameter by name and, when\n"
          "the status is not 0, the text GetLastErrorText returns.\n"
          "Exit status: 0 for status 0, 1 for any other status, 2 for bad arguments.\n"
          "\n"
          "Options:\n"
          "  --json        machine-readable output (watch: one object per line)\n"
          "  --help, -h    this list\n"
          "\n"
          "Views of the bus:\n"
          "  scan [--init VALUE1 VALUE2]\n"
          "      initialise the bus if it is not (InitializeKOB with the given values,\n"
          "      default 1 0), then list every device: address, family, info words,\n"
          "      mode, resolution and position\n"
          "  watch DEVICE [--count N] [--interval MS]\n"
          "      print the device's positions every MS ms (default 500), N times\n"
          "      (default: until Ctrl-C)\n"
          "\n"
          "Exports (names are case-insensitive; -> lists the out-parameters):\n",
          to);
    for (const command &c : commands()) {
        std::string line = "  " + usage_line(c);
        const size_t column = 46;
        if (*c.summary) {
            if (line.size() < column)
                line.resize(column, ' ');
            else
                line += "\n" + std::string(column, ' ');
            line += std::string("  ") + c.summary;
        }
        fprintf(to, "%s\n", line.c_str());
    }
}

int bad_arguments(const std::string &why)
{
    fprintf(stderr, "kobctl: %s\n(kobctl --help lists every command)\n", why.c_str());
    return EXIT_BAD_ARGUMENTS;
}

// Splits "--name [value...]" options off the positional arguments. Negative
// numbers begin with a single '-', so only "--" starts an option.
struct option_kind { const char *name; int values; };
bool split_options(const std::vector<std::string> &in, const std::vector<option_kind> &known,
                   std::vector<std::string> &positional,
                   std::vector<std::pair<std::string, std::vector<std::string>>> &options,
                   std::string &why)
{
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i].compare(0, 2, "--") != 0) {
            positional.push_back(in[i]);
            continue;
        }
        const option_kind *kind = nullptr;
        for (const option_kind &k : known)
            if (in[i] == k.name)
                kind = &k;
        if (!kind) {
            why = "unknown option " + in[i];
            return false;
        }
        if (i + kind->values >= in.size() && kind->values > 0) {
            why = std::string(kind->name) + " needs " + std::to_string(kind->values) +
                  (kind->values == 1 ? " value" : " values");
            return false;
        }
        std::vector<std::string> values(in.begin() + i + 1, in.begin() + i + 1 + kind->values);
        options.push_back({kind->name, values});
        i += kind->values;
    }
    return true;
}

int run_scan(const std::vector<std::string> &args, bool json)
{
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::vector<std::string>>> options;
    std::string why;
    if (!split_options(args, {{"--init", 2}}, positional, options, why))
        return bad_arguments("scan: " + why);
    if (!positional.empty())
        return bad_arguments("scan takes no arguments besides --init VALUE1 VALUE2");
    scan_options opt;
    for (auto &o : options) {
        if (!parse_int32(o.second[0], opt.init_value1, why) ||
            !parse_int32(o.second[1], opt.init_value2, why))
            return bad_arguments("scan: --init: " + why);
    }
    return scan_bus(opt, json) == 0 ? 0 : EXIT_STATUS_NOT_ZERO;
}

int run_watch(const std::vector<std::string> &args, bool json)
{
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::vector<std::string>>> options;
    std::string why;
    if (!split_options(args, {{"--count", 1}, {"--interval", 1}}, positional, options, why))
        return bad_arguments("watch: " + why);
    if (positional.size() != 1)
        return bad_arguments("watch takes one argument, DEVICE; usage: watch DEVICE [--count N] [--interval MS]");
    watch_options opt;
    if (!parse_int32(positional[0], opt.device, why))
        return bad_arguments("watch: argument DEVICE: " + why);
    for (auto &o : options) {
        int64_t v;
        bool count = o.first == "--count";
        if (!parse_int(o.second[0], count ? 1 : 10, count ? 1000000000 : 3600000, v, why))
            return bad_arguments("watch: " + o.first + ": " + why);
        (count ? opt.count : opt.interval_ms) = (int)v;
    }
    return watch_device(opt, json) == 0 ? 0 : EXIT_STATUS_NOT_ZERO;
}

int run_export(const command &c, const std::vector<std::string> &args, bool json)
{
    call_frame frame;
    std::string why;
    if (!parse_call(c, args, frame, why))
        return bad_arguments(why);
    call_outcome o = run_call(c, frame);
    std::string shown = json ? to_json(o) + "\n" : to_text(o);
    fputs(shown.c_str(), stdout);
    return o.status == KOB_OK ? 0 : EXIT_STATUS_NOT_ZERO;
}

} // namespace

int main(int argc, char **argv)
{
    bool json = false;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--json") {
            json = true;
        } else if (a == "--help" || a == "-h" || (rest.empty() && strcasecmp(a.c_str(), "help") == 0)) {
            print_help(stdout);
            return 0;
        } else {
            rest.push_back(a);
        }
    }
    if (rest.empty()) {
        print_help(stderr);
        return EXIT_BAD_ARGUMENTS;
    }
    std::string name = rest[0];
    std::vector<std::string> args(rest.begin() + 1, rest.end());
    int status;
    if (strcasecmp(name.c_str(), "scan") == 0)
        status = run_scan(args, json);
    else if (strcasecmp(name.c_str(), "watch") == 0)
        status = run_watch(args, json);
    else if (const command *c = find_command(name))
        status = run_export(*c, args, json);
    else
        status = bad_arguments("unknown command '" + name + "'");
    fflush(stdout);
    return status;
}

// The panel's command line (options.h).
#include "options.h"

#include "model.h"
#include "number.h"

namespace kobpanel {

namespace {

// On entry *i is the option's own index. It is moved on to the value, so the caller's loop goes on
// with the option after it. On failure *value keeps its default; when nothing follows the name, *i
// stays where it was and the message gives the range.
bool take_number(const std::vector<std::string> &args, size_t *i, int32_t lo, int32_t hi, int *value,
                 std::string *error)
{
    const std::string &name = args[*i];
    if (*i + 1 >= args.size()) {
        *error = name + " needs a value (" + std::to_string(lo) + ".." + std::to_string(hi) + ")";
        return false;
    }
    int32_t v = 0;
    if (!parse_int32(args[++*i], lo, hi, &v, name, error))
        return false;
    *value = v;
    return true;
}

// Splits at the first lower-case x, so "1000x700" gives 1000 and 700. Both halves are parsed
// before either is stored: a bad height leaves the width at 0 as well, which stands for the
// default size.
bool take_size(const std::string &text, options *o)
{
    size_t x = text.find('x');
    if (x == std::string::npos)
        return false;
    int32_t w = 0, h = 0;
    if (kobsupport::parse_integer(text.substr(0, x), 400, 10000, w) != kobsupport::number_error::none ||
        kobsupport::parse_integer(text.substr(x + 1), 300, 10000, h) != kobsupport::number_error::none)
        return false;
    o->width = w;
    o->height = h;
    return true;
}

} // namespace

// Stops at the first bad argument with error set; what was read before it stays in the result. An
// option given twice takes its last value. --help does not end the loop, so help and error can
// both be set.
options parse_options(const std::vector<std::string> &args)
{
    options o;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (a == "--help" || a == "-h" || a == "/?") {
            o.help = true;
        } else if (a == "--interval") {
            if (!take_number(args, &i, 10, 60000, &o.interval_ms, &o.error))
                return o;
        } else if (a == "--settings-interval") {
            if (!take_number(args, &i, 100, 600000, &o.settings_ms, &o.error))
                return o;
        } else if (a == "--plot-seconds") {
            if (!take_number(args, &i, 5, 3600, &o.plot_seconds, &o.error))
                return o;
        } else if (a == "--size") {
            // The bounds test must come first: only then may ++i step on to the value.
            if (i + 1 >= args.size() || !take_size(args[++i], &o)) {
                o.error = "--size needs WIDTHxHEIGHT, e.g. 1000x700 (at least 400x300)";
                return o;
            }
        } else {
            o.error = "unknown option '" + a + "'";
            return o;
        }
    }
    return o;
}

// The limits and defaults are written out by hand here. A change to the ranges in parse_options,
// the defaults in options.h or the panel's default size has to be repeated in this text.
const char *usage_text()
{
    return "kobpanel [--interval MS] [--settings-interval MS] [--plot-seconds S] [--size WxH]\n"
           "\n"
           "A live view of the KOB bus through KOBDrv32.dll (beside kobpanel.exe).\n"
           "\n"
           "  --interval MS           read the selected device's positions and inputs every MS ms\n"
           "                          (10..60000, default 100)\n"
           "  --settings-interval MS  read its other values and information every MS ms\n"
           "                          (100..600000, default 1000)\n"
           "  --plot-seconds S        the plot shows the last S seconds (5..3600, default 30)\n"
           "  --size WxH              the window's size in pixels (default 1000x720)\n"
           "\n"
           "Exit status: 0 closed, 2 bad command line, 3 KOBDrv32.dll could not be loaded,\n"
           "4 its server KOBSrv32.EXE could not be started.";
}

} // namespace kobpanel

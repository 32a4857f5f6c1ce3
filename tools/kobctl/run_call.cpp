/*
 * Matches command-line words to the in-parameters of one command row, makes the call and describes
 * what came back. parse_call stores each argument in the frame slot that has its parameter's index
 * in c.params; run_call passes that same frame to the row's call function and walks the same list
 * again to collect inputs and outputs. A frame must therefore have gone through parse_call with
 * success before run_call gets it. Both look at fixed positions: the size of a list parameter is
 * taken from the slot directly after the list, so a row must keep the two side by side.
 */
#include "run_call.h"

#include <ctype.h>

#include "parse.h"

namespace kobctl {

namespace {

bool is_out(param_kind k) { return k == OUT_INT || k == OUT_BYTES || k == OUT_LONGS || k == OUT_TEXT; }

// A first letter gets no underscore in front, and capitals in a row are each split off: "deviceID"
// becomes DEVICE_I_D.
std::string upper(const char *s)
{
    std::string r;
    for (; *s; ++s) {
        // camelCase names read as CAMEL_CASE in the usage line
        if (isupper((unsigned char)*s) && !r.empty())
            r += '_';
        r += (char)toupper((unsigned char)*s);
    }
    return r;
}

// Reply elements the call filled: sizein of them, none for a negative size.
size_t reply_count(const call_frame &f, int sizein_index)
{
    // The size is what the user typed, so it can be negative or huge; cast to size_t unchecked, -1
    // would become an enormous loop limit.
    int32_t n = f.word[sizein_index];
    if (n < 0)
        return 0;
    return n > KOB_RAW_REPLY_MAX ? KOB_RAW_REPLY_MAX : (size_t)n;
}

// Zero when the size lies outside 0 to KOB_RAW_REQUEST_MAX. Otherwise it is the size itself, cut
// to the buffer, which parse_call pads with zeros: the list 1,2 with a size of 4 shows as 1,2,0,0.
size_t in_count(const call_frame &f, param_kind kind, int sizeout_index)
{
    size_t have = kind == IN_BYTES ? f.bytes_in.size() : f.longs_in.size();
    int32_t n = f.word[sizeout_index];
    if (n < 0 || n > KOB_RAW_REQUEST_MAX)
        return 0;
    return (size_t)n < have ? (size_t)n : have;
}

} // namespace

// The pointers point into c.params, so the row must outlive the result, and parse_call can
// subtract to find a parameter's index.
std::vector<const param *> cli_params(const command &c)
{
    std::vector<const param *> r;
    for (const param &p : c.params)
        if (!is_out(p.kind))
            r.push_back(&p);
    return r;
}

std::string usage_line(const command &c)
{
    std::string r = c.name;
    for (const param *p : cli_params(c))
        r += " " + upper(p->name);
    std::string outs;
    for (const param &p : c.params)
        if (is_out(p.kind))
            outs += (outs.empty() ? "" : ", ") + std::string(p.name);
    if (!outs.empty())
        r += "  -> " + outs;
    return r;
}

bool parse_call(const command &c, const std::vector<std::string> &args,
                call_frame &frame, std::string &why)
{
    std::vector<const param *> wanted = cli_params(c);
    if (args.size() != wanted.size()) {
        why = std::string(c.name) + " takes " + std::to_string(wanted.size()) +
              (wanted.size() == 1 ? " argument" : " arguments") + ", got " +
              std::to_string(args.size()) + "; usage: " + usage_line(c);
        return false;
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
        const param *p = wanted[i];
        // The slot counts out-parameters too, while i does not: in a row with an out-parameter
        // first, args[0] goes to slot 1.
        size_t slot = (size_t)(p - &c.params[0]);
        std::string bad;
        bool ok = true;
        std::vector<int64_t> list;
        switch (p->kind) {
        case IN_INT:
            ok = parse_int32(args[i], frame.word[slot], bad);
            break;
        case IN_BYTES:
            ok = parse_list(args[i], 0, 255, list, bad);
            // Room for every byte the call may read, whatever sizeout says.
            frame.bytes_in.assign(list.size() > KOB_RAW_REQUEST_MAX ? list.size() : KOB_RAW_REQUEST_MAX, 0);
            for (size_t k = 0; k < list.size(); ++k)
                frame.bytes_in[k] = (unsigned char)list[k];
            break;
        case IN_LONGS:
            ok = parse_list(args[i], INT32_MIN, INT32_MAX, list, bad);
            frame.longs_in.assign(list.size() > KOB_RAW_REQUEST_MAX ? list.size() : KOB_RAW_REQUEST_MAX, 0);
            for (size_t k = 0; k < list.size(); ++k)
                frame.longs_in[k] = (int32_t)list[k];
            break;
        default:
            break;
        }
        // On failure the frame keeps what earlier arguments put there, so it must not be used for
        // a call.
        if (!ok) {
            why = std::string(c.name) + ": argument " + upper(p->name) + ": " + bad;
            return false;
        }
    }
    return true;
}

call_outcome run_call(const command &c, call_frame &frame)
{
    call_outcome o;
    o.name = c.name;
    o.status = c.call(frame);
    for (size_t i = 0; i < c.params.size(); ++i) {
        const param &p = c.params[i];
        named_value v;
        v.name = p.name;
        switch (p.kind) {
        case IN_INT:
            v.number = frame.word[i];
            o.c_args.push_back(std::to_string(v.number));
            o.inputs.push_back(v);
            continue;
        case IN_BYTES:
        case IN_LONGS:
            // Shown as the elements the call sends: the first sizeout.
            for (size_t k = 0; k < in_count(frame, p.kind, (int)i + 1); ++k)
                v.list.push_back(p.kind == IN_BYTES ? frame.bytes_in[k] : frame.longs_in[k]);
            v.type = named_value::LIST;
            o.c_args.push_back(p.name);
            o.inputs.push_back(v);
            continue;
        case OUT_INT:
            v.number = frame.word[i];
            break;
        case OUT_BYTES:
        case OUT_LONGS:
            v.type = named_value::LIST;
            for (size_t k = 0; k < reply_count(frame, (int)i + 1); ++k)
                v.list.push_back(p.kind == OUT_BYTES ? frame.bytes_out[k] : frame.longs_out[k]);
            break;
        case OUT_TEXT:
            v.type = named_value::TEXT;
            v.text = frame.text;
            break;
        }
        // Written as the C call would have it: an integer result is passed by address
        // ("&position"), while arrays and texts go by their bare name. Outputs are listed even
        // when the status is an error.
        o.c_args.push_back(p.kind == OUT_INT ? "&" + v.name : v.name);
        o.outputs.push_back(v);
    }
    // The buffer starts zeroed, so the text is an empty string if nothing is written to it.
    if (o.status != KOB_OK) {
        char text[KOB_ERROR_TEXT_SIZE] = {};
        GetLastErrorText(text);
        o.has_error_text = true;
        o.error_text = text;
    }
    return o;
}

} // namespace kobctl

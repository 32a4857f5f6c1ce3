/*
 * Turns bus file text into a bus_setup and back, and tells from a path alone whether it names a
 * device. Text is taken line by line: each line is split into a verb and key=value words, and a
 * device's words are checked against one table of keys, families and ranges before the device is
 * appended to the setup. A parser object carries the output, the error buffer and the line number
 * through these steps, and the first error ends the parse. The writer emits only keys that the
 * table accepts for the family, so both directions must change together.
 */
#include "bus_file.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>

#include "number.h"

namespace kobsim {

namespace {

// Holds references to the caller's storage, so it must not outlive the call that made it. A line
// of 0 means the text has no line numbers, and error_at then leaves out the "line N: " prefix.
struct parser {
    bus_setup &out;
    char *error;
    size_t error_size;
    int line;
};

// Returns false in every case, so a caller can report and fail in one statement. The attribute
// makes the compiler check the arguments against the format, which is the second parameter.
bool error_at(parser &p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool error_at(parser &p, const char *fmt, ...)
{
    // A longer message is cut to 399 characters here and then again to the caller's buffer;
    // vsnprintf and snprintf end the text with a NUL both times.
    char text[400];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (p.line > 0) snprintf(p.error, p.error_size, "line %d: %s", p.line, text);
    else snprintf(p.error, p.error_size, "%s", text);
    return false;
}

using kobsupport::describe;
using kobsupport::number_error;
using kobsupport::parse_integer;

// Ignores case, so "nq7" is accepted. `f` is left alone when nothing matches.
bool parse_family(const std::string &s, family &f)
{
    static const family all[] = {FAMILY_Q4, FAMILY_P6, FAMILY_LX9, FAMILY_NQ7};
    for (family x : all)
        if (strcasecmp(s.c_str(), family_name(x)) == 0) {
            f = x;
            return true;
        }
    return false;
}

// A value key of a family: where it goes in the setup and its range.
struct value_key {
    const char *name;       // with "N" standing for a channel 0..3
    unsigned families;      // bit (1 << family)
    int32_t lo, hi;
    // Each row sets either `word` or `array` and leaves the other null; set_value tests `word`
    // first, and `axis` counts only for arrays.
    int32_t device_setup::*word;        // a single word, or
    int32_t (device_setup::*array)[DEVICE_MAX_AXES];   // one word per axis
    int axis;               // fixed axis; -1 = all, -2 = from the "N"
};

const unsigned Q4 = 1u << FAMILY_Q4, P6 = 1u << FAMILY_P6, LX9 = 1u << FAMILY_LX9, NQ7 = 1u << FAMILY_NQ7;
const int32_t ANY_LO = INT32_MIN, ANY_HI = INT32_MAX;

// The first row that fits both family and key wins, so a name may recur only for different
// families, as "mode" does: 0..3 for Q4 and NQ7, 0..7 for LX9. LX9 counts its axes from 1 in the
// text, so position1 goes to index 0, while NQ7 channels count from 0.
const value_key value_keys[] = {
    {"model", Q4 | P6 | LX9 | NQ7, ANY_LO, ANY_HI, &device_setup::model, nullptr, 0},
    {"serial", Q4 | P6 | LX9 | NQ7, ANY_LO, ANY_HI, &device_setup::serial, nullptr, 0},
    {"version", Q4 | P6 | LX9 | NQ7, ANY_LO, ANY_HI, &device_setup::version, nullptr, 0},
    {"mode", Q4 | NQ7, 0, 3, &device_setup::mode, nullptr, 0},
    {"mode", LX9, 0, 7, &device_setup::mode, nullptr, 0},
    {"resolution", Q4 | LX9, 1, 16, nullptr, &device_setup::resolution, 0},
    {"resolution", NQ7, 1, 16, nullptr, &device_setup::resolution, -1},
    {"resolutionN", NQ7, 1, 16, nullptr, &device_setup::resolution, -2},
    {"position", Q4, ANY_LO, ANY_HI, nullptr, &device_setup::position, 0},
    {"speed", Q4, ANY_LO, ANY_HI, nullptr, &device_setup::speed, 0},
    {"position1", LX9, ANY_LO, ANY_HI, nullptr, &device_setup::position, 0},
    {"position2", LX9, ANY_LO, ANY_HI, nullptr, &device_setup::position, 1},
    {"speed1", LX9, ANY_LO, ANY_HI, nullptr, &device_setup::speed, 0},
    {"speed2", LX9, ANY_LO, ANY_HI, nullptr, &device_setup::speed, 1},
    {"positionN", NQ7, ANY_LO, ANY_HI, nullptr, &device_setup::position, -2},
    {"speedN", NQ7, ANY_LO, ANY_HI, nullptr, &device_setup::speed, -2},
    {"cmr", NQ7, 0, 255, nullptr, &device_setup::cmr, -1},
    {"cmrN", NQ7, 0, 255, nullptr, &device_setup::cmr, -2},
    {"input", P6, 0, 255, &device_setup::input, nullptr, 0},
    {"input", LX9, 0, 65535, &device_setup::input, nullptr, 0},
    {"output", P6, 0, 255, &device_setup::output, nullptr, 0},
    {"output", LX9, 0, 65535, &device_setup::output, nullptr, 0},
    {"motors", P6, 0, 15, &device_setup::motors, nullptr, 0},
    {"initial_output", P6, 0, 255, &device_setup::initial_output, nullptr, 0},
    {"initial_output", LX9, 0, 65535, &device_setup::initial_output, nullptr, 0},
    {"initial_motors", P6, 0, 15, &device_setup::initial_motors, nullptr, 0},
};

// Matches `key` against a table name; "N" in the name matches one digit
// 0..3, returned in `channel`.
bool key_matches(const char *name, const std::string &key, int &channel)
{
    // For "positionN" the length is 9: "position2" matches and gives channel 2, while "position"
    // and "position12" fail on length and "position4" on its digit. Table names must not be empty,
    // since the last character is read unchecked.
    size_t n = strlen(name);
    if (name[n - 1] != 'N') return key == name;
    if (key.size() != n || key.compare(0, n - 1, name, n - 1) != 0) return false;
    char d = key[n - 1];
    if (d < '0' || d > '3') return false;
    channel = d - '0';
    return true;
}

bool set_value(parser &p, device_setup &d, const std::string &key, const std::string &value)
{
    // Handled before the table, whose "input" rows take numbers only. For the other families the
    // word falls through and is reported as an unknown key.
    if (key == "input" && (d.fam == FAMILY_P6 || d.fam == FAMILY_LX9) && value == "output") {
        d.input_loopback = true;
        return true;
    }
    for (const value_key &k : value_keys) {
        int channel = 0;
        // A key that exists only for another family is passed over, so it ends in the unknown key
        // error rather than a range error.
        if (!(k.families & (1u << d.fam)) || !key_matches(k.name, key, channel)) continue;
        int32_t v = 0;
        number_error e = parse_integer(value, k.lo, k.hi, v);
        if (e != number_error::none)
            return error_at(p, "%s: %s", key.c_str(), describe(e, value, k.lo, k.hi).c_str());
        if (k.word) {
            d.*k.word = v;
        } else if (k.axis == -1) {
            // Words apply in the order written: on NQ7, "resolution=4 resolution2=8" leaves
            // channel 2 at 8, but the reverse order sets it back to 4.
            for (int a = 0; a < DEVICE_MAX_AXES; a++) (d.*k.array)[a] = v;
        } else {
            (d.*k.array)[k.axis == -2 ? channel : k.axis] = v;
        }
        // A fixed input value and the loopback exclude each other, so giving a number switches the
        // loopback off.
        if (key == "input") d.input_loopback = false;
        return true;
    }
    return error_at(p, "unknown key '%s' for %s", key.c_str(), family_article(d.fam));
}

struct word {
    std::string key, value;
};

// Splits at blanks, tabs and carriage returns; the last makes CRLF files work. The first word
// becomes the verb and needs no '=': "device address=1" gives the verb "device" and one pair.
// `words` must have room for `max` entries.
bool split_words(parser &p, const std::string &line, std::string &verb, word *words, int &n, int max)
{
    size_t i = 0;
    n = 0;
    verb.clear();
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') i++;
        // Only blanks were left at the end of the line.
        if (start == i) break;
        std::string w = line.substr(start, i - start);
        if (verb.empty()) {
            verb = w;
            continue;
        }
        // The first '=' divides the word, so a value may hold further ones or be empty, but a key
        // may not be empty.
        size_t eq = w.find('=');
        if (eq == std::string::npos || eq == 0) return error_at(p, "expected key=value, got '%s'", w.c_str());
        if (n == max) return error_at(p, "too many words");
        std::string key = w.substr(0, eq);
        // Compares the exact spelling, so "resolution" and "resolution1" may stand on the same
        // line.
        for (int k = 0; k < n; k++)
            if (words[k].key == key) return error_at(p, "key '%s' given twice", key.c_str());
        words[n].key = key;
        words[n].value = w.substr(eq + 1);
        n++;
    }
    return true;
}

// `value` keeps its old content when the key is absent.
bool find_word(const word *words, int n, const char *key, std::string &value)
{
    for (int i = 0; i < n; i++)
        if (words[i].key == key) {
            value = words[i].value;
            return true;
        }
    return false;
}

// Address and family are looked up first, wherever they stand on the line, because the defaults
// and the key table depend on them.
bool parse_device(parser &p, const word *words, int n)
{
    std::string v;
    int32_t address;
    family f;
    if (!find_word(words, n, "address", v)) return error_at(p, "device without address=");
    number_error e = parse_integer(v, ADDRESS_MIN, ADDRESS_MAX, address);
    if (e != number_error::none)
        return error_at(p, "address: %s", describe(e, v, ADDRESS_MIN, ADDRESS_MAX).c_str());
    if (!find_word(words, n, "family", v)) return error_at(p, "device without family=");
    if (!parse_family(v, f)) return error_at(p, "unknown family '%s' (Q4, P6, LX9, NQ7)", v.c_str());
    for (int i = 0; i < p.out.count; i++)
        if (p.out.dev[i].address == address) return error_at(p, "address %d used twice", (int)address);
    // Keeps the append at the end within `dev`.
    if (p.out.count == BUS_MAX_DEVICES) return error_at(p, "more than %d devices", BUS_MAX_DEVICES);
    device_setup d;
    // Has to come before the loop, or the defaults would overwrite what the line gives.
    device_setup_defaults(d, address, f);
    for (int i = 0; i < n; i++) {
        if (words[i].key == "address" || words[i].key == "family") continue;
        if (!set_value(p, d, words[i].key, words[i].value)) return false;
    }
    // What ResetKOB restores is the power-up output and motors unless given.
    if (!find_word(words, n, "initial_output", v)) d.initial_output = d.output;
    // Both checks come after the loop because output= and motors= may stand anywhere on the line:
    // "motors=3" alone gives initial_motors 3 as well. `v` is only scratch here.
    if (!find_word(words, n, "initial_motors", v)) d.initial_motors = d.motors;
    // Reached only when every word was accepted, so a faulty line never adds a half-filled device.
    p.out.dev[p.out.count++] = d;
    return true;
}

bool parse_bus_line(parser &p, const word *words, int n)
{
    for (int i = 0; i < n; i++) {
        int32_t rate = 0;
        const std::string &v = words[i].value;
        if (words[i].key != "baud") return error_at(p, "unknown key '%s' for bus", words[i].key.c_str());
        // Parsed over the full 32-bit range so that a number too large for it gets the same "not
        // supported" message, with the list of rates, as any other wrong rate.
        number_error e = parse_integer(v, INT32_MIN, INT32_MAX, rate);
        if (e == number_error::not_a_number)
            return error_at(p, "baud rate: %s", describe(e, v, INT32_MIN, INT32_MAX).c_str());
        if (e != number_error::none || !baud_rate_valid(rate))
            return error_at(p, "baud rate '%s' not supported (%s)", v.c_str(), BAUD_RATES_TEXT);
        // A later bus line replaces the rate of an earlier one.
        p.out.baud = rate;
    }
    return true;
}

// Takes a copy because the comment is cut off in place. A '#' starts a comment anywhere, even
// inside a value.
bool parse_line(parser &p, std::string line)
{
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    enum { MAX_WORDS = 40 };
    word words[MAX_WORDS];
    std::string verb;
    int n;
    if (!split_words(p, line, verb, words, n, MAX_WORDS)) return false;
    // Blank lines and lines with only a comment are valid and do nothing.
    if (verb.empty()) return true;
    if (verb == "device") return parse_device(p, words, n);
    if (verb == "bus") return parse_bus_line(p, words, n);
    return error_at(p, "unknown statement '%s' (bus, device)", verb.c_str());
}

}  // namespace

bool parse_device_words(const std::string &words, device_setup &out, char *error, size_t error_size)
{
    std::unique_ptr<bus_setup> room(new bus_setup());   // large: kept off the stack
    bus_setup &one = *room;
    // With a count of 0 the device lands in dev[0], and the check for a repeated address has
    // nothing to compare with.
    memset(&one, 0, sizeof one);
    parser p{one, error, error_size, 0};
    if (memchr(words.data(), 0, words.size()) || words.find('\n') != std::string::npos)
        return error_at(p, "a device is one line of text");
    // parse_line would silently drop everything after the '#', and with it any words there.
    if (words.find('#') != std::string::npos) return error_at(p, "'#' in a device: comments belong in bus files");
    // The prefix supplies the verb, so a caller who passes "device" or "bus" as well gets the
    // key=value error.
    if (!parse_line(p, "device " + words)) return false;
    // `out` changes only on success.
    out = one.dev[0];
    return true;
}

// `out` is cleared first and filled as lines are read, so after a failure it holds the lines
// before the bad one; use it only when this returns true.
bool parse_bus_text(const char *text, size_t len, bus_setup &out, char *error, size_t error_size)
{
    memset(&out, 0, sizeof out);
    // The rate that stays when the text has no bus line.
    out.baud = 9600;
    parser p{out, error, error_size, 0};
    size_t start = 0;
    // A byte order mark, as some editors write at the start of a UTF-8
    // file, is no part of the text; UTF-16 is not read at all.
    if (len >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0) start = 3;
    if (len >= 2 && (memcmp(text, "\xFF\xFE", 2) == 0 || memcmp(text, "\xFE\xFF", 2) == 0)) {
        p.line = 1;
        return error_at(p, "the text is UTF-16: save the bus file as UTF-8 or ASCII");
    }
    while (start < len) {
        size_t end = start;
        while (end < len && text[end] != '\n') end++;
        p.line++;
        // Checked before parsing because the error messages print words with %s, which stops at a
        // NUL.
        if (memchr(text + start, 0, end - start)) return error_at(p, "NUL byte in the text");
        if (!parse_line(p, std::string(text + start, end - start))) return false;
        // Steps over the newline. A last line without one puts `start` at len + 1, which also ends
        // the loop, and a final newline adds no empty line.
        start = end + 1;
    }
    return true;
}

namespace {

// Adds at most 255 characters per call and cuts the rest, so long lines are built from several
// calls.
void append(std::string &t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void append(std::string &t, const char *fmt, ...)
{
    char part[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(part, sizeof part, fmt, ap);
    va_end(ap);
    t += part;
}

// Writes only keys that value_keys lists for the family, as parse_device would refuse any other.
void append_device(std::string &t, const device_setup &d)
{
    append(t, "device address=%d family=%s model=%d serial=%d version=0x%04x", (int)d.address, family_name(d.fam),
           (int)d.model, (int)d.serial, (unsigned)d.version);
    switch (d.fam) {
    case FAMILY_Q4:
        append(t, " mode=%d resolution=%d position=%d speed=%d", (int)d.mode, (int)d.resolution[0],
               (int)d.position[0], (int)d.speed[0]);
        break;
    case FAMILY_LX9:
        append(t, " mode=%d resolution=%d position1=%d position2=%d speed1=%d speed2=%d output=%d", (int)d.mode,
               (int)d.resolution[0], (int)d.position[0], (int)d.position[1], (int)d.speed[0], (int)d.speed[1],
               (int)d.output);
        break;
    case FAMILY_NQ7:
        append(t, " mode=%d", (int)d.mode);
        // Spells out each channel, since the plain "resolution" and "cmr" keys would set all axes
        // to one value.
        for (int ch = 0; ch < 4; ch++)
            append(t, " resolution%d=%d position%d=%d speed%d=%d cmr%d=%d", ch, (int)d.resolution[ch], ch,
                   (int)d.position[ch], ch, (int)d.speed[ch], ch, (int)d.cmr[ch]);
        break;
    case FAMILY_P6:
        append(t, " output=%d motors=%d", (int)d.output, (int)d.motors);
        // Left out when equal, because parse_device copies motors into initial_motors when the key
        // is missing; initial_output below works the same way.
        if (d.initial_motors != d.motors) append(t, " initial_motors=%d", (int)d.initial_motors);
        break;
    default:
        break;
    }
    if (d.fam == FAMILY_P6 || d.fam == FAMILY_LX9) {
        if (d.initial_output != d.output) append(t, " initial_output=%d", (int)d.initial_output);
        if (d.input_loopback) append(t, " input=output");
        else append(t, " input=%d", (int)d.input);
    }
    t += "\n";
}

}  // namespace

size_t format_bus_text(const bus_setup &s, char *out, size_t size)
{
    std::string t;
    append(t, "bus baud=%d\n", (int)s.baud);
    for (int i = 0; i < s.count; i++) append_device(t, s.dev[i]);
    // There is no room even for the NUL, and size - 1 would wrap round to a huge number.
    if (size == 0) return 0;
    // Longer text is cut to leave room for the NUL, so a result of size - 1 may mean the end is
    // missing.
    size_t n = t.size() < size - 1 ? t.size() : size - 1;
    memcpy(out, t.data(), n);
    out[n] = 0;
    return n;
}

std::string bus_path_device(const std::string &path)
{
    // \\.\ (or //./) opens a device or a pipe by its own name; \\?\ is a
    // file path only when a drive or UNC\ follows.
    auto sep = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 4 && sep(path[0]) && sep(path[1]) && (path[2] == '.' || path[2] == '?') && sep(path[3])) {
        const std::string rest = path.substr(4);
        // "\\?\C:\a.bus" leaves "C:\a.bus" and goes on to the name check, while "\\?\pipe\a" is
        // refused here. The casts to unsigned char matter because isalpha is undefined for
        // negative values.
        bool file_path = path[2] == '?' && ((rest.size() >= 3 && isalpha((unsigned char)rest[0]) && rest[1] == ':' &&
                                             sep(rest[2])) ||
                                            strncasecmp(rest.c_str(), "UNC\\", 4) == 0);
        if (!file_path) return "it is a device path, not a file";
    }
    size_t at = path.find_last_of("\\/");
    std::string name = at == std::string::npos ? path : path.substr(at + 1);
    if (at == std::string::npos && name.size() >= 2 && isalpha((unsigned char)name[0]) && name[1] == ':')
        name = name.substr(2);   // C:NUL
    // The device is opened whatever follows the name: an extension, and
    // blanks or dots before it.
    name = name.substr(0, name.find('.'));
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
    // By now "nul .txt" has become "nul", and a name such as ".bus" is empty and matches nothing.
    static const char *const fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    bool reserved = false;
    for (const char *f : fixed) reserved = reserved || strcasecmp(name.c_str(), f) == 0;
    // COM0..9 and LPT0..9, and with the superscript digits of the ANSI code
    // page (cp1252: 0xB9, 0xB2, 0xB3).
    if (name.size() == 4 && (strncasecmp(name.c_str(), "COM", 3) == 0 || strncasecmp(name.c_str(), "LPT", 3) == 0)) {
        // Only four-character names get here, so COM10 is not reserved. Without the unsigned type,
        // 0xB9 would be negative where char is signed and never match.
        unsigned char d = (unsigned char)name[3];
        reserved = reserved || (d >= '0' && d <= '9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
    }
    if (!reserved) return "";
    for (char &c : name) c = (char)toupper((unsigned char)c);
    return "it names the device " + name + ", not a file";
}

}  // namespace kobsim

// kobctl log show and log stats (log_view.h).
#include "log_view.h"

#include <strings.h>

#include <algorithm>
#include <map>

#include "bus_model.h"
#include "exports.h"
#include "statuses.h"

namespace kobctl {

namespace {

// These stand where an export name would in the log's call field. log_call_names puts them ahead
// of the exports, so that filters accept them and the statistics list them first.
const char *const LINK_CALLS[] = {"Register", "Unregister"};

// Goes by the event, not by the call name, and so is also true for a failed load. Callers that
// treat a failed load differently have to test for it first.
bool is_link(const kob::log_line &l)
{
    return l.ev == "load" || l.ev == "unload";
}

// The library times a call from its start to its line; GetLastErrorText
// (no exchange) and a call refused before the lock are written with a total
// of 0, not timed.
bool timed(const kob::log_line &l)
{
    // Counting the untimed zeros would pull the percentiles down, so log_table shows "-" for such
    // lines and log_statistics only counts them. A request that was not sent for another reason
    // than "refused" is still timed.
    return !(l.ev == "load" && !l.ok) && l.request != "none" && !(l.request == "not_sent" && l.why == "refused");
}

// Only 1 takes the singular, so zero reads "0 calls".
std::string count_of(size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// No numbers give an empty string, which log_args_text relies on to decide whether a blank is
// needed before the bytes.
std::string join_numbers(const std::vector<int32_t> &v, const char *separator)
{
    std::string r;
    for (size_t i = 0; i < v.size(); i++)
        r += (i ? separator : "") + std::to_string(v[i]);
    return r;
}

// The limit counts bytes, not digits. Ten bytes with a limit of 8 give the first eight and then
// "... (10 bytes)"; the CSV passes the full size as the limit, so nothing is cut there.
std::string hex(const std::vector<uint8_t> &bytes, const char *separator, size_t at_most)
{
    static const char HEX[] = "0123456789abcdef";
    std::string r;
    size_t n = std::min(bytes.size(), at_most);
    for (size_t i = 0; i < n; i++) {
        if (i)
            r += separator;
        r += HEX[bytes[i] >> 4];
        r += HEX[bytes[i] & 15];
    }
    if (n < bytes.size())
        r += std::string(separator) + "... (" + std::to_string(bytes.size()) + " bytes)";
    return r;
}

// A raw command's bytes shown in a table cell: the first few.
const size_t SHORT_BYTES = 8;

// One line of a text (8-bit, from the log) for a table cell.
std::string cell_text(const std::string &bytes)
{
    return as_utf8(kob::one_line(bytes));
}

// Accepts both kinds of slash, because the paths in the log are Windows paths while this code is
// portable. Callers convert to UTF-8 first: in UTF-8 a backslash byte cannot be part of a longer
// character, so the cut falls between characters.
std::string file_name_of(const std::string &path)
{
    size_t at = path.find_last_of("\\/");
    return at == std::string::npos ? path : path.substr(at + 1);
}

// The text a call left, without the banner line.
std::string message_cell(const kob::log_line &l)
{
    // Empty when the line carries no text; the callers that report a failure then fall back to the
    // words for the status.
    return l.has_text ? cell_text(kob::message_of(l.text)) : "";
}

// What became of the request, when it is worth a word: a reply that did not
// come, or a request that never went out.
std::string request_note(const kob::log_line &l)
{
    // An empty result means there is nothing to add, and the callers use it to leave out the
    // separator as well.
    if (l.request == "answered" || l.request == "none" || l.request.empty())
        return "";
    // A not_sent line with the reason "refused" reads "not sent (refused)"; without a reason a
    // question mark takes its place. Other values of request are passed on as the log has them.
    if (l.request == "not_sent")
        return "not sent (" + (l.why.empty() ? std::string("?") : l.why) + ")";
    return l.request;
}

// The reply words by the names of the out-parameters they went into: the
// library reads them in the order of their offsets.
std::string named_reply(const kob::export_row &row, const std::vector<int32_t> &reply)
{
    // row.args holds one letter per parameter and runs parallel to the names, whereas out_offsets
    // has entries for the out-parameters alone. That is why o advances only on an 'o' while i
    // advances on each letter.
    std::vector<std::string> params = param_names(row);
    std::vector<std::pair<int, std::string>> outs;
    int o = 0;
    for (size_t i = 0; row.args[i]; i++)
        if (row.args[i] == 'o')
            outs.emplace_back(row.out_offsets[o++], params[i]);
    // Sorting by offset turns call order into reply order. If the call lists a at offset 8 and b
    // at offset 4, the reply words 7 and 9 come out as "b=7 a=9".
    std::stable_sort(outs.begin(), outs.end());
    std::string r;
    for (size_t i = 0; i < reply.size(); i++) {
        // A reply longer than the list of out-parameters is still shown in full, its surplus words
        // named by their index, such as "word4".
        std::string name = i < outs.size() ? outs[i].second : "word" + std::to_string(i);
        r += (i ? " " : "") + name + "=" + std::to_string(reply[i]);
    }
    return r;
}

// The columns a UTF-8 text takes: the bytes that continue a character take none.
size_t shown_width(const std::string &s)
{
    // A continuation byte has the bits 10xxxxxx, which the mask 0xC0 reduces to 0x80. An e with an
    // acute accent is the two bytes C3 A9 and so adds 1, not 2.
    size_t shown = 0;
    for (unsigned char c : s)
        shown += (c & 0xC0) != 0x80;
    return shown;
}

// Text that is already wide enough is returned whole, so a long value pushes its line out rather
// than losing characters. With right set the blanks go in front, which lines numbers up at their
// last digit.
std::string pad(const std::string &s, size_t width, bool right)
{
    size_t shown = shown_width(s);
    if (shown >= width)
        return s;
    std::string fill(width - shown, ' ');
    return right ? fill + s : s + fill;
}

std::string csv_cell(const std::string &s)
{
    // Only a comma, a quote or a line break forces quoting. Inside quotes each quote is doubled,
    // so a"b becomes "a""b".
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string r = "\"";
    for (char c : s) {
        if (c == '"')
            r += '"';
        r += c;
    }
    return r + "\"";
}

// The time of day of a log time ("2026-12-19T08:45:35.702027Z" -> "08:45:35.702027")
// and its date; a time of another shape is shown whole.
bool split_time(const std::string &time, std::string &date, std::string &clock)
{
    // Twenty characters is the shortest full form, "2026-12-19T08:45:35Z", and the length test
    // must come first because the others index into the string. On false, date and clock are left
    // untouched; log_table counts on the date staying empty.
    if (time.size() < 20 || time[10] != 'T' || time.back() != 'Z')
        return false;
    date = time.substr(0, 10);
    // Of the length, 11 characters are the date with its T and one is the Z. The 27 characters of
    // a time with microseconds leave 15, "08:45:35.702027".
    clock = time.substr(11, time.size() - 12);
    return true;
}

} // namespace

// ---- The files -------------------------------------------------------------------

std::vector<size_t> log_file_order(const std::vector<std::string> &names)
{
    // The result holds indices into names, with a rotated FILE.1 directly ahead of its FILE and
    // the given order otherwise kept. For a.log, b.log, a.log.1 it is 2, 0, 1: a.log pulls its
    // rotated file forward, then b.log follows.
    std::vector<size_t> order;
    std::vector<bool> placed(names.size(), false);
    // Finds the first file of that name not yet placed; names.size() stands for none.
    auto index_of = [&](const std::string &name) -> size_t {
        for (size_t i = 0; i < names.size(); i++)
            if (!placed[i] && names[i] == name)
                return i;
        return names.size();
    };
    for (size_t i = 0; i < names.size(); i++) {
        if (placed[i])
            continue;
        const std::string &n = names[i];
        // FILE.1 waits for FILE when FILE comes later; FILE takes its FILE.1 along.
        const std::string suffix = ".1";
        // The name must be longer than the suffix, so a file called just ".1" is not taken for the
        // rotated part of a file without a name.
        bool rotated = n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
        if (rotated) {
            std::string base = n.substr(0, n.size() - suffix.size());
            bool later = false;
            // Only a base that comes later and is still unplaced makes the file wait. With x.1, x
            // the first is passed over at i = 0 and is placed when x has its turn; x.1 given alone
            // is placed at once.
            for (size_t k = i + 1; k < names.size(); k++)
                later = later || (!placed[k] && names[k] == base);
            if (later)
                continue;
        }
        placed[i] = true;
        // The rotated file is looked up and pushed before the file itself, which puts its lines
        // first in the joined log.
        size_t previous = index_of(n + suffix);
        if (previous < names.size()) {
            placed[previous] = true;
            order.push_back(previous);
        }
        order.push_back(i);
    }
    return order;
}

bool read_logs(const std::vector<log_source> &sources, log_set &out, std::string *error)
{
    // Starts from an empty set, so nothing of an earlier read remains. After a false return the
    // set still holds the files read before the bad one; use it only after true.
    out = log_set();
    std::vector<std::string> names;
    for (const log_source &s : sources)
        names.push_back(s.name);
    for (size_t i : log_file_order(names)) {
        std::vector<kob::log_line> lines;
        std::vector<std::string> texts;
        std::string why;
        // One unreadable file ends the whole read, and the error names that file. The loop below
        // takes texts[k] for each line, so read_log must deliver as many texts as lines.
        if (!kob::read_log(sources[i].text, lines, &why, &texts)) {
            if (error)
                *error = (sources[i].name == "-" ? std::string("standard input") : sources[i].name) + ": " + why;
            return false;
        }
        // The number of the file in out.files, which is in reading order and can differ from its
        // index i in sources. lines, texts and file_of grow together, so one index serves all
        // three.
        size_t file = out.files.size();
        out.files.push_back(sources[i].name);
        for (size_t k = 0; k < lines.size(); k++) {
            out.lines.push_back(std::move(lines[k]));
            out.texts.push_back(std::move(texts[k]));
            out.file_of.push_back(file);
        }
    }
    return true;
}

// ---- Which lines ----------------------------------------------------------------

std::vector<std::string> log_call_names()
{
    // The order matters beyond the look-up: log_statistics lists its rows in it.
    std::vector<std::string> names(std::begin(LINK_CALLS), std::end(LINK_CALLS));
    for (const kob::export_row &r : kob::export_rows)
        names.push_back(r.name);
    return names;
}

// Returns the log's own spelling for a name typed in any case, because log_matches compares
// exactly. An unknown name gives an empty string.
std::string log_call_name(const std::string &given)
{
    for (const std::string &n : log_call_names())
        if (strcasecmp(n.c_str(), given.c_str()) == 0)
            return n;
    return "";
}

// The order of the tests decides. A load or unload is judged by whether its request was answered,
// even if the line has a status; only after that does the status count.
bool log_line_failed(const kob::log_line &l)
{
    if (l.ev == "load" && !l.ok)
        return true;
    if (is_link(l))
        return l.request != "answered";
    // Without a status there is nothing to judge, so the line does not count as failed.
    if (!l.has_status)
        return false;
    const kob::export_row *row = kob::export_named(l.call.c_str());
    // For a question a status other than 0 can be a proper answer: GetNumberOfDevices returning 3
    // is a failure only if exchange_failed says so. A call that is not in the export table fails
    // on any status but 0.
    if (row && kob::is_question(*row))
        return kob::exchange_failed(l.status);
    return l.status != 0;
}

bool log_matches(const kob::log_line &l, const log_filter &f)
{
    // An exact comparison, so the names in the filter must already be in the log's spelling, as
    // log_call_name returns them.
    if (!f.calls.empty() && std::find(f.calls.begin(), f.calls.end(), l.call) == f.calls.end())
        return false;
    if (!f.devices.empty()) {
        const kob::export_row *row = l.ev == "call" ? kob::export_named(l.call.c_str()) : nullptr;
        // The first argument is a device only when the export's first parameter is called that.
        // SetBaudRate with the argument 3 does not match device 3, and neither does a load or
        // unload.
        bool device_call = row && param_names(*row).size() > 0 && param_names(*row)[0] == "device";
        if (!device_call || l.args.empty() ||
            std::find(f.devices.begin(), f.devices.end(), l.args[0]) == f.devices.end())
            return false;
    }
    // A line without a status matches no status filter, not even one for 0.
    if (!f.statuses.empty() &&
        (!l.has_status || std::find(f.statuses.begin(), f.statuses.end(), l.status) == f.statuses.end()))
        return false;
    if (f.failed && !log_line_failed(l))
        return false;
    return true;
}

// The result holds indices into set.lines in ascending order. log_table and log_statistics take
// these, not the lines, so they must be given the same set.
std::vector<size_t> log_select(const log_set &set, const log_filter &f)
{
    std::vector<size_t> rows;
    for (size_t i = 0; i < set.lines.size(); i++)
        if (log_matches(set.lines[i], f))
            rows.push_back(i);
    return rows;
}

// ---- log show ---------------------------------------------------------------------

std::string log_duration(uint64_t us)
{
    // The unit is chosen before rounding: 999 gives "999us", 1500 gives "1.5ms", 2500000 gives
    // "2.50s", and 999999 still counts as milliseconds and gives "1000.0ms".
    char buf[32];
    if (us < 1000)
        snprintf(buf, sizeof buf, "%lluus", (unsigned long long)us);
    else if (us < 1000000)
        snprintf(buf, sizeof buf, "%.1fms", (double)us / 1000.0);
    else
        snprintf(buf, sizeof buf, "%.2fs", (double)us / 1000000.0);
    return buf;
}

std::string log_args_text(const kob::log_line &l)
{
    // Arguments 2 and 0 with the request bytes 10 01 read "2, 0 [10 01]". The brackets appear even
    // for an empty list of bytes, as long as the line has the field.
    std::string r = join_numbers(l.args, ", ");
    if (l.has_req_bytes)
        r += (r.empty() ? "" : " ") + std::string("[") + hex(l.req_bytes, " ", SHORT_BYTES) + "]";
    return r;
}

std::string log_result_text(const kob::log_line &l)
{
    // The line's kind picks the branch: a failed load, another load or unload, then calls. What
    // applies to any of them, the settled earlier request and the cut mark, is appended after the
    // branches.
    std::string r;
    if (l.ev == "load" && !l.ok) {
        r = "load failed: " + as_utf8(l.why);
    } else if (is_link(l)) {
        if (l.ev == "load")
            r = file_name_of(as_utf8(l.program)) + " with " + file_name_of(as_utf8(l.library)) + " " +
                as_utf8(l.version) + " (" + std::to_string(l.bits) + "-bit)";
        std::string note = request_note(l);
        // The ack is added only when the request reached the server, since otherwise there is none
        // to show. An unload that was answered leaves the text empty.
        if (!note.empty())
            r += (r.empty() ? "" : ": ") + ("request " + note + (l.reached_server() ? ", ack " + std::to_string(l.ack) : ""));
    } else {
        const kob::export_row *row = kob::export_named(l.call.c_str());
        std::string note = request_note(l);
        // Must come before the test for failure: for an export of this kind the text is the result
        // itself, so it is shown whatever the status.
        if (row && row->kind == kob::KIND_TEXT) {
            r = "text: " + message_cell(l);
        } else if (log_line_failed(l)) {
            std::string message = message_cell(l);
            // The text logged with the call is preferred; the general words for the status fill in
            // when it is missing. log_statistics picks its messages by the same rule.
            if (message.empty() && kob::status_words(l.status))
                message = kob::status_words(l.status);
            r = note.empty() ? message : note + ": " + message;
        } else if (row && kob::is_question(*row)) {
            r = "answer=" + std::to_string(l.status);
            std::string message = message_cell(l);
            // The message is added only to an answer other than 0, so a plain 0 stays "answer=0".
            if (l.status != 0 && !message.empty())
                r += " (" + message + ")";
        } else {
            // Without a row there are no parameter names, so the reply words of an unknown call
            // are left out here; the CSV has them.
            if (row && !l.reply.empty())
                r = named_reply(*row, l.reply);
            if (l.has_reply_bytes)
                r += (r.empty() ? "" : " ") + std::string("reply=[") + hex(l.reply_bytes, " ", SHORT_BYTES) + "]";
            if (!note.empty())
                r += (r.empty() ? "" : "  ") + note;
        }
    }
    // An earlier call's request had to be settled first: that is where a
    // long total went.
    if (!l.before.empty() && l.before != "idle")
        r += (r.empty() ? "" : "  ") + std::string("[before: ") + l.before + " " + log_duration(l.before_us) + "]";
    if (l.cut)
        r += (r.empty() ? "" : " ") + std::string("[line cut]");
    return r;
}

std::vector<std::string> log_table(const log_set &set, const std::vector<size_t> &rows)
{
    // The enumerators index titles, right, width and the cells alike, so a new column needs an
    // entry at the same place in both tables below. RESULT has to stay last, as line_of leaves the
    // last column unpadded.
    enum { TIME, WHO, CALL, ARGS, STATUS, LOCK, REPLY, TOTAL, RESULT, COLUMNS };
    const char *const titles[COLUMNS] = {"TIME (UTC)", "PID/TID", "CALL", "ARGS", "STATUS",
                                         "LOCK", "REPLY", "TOTAL", "RESULT"};
    const bool right[COLUMNS] = {false, false, false, false, true, true, true, true, false};
    std::vector<std::vector<std::string>> cells;
    std::vector<std::string> dates;
    for (size_t i : rows) {
        const kob::log_line &l = set.lines[i];
        std::vector<std::string> c(COLUMNS);
        std::string date, clock;
        // A time of another shape goes whole into the TIME column and leaves the date empty, so no
        // date line is printed for it.
        if (!split_time(l.time, date, clock))
            clock = l.time;
        dates.push_back(date);
        c[TIME] = clock;
        c[WHO] = std::to_string(l.pid) + "/" + std::to_string(l.tid);
        c[CALL] = is_link(l) ? l.ev : l.call;
        c[ARGS] = is_link(l) ? "" : log_args_text(l);
        c[STATUS] = l.has_status ? std::to_string(l.status) : "";
        // A dash means that the step did not take place, which a duration of "0us" would not tell.
        c[LOCK] = l.lock.empty() ? "-" : log_duration(l.lock_us);
        c[REPLY] = l.reached_server() ? log_duration(l.reply_us) : "-";
        c[TOTAL] = timed(l) ? log_duration(l.total_us) : "-";
        c[RESULT] = log_result_text(l);
        cells.push_back(c);
    }
    // The widths depend on all cells, so the rows are collected first and laid out only
    // afterwards. They are measured in characters rather than bytes, or non-ASCII text would shift
    // the columns after it.
    size_t width[COLUMNS];
    for (int k = 0; k < COLUMNS; k++) {
        width[k] = std::string(titles[k]).size();
        for (const auto &c : cells)
            width[k] = std::max(width[k], shown_width(c[k]));
    }
    auto line_of = [&](const std::vector<std::string> &c) {
        std::string s;
        for (int k = 0; k < COLUMNS; k++) {
            if (k)
                s += "  ";
            s += k == COLUMNS - 1 ? c[k] : pad(c[k], width[k], right[k]);
        }
        // Removes the padding that is left at the end when the last cells are empty.
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    };
    std::vector<std::string> out;
    out.push_back(line_of(std::vector<std::string>(std::begin(titles), std::end(titles))));
    // This value equals no date, so the first row with a date gets its date line.
    std::string date = "\n";   // no date yet
    for (size_t r = 0; r < cells.size(); r++) {
        if (dates[r] != date && !dates[r].empty())
            out.push_back("-- " + dates[r] + " --");
        // Also taken over when empty: after a row with an odd time, the next dated row gets its
        // date line again, even if the day is the same.
        date = dates[r];
        out.push_back(line_of(cells[r]));
    }
    return out;
}

namespace {

// The fields of the CSV, in the order of a line of the log.
enum csv_field {
    // These values index both CSV_TITLES and the cells of a row. Add a field at the same place in
    // both lists and keep F_COUNT last, because it sizes the arrays and ends the loops.
    F_TIME, F_EV, F_SESSION, F_SEQ, F_MONO, F_PID, F_TID, F_CALL, F_CODE, F_ARGS, F_LOCK, F_BEFORE,
    F_BEFORE_SEQ, F_REQUEST, F_WHY, F_SENT_SEQ, F_ACK, F_REQ, F_REQ_BYTES, F_CAPTION, F_STATUS, F_REPLY,
    F_REPLY_BYTES, F_LOCK_US, F_BEFORE_US, F_REPLY_US, F_TOTAL_US, F_TEXT, F_OK, F_LIBRARY, F_VERSION,
    F_BITS, F_PROGRAM, F_CUT, F_COUNT
};

// The array has F_COUNT elements, so a forgotten title would leave a null pointer at the end, from
// which log_csv_header could not build a string.
const char *const CSV_TITLES[F_COUNT] = {
    "time", "ev", "session", "seq", "mono_us", "pid", "tid", "call", "code", "args", "lock", "before",
    "before_seq", "request", "why", "sent_seq", "ack", "req", "req_bytes", "caption", "status", "reply",
    "reply_bytes", "lock_us", "before_us", "reply_us", "total_us", "text", "ok", "library", "version",
    "bits", "program", "cut"};

} // namespace

std::string log_csv_header()
{
    std::string r;
    for (int k = 0; k < F_COUNT; k++)
        r += (k ? "," : "") + std::string(CSV_TITLES[k]);
    return r;
}

std::string log_csv_row(const kob::log_line &l)
{
    // Cells start empty and are filled only where the value applies. That keeps "no value" apart
    // from a real 0, which is why numbers are written under a condition wherever a line may lack
    // them.
    std::vector<std::string> c(F_COUNT);
    bool failed_load = l.ev == "load" && !l.ok;
    bool settled_before = !l.before.empty() && l.before != "idle";
    c[F_TIME] = l.time;
    c[F_EV] = l.ev;
    c[F_SESSION] = l.session;
    c[F_SEQ] = std::to_string(l.seq);
    c[F_MONO] = std::to_string(l.mono_us);
    c[F_PID] = std::to_string(l.pid);
    c[F_TID] = std::to_string(l.tid);
    // A failed load made no request, so its call, code and total time stay empty rather than
    // showing zeros.
    if (!failed_load) {
        c[F_CALL] = l.call;
        c[F_CODE] = std::to_string(l.code);
        c[F_TOTAL_US] = std::to_string(l.total_us);
    }
    if (l.ev == "call")
        c[F_ARGS] = join_numbers(l.args, " ");
    c[F_LOCK] = l.lock;
    c[F_BEFORE] = l.before;
    if (settled_before) {
        c[F_BEFORE_SEQ] = std::to_string(l.before_seq);
        c[F_BEFORE_US] = std::to_string(l.before_us);
    }
    c[F_REQUEST] = l.request;
    c[F_WHY] = as_utf8(l.why);
    // These four describe the exchange with the server and mean nothing for a request that never
    // got there.
    if (l.reached_server()) {
        c[F_SENT_SEQ] = std::to_string(l.sent_seq);
        c[F_ACK] = std::to_string(l.ack);
        c[F_REQ] = join_numbers(l.req, " ");
        c[F_REPLY_US] = std::to_string(l.reply_us);
    }
    // All bytes are written, without separators: 10 01 becomes "1001". The table shortens the same
    // bytes.
    if (l.has_req_bytes)
        c[F_REQ_BYTES] = hex(l.req_bytes, "", l.req_bytes.size());
    c[F_CAPTION] = as_utf8(l.caption);
    if (l.has_status)
        c[F_STATUS] = std::to_string(l.status);
    c[F_REPLY] = join_numbers(l.reply, " ");
    if (l.has_reply_bytes)
        c[F_REPLY_BYTES] = hex(l.reply_bytes, "", l.reply_bytes.size());
    if (!l.lock.empty())
        c[F_LOCK_US] = std::to_string(l.lock_us);
    // The whole text goes in, line breaks included; csv_cell quotes it, so one record may span
    // several lines of the file.
    if (l.has_text)
        c[F_TEXT] = as_utf8(l.text);
    if (l.ev == "load") {
        c[F_OK] = l.ok ? "true" : "false";
        c[F_LIBRARY] = as_utf8(l.library);
        c[F_VERSION] = as_utf8(l.version);
        c[F_BITS] = std::to_string(l.bits);
        c[F_PROGRAM] = as_utf8(l.program);
    }
    if (l.cut)
        c[F_CUT] = "true";
    std::string r;
    for (int k = 0; k < F_COUNT; k++)
        r += (k ? "," : "") + csv_cell(c[k]);
    return r;
}

// ---- log stats ----------------------------------------------------------------------

log_latency log_percentiles(std::vector<uint64_t> values)
{
    // The values are taken by copy because they are sorted here. With no values only the count of
    // 0 is set, and the functions that print a latency test that count before using the rest.
    log_latency r;
    r.count = values.size();
    if (values.empty())
        return r;
    std::sort(values.begin(), values.end());
    auto rank = [&](unsigned p) {
        // The nearest-rank method: the result is a value that was measured, never a mean of two.
        // For 7 values p50 is (350 + 99) / 100 = 4, the fourth smallest, and p90 is (630 + 99) /
        // 100 = 7, the largest.
        size_t k = (p * values.size() + 99) / 100;   // ceil(p * n / 100), at least 1
        return values[std::max<size_t>(k, 1) - 1];
    };
    r.p50 = rank(50);
    r.p90 = rank(90);
    r.p99 = rank(99);
    r.max = values.back();
    return r;
}

log_stats log_statistics(const log_set &set, const std::vector<size_t> &rows)
{
    // One pass over the rows gathers raw samples per call, overall and per failure status; the
    // percentiles and the sorting follow once the samples are complete.
    log_stats s;
    s.files = set.files;
    s.lines = rows.size();
    struct samples {
        size_t calls = 0, failed = 0;
        std::vector<uint64_t> total, lock, reply;
    };
    std::map<std::string, samples> by_call;
    samples all;
    struct status_samples {
        size_t calls = 0;
        std::map<std::string, size_t> messages, exports;
        size_t first = 0;    // order of appearance, for ties
    };
    std::map<int32_t, status_samples> by_status;
    for (size_t i : rows) {
        const kob::log_line &l = set.lines[i];
        // First and last go by the order of the rows, not by comparing times, so they depend on
        // the files having been read in sequence.
        if (s.first_time.empty())
            s.first_time = l.time;
        s.last_time = l.time;
        if (std::find(s.sessions.begin(), s.sessions.end(), l.session) == s.sessions.end())
            s.sessions.push_back(l.session);
        if (l.ev == "load") {
            s.loads++;
            // By this point the line has already counted towards the lines, the time span and the
            // sessions, and it stays out of everything below.
            if (!l.ok) {
                s.failed_loads++;
                continue;   // no request was made: no call, no times
            }
        }
        if (l.ev == "unload")
            s.unloads++;
        if (l.ev == "call")
            s.calls++;
        bool failed = log_line_failed(l);
        // Each line is added to its own call and to the total in the same way; using the map entry
        // here also creates it on first sight.
        for (samples *c : {&by_call[l.call], &all}) {
            c->calls++;
            c->failed += failed;
            if (timed(l))
                c->total.push_back(l.total_us);
            else
                s.untimed += c == &all;
            if (!l.lock.empty())
                c->lock.push_back(l.lock_us);
            if (l.reached_server())
                c->reply.push_back(l.reply_us);
        }
        // A load or unload whose request was not answered may have no status. It then counts as
        // failed in its export's row but appears under no status.
        if (failed && l.has_status) {
            status_samples &f = by_status[l.status];
            // Still zero calls means the entry is new, so this row is its first appearance; the
            // test must come before the count goes up.
            if (!f.calls)
                f.first = i;
            f.calls++;
            f.exports[l.call]++;
            std::string message = message_cell(l);
            if (message.empty() && kob::status_words(l.status))
                message = kob::status_words(l.status);
            f.messages[message]++;
        }
    }
    auto stats_of = [](const std::string &name, const samples &c) {
        log_export_stats e;
        e.call = name;
        e.calls = c.calls;
        e.failed = c.failed;
        e.total = log_percentiles(c.total);
        e.lock = log_percentiles(c.lock);
        e.reply = log_percentiles(c.reply);
        return e;
    };
    // Listing by the known names gives a fixed order instead of the map's alphabetical one. Each
    // entry is erased once used, so what remains in the map afterwards is just the unknown names.
    for (const std::string &name : log_call_names()) {
        auto it = by_call.find(name);
        if (it != by_call.end()) {
            s.exports.push_back(stats_of(name, it->second));
            by_call.erase(it);
        }
    }
    // A name outside the export list (a log of a later library) still counts.
    for (const auto &[name, c] : by_call)
        s.exports.push_back(stats_of(name, c));
    s.all = stats_of("all", all);
    // Holds pointers into by_status, which must not change from here on.
    std::vector<std::pair<int32_t, const status_samples *>> order;
    for (const auto &[status, f] : by_status)
        order.emplace_back(status, &f);
    // Most calls first; statuses with equally many keep the order in which they first appeared in
    // the log.
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
        return a.second->calls != b.second->calls ? a.second->calls > b.second->calls : a.second->first < b.second->first;
    });
    // The map delivers its entries alphabetically and the stable sort keeps that among equals: b
    // 2, a 2, c 5 becomes c, a, b.
    auto most_first = [](const std::map<std::string, size_t> &m) {
        std::vector<std::pair<std::string, size_t>> v(m.begin(), m.end());
        std::stable_sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
        return v;
    };
    for (const auto &[status, f] : order) {
        log_status_stats st;
        st.status = status;
        st.calls = f->calls;
        st.calls_by_export = most_first(f->exports);
        std::vector<std::pair<std::string, size_t>> messages = most_first(f->messages);
        // Different texts may have been logged with one status; the most frequent one represents
        // them, and among equals the first alphabetically.
        st.message = messages.empty() ? "" : messages[0].first;
        s.failures.push_back(st);
    }
    return s;
}

namespace {

std::string latency_cells(const log_latency &l)
{
    // Dashes instead of zeros, since without samples there is no time to tell. Both cases fill
    // four cells of 9 columns, the widths of the heading in log_stats_text.
    if (!l.count)
        return pad("-", 9, true) + pad("-", 9, true) + pad("-", 9, true) + pad("-", 9, true);
    return pad(log_duration(l.p50), 9, true) + pad(log_duration(l.p90), 9, true) +
           pad(log_duration(l.p99), 9, true) + pad(log_duration(l.max), 9, true);
}

json latency_json(const log_latency &l)
{
    // Null tells a reader of the JSON that nothing was measured, as opposed to times of 0.
    if (!l.count)
        return nullptr;
    return {{"count", l.count}, {"p50", l.p50}, {"p90", l.p90}, {"p99", l.p99}, {"max", l.max}};
}

// "258 KOB_WAIT_TIMEOUT" for a status of the library's own, "3002" for a server's.
std::string status_name(int32_t status)
{
    const char *symbol = kob::status_symbol(status);
    return std::to_string(status) + (symbol ? std::string(" ") + symbol : "");
}

} // namespace

std::string log_stats_text(const log_stats &s)
{
    std::string r;
    r += "log: ";
    for (size_t i = 0; i < s.files.size(); i++)
        r += (i ? ", " : "") + (s.files[i] == "-" ? std::string("standard input") : s.files[i]);
    r += "\n";
    // Two loads, one of them failed, nine calls and one unload read "lines: 12 (9 calls, 2 loads
    // of which 1 failed, 1 unload) in 1 session".
    r += "lines: " + std::to_string(s.lines) + " (" + count_of(s.calls, "call", "calls") + ", " +
         count_of(s.loads, "load", "loads") +
         (s.failed_loads ? " of which " + std::to_string(s.failed_loads) + " failed" : "") + ", " +
         count_of(s.unloads, "unload", "unloads") + ") in " + count_of(s.sessions.size(), "session", "sessions") +
         "\n";
    if (!s.first_time.empty())
        r += "from " + s.first_time + " to " + s.last_time + "\n";

    // The heading sets the least width. It also covers the closing row, whose name "all" is
    // shorter and therefore not measured.
    size_t name_width = std::string("EXPORT").size();
    for (const log_export_stats &e : s.exports)
        name_width = std::max(name_width, e.call.size());
    const std::string percentiles = pad("p50", 9, true) + pad("p90", 9, true) + pad("p99", 9, true) +
                                    pad("max", 9, true);
    // The member pointer selects which of the three latencies a table shows, so one layout serves
    // them all. With counts the table has calls and failures; without, it has the number of
    // samples behind the percentiles.
    auto table = [&](const char *title, const log_latency log_export_stats::*what, bool with_counts) {
        std::string t = std::string("\n") + title + "\n";
        t += "  " + pad("EXPORT", name_width, false) + (with_counts ? pad("CALLS", 8, true) + pad("FAILED", 8, true) : pad("COUNT", 8, true)) +
             percentiles + "\n";
        auto row = [&](const log_export_stats &e) {
            const log_latency &l = e.*what;
            std::string line = "  " + pad(e.call, name_width, false);
            line += with_counts ? pad(std::to_string(e.calls), 8, true) + pad(std::to_string(e.failed), 8, true)
                                : pad(std::to_string(l.count), 8, true);
            return line + latency_cells(l) + "\n";
        };
        // The first table lists each export that was called; the other two drop those without a
        // sample. The closing row for all calls is printed in any case.
        for (const log_export_stats &e : s.exports)
            if (with_counts || (e.*what).count)
                t += row(e);
        t += row(s.all);
        return t;
    };
    r += table("calls per export, total time (total_us):", &log_export_stats::total, true);
    if (s.untimed)
        r += "  (" + count_of(s.untimed, "call is", "calls are") +
             " not timed: GetLastErrorText, and calls refused before the bus lock)\n";
    r += table("waiting for the bus lock (lock_us):", &log_export_stats::lock, false);
    r += table("waiting for the reply (reply_us), requests that were sent:", &log_export_stats::reply, false);

    r += "\nfailures by status:\n";
    if (s.failures.empty())
        r += "  none\n";
    else {
        // The width of the heading "STATUS", which is widened for statuses that carry a symbol.
        size_t status_width = 6;
        for (const log_status_stats &f : s.failures)
            status_width = std::max(status_width, status_name(f.status).size());
        r += "  " + pad("STATUS", status_width, false) + pad("CALLS", 8, true) + "  MESSAGE, EXPORTS\n";
        for (const log_status_stats &f : s.failures) {
            std::string exports;
            for (size_t i = 0; i < f.calls_by_export.size(); i++)
                exports += (i ? ", " : "") + f.calls_by_export[i].first + " " +
                           std::to_string(f.calls_by_export[i].second);
            r += "  " + pad(status_name(f.status), status_width, false) + pad(std::to_string(f.calls), 8, true) +
                 "  " + f.message + "\n";
            // The 10 is the CALLS column of 8 plus the two blanks after it, so "in" starts right
            // below the message.
            r += "  " + std::string(status_width + 10, ' ') + "in " + exports + "\n";
        }
    }
    return r;
}

json log_stats_json(const log_stats &s)
{
    // Made an array explicitly, so that a log without calls yields an empty list and not null; the
    // failures below are treated the same way.
    json exports = json::array();
    auto export_json = [](const log_export_stats &e) {
        return json{{"call", e.call},
                    {"calls", e.calls},
                    {"failed", e.failed},
                    {"total_us", latency_json(e.total)},
                    {"lock_us", latency_json(e.lock)},
                    {"reply_us", latency_json(e.reply)}};
    };
    for (const log_export_stats &e : s.exports)
        exports.push_back(export_json(e));
    json failures = json::array();
    for (const log_status_stats &f : s.failures) {
        const char *symbol = kob::status_symbol(f.status);
        json by = json::object();
        for (const auto &[name, n] : f.calls_by_export)
            by[name] = n;
        // A status without a symbol of the library gets a null name, and the check has to come
        // first because the symbol is then a null pointer.
        failures.push_back({{"status", f.status},
                            {"status_name", symbol ? json(symbol) : json(nullptr)},
                            {"calls", f.calls},
                            {"message", f.message},
                            {"exports", by}});
    }
    // The total has the same shape as an export's entry, less the name, since its key "all"
    // already says what it is.
    json overall = export_json(s.all);
    overall.erase("call");
    // Here ok and exit describe the statistics command itself, so failures found in the log leave
    // them at true and 0. The two times are null when no line was selected.
    return {{"command", "log stats"},
            {"ok", true},
            {"exit", 0},
            {"files", s.files},
            {"lines", s.lines},
            {"calls", s.calls},
            {"untimed", s.untimed},
            {"loads", s.loads},
            {"failed_loads", s.failed_loads},
            {"unloads", s.unloads},
            {"sessions", s.sessions},
            {"first_time", s.first_time.empty() ? json(nullptr) : json(s.first_time)},
            {"last_time", s.last_time.empty() ? json(nullptr) : json(s.last_time)},
            {"exports", exports},
            {"all", overall},
            {"failures", failures}};
}

} // namespace kobctl

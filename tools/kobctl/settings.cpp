// The devices' settings (settings.h).
#include "settings.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <set>

// The simulator's own bus file parser: a settings file is a bus file.
#include "bus_file.h"

#include "report.h"

namespace kobctl {

namespace {

// ---- The settings of each family ----------------------------------------------

enum setting_kind { SET_MODE, SET_RESOLUTION, SET_CMR, SET_POSITION };

// One setting: the value cell a reading gives for it (support's
// family_readings), its bus file key and the call that sets it.
struct setting_row {
    int32_t family;
    setting_kind kind;
    const char *cell;           // the reading's value name
    int channel;                // the NQ7 channel, -1 for a value of the whole device
    int axis;                   // where the bus file keeps it (resolution, position, cmr)
    std::string key;            // "mode", "resolution2", "position1"
    const char *set_export;
};

// Built once and never changed, so pointers to its rows stay valid for the whole run. The order
// matters: rows_of keeps it, and with it the order in which values are saved, compared and set
// again.
const std::vector<setting_row> &setting_rows()
{
    static const std::vector<setting_row> rows = [] {
        std::vector<setting_row> r = {
            {kob::FAMILY_Q4, SET_MODE, "mode", -1, 0, "mode", "Q4SetMode"},
            {kob::FAMILY_Q4, SET_RESOLUTION, "resolution", -1, 0, "resolution", "Q4SetResolution"},
            {kob::FAMILY_Q4, SET_POSITION, "position", -1, 0, "position", "Q4SetPosition"},
            {kob::FAMILY_LX9, SET_MODE, "mode", -1, 0, "mode", "LX9SetMode"},
            {kob::FAMILY_LX9, SET_RESOLUTION, "resolution", -1, 0, "resolution", "LX9SetResolution"},
            {kob::FAMILY_LX9, SET_POSITION, "position1", -1, 0, "position1", "LX9SetPosition1"},
            {kob::FAMILY_LX9, SET_POSITION, "position2", -1, 1, "position2", "LX9SetPosition2"},
            {kob::FAMILY_NQ7, SET_MODE, "mode", -1, 0, "mode", "NQ7SetMode"},
        };
        const struct { setting_kind kind; const char *name, *set_export; } nq7[] = {
            {SET_RESOLUTION, "resolution", "NQ7SetResolution"},
            {SET_CMR, "cmr", "NQ7SetCMR"},
            {SET_POSITION, "position", "NQ7SetPosition"},
        };
        // Gives twelve rows, one kind after the other. For cmr and channel 2 the row has cell
        // "cmr", channel 2, axis 2 and key "cmr2": a reading is matched by cell and channel, a
        // file by key.
        for (const auto &k : nq7)
            for (int ch = 0; ch < 4; ch++)
                r.push_back({kob::FAMILY_NQ7, k.kind, k.name, ch, ch, k.name + std::to_string(ch), k.set_export});
        return r;
    }();
    return rows;
}

std::vector<const setting_row *> rows_of(int32_t family)
{
    std::vector<const setting_row *> r;
    for (const setting_row &row : setting_rows())
        if (row.family == family)
            r.push_back(&row);
    return r;
}

const setting_row *row_of(int32_t family, const std::string &key)
{
    for (const setting_row &row : setting_rows())
        if (row.family == family && row.key == key)
            return &row;
    return nullptr;
}

// What a Set call changes and no Get call reads, by family.
const struct {
    int32_t family;
    const char *text;
} unreadable[] = {
    {kob::FAMILY_Q4, "Q4: sleep and stopped clocks (Q4SetSleep, Q4StopClocks: the status bits show them, and a bus "
                     "file has no key for them)"},
    {kob::FAMILY_P6, "P6: output, motors, initial output and initial motors (P6SetOutput, P6SetMotors, "
                     "P6SetInitialOutput, P6SetInitialMotors)"},
    {kob::FAMILY_LX9, "LX9: output (LX9SetOutput)"},
    {kob::FAMILY_NQ7, "NQ7: volatile mode (NQ7SetModeVolatile: NQ7GetMode gives the mode in force, which is saved "
                      "as the mode)"},
};

// Bus file keys that are no settings, and why they are not compared.
std::string ignored_why(const std::string &key)
{
    // A test for the prefix, so it also takes keys such as "speed1".
    if (key.rfind("speed", 0) == 0)
        return key + ": a simulator's speed, which no call sets";
    if (key == "input")
        return "input: read, not set";
    return key + ": no Get call reads it";
}

// A family without a name gives "family " and its number. settings_of_scan leaves such devices
// out, so this form does not get into a file saved from a scan.
std::string family_text(int32_t family)
{
    const char *name = kob::family_name(family);
    return name ? name : "family " + std::to_string(family);
}

void append_setting(std::string &t, const std::string &key, int32_t value)
{
    t += " " + key + "=" + std::to_string(value);
}

// ---- Reading a file ---------------------------------------------------------------

// The words of each line as the bus file parser splits them (a '#' starts a
// comment; blanks, tabs and carriage returns separate).
std::vector<std::vector<std::string>> file_lines(const std::string &text)
{
    std::vector<std::vector<std::string>> lines;
    // Skips a UTF-8 byte order mark, which would otherwise stick to the first word and keep "bus"
    // from being recognized. On a text shorter than three bytes the comparison simply fails.
    size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // Blank and comment lines give an empty entry instead of none, because parse_settings_text
    // counts entries to get line numbers. The <= lets an empty text, or one ending in a line
    // break, yield a last empty entry.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        line = line.substr(0, line.find('#'));
        std::vector<std::string> words;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && strchr(" \t\r", line[i]))
                i++;
            size_t from = i;
            while (i < line.size() && !strchr(" \t\r", line[i]))
                i++;
            if (i > from)
                words.push_back(line.substr(from, i - from));
        }
        lines.push_back(words);
        if (end == text.size())
            break;
        start = end + 1;
    }
    return lines;
}

// The axis picks the array element: an LX9's "position2" has axis 1 and reads position[1]. The
// mode belongs to the whole device and uses no axis.
int32_t setup_value(const kobsim::device_setup &d, const setting_row &row)
{
    switch (row.kind) {
    case SET_MODE: return d.mode;
    case SET_RESOLUTION: return d.resolution[row.axis];
    case SET_CMR: return d.cmr[row.axis];
    case SET_POSITION: return d.position[row.axis];
    }
    return 0;
}

// ---- Matching --------------------------------------------------------------------

std::string device_words(const device_settings &d)
{
    std::string t = "the file's " + family_text(d.family);
    if (d.has_serial)
        t += " (serial " + std::to_string(d.serial) + ")";
    return t;
}

const device_settings *at_address(const bus_settings &b, int32_t address)
{
    for (const device_settings &d : b.devices)
        if (d.address == address)
            return &d;
    return nullptr;
}

// Serial numbers are compared within one family only; the same number in two families means two
// devices. More than one result is possible, and callers act only when there is exactly one.
std::vector<const device_settings *> by_serial(const bus_settings &b, int32_t family, int32_t serial)
{
    std::vector<const device_settings *> r;
    for (const device_settings &d : b.devices)
        if (d.family == family && d.serial == serial)
            r.push_back(&d);
    return r;
}

// Why a file's device is not the bus device it was paired with, "" when it is.
std::string identity_problem(const device_settings &f, const device_settings &b)
{
    // The family is checked first, because serial and model are worth comparing only within one
    // family. Serial and model count only if the file names them. With --addresses the pair was
    // found by family and serial, so only the model can still differ.
    std::string at = "address " + std::to_string(f.address) + ": ";
    if (b.family != f.family)
        return at + "the file has " + kob::family_with_article(f.family) + ", the bus " +
               kob::family_with_article(b.family);
    if (f.has_serial && b.serial != f.serial)
        return at + "the file's " + family_text(f.family) + " has serial " + std::to_string(f.serial) +
               ", the bus's " + std::to_string(b.serial);
    if (f.has_model && b.model != f.model)
        return at + "the file's " + family_text(f.family) + " is a model " + std::to_string(f.model) +
               ", the bus's a model " + std::to_string(b.model);
    return "";
}

// Pointers into the two bus_settings given to plan_restore, which must not change while pairs are
// in use.
struct pairing {
    const device_settings *file;
    const device_settings *bus;
};

} // namespace

// ---- From the bus ---------------------------------------------------------------------

bus_settings settings_of_scan(const kob::scan_result &scan, bool positions, std::vector<std::string> *problems)
{
    bus_settings s;
    for (const kob::device_report &d : scan.devices) {
        // Recorded before any check, so that devices skipped below still count as holding their
        // address when plan_restore looks for free ones.
        s.answered.push_back(d.address);
        std::string at = "address " + std::to_string(d.address);
        // A device without its identity cannot be matched later, so it is left out of devices and
        // reported only through problems, if the caller passed a list.
        if (d.info_status != KOB_OK) {
            if (problems)
                problems->push_back(at + ": GetAllDeviceInfo returned " + std::to_string(d.info_status) + " " +
                                    kob::one_line(d.info_message));
            continue;
        }
        if (!kob::family_name(d.info.family)) {
            s.ignored.push_back(at + ": " + kob::family_with_article(d.info.family) +
                                ", whose settings kobctl does not know");
            continue;
        }
        // The rate is taken from the first device that gave its full information; those after it
        // are not compared with it.
        if (!s.has_baud && d.info.has_all) {
            s.has_baud = true;
            s.baud = d.info.baud_rate;
        }
        device_settings ds;
        ds.address = d.address;
        ds.family = d.info.family;
        ds.model = d.info.model;
        ds.serial = d.info.serial;
        ds.version = d.info.version;
        for (const setting_row *row : rows_of(ds.family)) {
            // Positions left out on purpose are not listed as unread. A plan made from such a scan
            // passes over the file's positions without a word, neither as differences nor as
            // unknown.
            if (row->kind == SET_POSITION && !positions)
                continue;
            const kob::value_cell *cell = nullptr;
            // Both parts are needed: the four channels of an NQ7 share one value name and differ
            // only in channel.
            for (const kob::value_cell &c : d.values)
                if (c.name == row->cell && c.channel == row->channel)
                    cell = &c;
            if (cell && cell->read && cell->status == KOB_OK) {
                ds.values.push_back({row->key, cell->value, row->kind == SET_POSITION});
                continue;
            }
            // unread_keys and unread grow together, one entry each, because plan_restore finds the
            // message for a key by its index.
            ds.unread_keys.push_back(row->key);
            // Three cases: the reading has no such cell, the cell was never reached because an
            // earlier call got no answer, or its own call failed and left a status and message.
            std::string why = !cell ? "not read" : !cell->read ? "not read (the reading stopped at a call that got no answer)"
                                                                : std::to_string(cell->status) + " " +
                                                                      kob::one_line(cell->message);
            ds.unread.push_back(at + " " + family_text(ds.family) + ", " + row->key + " (" +
                                (cell ? cell->export_name : "?") + "): " + why);
        }
        s.devices.push_back(ds);
    }
    return s;
}

std::vector<std::string> settings_not_saved(const bus_settings &s)
{
    std::vector<std::string> r;
    for (const auto &u : unreadable) {
        // With no device in the settings every text is listed, since nothing tells which families
        // matter; otherwise only those of the families present.
        bool present = s.devices.empty();
        for (const device_settings &d : s.devices)
            present = present || d.family == u.family;
        if (present)
            r.push_back(u.text);
    }
    return r;
}

std::string settings_text(const bus_settings &s, const std::vector<std::string> &comments)
{
    std::string t;
    // An empty comment becomes a bare "#". A comment must not contain a line break, as only its
    // beginning gets the mark and the rest would be read as settings.
    for (const std::string &c : comments)
        t += c.empty() ? "#\n" : "# " + c + "\n";
    if (s.has_baud)
        t += "bus baud=" + std::to_string(s.baud) + "\n";
    for (const device_settings &d : s.devices) {
        // A version word as the bus file shows one (0x0100); one that is no
        // such word stays a number the parser reads back.
        char version[16];
        // Four hex digits hold 0 to 65535: 256 is written 0x0100, while 65536 and -1 are written
        // in decimal. The longest decimal form, -2147483648, has 11 characters and fits the
        // buffer.
        if (d.version >= 0 && d.version <= 0xffff)
            snprintf(version, sizeof version, "0x%04x", (unsigned)d.version);
        else
            snprintf(version, sizeof version, "%d", (int)d.version);
        t += "device address=" + std::to_string(d.address) + " family=" + family_text(d.family);
        if (d.has_model)
            t += " model=" + std::to_string(d.model);
        if (d.has_serial)
            t += " serial=" + std::to_string(d.serial);
        if (d.has_version)
            t += " version=" + std::string(version);
        for (const setting &v : d.values)
            append_setting(t, v.key, v.value);
        t += "\n";
    }
    return t;
}

// Works in two passes over the same text: the bus file parser checks it and supplies the values,
// then file_lines tells which keys each line names. On failure out is left as it was and error is
// written, so error must not be null.
bool parse_settings_text(const std::string &text, bus_settings &out, std::string *error)
{
    std::unique_ptr<kobsim::bus_setup> setup(new kobsim::bus_setup());
    char why[400];
    if (!kobsim::parse_bus_text(text.data(), text.size(), *setup, why, sizeof why)) {
        *error = why;
        return false;
    }
    // The parser has taken every line; what it cannot say is which keys a
    // line names, and only those are settings to compare.
    bus_settings s;
    std::set<std::string> ignored;
    int number = 0, device = 0;
    for (const std::vector<std::string> &words : file_lines(text)) {
        number++;
        if (words.empty())
            continue;
        if (words[0] == "bus") {
            for (size_t i = 1; i < words.size(); i++)
                if (words[i].rfind("baud=", 0) == 0)
                    s.has_baud = true;
            // Set even when the line has no baud=; has_baud tells whether the file really names
            // the rate, and the comparison asks for it first.
            s.baud = setup->baud;
            continue;
        }
        // Every line that is neither empty nor a bus line counts as the next device. This holds as
        // long as the parser stores devices in file order and both split lines alike; otherwise
        // values would go to the wrong device.
        const kobsim::device_setup &d = setup->dev[device++];
        device_settings ds;
        ds.line = number;
        ds.address = d.address;
        ds.family = (int32_t)d.fam;
        ds.model = d.model;
        ds.serial = d.serial;
        ds.version = d.version;
        // The numbers above are filled in for every device, named or not. These flags start false
        // and turn true only for a key on the line, so a number the file does not give is never
        // held against the bus.
        ds.has_model = ds.has_serial = ds.has_version = false;
        std::set<std::string> named;
        for (size_t i = 1; i < words.size(); i++) {
            std::string key = words[i].substr(0, words[i].find('='));
            if (key == "address" || key == "family")
                continue;
            if (key == "model" || key == "serial" || key == "version") {
                (key == "model" ? ds.has_model : key == "serial" ? ds.has_serial : ds.has_version) = true;
                continue;
            }
            bool any = false;
            // For an NQ7, "cmr=5" matches four rows and names cmr0 to cmr3, while "cmr2=5" names
            // cmr2 alone.
            for (const setting_row *row : rows_of(ds.family)) {
                // An NQ7's resolution= and cmr= set all four channels.
                bool all = ds.family == kob::FAMILY_NQ7 && row->channel >= 0 && key == row->cell;
                if (row->key == key || all) {
                    named.insert(row->key);
                    any = true;
                }
            }
            if (!any)
                ignored.insert(ignored_why(key));
        }
        // Going through the rows instead of the words gives each key once and in table order,
        // however the line arranges or repeats them. The value is the one the parser ended up
        // with.
        for (const setting_row *row : rows_of(ds.family))
            if (named.count(row->key))
                ds.values.push_back({row->key, setup_value(d, *row), row->kind == SET_POSITION});
        s.devices.push_back(ds);
    }
    s.ignored.assign(ignored.begin(), ignored.end());
    out = s;
    return true;
}

// ---- Comparing and restoring --------------------------------------------------------

std::string difference::text() const
{
    // For "address" the two numbers compared are themselves addresses: bus is where the device is
    // now, file where it should be.
    std::string t;
    if (key == "baud")
        t = "bus: baud " + std::to_string(bus) + ", the file says " + std::to_string(file);
    else if (key == "address")
        t = "address " + std::to_string(bus) + " " + family_text(family) + ": the file says address " +
            std::to_string(file);
    else
        t = "address " + std::to_string(address) + " " + family_text(family) + ": " + key + " " +
            std::to_string(bus) + ", the file says " + std::to_string(file);
    return restored ? t : t + " (restored only with --positions)";
}

bool settings_plan::refused() const
{
    // Looks at mismatches alone. With force it still returns true, although plan_restore then goes
    // on to fill in the steps.
    return !mismatches.empty();
}

// Only plans, and makes no call. It pairs the file's devices with those on the bus, checks address
// moves, compares values and then turns the differences into ordered steps. A device that fails a
// check goes to mismatches and drops out of the pairs, so it gets neither comparison nor steps.
settings_plan plan_restore(const bus_settings &file, const bus_settings &bus, const restore_options &options)
{
    settings_plan plan;
    std::vector<pairing> pairs;
    auto mismatched = [&](const device_settings &f, const std::string &problem) {
        plan.mismatches.push_back({f.address, f.line, problem});
    };
    for (const device_settings &f : file.devices) {
        std::string at = "address " + std::to_string(f.address) + ": ";
        const device_settings *b = nullptr;
        if (!options.addresses) {
            b = at_address(bus, f.address);
            if (!b) {
                std::string problem = at + device_words(f) + " is not on the bus";
                std::vector<const device_settings *> elsewhere =
                    f.has_serial ? by_serial(bus, f.family, f.serial) : std::vector<const device_settings *>();
                // The hint is given only for a single match; with several devices of that serial,
                // --addresses could not choose one either.
                if (elsewhere.size() == 1)
                    problem += "; " + kob::family_with_article(f.family) + " with that serial is at address " +
                               std::to_string(elsewhere[0]->address) + " (--addresses moves it back)";
                mismatched(f, problem);
                continue;
            }
        } else {
            if (!f.has_serial) {
                mismatched(f, at + "the file names no serial=, and --addresses finds devices by their serial");
                continue;
            }
            std::vector<const device_settings *> found = by_serial(bus, f.family, f.serial);
            // The count includes f itself, so 1 is the normal result. Two file entries with one
            // serial would otherwise both be paired with the same device.
            int named = 0;
            for (const device_settings &g : file.devices)
                named += g.family == f.family && g.has_serial && g.serial == f.serial;
            if (named > 1) {
                mismatched(f, at + "the file names " + std::to_string(named) + " " + family_text(f.family) +
                                  " devices with serial " + std::to_string(f.serial));
                continue;
            }
            // None found means the device is absent. Two or more cannot be told apart by serial,
            // and taking the first could change the wrong one.
            if (found.size() != 1) {
                mismatched(f, at + device_words(f) + (found.empty() ? " is not on the bus"
                                                                    : " is " + std::to_string(found.size()) +
                                                                          " devices on the bus: their serial is one"));
                continue;
            }
            b = found[0];
        }
        std::string problem = identity_problem(f, *b);
        if (!problem.empty()) {
            mismatched(f, problem);
            continue;
        }
        pairs.push_back({&f, b});
    }

    // Address moves (--addresses): a target must be free, or freed by a
    // device that moves away.
    struct move {
        int32_t from, to;
        const device_settings *file;
    };
    std::vector<move> moves;
    // The present addresses of paired devices whose file address is another one; a target found
    // here is expected to become free.
    std::set<int32_t> sources;
    for (const pairing &p : pairs)
        if (p.bus->address != p.file->address)
            sources.insert(p.bus->address);
    // Taken from answered and not from devices, so an address held by a device that could not be
    // identified still counts as in use.
    std::set<int32_t> occupied(bus.answered.begin(), bus.answered.end());
    std::vector<pairing> kept;
    for (const pairing &p : pairs) {
        if (p.bus->address != p.file->address) {
            // With a device to go from 5 to 7, this refuses the move if the holder of 7 stays, but
            // accepts it if that holder is itself to go from 7 to 9. The holder is null when the
            // address answered without becoming a device entry, and the message then says "a
            // device".
            if (occupied.count(p.file->address) && !sources.count(p.file->address)) {
                const device_settings *holder = at_address(bus, p.file->address);
                mismatched(*p.file, "address " + std::to_string(p.file->address) + ": " + device_words(*p.file) +
                                        " is at address " + std::to_string(p.bus->address) + ", and " +
                                        (holder ? kob::family_with_article(holder->family) : std::string("a device")) +
                                        " the file does not move holds address " + std::to_string(p.file->address));
                continue;
            }
            // Differences carry the address a device has now, not its new one; the loop that makes
            // the value steps finds a device's differences by it.
            plan.differences.push_back({p.bus->address, p.file->family, "address", p.bus->address, p.file->address, true});
            moves.push_back({p.bus->address, p.file->address, p.file});
        }
        kept.push_back(p);
    }
    pairs = kept;

    // The values.
    for (const pairing &p : pairs) {
        // Only values the file names are compared. What it leaves out stays as it is on the
        // device.
        for (const setting &v : p.file->values) {
            const setting *now = nullptr;
            for (const setting &b : p.bus->values)
                if (b.key == v.key)
                    now = &b;
            // A value that could not be read is passed on with the reason it failed, and gets no
            // step, because nothing shows whether it differs.
            if (!now) {
                for (size_t i = 0; i < p.bus->unread_keys.size() && i < p.bus->unread.size(); i++)
                    if (p.bus->unread_keys[i] == v.key)
                        plan.unknown.push_back(p.bus->unread[i]);
                continue;
            }
            // The last field is the restored flag: true for everything but a position, and for a
            // position only with the positions option. A position that differs without it is still
            // reported, just not set.
            if (now->value != v.value)
                plan.differences.push_back({p.bus->address, p.file->family, v.key, now->value, v.value,
                                            !v.position || options.positions});
        }
    }
    // Address and family are 0 because the rate belongs to the whole bus. Without a rate on both
    // sides there is nothing to compare.
    if (file.has_baud && bus.has_baud && file.baud != bus.baud)
        plan.differences.push_back({0, 0, "baud", bus.baud, file.baud, true});
    for (const device_settings &b : bus.devices) {
        bool named = false;
        // Comparing pointers is enough, since each pair points straight into bus.devices.
        for (const pairing &p : pairs)
            named = named || p.bus == &b;
        // Without --addresses a mismatch has the address that was looked up on the bus, so the
        // device there has been reported already and is not listed again. With it, the address is
        // only the file's wish and says nothing about who is there now.
        for (const mismatch &m : plan.mismatches)
            named = named || (!options.addresses && m.address == b.address);
        if (!named)
            plan.not_in_file.push_back(b.address);
    }

    // Returned here, the plan still has its mismatches and differences to show, but no steps. With
    // force the steps cover the devices that did pair.
    if (plan.refused() && !options.force)
        return plan;

    // The calls: addresses first (a device is then where the file says),
    // then the baud rate, then each device's values in the file's order.
    std::set<int32_t> taken = occupied;
    // Kept so that a device parked for a moment is not put on an address another move is heading
    // for.
    std::set<int32_t> targets;
    for (const move &m : moves)
        targets.insert(m.to);
    while (!moves.empty()) {
        bool progress = false;
        // Takes the first move whose target is free, then starts over, as that move may have freed
        // another's target. With 5 -> 7 and 7 -> 9, the first has to wait, 7 -> 9 is made, and 5
        // -> 7 follows in the next round.
        for (size_t i = 0; i < moves.size(); i++) {
            if (taken.count(moves[i].to))
                continue;
            // A copy, because the entry is erased from moves below while its addresses are still
            // in use.
            const move m = moves[i];
            plan.steps.push_back({kob::make_call("SetDeviceAddress", m.from, m.to),
                                  "address " + std::to_string(m.from) + " -> " + std::to_string(m.to) + " (" +
                                      family_text(m.file->family) + " serial " + std::to_string(m.file->serial) + ")"});
            taken.erase(m.from);
            taken.insert(m.to);
            moves.erase(moves.begin() + (long)i);
            progress = true;
            break;
        }
        if (progress)
            continue;
        // Every target is held by a device that moves too: they swap, so
        // one goes to a free address first.
        int32_t spare = 0;
        // Searches from the top and keeps the first address that is neither held nor a target. For
        // a swap of 1 and 2 with spare address S, the steps become 1 -> S, 2 -> 1 and S -> 2.
        for (int32_t a = kob::ADDRESS_LAST; a >= kob::ADDRESS_FIRST && !spare; a--)
            if (!taken.count(a) && !targets.count(a))
                spare = a;
        if (!spare)
            break;   // 254 addresses in use: nothing can move
        // A reference, so that the new from below is stored in moves and the device's last step
        // starts at the spare address.
        move &m = moves[0];
        plan.steps.push_back({kob::make_call("SetDeviceAddress", m.from, spare),
                              "address " + std::to_string(m.from) + " -> " + std::to_string(spare) +
                                  " for a moment, as address " + std::to_string(m.to) + " is still taken"});
        taken.erase(m.from);
        taken.insert(spare);
        m.from = spare;
    }
    if (file.has_baud && bus.has_baud && file.baud != bus.baud)
        plan.steps.push_back({kob::make_call("SetBaudRate", file.baud),
                              "bus: baud " + std::to_string(bus.baud) + " -> " + std::to_string(file.baud)});
    for (const pairing &p : pairs) {
        // Steps run in order, so by now a moved device answers at the file's address. Without
        // --addresses the pair was found by address and both are the same.
        int32_t address = options.addresses ? p.file->address : p.bus->address;
        for (const difference &d : plan.differences) {
            // Matches on the address before the move, as the differences have it. Address and baud
            // have their steps already, and differences marked as not restored are only for show.
            if (d.address != p.bus->address || d.key == "address" || d.key == "baud" || !d.restored)
                continue;
            const setting_row *row = row_of(p.file->family, d.key);
            if (!row)
                continue;
            // The channel goes last, and a setting of the whole device passes 0 there. For an
            // NQ7's "cmr2" this makes NQ7SetCMR with the address, the file's value and channel 2.
            plan.steps.push_back({kob::make_call(row->set_export, address, d.file, row->channel < 0 ? 0 : row->channel),
                                  "address " + std::to_string(address) + " " + family_text(p.file->family) + ": " +
                                      d.key + " " + std::to_string(d.bus) + " -> " + std::to_string(d.file)});
        }
    }
    return plan;
}

} // namespace kobctl

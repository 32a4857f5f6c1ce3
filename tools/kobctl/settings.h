// The devices' settings: read from the bus through the Get calls, written
// as a bus file (so that the simulator loads the same file), read back from
// one, compared with the bus, and the Set calls that restore what differs.
// Portable, over the shared model's bus (support's bus_model.h); the bus
// file is read by the simulator's own parser, so that kobctl accepts
// exactly the files the simulator loads, with the same messages.
//
// A setting is a value a Set call changes and a Get call reads: modes,
// resolutions, CMRs, positions (which move motors, so they are saved and
// restored only when asked for), and the baud rate. A device is known by
// its address, family, model and serial. Values that a Set call changes
// but no Get call reads cannot be saved; settings_not_saved lists them.
#ifndef KOBCTL_SETTINGS_H
#define KOBCTL_SETTINGS_H

#include <stdint.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus_model.h"
#include "cli.h"

namespace kobctl {

// One setting of a device, by its bus file key: "mode", "resolution",
// "position1", "cmr3".
struct setting {
    std::string key;
    int32_t value = 0;
    bool position = false;      // moves a motor
};

struct device_settings {
    int32_t address = 0;
    int32_t family = 0;
    int32_t model = 0, serial = 0, version = 0;
    bool has_model = true, has_serial = true, has_version = true;   // a file may leave them out
    int line = 0;                       // its line in the file; 0: read from the bus
    std::vector<setting> values;        // in the family's order
    // Read from the bus: settings whose Get call failed ("address 1, mode
    // (Q4GetMode): 3007 ..."), so not known.
    std::vector<std::string> unread;
    std::vector<std::string> unread_keys;
};

struct bus_settings {
    bool has_baud = false;
    int32_t baud = 0;
    std::vector<device_settings> devices;   // in address order (a file: in its order)
    // Read from the bus: every address where a device answered, those left
    // out of devices (settings_of_scan's skipped) included.
    std::vector<int32_t> answered;
    // A file: keys of the bus file syntax that are not settings (speed,
    // input, output, ...), once each, with why.
    std::vector<std::string> ignored;
};

// The settings of a scan made with ALL_VALUES. A device that did not
// answer its information is left out with a line in *problems; one of a
// family kobctl does not know with a line in `ignored`. A value whose Get
// call failed is in the device's `unread`. Positions only when `positions`.
bus_settings settings_of_scan(const kob::scan_result &scan, bool positions, std::vector<std::string> *problems);

// The settable values no Get call reads, for the families in s (each a
// line: "P6: output, motors, initial output and initial motors (P6SetOutput,
// ...)"); every family's when s has no device.
std::vector<std::string> settings_not_saved(const bus_settings &s);

// The file: comment lines (each given line after "# "), then "bus
// baud=N" and one device line each, in the bus file syntax.
std::string settings_text(const bus_settings &s, const std::vector<std::string> &comments);

// Reads a file's text. false with *error "line N: ..." (the simulator's
// words) when it is no bus file.
bool parse_settings_text(const std::string &text, bus_settings &out, std::string *error);

// ---- Comparing and restoring ----------------------------------------------

struct restore_options {
    bool positions = false;     // compare and restore positions
    bool addresses = false;     // find devices by family and serial; restore their addresses
    bool force = false;         // restore the devices that match despite those that do not
};

// A file's device that does not match the bus.
struct mismatch {
    int32_t address = 0;        // the file's
    int line = 0;
    std::string problem;        // "address 1: the file's Q4 (serial 10001) is not on the bus"
};

// A setting whose value on the bus is not the file's.
struct difference {
    int32_t address = 0;        // where the device is on the bus now (the bus: 0)
    int32_t family = 0;
    std::string key;            // "mode", "cmr2", "baud", "address"
    int32_t bus = 0, file = 0;
    bool restored = true;       // false: a position without --positions
    std::string text() const;   // "address 1 Q4: mode 3, the file says 0"
};

// One Set call of a restore and what it is for.
struct restore_step {
    kob::call call;
    std::string purpose;        // "address 1 Q4: mode 3 -> 0"
};

struct settings_plan {
    std::vector<mismatch> mismatches;
    std::vector<difference> differences;
    std::vector<std::string> unknown;       // settings the bus could not be read for
    std::vector<int32_t> not_in_file;       // bus addresses whose device the file does not name
    std::vector<restore_step> steps;        // the calls that restore what differs, in order
    bool refused() const;                   // mismatches without --force: nothing is set
};

// Compares the file with the bus (settings_of_scan with positions) and
// plans the calls. Devices are matched by address, or with --addresses by
// family and serial (and moved back with SetDeviceAddress first, through a
// free address where two swap). A mismatched device is never set; the
// others only when nothing mismatches or with --force.
settings_plan plan_restore(const bus_settings &file, const bus_settings &bus, const restore_options &options);

// ---- As kobctl carries them out and shows them --------------------------------

struct settings_outcome {
    settings_action action = SETTINGS_SAVE;
    std::string file;                   // as the user named it
    bool positions = false, dry_run = false, force = false;
    kob::scan_result scan;
    std::string bus_failure;            // the bus could not be read (the scan stopped): nothing else was done
    std::vector<std::string> problems;  // devices the bus could not be read for
    bus_settings bus;
    // save: the file's text, written only when nothing failed
    std::string text;
    // diff, restore: the file, the plan, and (restore) each call made
    bus_settings file_settings;
    settings_plan plan;
    std::vector<kob::outcome> results;
};

// save: scans the bus (InitializeKOB(init) first when it is not
// initialised) and makes the file's text, with comment lines that say when
// (`when_utc`), what it is and what could not be saved.
settings_outcome save_settings(kob::bus &b, const int32_t init[2], bool positions, const std::string &when_utc);
// diff and restore (r.settings): scans the bus, plans, and for a restore
// that is not refused or a dry run, makes the calls.
settings_outcome compare_settings(kob::bus &b, const request &r, const bus_settings &file);

// Did it do what was asked? 0, or EXIT_CALL_FAILED: a call failed, the bus
// could not be read, a value is not known, or a device does not match.
int settings_exit_code(const settings_outcome &o);
// What people read: save, the summary (the text itself goes to the file);
// diff, one line per difference; restore, one line per call.
std::string settings_result_text(const settings_outcome &o);
nlohmann::ordered_json settings_result_json(const settings_outcome &o);

} // namespace kobctl

#endif

// settings save, diff and restore as kobctl carries them out on a bus and
// shows them (settings.h).
#include <stdio.h>

#include "kob_version.h"
#include "report.h"
#include "settings.h"

namespace kobctl {

namespace {

const char *action_name(settings_action a)
{
    switch (a) {
    case SETTINGS_SAVE: return "settings save";
    case SETTINGS_DIFF: return "settings diff";
    case SETTINGS_RESTORE: return "settings restore";
    }
    return "settings";
}

// Counts only the entries in values; a setting whose Get call failed stands in the device's unread
// list and is counted by unread_of's callers instead.
size_t value_count(const bus_settings &s)
{
    size_t n = 0;
    for (const device_settings &d : s.devices)
        n += d.values.size();
    return n;
}

// Joins the devices' unread lists in device order. An empty result is the sign, for save_settings,
// the exit code and both reports, that no value is missing, so they agree on whether a save
// succeeded.
std::vector<std::string> unread_of(const bus_settings &s)
{
    std::vector<std::string> r;
    for (const device_settings &d : s.devices)
        r.insert(r.end(), d.unread.begin(), d.unread.end());
    return r;
}

// Only 1 takes the singular: 1 gives "1 device", 0 gives "0 devices".
std::string plural(size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string address_list(const std::vector<int32_t> &addresses)
{
    std::string t;
    for (size_t i = 0; i < addresses.size(); i++)
        t += (i ? ", " : "") + std::to_string(addresses[i]);
    return t;
}

// Restore: the calls after one that got no answer were not made.
bool all_made(const settings_outcome &o)
{
    // compare_settings adds one result per step, in step order, so equal sizes mean that its loop
    // reached the last step. They are also equal when that last call failed; any_call_failed has
    // to be asked as well.
    return o.results.size() == o.plan.steps.size();
}

bool any_call_failed(const settings_outcome &o)
{
    for (const kob::outcome &r : o.results)
        if (kob::failed(r))
            return true;
    return false;
}

// Starts from json::array() because a default json value is null: an empty list must come out as
// [] for readers that loop over it.
json string_list(const std::vector<std::string> &items)
{
    json list = json::array();
    for (const std::string &i : items)
        list.push_back(as_utf8(i));
    return list;
}

} // namespace

// Fills text only on the last path; after a stopped scan or an incomplete read it stays empty. The
// file name is not known here, so file stays empty unless the caller sets it, and the summary then
// leaves out " to FILE".
settings_outcome save_settings(kob::bus &b, const int32_t init[2], bool positions, const std::string &when_utc)
{
    settings_outcome o;
    o.action = SETTINGS_SAVE;
    o.positions = positions;
    o.scan = kob::scan_bus(b, init[0], init[1], kob::ALL_VALUES);
    if (const kob::outcome *stop = kob::scan_stopped_by(o.scan)) {
        o.bus_failure = kob::status_line(*stop);
        return o;
    }
    o.bus = settings_of_scan(o.scan, positions, &o.problems);
    if (!o.problems.empty() || !unread_of(o.bus).empty())
        return o;   // nothing is written when a device or a value could not be read
    // The first comment line ends, for two devices on a bus with a known rate of 9600, in ": 2
    // devices, 9600 baud."; without has_baud the rate is left out and the line ends after the
    // device count.
    std::vector<std::string> comments = {
        std::string("KOB bus settings, saved by kobctl ") + KOB_VERSION_TEXT + " at " + when_utc + ": " +
            plural(o.bus.devices.size(), "device", "devices") +
            (o.bus.has_baud ? ", " + std::to_string(o.bus.baud) + " baud" : std::string()) + ".",
        "A bus file: KOBSrv32.EXE --bus FILE loads it. kobctl settings diff FILE compares it with the",
        "bus; kobctl settings restore FILE sets what differs (positions only with --positions, addresses",
        "only with --addresses).",
    };
    if (!positions)
        comments.push_back("Positions are not saved (settings save --positions saves them).");
    comments.push_back("Not saved, as no Get call reads them:");
    for (const std::string &n : settings_not_saved(o.bus))
        comments.push_back("  " + n);
    for (const std::string &i : o.bus.ignored)
        comments.push_back("Not saved: " + i);
    o.text = settings_text(o.bus, comments);
    return o;
}

settings_outcome compare_settings(kob::bus &b, const request &r, const bus_settings &file)
{
    settings_outcome o;
    o.action = r.settings;
    o.file = r.settings_file;
    o.positions = r.positions;
    o.dry_run = r.dry_run;
    o.force = r.force;
    o.file_settings = file;
    o.scan = kob::scan_bus(b, r.init_values[0], r.init_values[1], kob::ALL_VALUES);
    if (const kob::outcome *stop = kob::scan_stopped_by(o.scan)) {
        o.bus_failure = kob::status_line(*stop);
        return o;
    }
    // Positions are read even when the user did not ask to restore them, so that the plan can list
    // one that differs as not restored. Entries in problems do not end the work here: the plan is
    // still made, and settings_exit_code reports the failure.
    o.bus = settings_of_scan(o.scan, true, &o.problems);
    restore_options options;
    // Positions move motors, so both the restore action and --positions are needed before the plan
    // may set them; a diff leaves this false whatever the request says.
    options.positions = r.settings == SETTINGS_RESTORE && r.positions;
    options.addresses = r.with_addresses;
    options.force = r.force;
    o.plan = plan_restore(file, o.bus, options);
    // A diff and a dry run leave results empty while the plan may hold steps. The code that
    // reports them has to test for these cases before it takes a missing result for a call that
    // was not made.
    if (r.settings != SETTINGS_RESTORE || r.dry_run)
        return o;
    // The loop does not ask refused(): it relies on plan_restore giving no steps for a refused
    // plan. Result i belongs to step i, which both reports use to pair them. A call that fails
    // with an answer from the server does not end the loop, so the later steps are still made.
    for (const restore_step &s : o.plan.steps) {
        o.results.push_back(b.perform(s.call));
        // No answer: the server is slow or gone, and each further call
        // would wait as long again.
        if (kob::exchange_failed(o.results.back().status))
            break;
    }
    return o;
}

int settings_exit_code(const settings_outcome &o)
{
    if (!o.bus_failure.empty() || !o.problems.empty())
        return EXIT_CALL_FAILED;
    if (o.action == SETTINGS_SAVE)
        return unread_of(o.bus).empty() ? EXIT_OK : EXIT_CALL_FAILED;
    // A setting that could not be read may differ or not, so the comparison is incomplete and
    // fails even if no difference was found.
    if (!o.plan.unknown.empty())
        return EXIT_CALL_FAILED;
    // A file that does not match fails a diff, and a restore without
    // --force (which then set nothing).
    if (o.plan.refused() && (o.action == SETTINGS_DIFF || !o.force))
        return EXIT_CALL_FAILED;
    // The dry run is excluded because it has no results: with three steps planned, all_made would
    // compare 0 with 3 and report a failure.
    if (o.action == SETTINGS_RESTORE && !o.dry_run && (any_call_failed(o) || !all_made(o)))
        return EXIT_CALL_FAILED;
    // A diff that found differing settings also ends here: 0 says that the comparison was
    // complete, not that the file and the bus are equal.
    return EXIT_OK;
}

std::string settings_result_text(const settings_outcome &o)
{
    std::string t;
    const std::string name = action_name(o.action);
    if (!o.bus_failure.empty())
        return name + ": nothing was done: the bus could not be read: " + kob::one_line(o.bus_failure) + "\n";
    auto lines = [&](const char *head, const std::vector<std::string> &items) {
        for (const std::string &i : items)
            t += head + i + "\n";
    };
    if (o.action == SETTINGS_SAVE) {
        std::vector<std::string> unread = unread_of(o.bus);
        if (!o.problems.empty() || !unread.empty()) {
            t = "settings save: nothing was written, as these could not be read:\n";
            lines("  ", o.problems);
            lines("  ", unread);
            return t;
        }
        // With two devices, five values and no positions this reads "saved the settings of 2
        // devices (5 values; positions not saved: --positions saves them) to FILE". The name is
        // left out when it is empty or "-".
        t = "saved the settings of " + plural(o.bus.devices.size(), "device", "devices") + " (" +
            plural(value_count(o.bus), "value", "values") +
            (o.positions ? ", positions included" : "; positions not saved: --positions saves them") + ")" +
            (o.file.empty() || o.file == "-" ? std::string() : " to " + o.file) + "\n";
        t += "not saved, as no Get call reads them:\n";
        lines("  ", settings_not_saved(o.bus));
        lines("not saved: ", o.bus.ignored);
        return t;
    }

    const settings_plan &p = o.plan;
    for (const mismatch &m : p.mismatches)
        t += "does not match: " + m.problem + "\n";
    lines("not read from the bus: ", o.problems);
    // A diff prints each difference. A restore prints the steps, whose purpose already tells the
    // old and new value, and then just the differences that have no step because they are
    // positions left alone.
    if (o.action == SETTINGS_DIFF) {
        for (const difference &d : p.differences)
            t += d.text() + "\n";
    } else {
        // A step takes one of three forms: planned only in a dry run, made when a result with its
        // index exists, otherwise skipped after the loop broke off.
        for (size_t i = 0; i < p.steps.size(); i++) {
            const restore_step &s = p.steps[i];
            if (o.dry_run)
                t += "would call " + kob::call_text(s.call) + "   " + s.purpose + "\n";
            else if (i < o.results.size())
                t += kob::status_line(o.results[i]) + "   " + s.purpose + "\n";
            else
                t += "not called (a call before got no answer): " + kob::call_text(s.call) + "   " + s.purpose + "\n";
        }
        for (const difference &d : p.differences)
            if (!d.restored)
                t += "not restored: " + d.text() + "\n";
    }
    lines("not known: ", p.unknown);
    lines("not compared: ", o.file_settings.ignored);
    if (!p.not_in_file.empty())
        t += "not in the file: the " + std::string(p.not_in_file.size() == 1 ? "device at address " : "devices at addresses ") +
             address_list(p.not_in_file) + "\n";

    const std::string file = o.file.empty() ? "the file" : o.file;
    size_t differing = p.differences.size();
    if (o.action == SETTINGS_DIFF) {
        if (!p.mismatches.empty())
            t += file + " does not match the bus: " +
                 plural(p.mismatches.size(), "device differs", "devices differ") +
                 " in address, family, model or serial";
        else if (differing)
            t += plural(differing, "setting differs", "settings differ") + " from " + file;
        else
            t += "no setting differs from " + file;
        // Adds the setting count to the mismatch sentence, since the branch above then named only
        // the devices: "1 device differs in address, family, model or serial; 2 settings differ
        // besides".
        if (!p.mismatches.empty() && differing)
            t += "; " + plural(differing, "setting differs", "settings differ") + " besides";
        return t + "\n";
    }
    // Tested before the dry run and the empty plan, as a refused plan would otherwise be reported
    // as having nothing to restore.
    if (p.refused() && !o.force)
        return t + "nothing was set: the devices of " + file +
               " do not match the bus (--force restores those that match)\n";
    if (o.dry_run)
        return t + (p.steps.empty() ? "nothing differs: nothing would be set"
                                    : plural(p.steps.size(), "call", "calls") + " would restore " + file) +
               " (--dry-run: nothing was set)\n";
    // Differences may still have been listed above, namely positions without --positions, hence
    // the wording "no setting that is restored".
    if (p.steps.empty())
        return t + "nothing to restore: no setting that is restored differs from " + file + "\n";
    size_t failed = 0;
    for (const kob::outcome &r : o.results)
        failed += kob::failed(r);
    // Five steps with three results, one of them failed, give "2 calls made, 1 call failed, 2
    // calls not made"; the three numbers add up to the steps.
    t += "restored " + file + ": " + plural(o.results.size() - failed, "call", "calls") + " made";
    if (failed)
        t += ", " + plural(failed, "call", "calls") + " failed";
    if (!all_made(o))
        t += ", " + plural(p.steps.size() - o.results.size(), "call", "calls") + " not made";
    return t + "\n";
}

json settings_result_json(const settings_outcome &o)
{
    int exit = settings_exit_code(o);
    json j = {{"command", action_name(o.action)}, {"ok", exit == EXIT_OK}, {"exit", exit}};
    if (!o.file.empty())
        j["file"] = as_utf8(o.file);
    // After a failed scan the object ends here, without the lists and counts of the other results,
    // so a reader has to check "error" first.
    if (!o.bus_failure.empty()) {
        j["error"] = "call_failed";
        j["error_text"] = as_utf8("the bus could not be read: " + kob::one_line(o.bus_failure));
        return j;
    }
    std::vector<std::string> unread = unread_of(o.bus);
    if (o.action == SETTINGS_SAVE) {
        // The same condition under which save_settings goes on to make the text. The counts and
        // lists below are given in either case.
        bool written = o.problems.empty() && unread.empty();
        if (!written) {
            j["error"] = "call_failed";
            // If problems is empty here, unread is not, so unread[0] exists.
            j["error_text"] = as_utf8(!o.problems.empty() ? o.problems[0] : unread[0]);
        }
        j["written"] = written;
        j["devices"] = o.bus.devices.size();
        j["values"] = value_count(o.bus);
        j["positions"] = o.positions;
        j["not_saved"] = string_list(settings_not_saved(o.bus));
        j["ignored"] = string_list(o.bus.ignored);
        j["problems"] = string_list(o.problems);
        j["unread"] = string_list(unread);
        return j;
    }
    const settings_plan &p = o.plan;
    if (exit != EXIT_OK) {
        // Picks one message for error_text, in the order problems, unknown values, mismatches;
        // failed calls are looked at only when these three are empty.
        std::string first = !o.problems.empty()    ? o.problems[0]
                            : !p.unknown.empty()   ? p.unknown[0]
                            : !p.mismatches.empty() ? p.mismatches[0].problem
                                                    : std::string();
        // Follows the same order as the choice above, so "settings_mismatch" is given only when
        // the message is a mismatch's.
        bool mismatched = o.problems.empty() && p.unknown.empty() && !p.mismatches.empty();
        // The test of first in the loop condition stops it at the earliest failed call.
        for (size_t i = 0; first.empty() && i < o.results.size(); i++)
            if (kob::failed(o.results[i]))
                first = kob::status_line(o.results[i]);
        if (first.empty() && !all_made(o))
            first = "a call got no answer: the calls after it were not made";
        j["error"] = mismatched ? "settings_mismatch" : "call_failed";
        j["error_text"] = as_utf8(first);
    }
    json mismatches = json::array();
    for (const mismatch &m : p.mismatches)
        mismatches.push_back({{"address", m.address}, {"line", m.line}, {"problem", as_utf8(m.problem)}});
    j["mismatches"] = mismatches;
    json differences = json::array();
    for (const difference &d : p.differences) {
        json x = {{"address", d.address}};
        const char *family = kob::family_name(d.family);
        // A string cannot be built from a null pointer, so a family without a name becomes JSON
        // null.
        x["family"] = family ? json(family) : json(nullptr);
        x["key"] = d.key;
        x["bus"] = d.bus;
        x["file"] = d.file;
        // Comes from the plan, not from the calls: true means that a restore would set this value,
        // and a diff gives it too. Whether the call was made stands under "calls".
        x["restored"] = d.restored;
        differences.push_back(x);
    }
    j["differences"] = differences;
    j["unknown"] = string_list(p.unknown);
    j["problems"] = string_list(o.problems);
    j["not_compared"] = string_list(o.file_settings.ignored);
    j["not_in_file"] = p.not_in_file;
    if (o.action == SETTINGS_RESTORE) {
        j["dry_run"] = o.dry_run;
        json calls = json::array();
        // Lists each planned step, made or not. "status" and "ok" are present only when the call
        // was made, and "message" only when it failed; in a dry run "made" is false throughout.
        for (size_t i = 0; i < p.steps.size(); i++) {
            json c = {{"call", kob::call_text(p.steps[i].call)}, {"purpose", as_utf8(p.steps[i].purpose)}};
            c["made"] = i < o.results.size();
            if (i < o.results.size()) {
                c["status"] = o.results[i].status;
                c["ok"] = !kob::failed(o.results[i]);
                if (kob::failed(o.results[i]))
                    c["message"] = as_utf8(kob::message(o.results[i]));
            }
            calls.push_back(c);
        }
        j["calls"] = calls;
    }
    return j;
}

} // namespace kobctl

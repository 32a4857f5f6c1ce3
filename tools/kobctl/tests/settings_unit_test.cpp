// The devices' settings against a scripted bus: what a save reads and
// writes, which files are refused and where, what differs, and which Set
// calls a restore makes in which order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "report.h"
#include "settings.h"
#include "tests/scripted_bus.h"

using kob_test::info_words;
using kob_test::scripted_bus;

namespace {

using calls = std::vector<std::string>;

// A bus of three devices: a Q4 at 1, a P6 at 3, an NQ7 at 5, initialised.
void three_devices(scripted_bus &b)
{
    // Scripts the answer to each call by its text, with the input arguments in it. Tests call this
    // first and then script single calls again, which replaces the answer given here, for example
    // to let Q4GetMode(1) fail.
    b.on_scan(1, 1, 0, 3);
    // The words are family, model, serial, version, positions, status and address. The models 400,
    // 600 and 700 must agree with those device() picks per family, or a restore would report a
    // model mismatch.
    b.on("GetAllDeviceInfo(1)", 0, info_words(1, 400, 10001, 0x0100, 1, 0, 1));
    b.on("GetAllDeviceInfo(3)", 0, info_words(2, 600, 20001, 0x0200, 0, 0, 3));
    b.on("GetAllDeviceInfo(5)", 0, info_words(4, 700, 40001, 0x0400, 4, 0, 5));
    b.on("Q4GetMode(1)", 0, {3});
    b.on("Q4GetResolution(1)", 0, {16});
    b.on("Q4GetPosition(1)", 0, {-1234});
    b.on("P6GetInput(3)", 0, {7});
    b.on("NQ7GetMode(5)", 0, {2});
    // One call gives all four positions, while resolution and cmr take a call per channel.
    b.on("NQ7GetAllPositions(5)", 0, {10, 20, 30, 40});
    // The values differ from channel to channel, resolution 1 to 4 and cmr 0 to 30, so mixed-up
    // channels would show in the saved line.
    for (int ch = 0; ch < 4; ch++) {
        b.on("NQ7GetResolution(5, " + std::to_string(ch) + ")", 0, {ch + 1});
        b.on("NQ7GetCMR(5, " + std::to_string(ch) + ")", 0, {ch * 10});
    }
}

const int32_t INIT[2] = {1, 0};

// Drops comments and blank lines, leaving the bus line at index 0 and the devices after it. The
// next start is the newline's index plus one, so each line, the last one too, has to end in a
// newline.
std::vector<std::string> device_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// ---- save ------------------------------------------------------------------------

TEST(SettingsSave, EveryDevicesSettingsAsABusFileThatReadsBack)
{
    scripted_bus b;
    three_devices(b);
    // The arguments after the bus are the initialisation pair, whether positions are saved, and
    // the time as ready-made text, so the result does not depend on a clock.
    kobctl::settings_outcome o = kobctl::save_settings(b, INIT, false, "2025-06-01T12:00:00.000Z");
    EXPECT_EQ(kobctl::settings_exit_code(o), 0) << kobctl::settings_result_text(o);
    // The P6 has identity keys but no settings, as none of its values can be set back. It still
    // gets a line, so a later restore can tell that the device belongs to the bus.
    EXPECT_EQ(device_lines(o.text),
              (std::vector<std::string>{
                  "bus baud=9600",
                  "device address=1 family=Q4 model=400 serial=10001 version=0x0100 mode=3 resolution=16",
                  "device address=3 family=P6 model=600 serial=20001 version=0x0200",
                  "device address=5 family=NQ7 model=700 serial=40001 version=0x0400 mode=2 resolution0=1 "
                  "resolution1=2 resolution2=3 resolution3=4 cmr0=0 cmr1=10 cmr2=20 cmr3=30"}));
    // What cannot be saved is said, in the file and to the user.
    EXPECT_NE(o.text.find("# Positions are not saved (settings save --positions saves them).\n"), std::string::npos);
    EXPECT_NE(o.text.find("#   P6: output, motors, initial output and initial motors"), std::string::npos);
    EXPECT_NE(o.text.find("#   NQ7: volatile mode"), std::string::npos);
    // The notes on what cannot be saved cover the families found on the bus and not all the known
    // ones.
    EXPECT_EQ(o.text.find("LX9:"), std::string::npos) << "no LX9 on this bus";
    std::string shown = kobctl::settings_result_text(o);
    // The 11 values are the Q4's mode and resolution, none for the P6, and the NQ7's mode with
    // four resolutions and four cmr values: 2 + 0 + 9.
    EXPECT_EQ(shown.rfind("saved the settings of 3 devices (11 values; positions not saved: --positions saves them)",
                          0),
              0u)
        << shown;
    EXPECT_NE(shown.find("\n  P6: output, motors"), std::string::npos) << shown;

    // The file reads back as the same settings.
    kobctl::bus_settings back;
    std::string error;
    ASSERT_TRUE(kobctl::parse_settings_text(o.text, back, &error)) << error;
    // Both sides are written without comments and compared as text, which covers whatever a file
    // can hold. The line numbers, which differ between a read and a saved bus, stay out of it.
    EXPECT_EQ(kobctl::settings_text(back, {}), kobctl::settings_text(o.bus, {}));
    size_t first = o.text.find("device address=1");
    // Lines count from 1 and include comments: the expected number is one more than the newlines
    // before the device's line. Error messages about a file depend on the same counting.
    EXPECT_EQ(back.devices[0].line, 1 + std::count(o.text.begin(), o.text.begin() + (long)first, '\n'))
        << "its line in the file, after the comments";
}

// Whatever a device reports, the file reads back (the parser takes signed
// 32-bit numbers: a version word above 0xffff or below 0 is written as one).
TEST(SettingsSave, AnyIdentityReadsBack)
{
    // Takes the edges of both notations: 0xffff is the largest four-digit word and 0x10000 the
    // first above it. INT32_MIN has no positive counterpart in 32 bits, so a parser that reads the
    // digits first and negates them later in 32 bits would reject it.
    for (int32_t version : {0, 0x0100, 0xffff, 0x10000, -1, INT32_MIN}) {
        kobctl::bus_settings s;
        kobctl::device_settings d;
        d.address = 254;
        d.family = kob::FAMILY_LX9;
        d.model = INT32_MIN;
        d.serial = -7;
        d.version = version;
        s.devices.push_back(d);
        kobctl::bus_settings back;
        std::string error;
        ASSERT_TRUE(kobctl::parse_settings_text(kobctl::settings_text(s, {"a comment"}), back, &error))
            << version << ": " << error;
        // Guards the indexing below: with no device read back, devices[0] would be out of range.
        ASSERT_EQ(back.devices.size(), 1u);
        EXPECT_EQ((std::vector<int32_t>{back.devices[0].model, back.devices[0].serial, back.devices[0].version}),
                  (std::vector<int32_t>{INT32_MIN, -7, version}));
    }
}

TEST(SettingsSave, PositionsWhenAskedFor)
{
    scripted_bus b;
    three_devices(b);
    kobctl::settings_outcome o = kobctl::save_settings(b, INIT, true, "now");
    std::vector<std::string> lines = device_lines(o.text);
    // One bus line and three device lines, so index 1 is the Q4 and index 3 the NQ7 in the checks
    // below.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[1].find(" mode=3 resolution=16 position=-1234"), std::string::npos) << lines[1];
    // The four results of the one NQ7GetAllPositions call are spread over the keys position0 to
    // position3, in channel order.
    EXPECT_NE(lines[3].find(" position0=10 position1=20 position2=30 position3=40"), std::string::npos) << lines[3];
    EXPECT_EQ(o.text.find("Positions are not saved"), std::string::npos);
}

TEST(SettingsSave, NothingIsWrittenWhenAValueOrADeviceCannotBeRead)
{
    scripted_bus asleep;
    three_devices(asleep);
    // Replaces the scripted mode. 3007 is an answer from the device, so the reading goes on, but
    // the save is still given up as a whole: a file without the mode would look complete.
    asleep.on("Q4GetMode(1)", 3007, {}, "Q4 device at address 1 is asleep: call Q4SetWakeup (Q4GetMode)");
    kobctl::settings_outcome o = kobctl::save_settings(asleep, INIT, false, "now");
    // An empty text is how a caller sees that there is nothing to write; the exit code and the
    // result text give the reason.
    EXPECT_EQ(o.text, "");
    EXPECT_EQ(kobctl::settings_exit_code(o), 1);
    EXPECT_EQ(kobctl::settings_result_text(o),
              "settings save: nothing was written, as these could not be read:\n"
              "  address 1 Q4, mode (Q4GetMode): 3007 Q4 device at address 1 is asleep: call Q4SetWakeup "
              "(Q4GetMode)\n");

    scripted_bus unplugged;
    three_devices(unplugged);
    // The device's identity cannot be read here, and the result is the same as for a single value:
    // no partial file with the two other devices.
    unplugged.on("GetAllDeviceInfo(3)", 3009, {}, "unplugged");
    o = kobctl::save_settings(unplugged, INIT, false, "now");
    EXPECT_EQ(o.text, "");
    EXPECT_EQ(kobctl::settings_exit_code(o), 1);
    EXPECT_EQ(kobctl::settings_result_json(o)["error_text"], "address 3: GetAllDeviceInfo returned 3009 unplugged");

    // No answer: the bus cannot be read at all.
    scripted_bus silent;
    three_devices(silent);
    // 258 means the exchange itself got no reply, unlike 3009 above. The message changes with it
    // from a list of unread values to "the bus could not be read".
    silent.on("GetAllDeviceInfo(3)", 258, {}, "WaitForSingleObject returned: WAIT_ABANDONED or WAIT_TIMEOUT");
    o = kobctl::save_settings(silent, INIT, false, "now");
    EXPECT_EQ(o.text, "");
    EXPECT_EQ(kobctl::settings_exit_code(o), 1);
    EXPECT_EQ(kobctl::settings_result_text(o).rfind("settings save: nothing was done: the bus could not be read: "
                                                    "GetAllDeviceInfo(3) = 258",
                                                    0),
              0u)
        << kobctl::settings_result_text(o);
}

// ---- Reading a file -------------------------------------------------------------------

TEST(SettingsFile, OnlyTheKeysALineNamesAreSettings)
{
    kobctl::bus_settings s;
    std::string error;
    ASSERT_TRUE(kobctl::parse_settings_text("\xEF\xBB\xBF# mine\n"
                                            "bus baud=19200\n"
                                            "device address=7 family=Q4 mode=2   # the rest as it is\n"
                                            "device address=9 family=NQ7 serial=5 resolution=3 cmr2=9 speed1=4\n"
                                            "device address=4 family=LX9 position2=-5 input=output output=3\n",
                                            s, &error))
        << error;
    EXPECT_TRUE(s.has_baud);
    EXPECT_EQ(s.baud, 19200);
    ASSERT_EQ(s.devices.size(), 3u);
    // A key without a channel stands for all four: resolution=3 becomes resolution0 to
    // resolution3, while cmr2 stays a single channel. Keys the file left out are not filled in,
    // and the devices keep the file's order 7, 9, 4.
    EXPECT_EQ(kobctl::settings_text(s, {}),
              "bus baud=19200\n"
              "device address=7 family=Q4 mode=2\n"
              "device address=9 family=NQ7 serial=5 resolution0=3 resolution1=3 resolution2=3 resolution3=3 cmr2=9\n"
              "device address=4 family=LX9 position2=-5\n");
    EXPECT_EQ((std::vector<int>{s.devices[0].line, s.devices[1].line, s.devices[2].line}), (std::vector<int>{3, 4, 5}));
    EXPECT_FALSE(s.devices[0].has_serial);
    // The parser has to mark position values, since a plan sets them just when positions are asked
    // for.
    EXPECT_TRUE(s.devices[2].values[0].position);
    // Keys that are accepted but cannot be restored are collected with a reason. The expected
    // order is alphabetical, not that of the file, where speed1 comes first.
    EXPECT_EQ(s.ignored, (std::vector<std::string>{"input: read, not set", "output: no Get call reads it",
                                                   "speed1: a simulator's speed, which no call sets"}));
}

TEST(SettingsFile, AFileThatIsNoBusFileIsRefusedWithItsLine)
{
    // The error is the beginning of the expected message, compared with rfind at 0, so a message
    // may go on after it.
    struct row { const char *text, *error; };
    const row rows[] = {
        {"device address=1 family=Q4\ndevice address=2 family=Q4 colour=red\n", "line 2: unknown key 'colour' for a Q4"},
        {"device address=1 family=Q4\n\ndevice address=1 family=P6\n", "line 3: address 1 used twice"},
        {"device address=1 family=Q9\n", "line 1: unknown family 'Q9' (Q4, P6, LX9, NQ7)"},
        {"device family=Q4\n", "line 1: device without address="},
        {"# ok\ndevice address=1 family=Q4 mode=4\n", "line 2: mode: '4' is out of range 0..3"},
        {"device address=1 family=Q4 mode=1 mode=2\n", "line 1: key 'mode' given twice"},
        {"bus baud=1234\n", "line 1: baud rate '1234' not supported"},
        {"devices address=1\n", "line 1: unknown statement 'devices' (bus, device)"},
        {"\xFF\xFE" "d\0e\0", "line 1: the text is UTF-16"},
    };
    for (const row &r : rows) {
        kobctl::bus_settings s;
        std::string error;
        // The UTF-16 row contains zero bytes, where strlen would stop after three. Its length is
        // therefore given as 6: two bytes of mark and two characters of two bytes each. The
        // leading 0xFF picks out that row.
        std::string text(r.text, r.text + (r.text[0] == '\xFF' ? 6 : strlen(r.text)));
        EXPECT_FALSE(kobctl::parse_settings_text(text, s, &error)) << r.text;
        EXPECT_EQ(error.rfind(r.error, 0), 0u) << r.text << " -> " << error;
    }
}

// ---- Comparing and restoring -------------------------------------------------------------

kobctl::device_settings device(int32_t address, int32_t family, int32_t serial,
                               std::vector<kobctl::setting> values = {})
{
    kobctl::device_settings d;
    d.address = address;
    d.family = family;
    // The model follows from the family, 1 giving 400, 4 giving 700 and the rest 600, as on the
    // scripted bus. Tests that want a model mismatch overwrite it afterwards.
    d.model = family == 1 ? 400 : family == 4 ? 700 : 600;
    d.serial = serial;
    d.values = values;
    return d;
}

// Serves for both sides of a comparison, the file and the bus. A baud rate is set in each case, so
// two of these with the default rate do not differ in it.
kobctl::bus_settings bus_of(std::vector<kobctl::device_settings> devices, int32_t baud = 9600)
{
    kobctl::bus_settings b;
    b.has_baud = true;
    b.baud = baud;
    b.devices = devices;
    // Also records each device's address as one that answered, so the hand-made bus names its
    // occupied addresses as well as its devices.
    for (const kobctl::device_settings &d : devices)
        b.answered.push_back(d.address);
    return b;
}

// Reduces a plan to its calls as text, in the order they would be made; the order is part of what
// the tests check.
std::vector<std::string> step_calls(const kobctl::settings_plan &p)
{
    std::vector<std::string> r;
    for (const kobctl::restore_step &s : p.steps)
        r.push_back(kob::call_text(s.call));
    return r;
}

// Lists the differences first and then the mismatches with a prefix, so one comparison also proves
// that no mismatch turned up.
std::vector<std::string> texts(const kobctl::settings_plan &p)
{
    std::vector<std::string> r;
    for (const kobctl::difference &d : p.differences)
        r.push_back(d.text());
    for (const kobctl::mismatch &m : p.mismatches)
        r.push_back("mismatch: " + m.problem);
    return r;
}

TEST(SettingsPlan, WhatDiffersIsSetPositionsOnlyWhenAskedFor)
{
    // The third member of a setting marks it as a position. Equal pairs are mixed in, such as
    // resolution 1 and position3 40, and must give neither a difference nor a step.
    kobctl::bus_settings file = bus_of({device(1, 1, 10001, {{"mode", 0}, {"resolution", 1}, {"position", 0, true}}),
                                        device(5, 4, 40001, {{"mode", 2}, {"cmr2", 0}, {"position3", 40, true}})});
    kobctl::bus_settings bus = bus_of({device(1, 1, 10001, {{"mode", 3}, {"resolution", 1}, {"position", 77, true}}),
                                       device(3, 2, 20001),
                                       device(5, 4, 40001, {{"mode", 2}, {"cmr2", 9}, {"position3", 40, true}})},
                                      19200);
    kobctl::settings_plan p = kobctl::plan_restore(file, bus, {});
    // The bus's own difference comes last in this list, while its call comes first in the steps
    // below. The Q4's position is reported although no step follows from it.
    EXPECT_EQ(texts(p), (std::vector<std::string>{"address 1 Q4: mode 3, the file says 0",
                                                  "address 1 Q4: position 77, the file says 0 (restored only with --positions)",
                                                  "address 5 NQ7: cmr2 9, the file says 0",
                                                  "bus: baud 19200, the file says 9600"}));
    EXPECT_EQ(step_calls(p), (calls{"SetBaudRate(9600)", "Q4SetMode(1, 0)", "NQ7SetCMR(5, 2, 0)"}));
    // A device the file does not mention is listed for the user but is no mismatch, so the plan is
    // not refused.
    EXPECT_EQ(p.not_in_file, (std::vector<int32_t>{3}));
    EXPECT_FALSE(p.refused());

    kobctl::restore_options positions;
    positions.positions = true;
    p = kobctl::plan_restore(file, bus, positions);
    // With positions allowed the call joins the other calls of its device, before those of the
    // device at address 5. position3 is equal on both sides and still causes no call.
    EXPECT_EQ(step_calls(p), (calls{"SetBaudRate(9600)", "Q4SetMode(1, 0)", "Q4SetPosition(1, 0)", "NQ7SetCMR(5, 2, 0)"}));

    // The same bus: nothing differs, nothing is called.
    p = kobctl::plan_restore(bus, bus, positions);
    EXPECT_TRUE(p.differences.empty());
    EXPECT_TRUE(p.steps.empty());
}

TEST(SettingsPlan, DevicesThatDoNotMatchAreRefusedUnlessForced)
{
    kobctl::bus_settings bus = bus_of({device(1, 1, 10001, {{"mode", 3}}), device(2, 1, 10002, {{"mode", 3}}),
                                       device(3, 2, 20001)});
    struct row {
        const char *what;
        kobctl::device_settings file_device;
        const char *problem;
    };
    // Address, family and serial agree with the bus here, so the model 401 is the one thing that
    // can cause the mismatch.
    kobctl::device_settings other_model = device(2, 1, 10002, {{"mode", 0}});
    other_model.model = 401;
    const row rows[] = {
        {"nothing there", device(9, 1, 10009, {{"mode", 0}}),
         "address 9: the file's Q4 (serial 10009) is not on the bus"},
        {"moved", device(9, 1, 10002, {{"mode", 0}}),
         "address 9: the file's Q4 (serial 10002) is not on the bus; a Q4 with that serial is at address 2 "
         "(--addresses moves it back)"},
        {"another family", device(3, 4, 20001, {{"mode", 0}}), "address 3: the file has an NQ7, the bus a P6"},
        {"another serial", device(2, 1, 99, {{"mode", 0}}), "address 2: the file's Q4 has serial 99, the bus's 10002"},
        {"another model", other_model, "address 2: the file's Q4 is a model 401, the bus's a model 400"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Each file also holds device 1, which matches and differs in its mode. Without force that
        // valid change is held back too; with force it is the one call made, and the mismatched
        // device is left alone.
        kobctl::bus_settings file = bus_of({device(1, 1, 10001, {{"mode", 0}}), r.file_device});
        kobctl::settings_plan p = kobctl::plan_restore(file, bus, {});
        ASSERT_EQ(p.mismatches.size(), 1u);
        EXPECT_EQ(p.mismatches[0].problem, r.problem);
        EXPECT_TRUE(p.refused());
        EXPECT_TRUE(p.steps.empty()) << "nothing is set when a device does not match";
        kobctl::restore_options force;
        force.force = true;
        p = kobctl::plan_restore(file, bus, force);
        EXPECT_EQ(step_calls(p), (calls{"Q4SetMode(1, 0)"})) << "--force: only the devices that match";
    }
    // A file that leaves the serial out matches any serial.
    kobctl::device_settings no_serial = device(2, 1, 0, {{"mode", 0}});
    // The flag decides, not the number: the serial 0 given above would otherwise be compared with
    // 10002 and refused.
    no_serial.has_serial = false;
    EXPECT_FALSE(kobctl::plan_restore(bus_of({no_serial}), bus, {}).refused());
}

TEST(SettingsPlan, AddressesFindDevicesBySerialAndMoveThemBackFirst)
{
    kobctl::restore_options addresses;
    addresses.addresses = true;
    kobctl::bus_settings file = bus_of({device(1, 1, 10001, {{"mode", 0}}), device(2, 1, 10002, {{"mode", 0}}),
                                        device(3, 2, 20001)});
    // The two Q4s swapped, and the P6 moved to 30.
    kobctl::bus_settings bus = bus_of({device(1, 1, 10002, {{"mode", 0}}), device(2, 1, 10001, {{"mode", 3}}),
                                       device(30, 2, 20001)});
    kobctl::settings_plan p = kobctl::plan_restore(file, bus, addresses);
    EXPECT_FALSE(p.refused()) << texts(p)[0];
    // The P6 moves first because address 3 is free. The Q4s block each other, so the one at 2 is
    // parked at 254, the other goes from 1 to 2, and the parked one ends at 1. Making the second
    // move before the first would put two devices on one address. Device 10001, whose mode is 3,
    // is then set at its new address 1.
    EXPECT_EQ(step_calls(p), (calls{"SetDeviceAddress(30, 3)", "SetDeviceAddress(2, 254)", "SetDeviceAddress(1, 2)",
                                    "SetDeviceAddress(254, 1)", "Q4SetMode(1, 0)"}))
        << "a swap goes through a free address; the settings are set where the file says";
    // Without --addresses the same file does not match.
    EXPECT_TRUE(kobctl::plan_restore(file, bus, {}).refused());

    // A target held by a device the file does not move.
    kobctl::bus_settings held = bus_of({device(1, 2, 777), device(20, 1, 10001, {{"mode", 0}})});
    // The wanted Q4 is found by serial at address 20, but its target 1 is taken by a device
    // missing from the file. Moving that one is not planned, so the result is a mismatch.
    p = kobctl::plan_restore(bus_of({device(1, 1, 10001, {{"mode", 0}})}), held, addresses);
    ASSERT_EQ(p.mismatches.size(), 1u);
    EXPECT_EQ(p.mismatches[0].problem, "address 1: the file's Q4 (serial 10001) is at address 20, and a P6 the file "
                                       "does not move holds address 1");
    // A file without serials cannot be matched by them.
    kobctl::device_settings no_serial = device(1, 1, 0);
    no_serial.has_serial = false;
    // Finding moved devices depends on serials, so with addresses a missing serial is a mismatch,
    // whereas a plain restore accepts it for any device of that family and model.
    p = kobctl::plan_restore(bus_of({no_serial}), held, addresses);
    ASSERT_EQ(p.mismatches.size(), 1u);
    EXPECT_NE(p.mismatches[0].problem.find("names no serial="), std::string::npos);
}

// ---- diff and restore on a bus ------------------------------------------------------------

TEST(SettingsRestore, TheCallsAreMadeAndEachIsReported)
{
    scripted_bus b;
    three_devices(b);
    b.on("Q4SetMode(1, 0)", 0);
    // 3004 is a refusal by a server that answered, not a missing reply, so it counts as one failed
    // call and does not cut the restore short.
    b.on("NQ7SetCMR(5, 2, 0)", 3004, {}, "NQ7SetCMR: cmr 0 out of range");
    kobctl::bus_settings file;
    std::string error;
    ASSERT_TRUE(kobctl::parse_settings_text("device address=1 family=Q4 serial=10001 mode=0 position=5\n"
                                            "device address=5 family=NQ7 serial=40001 mode=2 cmr2=0\n",
                                            file, &error))
        << error;
    kobctl::request r;
    r.kind = kobctl::CMD_SETTINGS;
    r.settings = kobctl::SETTINGS_DIFF;
    r.settings_file = "rig.bus";
    kobctl::settings_outcome diff = kobctl::compare_settings(b, r, file);
    EXPECT_EQ(kobctl::settings_exit_code(diff), 0) << "a diff that finds differences did its job";
    // The sum of 3 includes the position, although a restore without positions would leave it. The
    // device missing from the file is mentioned but not counted.
    EXPECT_EQ(kobctl::settings_result_text(diff),
              "address 1 Q4: mode 3, the file says 0\n"
              "address 1 Q4: position -1234, the file says 5 (restored only with --positions)\n"
              "address 5 NQ7: cmr2 20, the file says 0\n"
              "not in the file: the device at address 3\n"
              "3 settings differ from rig.bus\n");

    r.settings = kobctl::SETTINGS_RESTORE;
    r.dry_run = true;
    // Remembers how many calls were made so far, so the loop looks just at those of the dry run.
    // That run still reads the bus, so calls are expected, but none with "Set" in its name.
    size_t before = b.calls.size();
    kobctl::settings_outcome dry = kobctl::compare_settings(b, r, file);
    for (size_t i = before; i < b.calls.size(); i++)
        EXPECT_EQ(b.calls[i].find("Set"), std::string::npos) << "a dry run sets nothing: " << b.calls[i];
    EXPECT_NE(kobctl::settings_result_text(dry).find("would call Q4SetMode(1, 0)   address 1 Q4: mode 3 -> 0\n"),
              std::string::npos);

    r.dry_run = false;
    // The scripted answers do not change when something is set, so the bus reads as before and the
    // same two differences turn into real calls.
    kobctl::settings_outcome o = kobctl::compare_settings(b, r, file);
    EXPECT_EQ(kobctl::settings_exit_code(o), 1) << "a call failed";
    // Calls come first, each with its status and the change it stands for, then what was left out.
    // The closing line counts successes and failures apart: one made, one failed, not two made.
    EXPECT_EQ(kobctl::settings_result_text(o),
              "Q4SetMode(1, 0) = 0   address 1 Q4: mode 3 -> 0\n"
              "NQ7SetCMR(5, 2, 0) = 3004: NQ7SetCMR: cmr 0 out of range   address 5 NQ7: cmr2 20 -> 0\n"
              "not restored: address 1 Q4: position -1234, the file says 5 (restored only with --positions)\n"
              "not in the file: the device at address 3\n"
              "restored rig.bus: 1 call made, 1 call failed\n");
    kobctl::json j = kobctl::settings_result_json(o);
    // JSON lists the calls in the order they were made, so index 1 is the failed cmr call, and
    // error_text repeats that call with its message.
    EXPECT_EQ(j["calls"][1]["status"], 3004);
    EXPECT_EQ(j["error_text"], "NQ7SetCMR(5, 2, 0) = 3004: NQ7SetCMR: cmr 0 out of range");
}

TEST(SettingsRestore, ACallThatGetsNoAnswerEndsTheRestore)
{
    scripted_bus b;
    three_devices(b);
    b.on("Q4SetMode(1, 0)", 258, {}, "WaitForSingleObject returned: WAIT_ABANDONED or WAIT_TIMEOUT");
    // Two values differ from the scripted bus, mode 3 and resolution 16, so two steps are planned.
    // The baud rate is 9600 on both sides and adds none.
    kobctl::bus_settings file = bus_of({device(1, 1, 10001, {{"mode", 0}, {"resolution", 1}})});
    kobctl::request r;
    r.settings = kobctl::SETTINGS_RESTORE;
    kobctl::settings_outcome o = kobctl::compare_settings(b, r, file);
    // Checking the last recorded call shows that the restore ended there: after a missing reply
    // the second step is reported as not called instead of being tried.
    EXPECT_EQ(b.calls.back(), "Q4SetMode(1, 0)") << "no call after the one that got no answer";
    EXPECT_EQ(kobctl::settings_exit_code(o), 1);
    EXPECT_NE(kobctl::settings_result_text(o).find("not called (a call before got no answer): "
                                                   "Q4SetResolution(1, 1)"),
              std::string::npos);
}

TEST(SettingsRestore, AMismatchedFileSetsNothing)
{
    scripted_bus b;
    three_devices(b);
    // Family, model and address agree, and the serial 10009 against 10001 is enough to stop the
    // restore, as another unit may be plugged in at that address.
    kobctl::bus_settings file = bus_of({device(1, 1, 10009, {{"mode", 0}})});
    kobctl::request r;
    r.settings = kobctl::SETTINGS_RESTORE;
    r.settings_file = "old.bus";
    kobctl::settings_outcome o = kobctl::compare_settings(b, r, file);
    // Looks through all the calls, those of the reading included: the bus has to be read to find
    // the mismatch, and no Set call may follow.
    for (const std::string &c : b.calls)
        EXPECT_EQ(c.find("Set"), std::string::npos) << c;
    EXPECT_EQ(kobctl::settings_exit_code(o), 1);
    EXPECT_EQ(kobctl::settings_result_text(o),
              "does not match: address 1: the file's Q4 has serial 10009, the bus's 10001\n"
              "not in the file: the devices at addresses 3, 5\n"
              "nothing was set: the devices of old.bus do not match the bus (--force restores those that match)\n");
    // A mismatch has its own error name, so a script can tell it from a failed call although both
    // give exit code 1.
    EXPECT_EQ(kobctl::settings_result_json(o)["error"], "settings_mismatch");
}

} // namespace

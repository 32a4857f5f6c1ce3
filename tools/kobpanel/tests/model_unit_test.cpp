// The panel's side of the model against a scripted bus: what it shows of a
// scan and of a device's values, the calls its fields and buttons make. The
// calls a scan and a reading make are the shared model's (support's tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "model.h"
#include "tests/scripted_bus.h"

using namespace kobpanel;
using kob_test::scripted_bus;

namespace {

// Runs the panel's model against a scripted_bus, which gives the answers a test registered with
// on() and records the text of each call in calls. Scans and readings go through scan_bus and
// read_device; values then reach make_value_table directly or after merging with those shown
// before, and the resulting rows are compared as text. The tests of setters, actions and raw bytes
// build calls without sending them and compare call_text. The log tests check which entries are
// kept and how they read as CSV and as clipboard text.
std::vector<int32_t> info(int32_t family, int32_t model, int32_t serial, int32_t version, int32_t positions,
                          int32_t status, int32_t address)
{
    return kob_test::info_words(family, model, serial, version, positions, status, address);
}

} // namespace

TEST(Scan, AFreshBusIsInitialisedAndItsDevicesListed)
{
    scripted_bus b;
    kob_test::on_fresh_bus_of_two(b);
    scan_result r = scan_bus(b);
    std::vector<kob::device_info> devices = devices_read(r);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(device_cells(devices[0]), (std::vector<std::string>{"2", "Q4", "400", "10002", "1.0", "1", "moving"}));
    EXPECT_EQ(device_cells(devices[1]), (std::vector<std::string>{"7", "NQ7", "700", "777", "1.10", "4", "-"}));
    // The ending about initialising appears because this scan did it itself; a bus found
    // initialised has a summary without it.
    EXPECT_EQ(scan_summary(r), "2 devices on the bus (COM1, digital, 9600 baud); initialised now");
}

TEST(Scan, AnInitialisedBusIsNotInitialisedAgain)
{
    scripted_bus b;
    // The arguments answer, in order, the four calls expected below: initialised, port 3, analog,
    // no devices.
    b.on_scan(1, 3, 1, 0);
    scan_result r = scan_bus(b, 5, 1);
    // The full list shows two things: no InitializeKOB call was made, and with a count of 0 no
    // address was probed.
    EXPECT_EQ(b.calls, (std::vector<std::string>{"IsInitialized()", "GetCommPort()", "IsAnalog()", "GetNumberOfDevices()"}));
    EXPECT_EQ(scan_summary(r), "No device on the bus (COM3, analog)");
}

TEST(Scan, TheSummarySaysWhereAndWhyAScanStopped)
{
    struct row {
        const char *name;
        std::vector<std::pair<std::string, int32_t>> answers;
        const char *summary;
    };
    // A time-out or another failure of the calls before probing ends the scan, and the summary
    // names that call with its status. Once the count is known, the summary also says how many of
    // the devices were read before the stop.
    const row rows[] = {
        {"no reply", {{"IsInitialized()", 258}}, "scan stopped: IsInitialized() = 258 (time-out): wait"},
        {"lock", {{"IsInitialized()", 1000100}}, "scan stopped: IsInitialized() = 1000100 (bus lock time-out): wait"},
        {"init refused", {{"IsInitialized()", 0}, {"InitializeKOB(1, 0)", 3004}},
         "scan stopped: InitializeKOB(1, 0) = 3004: wait"},
        {"count lost",
         {{"IsInitialized()", 1}, {"GetCommPort()", 1}, {"IsAnalog()", 0}, {"GetNumberOfDevices()", 258}},
         "scan stopped: GetNumberOfDevices() = 258 (time-out): wait"},
        {"device read gets no reply",
         {{"IsInitialized()", 1}, {"GetCommPort()", 1}, {"IsAnalog()", 0}, {"GetNumberOfDevices()", 5},
          {"GetAllDeviceInfo(1)", 258}},
         "0 of 5 devices read; scan stopped: GetAllDeviceInfo(1) = 258 (time-out): wait"},
        // An answer is about its address alone: the others are still probed.
        {"device read answered with a failure",
         {{"IsInitialized()", 1}, {"GetCommPort()", 1}, {"IsAnalog()", 0}, {"GetNumberOfDevices()", 1},
          {"GetAllDeviceInfo(1)", 3001}},
         "No device on the bus (COM1, digital); the device at 1 could not be read"},
    };
    for (const row &t : rows) {
        SCOPED_TRACE(t.name);
        scripted_bus b;
        // The number is what the call returns, and its meaning depends on the call: 1 from
        // IsInitialized() is a yes and 5 from GetNumberOfDevices() is a count, while 258 is a
        // time-out from either. Every answer carries the text "wait", but the summary quotes it
        // only for the call that stopped the scan.
        for (const auto &a : t.answers)
            b.on(a.first, a.second, {}, "wait");
        scan_result r = scan_bus(b);
        EXPECT_EQ(scan_summary(r), t.summary);
        EXPECT_TRUE(devices_read(r).empty());
    }
}

TEST(Scan, DevicesThatCouldNotBeReadAreNamedAndTheOthersListed)
{
    scripted_bus b;
    b.on_scan(1, 2, 0, 3);
    b.on("GetAllDeviceInfo(1)", 3001, {}, "does not answer");
    b.on("GetAllDeviceInfo(4)", 3009, {}, "encoder unplugged");
    b.on("GetAllDeviceInfo(6)", 0, info(2, 600, 1, 0x0200, 0, 0, 6));
    scan_result r = scan_bus(b);
    std::vector<kob::device_info> devices = devices_read(r);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].address, 6);
    // The two failed addresses and the one device read make up the count of 3, so the summary does
    // not also complain of devices that answer nowhere.
    EXPECT_EQ(scan_summary(r), "1 device on the bus (COM2, digital, 9600 baud); the devices at 1, 4 could not be read");
}

TEST(Scan, ADeviceCountWithFewerDevicesProbesEveryAddressAndSaysSo)
{
    scripted_bus b;
    b.on_scan(1, 1, 0, 2);
    b.on("GetAllDeviceInfo(9)", 0, info(2, 600, 1, 0x0200, 0, 0, 9));
    scan_result r = scan_bus(b);
    // Four calls come before the probing, then one for each of 254 addresses. Only one device is
    // found where two were announced, so the scan has no reason to end early.
    EXPECT_EQ(b.calls.size(), 4u + 254u);
    EXPECT_EQ(scan_summary(r), "1 device on the bus (COM1, digital, 9600 baud); GetNumberOfDevices says 2, the others "
                               "answer at no address");
}

TEST(Values, LiveReadsOnlyWhatMovesAndAllReadsTheInformationFirst)
{
    scripted_bus b;
    b.on("Q4GetPosition(2)", 0, {1234});
    // With false as the last argument the device information is not asked for, so a live pass on
    // this family costs a single call.
    device_report live = read_device(b, 2, kob::FAMILY_Q4, LIVE_VALUES, false);
    EXPECT_EQ(b.calls, (std::vector<std::string>{"Q4GetPosition(2)"}));
    ASSERT_EQ(live.values.size(), 1u);
    EXPECT_EQ(live.values[0].name, "position");
    EXPECT_EQ(live.values[0].value, 1234);

    // Clears only the record of calls. The scripted answers stay, so the position registered above
    // serves the second pass too.
    b.calls.clear();
    b.on("GetAllDeviceInfo(2)", 0, info(1, 400, 10002, 0x0100, 1, 0, 2));
    b.on("Q4GetMode(2)", 0, {3});
    b.on("Q4GetResolution(2)", 0, {4});
    device_report all = read_device(b, 2, kob::FAMILY_Q4, ALL_VALUES, true);
    // The calls run information, settings, position, but the table below lists position first: the
    // order of reading is not the order of showing.
    EXPECT_EQ(b.calls, (std::vector<std::string>{"GetAllDeviceInfo(2)", "Q4GetMode(2)", "Q4GetResolution(2)",
                                                 "Q4GetPosition(2)"}));
    EXPECT_EQ(all.info.serial, 10002);
    value_table t = make_value_table(kob::FAMILY_Q4, all.values);
    EXPECT_EQ(t.columns, (std::vector<std::string>{"Value", "Reading"}));
    EXPECT_EQ(t.rows, (std::vector<std::vector<std::string>>{{"position", "1234"}, {"mode", "3"}, {"resolution", "4"}}));
}

TEST(Values, AnNq7ReadsItsFourPositionsInOneCallAndEachChannelsSettings)
{
    scripted_bus b;
    b.on("GetAllDeviceInfo(5)", 0, info(4, 700, 40001, 0x0400, 4, 0, 5));
    b.on("NQ7GetMode(5)", 0, {2});
    b.on("NQ7GetAllPositions(5)", 0, {10, -20, 30, 40});
    for (int ch = 0; ch < 4; ch++) {
        b.on("NQ7GetResolution(5, " + std::to_string(ch) + ")", 0, {ch + 1});
        b.on("NQ7GetCMR(5, " + std::to_string(ch) + ")", 0, {ch * 10});
    }
    // Replaces the answer the loop has just registered for channel 3, so one cell of an otherwise
    // good row fails.
    b.on("NQ7GetCMR(5, 3)", 3007, {}, "asleep");
    device_report r = read_device(b, 5, kob::FAMILY_NQ7, ALL_VALUES, true);
    // One call for the information, one for the mode, one for all positions, and two settings for
    // each of four channels. The refused call is among the eight.
    EXPECT_EQ(b.calls.size(), 1u + 1u + 1u + 8u);
    EXPECT_EQ(b.calls[2], "NQ7GetAllPositions(5)");
    value_table t = make_value_table(kob::FAMILY_NQ7, r.values);
    EXPECT_EQ(t.columns, (std::vector<std::string>{"Value", "ch 0", "ch 1", "ch 2", "ch 3"}));
    // The mode belongs to the whole device, so it fills the first channel's column and leaves the
    // others blank. A refused setting shows its status in its own cell and leaves its neighbours
    // alone.
    EXPECT_EQ(t.rows, (std::vector<std::vector<std::string>>{{"position", "10", "-20", "30", "40"},
                                                             {"mode", "2", "", "", ""},
                                                             {"resolution", "1", "2", "3", "4"},
                                                             {"cmr", "0", "10", "20", "err 3007"}}));
}

TEST(Values, ATimeOutEndsThePassAndTheCellsNotReadKeepTheirLastValueMarkedStale)
{
    scripted_bus b;
    b.on("LX9GetPosition1(4)", 0, {100});
    b.on("LX9GetPosition2(4)", 258, {}, "wait");
    // This answer is never fetched, because the time-out before it ends the pass. If the pass went
    // on, the table below would show 7 instead of the old 5.
    b.on("LX9GetInput(4)", 0, {7});
    device_report first = read_device(b, 4, kob::FAMILY_LX9, LIVE_VALUES, false);
    EXPECT_EQ(b.calls, (std::vector<std::string>{"LX9GetPosition1(4)", "LX9GetPosition2(4)"}));
    EXPECT_TRUE(first.stopped);
    // The value that was not reached is still in the report, with read false, which lets the merge
    // know that its shown value is out of date.
    ASSERT_EQ(first.values.size(), 3u);
    EXPECT_FALSE(first.values[2].read);

    std::vector<shown_value> shown = {};
    // Stands for a reading from an earlier pass, so that the merge has an old value to keep.
    shown_value input;
    input.name = "input";
    input.read = true;
    input.value = 5;
    input.live = true;
    shown.push_back(input);
    merge_values(shown, first.values);
    value_table t = make_value_table(kob::FAMILY_LX9, shown);
    // The input has an earlier value to fall back on and shows it as stale. position2 never had a
    // good one, so its error is shown instead.
    EXPECT_EQ(t.rows, (std::vector<std::vector<std::string>>{
                          {"input", "5 (0x05) (stale)"}, {"position1", "100"}, {"position2", "err 258"}}));
    // The flags match the table cell by cell, with the name column first, so only the second cell
    // of the input row is set.
    EXPECT_EQ(t.stale, (std::vector<std::vector<bool>>{{false, true}, {false, false}, {false, false}}));
    // Channel -1 asks for a value that has no channel. find_value returns a value only if its last
    // read succeeded: the failed position2 and the stale input both give null.
    EXPECT_EQ(find_value(shown, "position1", -1)->value, 100);
    EXPECT_EQ(find_value(shown, "position2", -1), nullptr);
    EXPECT_EQ(find_value(shown, "input", -1), nullptr) << "a stale value is no reading to fill a field with";
}

// A value read before stays in sight when a later read of it fails, for
// whatever reason, but is marked stale until a read succeeds again.
TEST(Values, AValueWhoseLastReadFailedIsStaleUntilAReadSucceeds)
{
    auto cell = [](bool read, int32_t status, int32_t value) {
        value_cell c;
        c.name = "position";
        c.live = true;
        c.read = read;
        c.status = status;
        c.value = value;
        return c;
    };
    // no_reply and refused are calls that were made and failed, so read is true and the status
    // tells why. not_read is a call the pass never got to; its status of 0 must not be taken for
    // success.
    const value_cell good = cell(true, 0, 1234), newer = cell(true, 0, 1300), no_reply = cell(true, 258, 0),
                     refused = cell(true, 3007, 0), not_read = cell(false, 0, 0);
    struct row {
        const char *what;
        std::vector<value_cell> passes;
        const char *shows;
        bool stale;
    };
    // A good value outlasts every later failure, but one failure replaces another. A pass that did
    // not reach the value brings no news, so an earlier error stays as it was.
    const row rows[] = {
        {"read", {good}, "1234", false},
        {"then no reply", {good, no_reply}, "1234 (stale)", true},
        {"then the server's failure", {good, refused}, "1234 (stale)", true},
        {"then not read: the pass stopped before it", {good, not_read}, "1234 (stale)", true},
        {"stale, and read again", {good, no_reply, not_read, newer}, "1300", false},
        {"never read well: the failure shows", {no_reply}, "err 258", false},
        {"a failure, then another", {no_reply, refused}, "err 3007", false},
        {"a failure, then not read", {refused, not_read}, "err 3007", false},
        {"not read yet", {not_read}, "\xe2\x80\xa6", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<shown_value> shown;
        // Each cell is merged as a pass of its own into the same list, so what an earlier pass
        // left affects the next one.
        for (const value_cell &p : r.passes)
            merge_values(shown, {p});
        ASSERT_EQ(shown.size(), 1u);
        value_table t = make_value_table(kob::FAMILY_Q4, shown);
        EXPECT_EQ(t.rows, (std::vector<std::vector<std::string>>{{"position", r.shows}}));
        EXPECT_EQ(t.stale[0][1], r.stale);
    }
}

// The server gone under a device's reading: the settings pass cannot read
// the information, so it reads none of the values, and all of them are
// stale; a live pass that reads the position again makes it alone fresh.
TEST(Values, APassThatCouldNotReadTheInformationLeavesEveryValueStale)
{
    scripted_bus b;
    b.on("GetAllDeviceInfo(2)", 0, info(1, 400, 10002, 0x0100, 1, 0, 2));
    b.on("Q4GetMode(2)", 0, {3});
    b.on("Q4GetResolution(2)", 0, {4});
    b.on("Q4GetPosition(2)", 0, {1234});
    std::vector<shown_value> shown;
    merge_pass(shown, read_device(b, 2, kob::FAMILY_Q4, ALL_VALUES, true));
    // Only the information fails from here on. The answers for mode, resolution and position are
    // still scripted, so the stale values below come from calls not made, not from calls that
    // failed.
    b.on("GetAllDeviceInfo(2)", 258, {}, "wait");
    device_report lost = read_device(b, 2, kob::FAMILY_Q4, ALL_VALUES, true);
    ASSERT_TRUE(lost.values.empty());
    // The report has no cells that could say which values went unread. merge_pass gets the whole
    // report, not just its values, and marks everything shown before as stale.
    merge_pass(shown, lost);
    EXPECT_EQ(make_value_table(kob::FAMILY_Q4, shown).rows,
              (std::vector<std::vector<std::string>>{
                  {"position", "1234 (stale)"}, {"mode", "3 (stale)"}, {"resolution", "4 (stale)"}}));
    b.on("Q4GetPosition(2)", 0, {1250});
    // The information still times out, but a live pass does not ask for it, so the position can be
    // fresh again while the settings wait for a full pass.
    merge_pass(shown, read_device(b, 2, kob::FAMILY_Q4, LIVE_VALUES, false));
    EXPECT_EQ(make_value_table(kob::FAMILY_Q4, shown).rows,
              (std::vector<std::vector<std::string>>{
                  {"position", "1250"}, {"mode", "3 (stale)"}, {"resolution", "4 (stale)"}}));
}

TEST(Set, EveryFamilysSettableValuesAndTheirCalls)
{
    struct row {
        int32_t family;
        const char *label;
        int channel;
        const char *text;
        const char *call;
    };
    // The texts also try the accepted spellings: blanks around " 16 " are dropped, 0xff is read as
    // hex 255, "010" is decimal 10 and not octal 8, and -2147483648 is the smallest 32-bit value.
    // The channel reaches the call only for the NQ7's position, resolution and cmr.
    const row rows[] = {
        {kob::FAMILY_Q4, "mode", 0, "3", "Q4SetMode(2, 3)"},
        {kob::FAMILY_Q4, "resolution", 0, " 16 ", "Q4SetResolution(2, 16)"},
        {kob::FAMILY_Q4, "position", 0, "-2147483648", "Q4SetPosition(2, -2147483648)"},
        {kob::FAMILY_P6, "output", 0, "0xff", "P6SetOutput(2, 255)"},
        {kob::FAMILY_P6, "motors", 0, "15", "P6SetMotors(2, 15)"},
        {kob::FAMILY_P6, "initial output", 0, "1", "P6SetInitialOutput(2, 1)"},
        {kob::FAMILY_P6, "initial motors", 0, "2", "P6SetInitialMotors(2, 2)"},
        {kob::FAMILY_LX9, "mode", 0, "7", "LX9SetMode(2, 7)"},
        {kob::FAMILY_LX9, "resolution", 0, "2", "LX9SetResolution(2, 2)"},
        {kob::FAMILY_LX9, "position1", 0, "10", "LX9SetPosition1(2, 10)"},
        {kob::FAMILY_LX9, "position2", 0, "20", "LX9SetPosition2(2, 20)"},
        {kob::FAMILY_LX9, "output", 0, "65535", "LX9SetOutput(2, 65535)"},
        {kob::FAMILY_NQ7, "mode", 0, "1", "NQ7SetMode(2, 1)"},
        {kob::FAMILY_NQ7, "volatile mode", 0, "2", "NQ7SetModeVolatile(2, 2)"},
        {kob::FAMILY_NQ7, "position", 3, "010", "NQ7SetPosition(2, 3, 10)"},
        {kob::FAMILY_NQ7, "resolution", 1, "4", "NQ7SetResolution(2, 1, 4)"},
        {kob::FAMILY_NQ7, "cmr", 2, "0x7f", "NQ7SetCMR(2, 2, 127)"},
    };
    for (const row &t : rows) {
        SCOPED_TRACE(t.call);
        const setter *s = nullptr;
        for (const setter &x : family_setters(t.family))
            if (std::string(x.label) == t.label)
                s = &x;
        // An assertion that ends the test here, since the pointer is dereferenced next; a renamed
        // label is reported and does not crash the run.
        ASSERT_NE(s, nullptr);
        call c;
        std::string error;
        ASSERT_TRUE(make_set_call(*s, 2, t.channel, t.text, &c, &error)) << error;
        EXPECT_EQ(call_text(c), t.call);
    }
    size_t count = 0;
    for (int32_t f : {1, 2, 3, 4})
        count += family_setters(f).size();
    // The families have 3, 4, 5 and 5 setters, 17 in all. A new setter without a row makes the
    // sums differ.
    EXPECT_EQ(count, sizeof rows / sizeof rows[0]) << "every settable value has a row above";
    EXPECT_TRUE(family_setters(9).empty());
}

TEST(Set, TextThatIsNoValueIsRefusedWithItsReason)
{
    // Both setters are picked by their place in the family's list, so reordering those lists
    // changes what is tested here. The labels in the expected errors would show it.
    const setter &position = family_setters(kob::FAMILY_Q4)[2];
    const setter &cmr = family_setters(kob::FAMILY_NQ7)[4];
    struct row {
        const setter *s;
        const char *text;
        const char *error;
    };
    // The errors quote the text after trimming, so two blanks are reported as ''. 2147483648 is a
    // proper number but one above the largest 32-bit value, so it gets the range message and not
    // the one about spelling.
    const row rows[] = {
        {&position, "", "position: '' is not a whole number (decimal, or hex with 0x)"},
        {&position, "  ", "position: '' is not a whole number (decimal, or hex with 0x)"},
        {&position, "12abc", "position: '12abc' is not a whole number (decimal, or hex with 0x)"},
        {&position, "1.5", "position: '1.5' is not a whole number (decimal, or hex with 0x)"},
        {&position, " 2147483648 ", "position: '2147483648' is out of range -2147483648..2147483647"},
        {&cmr, "x", "cmr (ch 1): 'x' is not a whole number (decimal, or hex with 0x)"},
    };
    for (const row &t : rows) {
        call c = make_call("Q4GetMode", 9);
        std::string error;
        // Channel 1 is passed for both setters, but only the error for cmr names it, because the
        // Q4 position has no channel.
        EXPECT_FALSE(make_set_call(*t.s, 2, 1, t.text, &c, &error));
        EXPECT_EQ(error, t.error);
        EXPECT_EQ(call_text(c), "Q4GetMode(9)") << "the call is left as it was";
    }
}

TEST(Set, ActionsCallWithTheDeviceOrTheWholeBus)
{
    std::vector<std::string> q4, nq7;
    for (const action &a : family_actions(kob::FAMILY_Q4))
        q4.push_back(call_text(make_action_call(a, 2)));
    for (const action &a : family_actions(kob::FAMILY_NQ7))
        nq7.push_back(call_text(make_action_call(a, 5)));
    // The first three act on the device at 2 and carry its address. The last three have no
    // argument, since they go to the whole bus.
    EXPECT_EQ(q4, (std::vector<std::string>{"Q4SetOrigin(2)", "Q4StopClocks(2)", "Q4RestartClocks(2)", "Q4SetSleep()",
                                            "Q4SetWakeup()", "Q4SetStrobe()"}));
    // One reset for each channel, with the channel already set in the action; the caller supplies
    // just the address.
    EXPECT_EQ(nq7, (std::vector<std::string>{"NQ7Reset(5, 0)", "NQ7Reset(5, 1)", "NQ7Reset(5, 2)", "NQ7Reset(5, 3)"}));
    EXPECT_EQ(call_text(make_action_call(family_actions(kob::FAMILY_LX9)[0], 4)), "LX9SetOrigin(4)");
    EXPECT_TRUE(family_actions(kob::FAMILY_P6).empty());
}

TEST(Raw, HexBytesInTheUsualSpellings)
{
    struct row {
        const char *text;
        std::vector<int32_t> bytes;
    };
    // Blanks and commas separate the bytes, and each may have its own 0x. A longer run of digits
    // is cut into pairs, so "0102ff" is three bytes, while a digit standing alone is a byte by
    // itself.
    const row good[] = {
        {"01 02 ff", {1, 2, 255}},
        {"0x01,0x02, 0XA0", {1, 2, 0xa0}},
        {"0102ff", {1, 2, 255}},
        {"1 a F", {1, 10, 15}},
        {"  ", {}},
        {"", {}},
    };
    for (const row &t : good) {
        // Starts with a value in it, so the blank texts prove that success replaces the list and
        // does not append to it.
        std::vector<int32_t> bytes = {99};
        std::string error;
        EXPECT_TRUE(parse_hex_bytes(t.text, &bytes, &error)) << t.text << ": " << error;
        EXPECT_EQ(bytes, t.bytes) << t.text;
    }
    // "012" is refused because it does not divide into pairs, and "0x" because no digit follows
    // the prefix.
    const std::pair<const char *, const char *> bad[] = {
        {"01 zz", "command bytes: 'zz' is not a hexadecimal byte (write e.g. 01 a0 ff)"},
        {"0x", "command bytes: '0x' is not a hexadecimal byte (write e.g. 01 a0 ff)"},
        {"012", "command bytes: '012' has an odd number of digits (write bytes as pairs: 01 a0 ff)"},
        {"-1", "command bytes: '-1' is not a hexadecimal byte (write e.g. 01 a0 ff)"},
    };
    for (const auto &t : bad) {
        // The 99 must survive: a failed parse leaves the caller's bytes untouched.
        std::vector<int32_t> bytes = {99};
        std::string error;
        EXPECT_FALSE(parse_hex_bytes(t.first, &bytes, &error));
        EXPECT_EQ(error, t.second);
        EXPECT_EQ(bytes, std::vector<int32_t>{99});
    }
    std::string most, too_many;
    // Each round adds one byte, giving exactly the 120 that are allowed; the "bb" appended
    // afterwards is the 121st.
    for (int i = 0; i < 120; i++)
        most += "aa ";
    too_many = most + "bb";
    std::vector<int32_t> bytes;
    std::string error;
    EXPECT_TRUE(parse_hex_bytes(most, &bytes, &error));
    EXPECT_EQ(bytes.size(), 120u);
    EXPECT_FALSE(parse_hex_bytes(too_many, &bytes, &error));
    EXPECT_EQ(error, "command bytes: 121 bytes, at most 120 can be sent");
}

TEST(Raw, TheCallTheBoxMakesAndItsReply)
{
    call c;
    std::string error;
    // The second argument of the call is worked out from the bytes, here 3. A reply size of 140 is
    // the largest accepted, and the checks below try 141 and -1 on either side of the range.
    ASSERT_TRUE(make_raw_call(false, "01 02 0a", "140", &c, &error)) << error;
    EXPECT_EQ(call_text(c), "Mcommand([01 02 0a], 3, 140)");
    // No bytes and a reply size of 0 are both valid, so an empty box still makes a call.
    ASSERT_TRUE(make_raw_call(true, "", "0", &c, &error)) << error;
    EXPECT_EQ(call_text(c), "McommandLong([], 0, 0)");
    EXPECT_FALSE(make_raw_call(false, "01", "141", &c, &error));
    EXPECT_EQ(error, "reply size: '141' is out of range 0..140");
    EXPECT_FALSE(make_raw_call(false, "01", "-1", &c, &error));
    EXPECT_EQ(error, "reply size: '-1' is out of range 0..140");

    std::vector<int32_t> reply;
    for (int i = 0; i < 17; i++)
        reply.push_back(i);
    reply.push_back(0x1234);
    // Sixteen values fill a line, so the seventeenth starts the next one at offset 0x10. A value
    // above 255 is written in full and not cut to two digits. CR LF stands between lines but not
    // after the last.
    EXPECT_EQ(hex_dump(reply), "00: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\r\n10: 10 1234");
    EXPECT_EQ(hex_dump({}), "");
}

TEST(Log, KeepsTheLatestEntriesAndCountsAll)
{
    call_log log(3);
    for (int i = 0; i < 5; i++) {
        outcome o;
        o.c = make_call("Q4GetPosition", i);
        o.status = i == 4 ? 258 : 0;
        // The driver's version line comes first in the error text; the log drops it and keeps
        // "wait" as the result.
        o.error_text = "KOBDrv32.DLL version 5.08 \nwait";
        o.when = clock_text(1, 2, 3, i);
        log.add(o, true);
    }
    log.add_entry("01:02:03.999", "control: move 1 5", "ok", "line one\nline two");
    // Six entries went into a log of three, so the calls for 3 and 4 and the control entry remain,
    // oldest first. The total still counts those pushed out.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log.total(), 6u);
    EXPECT_EQ(log.at(0).call, "Q4GetPosition(3)");
    EXPECT_EQ(log.at(1).status_text, "258 (time-out)");
    EXPECT_EQ(log.at(1).result, "wait");
    EXPECT_EQ(log.at(1).when, "01:02:03.004");
    EXPECT_EQ(log.at(2).result, "line one; line two");
}

TEST(Log, PollsShowWhenTheirStatusChanges)
{
    poll_log_filter f;
    auto poll = [](int32_t status, int32_t address = 2) {
        outcome o;
        o.c = make_call("Q4GetPosition", address);
        o.status = status;
        return o;
    };
    // ok, ok, failing, failing, ok again, another call failing at once
    EXPECT_FALSE(f.keep(poll(0), false));
    EXPECT_FALSE(f.keep(poll(0), false));
    EXPECT_TRUE(f.keep(poll(258), false));
    EXPECT_FALSE(f.keep(poll(258), false));
    // Going from one failure to a different one is a change as well, not only going between ok and
    // failing.
    EXPECT_TRUE(f.keep(poll(1000100), false));
    EXPECT_TRUE(f.keep(poll(0), false));
    EXPECT_TRUE(f.keep(poll(3002, 9), false));
    // The last status at address 2 was already 0, so it is the true that keeps this one.
    EXPECT_TRUE(f.keep(poll(0), true));
}

// The log as CSV read back by a parser written here (RFC 4180: quoted
// fields, doubled quotes, line ends inside quotes), so that what a
// spreadsheet or a script reads is checked, not the writer's own rules.
namespace {

std::vector<std::vector<std::string>> parse_csv(const std::string &text)
{
    // Begins with one empty row, and each CR LF opens another. Complete text therefore ends with
    // an empty row too many, which is taken off before returning.
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false, in_quotes = false;
    for (size_t i = 0; i < text.size(); i++) {
        char ch = text[i];
        if (in_quotes) {
            // Inside quotes a doubled quote stands for one character and both are consumed. This
            // has to be tested before the closing quote, or the first of the pair would end the
            // field.
            if (ch == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                i++;
            } else if (ch == '"') {
                in_quotes = false;
            } else {
                field += ch;
            }
        } else if (ch == '"' && field.empty() && !quoted) {
            // Only a quote at the start opens a quoted field. An empty field is not proof enough
            // of a start: after "" the field is still empty, and quoted keeps a further quote from
            // opening it again.
            in_quotes = quoted = true;
        } else if (ch == ',') {
            rows.back().push_back(field);
            field.clear();
            quoted = false;
        } else if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.back().push_back(field);
            field.clear();
            quoted = false;
            rows.emplace_back();
            i++;
        } else {
            // A writer that forgot to quote a field with a line end in it is caught here, instead
            // of the line end passing unnoticed into the field.
            EXPECT_NE(ch, '\n') << "a bare line end outside quotes at " << i;
            field += ch;
        }
    }
    EXPECT_TRUE(field.empty() && rows.back().empty()) << "the last line ends with CR LF";
    rows.pop_back();
    return rows;
}

// Gives the export tests one entry of each sort: a success, a failure whose text has a comma and
// quotes, and a control entry with quotes, a line end and a tab.
call_log sample_log()
{
    call_log log;
    outcome ok;
    ok.c = make_call("Q4GetPosition", 2);
    ok.out[0] = 1234;
    ok.when = "12:00:00.001";
    ok.duration_ms = 0.3;
    log.add(ok, true);
    outcome refused;
    refused.c = make_call("Q4SetMode", 1, 9);
    refused.status = 3004;
    refused.error_text = "KOBDrv32.DLL version 5.08 \nQ4SetMode: mode 9 out of range 0..3, \"9\"";
    refused.when = "12:00:01.500";
    refused.duration_ms = 12;
    log.add(refused, false);
    log.add_entry("12:00:02.000", "control: add Q4 9 serial=9,model=4", "error", "a \"quoted\"\nsecond\tline");
    return log;
}

} // namespace

TEST(LogText, CsvHasAHeaderAndEveryEntryAsFieldsASpreadsheetReadsBack)
{
    call_log log = sample_log();
    std::string csv = log_csv(log);
    auto rows = parse_csv(csv);
    ASSERT_EQ(rows.size(), 4u) << csv;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "call", "status", "status_text", "ms", "result"}));
    // Times are written with one decimal, so 0.3 stays and 12 becomes "12.0" in the next row. The
    // control entry was added without a duration and shows "0.0".
    EXPECT_EQ(rows[1], (std::vector<std::string>{"12:00:00.001", "Q4GetPosition(2)", "0", "0", "0.3",
                                                 log.at(0).result}));
    EXPECT_EQ(log.at(0).result, "position=1234");
    EXPECT_EQ(rows[2][1], "Q4SetMode(1, 9)");
    EXPECT_EQ(rows[2][2], "3004");
    EXPECT_EQ(rows[2][4], "12.0");
    EXPECT_EQ(rows[2][5], log.at(1).result) << "a comma and quotes survive";
    EXPECT_NE(rows[2][5].find("0..3, \"9\""), std::string::npos);
    // A control command has no status number; its text keeps its commas.
    EXPECT_EQ(rows[3], (std::vector<std::string>{"12:00:02.000", "control: add Q4 9 serial=9,model=4", "", "error",
                                                 "0.0", log.at(2).result}));

    // Chosen rows, in the order given; indexes past the end are left out.
    std::vector<size_t> pick = {2, 0, 7};
    rows = parse_csv(log_csv(log, &pick));
    // The header is written for a selection too, so two valid indexes give three rows.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1][1], "control: add Q4 9 serial=9,model=4");
    EXPECT_EQ(rows[2][1], "Q4GetPosition(2)");
    EXPECT_EQ(parse_csv(log_csv(call_log())).size(), 1u) << "an empty log is its header";
}

TEST(LogText, CsvFieldsAreQuotedOnlyWhereTheyMustBe)
{
    // A comma, a quote, a CR or an LF makes quoting necessary, each by itself, and quotes inside
    // are doubled. Plain, empty and non-ASCII texts pass through unchanged.
    const struct {
        const char *in, *out;
    } rows[] = {
        {"plain text", "plain text"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"\xe2\x80\xa6", "\xe2\x80\xa6"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(csv_field(r.in), r.out) << r.in;
}

TEST(LogText, ClipboardTextIsTabSeparatedWithOneLinePerEntry)
{
    call_log log = sample_log();
    std::string t = log_tab_text(log);
    std::vector<std::string> lines;
    size_t at = 0;
    // Each step moves at past the CR LF it found. It can equal the size afterwards only if nothing
    // follows the last line end.
    for (size_t end; (end = t.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(t.substr(at, end - at));
    EXPECT_EQ(at, t.size()) << "every line ends with CR LF";
    ASSERT_EQ(lines.size(), 4u) << t;
    EXPECT_EQ(lines[0], "time\tcall\tstatus\tstatus_text\tms\tresult");
    EXPECT_EQ(lines[1], "12:00:00.001\tQ4GetPosition(2)\t0\t0\t0.3\tposition=1234");
    // Six cells on every line: no tab or line end of a field splits one.
    for (const std::string &l : lines)
        EXPECT_EQ(std::count(l.begin(), l.end(), '\t'), 5) << l;
    // The line end has become "; " and the tab a blank. The quotes stay single and the cell is not
    // wrapped in quotes, unlike in the CSV.
    EXPECT_NE(lines[3].find("a \"quoted\"; second line"), std::string::npos) << lines[3];
}

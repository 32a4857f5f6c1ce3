// The model kobctl and kobpanel share, against a scripted bus: which calls
// a scan and a device's reading make, in what order, where a failure ends
// them, and the texts of a result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_model.h"
#include "tests/scripted_bus.h"

using kob_test::info_words;
using kob_test::scripted_bus;

namespace {

using calls = std::vector<std::string>;

// ---- Scan ---------------------------------------------------------------------

TEST(Scan, InitialisesAFreshBusAndProbesAddressesUntilEveryDeviceAnswered)
{
    // The scripted bus answers calls by their text and records them in b.calls, so the order of
    // the exchanges can be compared as well as the result.
    scripted_bus b;
    kob_test::on_fresh_bus_of_two(b);
    kob::scan_result r = kob::scan_bus(b);
    // The bus counts 2 devices. The second is found at address 7, which completes the count, so
    // addresses 8 to 254 are not asked.
    EXPECT_EQ(b.calls, (calls{"IsInitialized()", "InitializeKOB(1, 0)", "GetCommPort()", "IsAnalog()",
                              "GetNumberOfDevices()", "GetAllDeviceInfo(1)", "GetAllDeviceInfo(2)",
                              "GetAllDeviceInfo(3)", "GetAllDeviceInfo(4)", "GetAllDeviceInfo(5)",
                              "GetAllDeviceInfo(6)", "GetAllDeviceInfo(7)"}));
    EXPECT_FALSE(kob::scan_failed(r));
    EXPECT_EQ(kob::scan_stopped_by(r), nullptr);
    EXPECT_TRUE(r.init_called);
    // For these three questions the answer is taken from the status: port 1, not analog, 2
    // devices.
    EXPECT_EQ((std::vector<int32_t>{r.comm_port.answer, r.analog.answer, r.count.answer}),
              (std::vector<int32_t>{1, 0, 2}));
    ASSERT_EQ(r.devices.size(), 2u);
    EXPECT_EQ(r.devices[0].address, 2);
    EXPECT_EQ(r.devices[0].info.serial, 10002);
    EXPECT_EQ(r.devices[1].info.family, kob::FAMILY_NQ7);
    EXPECT_TRUE(r.devices[1].values.empty()) << "NO_VALUES reads the information alone";
    // Scan and bus must agree on the number of calls. The result's list is what a program can show
    // afterwards, so a call missing there would go unseen.
    EXPECT_EQ(r.calls.size(), b.calls.size());
    EXPECT_TRUE(r.devices[0].calls.empty()) << "a scan's devices give their calls to the scan";
}

TEST(Scan, AnInitialisedBusIsNotInitialisedAgainAndTheInitValuesAreTheCallers)
{
    // The last number is the device count. With 0 there is nothing to probe, and the scan ends
    // after its four questions. The values 5 and 1 then go unused, because the bus says it is
    // initialised already.
    scripted_bus b;
    b.on_scan(1, 3, 1, 0);
    kob::scan_result r = kob::scan_bus(b, 5, 1);
    EXPECT_EQ(b.calls, (calls{"IsInitialized()", "GetCommPort()", "IsAnalog()", "GetNumberOfDevices()"}));
    EXPECT_FALSE(r.init_called);
    EXPECT_FALSE(kob::scan_failed(r));

    // start_bus makes just the first steps of a scan: it asks whether the bus is initialised and,
    // on 0, initialises it with the caller's two values. The port and the count are not asked
    // here.
    scripted_bus fresh;
    fresh.on("IsInitialized()", 0);
    fresh.on("InitializeKOB(5, 1)", 0);
    kob::scan_result started = kob::start_bus(fresh, 5, 1);
    EXPECT_EQ(fresh.calls, (calls{"IsInitialized()", "InitializeKOB(5, 1)"}));
    EXPECT_TRUE(kob::bus_started(started));
}

// Where a failure ends the scan: an exchange that failed (no reply, no
// lock) ends it at once; the server's answers do not, except a refused
// InitializeKOB.
TEST(Scan, AnExchangeThatFailsEndsTheScanAnAnswerDoesNot)
{
    // calls is the number of exchanges made up to and including the one that ended the scan. A
    // scan that went through with a count of 0 makes 4, or 5 if it had to initialise the bus.
    struct row {
        const char *name;
        std::vector<std::pair<std::string, int32_t>> answers;
        size_t calls;
        const char *stopped_by;     // "" when the scan went through
    };
    // The answer 7 is not 0, so InitializeKOB is not called. GetCommPort and IsAnalog have no
    // script in that row and get 3002, which from a question counts as an answer, so the scan
    // still makes its 4 calls. InitializeKOB is no question: there 3004 and 1000101 both end the
    // scan.
    const row rows[] = {
        {"no reply", {{"IsInitialized()", 258}}, 1, "IsInitialized()"},
        {"lock", {{"IsInitialized()", 1000100}}, 1, "IsInitialized()"},
        {"abandoned", {{"IsInitialized()", 128}}, 1, "IsInitialized()"},
        {"wait failed", {{"IsInitialized()", -1}}, 1, "IsInitialized()"},
        {"an odd answer is an answer", {{"IsInitialized()", 7}, {"GetNumberOfDevices()", 0}}, 4, ""},
        {"init refused", {{"IsInitialized()", 0}, {"InitializeKOB(1, 0)", 3004}}, 2, "InitializeKOB(1, 0)"},
        {"init not acknowledged", {{"IsInitialized()", 0}, {"InitializeKOB(1, 0)", 1000101}}, 2,
         "InitializeKOB(1, 0)"},
        {"port lost", {{"IsInitialized()", 1}, {"GetCommPort()", 258}}, 2, "GetCommPort()"},
        {"analog lost", {{"IsInitialized()", 1}, {"GetCommPort()", 1}, {"IsAnalog()", 1000100}}, 3, "IsAnalog()"},
        {"a port answer that is no port", {{"IsInitialized()", 1}, {"GetCommPort()", 3001}, {"IsAnalog()", 0},
                                           {"GetNumberOfDevices()", 0}}, 4, ""},
        {"count lost", {{"IsInitialized()", 1}, {"GetCommPort()", 1}, {"IsAnalog()", 0},
                        {"GetNumberOfDevices()", 258}}, 4, "GetNumberOfDevices()"},
        // Every further address would wait out its time-out too: one call, not 254.
        {"device read gets no reply", {{"IsInitialized()", 1}, {"GetCommPort()", 1}, {"IsAnalog()", 0},
                                       {"GetNumberOfDevices()", 5}, {"GetAllDeviceInfo(1)", 258}}, 5,
         "GetAllDeviceInfo(1)"},
    };
    for (const row &t : rows) {
        SCOPED_TRACE(t.name);
        scripted_bus b;
        for (const auto &a : t.answers)
            b.on(a.first, a.second, {}, "wait");
        kob::scan_result r = kob::scan_bus(b);
        EXPECT_EQ(b.calls.size(), t.calls);
        const kob::outcome *stop = kob::scan_stopped_by(r);
        // A null stop becomes an empty text, so one comparison covers both the rows that stop and
        // those that go through.
        EXPECT_EQ(stop ? kob::call_text(stop->c) : std::string(), t.stopped_by);
        EXPECT_EQ(kob::scan_failed(r), *t.stopped_by != 0);
    }
}

TEST(Scan, ADeviceThatAnswersWithAFailureIsListedAndTheProbingGoesOn)
{
    // Three devices are counted. Address 1 answers with a failure, 2 and 4 with their information,
    // and 3 has no script, so its 3002 means no device there. The failing address counts as one of
    // the three; otherwise the scan would go on past 4.
    scripted_bus b;
    b.on_scan(1, 1, 0, 3);
    b.on("GetAllDeviceInfo(1)", 3001, {}, "device at 1 does not answer");
    b.on("GetAllDeviceInfo(2)", 0, info_words(2, 600, 1, 0x0200, 0, 0, 2));
    b.on("GetAllDeviceInfo(4)", 0, info_words(3, 900, 2, 0x0300, 2, 0, 4));
    kob::scan_result r = kob::scan_bus(b);
    EXPECT_EQ(b.calls.size(), 4u + 4u) << "addresses 1 to 4: 1 failed, 3 is empty";
    // stopped_at stays 0 because no exchange broke off the probing. scan_failed is still true,
    // since it also looks at the devices: a scan can run to its end and yet have failed.
    EXPECT_EQ(r.stopped_at, 0);
    EXPECT_EQ(kob::scan_stopped_by(r), nullptr);
    ASSERT_EQ(r.devices.size(), 3u);
    EXPECT_EQ(r.devices[0].address, 1);
    EXPECT_EQ(r.devices[0].info_status, 3001);
    EXPECT_EQ(r.devices[0].info_message, "device at 1 does not answer");
    EXPECT_EQ(r.devices[2].address, 4);
    EXPECT_TRUE(kob::scan_failed(r));
}

TEST(Scan, TheProbingStopsWhereAnExchangeFailsWithWhatWasFound)
{
    // Address 1 is read, 2 has no script and is skipped as empty, and at 3 the exchange itself
    // fails. Contrast 3001 in the test before, which is the server's answer and lets the probing
    // go on.
    scripted_bus b;
    b.on_scan(1, 1, 0, 3);
    b.on("GetAllDeviceInfo(1)", 0, info_words(2, 600, 1, 0x0200, 0, 0, 1));
    b.on("GetAllDeviceInfo(3)", 1000100, {}, "Server timeout");
    kob::scan_result r = kob::scan_bus(b);
    EXPECT_EQ(b.calls.back(), "GetAllDeviceInfo(3)");
    EXPECT_EQ(r.stopped_at, 3);
    // The address where the exchange failed is listed with its status beside the device found
    // before it, so a caller must look at info_status before using the information of the last
    // entry.
    ASSERT_EQ(r.devices.size(), 2u);
    EXPECT_EQ(r.devices[1].info_status, 1000100);
    ASSERT_NE(kob::scan_stopped_by(r), nullptr);
    EXPECT_EQ(kob::scan_stopped_by(r)->status, 1000100);
}

TEST(Scan, ADeviceCountWithFewerDevicesProbesEveryAddress)
{
    // The count says 2 but one device answers, at address 9, so the count is not reached and the
    // probing runs on to the last address, 254. Empty addresses are no failure, nor is the
    // shortfall itself.
    scripted_bus b;
    b.on_scan(1, 1, 0, 2);
    b.on("GetAllDeviceInfo(9)", 0, info_words(2, 600, 1, 0x0200, 0, 0, 9));
    kob::scan_result r = kob::scan_bus(b);
    EXPECT_EQ(b.calls.size(), 4u + 254u);
    EXPECT_EQ(r.devices.size(), 1u);
    EXPECT_EQ(r.stopped_at, 0);
    EXPECT_FALSE(kob::scan_failed(r));
}

// kobctl's scan reads every value of each device found; a value whose
// exchange fails ends that device's reading, and the scan goes on to the
// next address (which tells whether the server is still there).
TEST(Scan, WithValuesADeviceWhoseValueGetsNoReplyDoesNotEndTheScan)
{
    // The same 258 would end the scan if GetAllDeviceInfo(1) gave it. Here it comes from reading a
    // value, so it ends that device's reading alone.
    scripted_bus b;
    b.on_scan(1, 1, 0, 2);
    b.on("GetAllDeviceInfo(1)", 0, info_words(1, 400, 1, 0x0100, 1, 0, 1));
    b.on("Q4GetMode(1)", 258, {}, "wait");
    b.on("GetAllDeviceInfo(2)", 0, info_words(2, 600, 2, 0x0200, 0, 0, 2));
    b.on("P6GetInput(2)", 0, {7});
    kob::scan_result r = kob::scan_bus(b, 1, 0, kob::ALL_VALUES);
    EXPECT_EQ(b.calls, (calls{"IsInitialized()", "GetCommPort()", "IsAnalog()", "GetNumberOfDevices()",
                              "GetAllDeviceInfo(1)", "Q4GetMode(1)", "GetAllDeviceInfo(2)", "P6GetInput(2)"}));
    ASSERT_EQ(r.devices.size(), 2u);
    EXPECT_TRUE(r.devices[0].stopped);
    // The cells of a Q4 are there although just the first was asked: the reading stopped at the
    // mode, before resolution and position.
    EXPECT_EQ(r.devices[0].values.size(), 3u);
    EXPECT_EQ(r.devices[1].values[0].value, 7);
    EXPECT_EQ(kob::scan_stopped_by(r), nullptr);
    // scan_failed and scan_stopped_by answer different questions: a value was lost, so the scan
    // failed, but no exchange of the scan itself ended it.
    EXPECT_TRUE(kob::scan_failed(r));
}

// ---- One device's reading ---------------------------------------------------------

// After a failed value: the server's answer is that value's, the next one is
// read; an exchange that failed ends the reading.
TEST(Reading, AnAnswerIsTheCellsAnExchangeFailureEndsTheReading)
{
    // stops says whether the status ends the reading. 1000101 does not, because outside
    // InitializeKOB it is taken as the server's answer; the four that do are the failures of the
    // exchange itself.
    struct row {
        int32_t status;
        bool stops;
    };
    const row rows[] = {{3007, false}, {3002, false}, {1000101, false}, {258, true},
                        {1000100, true}, {128, true}, {-1, true}};
    for (const row &t : rows) {
        SCOPED_TRACE(t.status);
        scripted_bus b;
        b.on("LX9GetMode(4)", 0, {2});
        b.on("LX9GetResolution(4)", t.status, {}, "it failed");
        b.on("LX9GetPosition1(4)", 0, {10});
        b.on("LX9GetPosition2(4)", 0, {20});
        b.on("LX9GetInput(4)", 0, {5});
        // The false leaves out the GetAllDeviceInfo call, so the family given decides what is
        // read. The calls counted below are therefore the values' alone: 5 for an LX9, or 2 when
        // the second of them ends the reading.
        kob::device_report r = kob::read_device(b, 4, kob::FAMILY_LX9, kob::ALL_VALUES, false);
        EXPECT_EQ(b.calls.size(), t.stops ? 2u : 5u);
        EXPECT_EQ(r.stopped, t.stops);
        ASSERT_EQ(r.values.size(), 5u) << "every cell is there, read or not";
        EXPECT_TRUE(r.values[1].read);
        EXPECT_EQ(r.values[1].status, t.status);
        EXPECT_EQ(r.values[1].message, "it failed");
        // Cells after the break keep read false and value 0. A 0 alone does not tell whether the
        // device gave it, so read has to be checked first.
        EXPECT_EQ(r.values[2].read, !t.stops);
        EXPECT_EQ(r.values[4].value, t.stops ? 0 : 5);
        EXPECT_TRUE(kob::device_failed(r));
    }
}

TEST(Reading, AnNq7ReadsItsFourPositionsInOneCallAndEachChannelsSettings)
{
    scripted_bus b;
    // The other calls have no script and get 3002, an answer, so the reading goes through to the
    // last channel in spite of nine failing values.
    b.on("NQ7GetAllPositions(5)", 0, {10, -20, 30, 40});
    kob::device_report r = kob::read_device(b, 5, kob::FAMILY_NQ7, kob::ALL_VALUES, false);
    EXPECT_EQ(b.calls, (calls{"NQ7GetMode(5)", "NQ7GetAllPositions(5)", "NQ7GetResolution(5, 0)", "NQ7GetCMR(5, 0)",
                              "NQ7GetResolution(5, 1)", "NQ7GetCMR(5, 1)", "NQ7GetResolution(5, 2)",
                              "NQ7GetCMR(5, 2)", "NQ7GetResolution(5, 3)", "NQ7GetCMR(5, 3)"}));
    // One mode, four positions, and resolution and CMR for each of four channels make 13 cells
    // from 10 calls, since the positions share one call.
    ASSERT_EQ(r.values.size(), 1u + 4u + 8u);
    for (int ch = 0; ch < 4; ch++) {
        // The positions follow the mode, so channel ch stands at index 1 + ch: the -20 of channel
        // 1 is values[2].
        EXPECT_EQ(r.values[1 + ch].channel, ch);
        EXPECT_EQ(r.values[1 + ch].export_name, std::string("NQ7GetAllPositions"));
    }
    EXPECT_EQ(r.values[2].value, -20);
    EXPECT_EQ(r.values[0].status, 3002) << "the script's unknown calls: an answer, the reading goes on";
}

TEST(Reading, TheInformationFailingEndsTheReadingAndAChangedFamilyIsTaken)
{
    // Here true has the information read first. Its failure ends the reading even with 3002, which
    // for a value would be a mere answer: without the information there is no confirmed family to
    // read values for.
    scripted_bus b;
    b.on("GetAllDeviceInfo(3)", 3002, {}, "no device at address 3");
    kob::device_report gone = kob::read_device(b, 3, kob::FAMILY_P6, kob::ALL_VALUES, true);
    EXPECT_EQ(b.calls.size(), 1u);
    EXPECT_TRUE(gone.stopped);
    EXPECT_EQ(gone.info_status, 3002);
    EXPECT_EQ(gone.info_message, "no device at address 3");
    EXPECT_TRUE(gone.values.empty());
    EXPECT_TRUE(kob::device_failed(gone));

    // The script's answer for address 3 is replaced and the recorded calls are cleared, so the
    // second reading starts afresh on the same bus.
    b.calls.clear();
    b.on("GetAllDeviceInfo(3)", 0, info_words(1, 400, 5, 0x0100, 1, 0, 3));
    b.on("Q4GetMode(3)", 0, {1});
    b.on("Q4GetResolution(3)", 0, {1});
    b.on("Q4GetPosition(3)", 0, {9});
    // The caller still says P6, but the information answers with family 1. That answer wins, and
    // the calls that follow are those of a Q4.
    kob::device_report q4 = kob::read_device(b, 3, kob::FAMILY_P6, kob::ALL_VALUES, true);
    EXPECT_EQ(q4.family, kob::FAMILY_Q4);
    EXPECT_EQ(b.calls.back(), "Q4GetPosition(3)");
}

// ---- Texts ---------------------------------------------------------------------------

TEST(Text, CallsStatusesAndResults)
{
    // Builds the outcome a finished call would leave. A status other than 0 gets an error text
    // with the banner's line in front, as status_line has to take that line off; with status 0 the
    // message given here is dropped.
    auto done = [](kob::call c, int32_t status, std::vector<int32_t> out = {}, std::string message = "") {
        kob::outcome o;
        o.c = c;
        o.status = status;
        for (size_t i = 0; i < out.size(); i++)
            o.out[i] = out[i];
        if (status != 0)
            o.error_text = "KOBDrv32.DLL version 5.08 \n" + message;
        return o;
    };
    // Mcommand carries bytes of its own besides its two words. In the text they come first, in
    // brackets and in hex, before the 2 and the 4.
    kob::call raw = kob::make_call("Mcommand", 2, 4);
    raw.command = {1, 0xab};
    kob::outcome raw_done = done(raw, 0);
    raw_done.reply = {1, 0xab, 0, 0};
    struct row {
        kob::outcome o;
        const char *line;
    };
    // Arguments print in the order of the export, not of make_call: there the channel comes last,
    // so (5, 256, 2) reads as NQ7SetPosition(5, 2, 256). In the information, version 0x0400 reads
    // 4.0, status 6 names two flags, and a family without a name, such as 9, is shown by its
    // number. Words in parentheses after a status appear for the library's own codes and not for a
    // server's 3007.
    const row rows[] = {
        {done(kob::make_call("Q4SetPosition", 2, 500), 0), "Q4SetPosition(2, 500) = 0"},
        {done(kob::make_call("Q4GetPosition", 2), 0, {-77}), "Q4GetPosition(2) = 0   position=-77"},
        {done(kob::make_call("NQ7SetPosition", 5, 256, 2), 0), "NQ7SetPosition(5, 2, 256) = 0"},
        {done(kob::make_call("NQ7GetAllPositions", 5), 0, {1, 2, 3, 4}),
         "NQ7GetAllPositions(5) = 0   position1=1 position2=2 position3=3 position4=4"},
        {done(kob::make_call("GetAllDeviceInfo", 5), 0, {4, 700, 40001, 0x0400, 4, 9600, 6, 5}),
         "GetAllDeviceInfo(5) = 0   NQ7, model 700, serial 40001, version 4.0, address 5, 4 positions, 9600 baud, "
         "status clocks_stopped,moving"},
        {done(kob::make_call("GetDeviceInfo", 5), 0, {9, 1, 2, 0x0100}),
         "GetDeviceInfo(5) = 0   family 9, model 1, serial 2, version 1.0"},
        {done(kob::make_call("IsInitialized"), 1, {}, "bus initialised on COM1"),
         "IsInitialized() = 1   answer 1 (bus initialised on COM1)"},
        {done(kob::make_call("IsInitialized"), 0), "IsInitialized() = 0   answer 0"},
        {done(kob::make_call("GetNumberOfDevices"), 258, {}, "WaitForSingleObject returned: WAIT_ABANDONED or WAIT_TIMEOUT"),
         "GetNumberOfDevices() = 258 (time-out): WaitForSingleObject returned: WAIT_ABANDONED or WAIT_TIMEOUT"},
        {done(kob::make_call("Q4GetMode", 1), 1000100, {}, "Server timeout \nMake sure KOB32Srv has not been closed"),
         "Q4GetMode(1) = 1000100 (bus lock time-out): Server timeout; Make sure KOB32Srv has not been closed"},
        {done(kob::make_call("NQ7GetPosition", 5, 0, 7), 13002, {}, "function NQ7GetPosition \nCommand aborted, channel out of range"),
         "NQ7GetPosition(5, 7) = 13002 (channel out of range): function NQ7GetPosition; Command aborted, channel out of range"},
        {raw_done, "Mcommand([01 ab], 2, 4) = 0   reply 01 ab 00 00"},
        {done(raw, 0), "Mcommand([01 ab], 2, 4) = 0   no reply bytes"},
        {done(kob::make_call("Q4SetStrobe"), 3007, {}, "asleep"), "Q4SetStrobe() = 3007: asleep"},
        {done(kob::make_call("Q4SetStrobe"), 3007, {}, ""), "Q4SetStrobe() = 3007"},
    };
    for (const row &t : rows)
        EXPECT_EQ(kob::status_line(t.o), t.line);
}

TEST(Text, LinesJoinAndTheBannerGoes)
{
    // CR LF, a lone CR and a lone LF each end a line. Lines are trimmed, and empty ones dropped
    // before the joining, so a text of line ends alone gives an empty result and no stray
    // semicolons.
    struct row {
        const char *text;
        const char *line;
    };
    const row rows[] = {
        {"Server timeout \nMake sure KOB32Srv has not been closed", "Server timeout; Make sure KOB32Srv has not been closed"},
        {"a\r\n\r\n  b \n", "a; b"},
        {"\tone line\t", "one line"},
        {"cr\ronly", "cr; only"},
        {"\n\n", ""},
        {"", ""},
    };
    for (const row &t : rows)
        EXPECT_EQ(kob::one_line(t.text), t.line) << t.text;

    kob::outcome o;
    // message keeps the line breaks and the blank before them; joining and trimming are left to
    // one_line.
    o.error_text = "KOBDrv32.DLL version 5.08 \nServer timeout \nMake sure";
    EXPECT_EQ(kob::message(o), "Server timeout \nMake sure");
    o.error_text = "a text of another kind";
    EXPECT_EQ(kob::message(o), "a text of another kind");
    EXPECT_EQ(kob::clock_text(9, 5, 3, 7), "09:05:03.007");
    // At least two digits are printed and wider values are not cut: 0x1234 keeps four, and -1
    // shows its 32 bits. The form with two numbers takes a start and a count, so 1 and 2 pick the
    // second and third values.
    EXPECT_EQ(kob::hex_text({1, 0xab, 0x1234, -1}), "01 ab 1234 ffffffff");
    EXPECT_EQ(kob::hex_text({1, 2, 3, 4}, 1, 2), "02 03");
}

TEST(Text, AQuestionFailsOnlyWhenItsExchangeFails)
{
    // The same status is judged by the call it belongs to. For the question GetBusyStatus these
    // are answers, 1000101 among them; for ResetKOB whatever is not 0 is a failure.
    for (int32_t status : {0, 1, 5, 3002, 1000101}) {
        kob::outcome o;
        o.c = kob::make_call("GetBusyStatus");
        o.status = status;
        EXPECT_FALSE(kob::failed(o)) << status;
        o.c = kob::make_call("ResetKOB");
        EXPECT_EQ(kob::failed(o), status != 0) << status;
    }
    for (int32_t status : {128, 258, -1, 1000100}) {
        kob::outcome o;
        o.c = kob::make_call("GetBusyStatus");
        o.status = status;
        EXPECT_TRUE(kob::failed(o)) << status;
    }
}

} // namespace

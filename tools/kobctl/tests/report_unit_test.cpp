// kobctl's results as text and JSON, from fixed results: no library.
#include <gtest/gtest.h>

#include <string>

#include "report.h"

namespace {

using kobctl::json;

// Carries the line that opens the error texts here, its trailing space and newline included. The
// expectations differ in whether it survives: the "error text" block of call_text and JSON's
// error_text keep it, while call_line, message and answer_text start after it.
const std::string BANNER = "KOBDrv32.DLL version 5.08 \n";

// Builds an outcome as if the call had been made. The row is looked up by the export's name, and
// what the parameters do not cover keeps its default, so a test sets just the arguments and
// outputs it is about.
kob::outcome result(const char *name, int32_t status)
{
    kob::outcome r;
    r.c.row = kob::export_named(name);
    r.status = status;
    // Any status but 0 brings an error text, even for a question whose status is its answer.
    // GetNumberOfDevices with 5 therefore carries a text too, and AnswerOrFailure relies on that
    // when it looks for answer_text.
    if (status != 0)
        r.error_text = BANNER + "the message";
    return r;
}

bool has(const std::string &text, const std::string &piece)
{
    return text.find(piece) != std::string::npos;
}

// ---- One call -----------------------------------------------------------------

TEST(Call, SuccessShowsTheOutParametersByName)
{
    kob::outcome r = result("GetDeviceInfo", 0);
    // The input argument goes into values and the four results into out, by position. The
    // renderers name them from the row: out[0] = 3 has to come back as info1 and out[3] = 768 as
    // info4.
    r.c.values[0] = 4;
    r.out[0] = 3, r.out[1] = 900, r.out[2] = 30001, r.out[3] = 768;
    EXPECT_EQ(kobctl::call_text(r), "GetDeviceInfo(4, &info1, &info2, &info3, &info4) = 0\n"
                                    "    info1 = 3\n    info2 = 900\n    info3 = 30001\n    info4 = 768\n");
    EXPECT_EQ(kobctl::call_line(r),
              "GetDeviceInfo(4, &info1, &info2, &info3, &info4) = 0  info1=3  info2=900  info3=30001  info4=768");
    json j = kobctl::call_json(r);
    // Comparing the dumped string, not the parsed object, pins the order of the keys and the
    // spacing as well as the values.
    EXPECT_EQ(kobctl::dump(j), "{\"command\":\"GetDeviceInfo\",\"args\":{\"device\":4},\"status\":0,"
                               "\"status_name\":\"KOB_OK\",\"ok\":true,\"exit\":0,"
                               "\"out\":{\"info1\":3,\"info2\":900,\"info3\":30001,\"info4\":768}}");
    EXPECT_EQ(kobctl::exit_code_of(r), 0);
}

TEST(Call, FailureShowsTheErrorTextNotTheOutParameters)
{
    kob::outcome r = result("NQ7GetPosition", 13002);
    // The channel has its own field beside values, yet the call text must put it in its place
    // among the arguments: device 5, then channel 4, then &position.
    r.c.values[0] = 5;
    r.c.channel = 4;
    r.error_text = BANNER + "function NQ7GetPosition \nCommand aborted, channel out of range";
    // The further lines of an error text are indented by 16 blanks, the width of "    error text:
    // ", so they line up under the first one.
    EXPECT_EQ(kobctl::call_text(r), "NQ7GetPosition(5, 4, &position) = 13002  (KOB_ERR_CHANNEL_RANGE)\n"
                                    "    error text: KOBDrv32.DLL version 5.08 \n"
                                    "                function NQ7GetPosition \n"
                                    "                Command aborted, channel out of range\n");
    // On one line the banner goes, the line breaks become "; " and the blank before a break is
    // dropped: "NQ7GetPosition \nCommand" turns into "NQ7GetPosition; Command".
    EXPECT_EQ(kobctl::call_line(r), "NQ7GetPosition(5, 4, &position) = 13002  (KOB_ERR_CHANNEL_RANGE)  "
                                    "error: function NQ7GetPosition; Command aborted, channel out of range");
    json j = kobctl::call_json(r);
    EXPECT_EQ(j["args"], (json{{"device", 5}, {"channel", 4}}));
    EXPECT_EQ(j["status"], 13002);
    EXPECT_EQ(j["status_name"], "KOB_ERR_CHANNEL_RANGE");
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["exit"], 1);
    EXPECT_EQ(j["error"], "call_failed");
    // JSON carries the text twice: error_text is the untouched original, and message is the same
    // text without the banner but with its inner line break kept.
    EXPECT_EQ(j["error_text"], r.error_text);
    EXPECT_EQ(j["message"], "function NQ7GetPosition \nCommand aborted, channel out of range");
    // A failed call has no "out" key at all, so a reader cannot take default zeros for results.
    EXPECT_FALSE(j.contains("out"));
    EXPECT_EQ(kobctl::exit_code_of(r), 1);
}

TEST(Call, ServerCodesHaveNoSymbolicName)
{
    json j = kobctl::call_json(result("Q4GetPosition", 3002));
    // A status without a known name gives a null status_name; the key itself stays, and the exit
    // code is that of any other failed call.
    EXPECT_TRUE(j["status_name"].is_null());
    EXPECT_EQ(j["exit"], 1);
}

// The questions: the status is the answer (exit 0), except the exchange's
// own failure codes.
struct question_case {
    // Becomes the suffix of the test's name, so GoogleTest requires it to be unique among the rows
    // and made of letters, digits and underscores.
    const char *name;
    const char *export_name;
    int32_t status;
    int exit;
};

// Needs no set-up or shared state: each row of the table below reaches the test through
// GetParam().
class Question : public ::testing::TestWithParam<question_case> {};

TEST_P(Question, AnswerOrFailure)
{
    const question_case &c = GetParam();
    kob::outcome r = result(c.export_name, c.status);
    EXPECT_EQ(kobctl::exit_code_of(r), c.exit);
    json j = kobctl::call_json(r);
    EXPECT_EQ(j["exit"], c.exit);
    std::string text = kobctl::call_text(r);
    // The expected exit code picks the branch, as the status alone cannot: 5 and 258 are both
    // non-zero, but the first is a count of devices and the second a failed exchange.
    if (c.exit == 0) {
        EXPECT_EQ(j["answer"], c.status);
        EXPECT_FALSE(j.contains("error"));
        EXPECT_TRUE(has(text, "    answer = " + std::to_string(c.status) + "\n")) << text;
        // result() gives no error text for status 0, so an answer of 0 has no answer_text while an
        // answer of 1 or 5 has one.
        EXPECT_EQ(j.contains("answer_text"), c.status != 0);
    } else {
        EXPECT_FALSE(j.contains("answer"));
        EXPECT_EQ(j["error"], "call_failed");
        EXPECT_TRUE(has(text, "error text: ")) << text;
    }
}

// The rows show that failures are particular codes and not a range: 4711 lies between the failures
// 258 and 1000100 and is still an answer with exit 0. A check such as "negative or above 255"
// would break that row.
INSTANTIATE_TEST_SUITE_P(Rows, Question, ::testing::Values(
    question_case{"not_initialised", "IsInitialized", 0, 0},
    question_case{"initialised", "IsInitialized", 1, 0},
    question_case{"five_devices", "GetNumberOfDevices", 5, 0},
    question_case{"port", "GetCommPort", 3, 0},
    question_case{"busy", "GetBusyStatus", 1, 0},
    question_case{"an_answer_kobctl_does_not_know", "GetBusyStatus", 4711, 0},
    question_case{"reply_timeout", "GetNumberOfDevices", 258, 1},
    question_case{"abandoned", "IsAnalog", 128, 1},
    question_case{"wait_failed", "GetCommPort", -1, 1},
    question_case{"lock_timeout", "IsInitialized", 1000100, 1}),
    [](const ::testing::TestParamInfo<question_case> &i) { return std::string(i.param.name); });

TEST(Call, QuestionTextShowsTheServersText)
{
    kob::outcome r = result("GetNumberOfDevices", 5);
    r.error_text = BANNER + "number of devices: 5";
    // For an answered question the text is labelled as the server's, not as an error, and the
    // banner is left out, unlike in the block shown for a failed call.
    EXPECT_EQ(kobctl::call_text(r), "GetNumberOfDevices() = 5\n    answer = 5\n    server text: number of devices: 5\n");
    EXPECT_EQ(kobctl::call_line(r), "GetNumberOfDevices() = 5  answer=5 (number of devices: 5)");
    EXPECT_EQ(kobctl::call_json(r)["answer_text"], "number of devices: 5");
}

TEST(Call, RawReplyAndText)
{
    kob::outcome r = result("Mcommand", 0);
    // values[0] and values[1] are the two sizes, sizeout 3 and sizein 4. The bytes sent are held
    // apart in command; the call text shows just the word "command" for them, and JSON lists them.
    r.c.values[0] = 3, r.c.values[1] = 4;
    r.c.command = {0x10, 0x20, 0xff};
    r.reply = {0x10, 0x20, 0xff, 0};
    // Mcommand's reply is printed as two-digit hex, so 0 becomes 0x00. In JSON the same bytes are
    // plain numbers, 0xff being 255.
    EXPECT_EQ(kobctl::call_text(r), "Mcommand(command, 3, reply, 4) = 0\n    reply = 0x10 0x20 0xff 0x00\n");
    json j = kobctl::call_json(r);
    EXPECT_EQ(j["args"], (json{{"command", {16, 32, 255}}, {"sizeout", 3}, {"sizein", 4}}));
    EXPECT_EQ(j["out"]["reply"], (json{16, 32, 255, 0}));

    kob::outcome l = result("McommandLong", 0);
    // McommandLong's reply is printed in decimal: the 255 that Mcommand shows as 0xff stays 255
    // here.
    l.reply = {65, 255};
    EXPECT_TRUE(has(kobctl::call_text(l), "reply = 65 255\n"));
    // An empty reply is spelled out as "(none)", so the line does not end after the equals sign.
    l.reply.clear();
    EXPECT_TRUE(has(kobctl::call_text(l), "reply = (none)\n"));

    kob::outcome t = result("GetLastErrorText", 0);
    // Here the text is the call's result and not an error, so the banner stays. Its second line is
    // indented by 11 blanks, the width of "    text = ".
    t.text = BANNER + "no device at address 9 (Q4GetPosition)";
    EXPECT_EQ(kobctl::call_text(t), "GetLastErrorText(text) = 0\n    text = KOBDrv32.DLL version 5.08 \n"
                                    "           no device at address 9 (Q4GetPosition)\n");
    EXPECT_EQ(kobctl::call_json(t)["out"]["text"], t.text);
}

TEST(Json, EightBitTextsBecomeUtf8AndUtf8StaysAsItIs)
{
    // The lone byte 0xe9 is not valid UTF-8, so it is read as Latin-1, whose codes equal the
    // Unicode code points, and becomes the two bytes c3 a9.
    EXPECT_EQ(kobctl::as_utf8("caf\xe9"), "caf\xc3\xa9");
    // Valid UTF-8 must pass through unchanged; converting it once more would turn each of the
    // dash's three bytes into two. The blank after \x94 also ends the escape, which would
    // otherwise swallow a following hex digit.
    EXPECT_EQ(kobctl::as_utf8("a \xe2\x80\x94 b"), "a \xe2\x80\x94 b");
    // Shaped like UTF-8 but not UTF-8 (a surrogate, an overlong slash): the
    // bytes are Latin-1 as any other 8-bit text.
    EXPECT_EQ(kobctl::as_utf8("\xed\xa0\x80"), "\xc3\xad\xc2\xa0\xc2\x80");
    // Traced byte by byte: 0xe0 is at or above 0xc0 and becomes c3 a0, while 0x80 and 0xaf lie
    // below it and become c2 80 and c2 af.
    EXPECT_EQ(kobctl::as_utf8("\xe0\x80\xaf"), "\xc3\xa0\xc2\x80\xc2\xaf");
    kob::outcome r = result("Q4GetPosition", 3002);
    // The conversion has to happen on the way from an outcome to JSON, not just in as_utf8 itself:
    // the raw 0xff must arrive in the dump as c3 bf, and the whole dump must parse.
    r.error_text = BANNER + "bad \xff byte";
    std::string text = kobctl::dump(kobctl::call_json(r));
    EXPECT_TRUE(has(text, "bad \xc3\xbf byte")) << text;
    EXPECT_TRUE(json::accept(text));
}

TEST(Json, KobctlsOwnErrors)
{
    // The arguments are the command, the short error name, the readable text and the exit code,
    // which appears unchanged as "exit".
    EXPECT_EQ(kobctl::dump(kobctl::error_json("scan", "server_not_started", "cannot load", 4)),
              "{\"command\":\"scan\",\"ok\":false,\"exit\":4,\"error\":\"server_not_started\",\"error_text\":\"cannot load\"}");
    EXPECT_TRUE(kobctl::error_json("", "bad_arguments", "x", 2)["command"].is_null());
}

// ---- Devices -------------------------------------------------------------------

kob::value_cell cell(const char *name, int channel, int32_t value, int32_t status = 0)
{
    kob::value_cell c;
    // A default value_cell counts as not read and is shown as "?", so a cell that stands for an
    // exchange that took place has to set this. A failed cell is read as well; its status tells it
    // apart.
    c.read = true;
    c.name = name;
    // A channel of -1 marks a value of the whole device. Values with a channel from 0 are grouped
    // by name in the text and by channel in JSON.
    c.channel = channel;
    c.value = value;
    c.status = status;
    // A made-up call name, which shows up again in the expected error lines as "(Some)" and "Some
    // returned 258".
    c.export_name = "Some";
    if (status)
        c.message = "it failed";
    return c;
}

kob::device_report device(int32_t address, int32_t family, int32_t version, int32_t status_bits)
{
    kob::device_report d;
    d.address = address;
    d.with_info = true;
    // Fills the eight words in the order family, model, serial, version, positions, baud rate,
    // status bits, address. Model and serial are computed, so the devices differ: family 4 at
    // address 5 gives model 4 * 100 + 300 = 700 and serial 40000 + 5 = 40005.
    const int32_t w[8] = {family, family * 100 + 300, 10000 * family + address, version, kob::family_positions(family),
                          9600, status_bits, address};
    d.info = kob::decode_all_device_info(w);
    return d;
}

kob::scan_result fixture_bus()
{
    // A bus with two deliberate irregularities that later expectations depend on: the count says 4
    // while three devices are listed, and one cell of the NQ7 failed. Changing either alters the
    // summary line, the exit code and the errors in several tests.
    kob::scan_result b;
    b.initialized.export_name = "IsInitialized";
    b.init_called = true;
    // A question that was not asked is reported as null, so the four are marked as asked before
    // their answers can count. Those of initialized and analog keep their default, which reads as
    // "not initialised before" and "digital".
    for (kob::question *q : {&b.initialized, &b.comm_port, &b.analog, &b.count})
        q->asked = true;
    b.comm_port.answer = 1;
    b.count.answer = 4;
    // The version word holds the major number in its high byte and the minor one in its low byte:
    // 0x0100 is shown as 1.0, and 0x0203 below as 2.3.
    kob::device_report q4 = device(1, kob::FAMILY_Q4, 0x0100, kob::STATUS_MOVING);
    q4.values = {cell("mode", -1, 2), cell("resolution", -1, 16), cell("position", -1, -1234)};
    kob::device_report p6 = device(3, kob::FAMILY_P6, 0x0203, 0);
    p6.values = {cell("input", -1, 200)};
    kob::device_report nq7 = device(5, kob::FAMILY_NQ7, 0x0400, kob::STATUS_ASLEEP | kob::STATUS_CLOCKS_STOPPED);
    nq7.values = {cell("mode", -1, 1)};
    for (int ch = 0; ch < 4; ch++)
        nq7.values.push_back(cell("position", ch, 100 * ch));
    // Resolution and cmr alternate per channel, while the positions came in one run. The text must
    // therefore group by name and not by neighbourhood, and the CSV columns keep this alternating
    // order.
    for (int ch = 0; ch < 4; ch++) {
        nq7.values.push_back(cell("resolution", ch, ch + 1));
        // The last channel's cmr fails with 258 although it carries the value 13, so an output
        // that shows 13 has ignored the status.
        nq7.values.push_back(cell("cmr", ch, 10 + ch, ch == 3 ? 258 : 0));
    }
    b.devices = {q4, p6, nq7};
    return b;
}

// ---- sim: a reply of the simulator's control channel -------------------------

kobctl::sim_result sim_reply(const char *request, bool ok, json result, const char *error = "")
{
    // The outcome field keeps its default, so ok alone decides between exit 0 and exit 1. The
    // tests for a simulator that is missing, silent or busy set outcome themselves.
    kobctl::sim_result r;
    r.request = request;
    r.ok = ok;
    r.result = std::move(result);
    r.error = error;
    return r;
}

TEST(Sim, ResultAsTextAndJson)
{
    kobctl::sim_result r = sim_reply("move 1 1234", true, {{"address", 1}, {"family", "Q4"}, {"position", 1234}});
    EXPECT_EQ(kobctl::exit_code_of(r), 0);
    // An object becomes key=value pairs parted by blanks, with strings unquoted, on one line that
    // ends in a newline.
    EXPECT_EQ(kobctl::sim_text(r), "address=1 family=Q4 position=1234\n");
    EXPECT_EQ(kobctl::dump(kobctl::sim_json(r)),
              R"({"command":"sim","request":"move 1 1234","ok":true,"exit":0,)"
              R"("result":{"address":1,"family":"Q4","position":1234}})");
    // A text result as it is; an empty list is no output at all.
    EXPECT_EQ(kobctl::sim_text(sim_reply("bus", true, "bus baud=9600\n")), "bus baud=9600\n");
    EXPECT_EQ(kobctl::sim_text(sim_reply("fault list", true, json::array())), "");
}

TEST(Sim, RefusalAndNoSimulator)
{
    // The null result of a refused request is left out of the JSON, which carries error and
    // error_text in its place.
    kobctl::sim_result refused = sim_reply("move 9 1", false, nullptr, "no device at address 9");
    EXPECT_EQ(kobctl::exit_code_of(refused), 1);
    EXPECT_EQ(kobctl::sim_error(refused), "sim: no device at address 9");
    EXPECT_EQ(kobctl::dump(kobctl::sim_json(refused)),
              R"({"command":"sim","request":"move 9 1","ok":false,"exit":1,"error":"sim_refused",)"
              R"("error_text":"no device at address 9"})");

    kobctl::sim_result none;
    none.request = "state";
    none.outcome = kobctl::SIM_NO_SIMULATOR;
    none.error = "no simulator is running";
    EXPECT_EQ(kobctl::exit_code_of(none), 3);
    // rfind with start 0 can match just at the beginning and gives 0 then, so this is a "starts
    // with" test. What follows the advice in the message is left open.
    EXPECT_EQ(kobctl::sim_error(none).rfind("sim: no simulator is running; start one first", 0), 0u)
        << kobctl::sim_error(none);
    json j = kobctl::sim_json(none);
    EXPECT_EQ(j["error"], "no_simulator");
    EXPECT_EQ(j["exit"], 3);
    // Dropping the five characters of "sim: " leaves JSON's error_text, so the advice to start a
    // simulator is in both forms.
    EXPECT_EQ(j["error_text"], kobctl::sim_error(none).substr(5));

    // A copy of the previous case with another outcome. It shares exit code 3 with the missing
    // simulator, and the error name sim_no_answer is what tells the two apart.
    kobctl::sim_result silent = none;
    silent.outcome = kobctl::SIM_NO_ANSWER;
    silent.error = "the simulator did not take the request in time";
    EXPECT_EQ(kobctl::exit_code_of(silent), 3);
    EXPECT_EQ(kobctl::sim_json(silent)["error"], "sim_no_answer");
    EXPECT_EQ(kobctl::sim_error(silent), "sim: no reply from the simulator: the simulator did not take the request in time");

    // Busy is a simulator that runs: not 3, which says none does.
    kobctl::sim_result busy = none;
    busy.outcome = kobctl::SIM_BUSY;
    busy.error = "the simulator's control channel is busy: all its 8 connections stayed in use for 5000 ms; try again";
    EXPECT_EQ(kobctl::exit_code_of(busy), 5);
    // The busy message is passed on as it is, with nothing added but the "sim: " prefix; the other
    // two outcomes add words of their own.
    EXPECT_EQ(kobctl::sim_error(busy), "sim: " + busy.error);
    j = kobctl::sim_json(busy);
    EXPECT_EQ(j["error"], "sim_busy");
    EXPECT_EQ(j["exit"], 5);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error_text"], busy.error);
}

TEST(Values, ChannelsGroupedFailuresMarked)
{
    kob::scan_result b = fixture_bus();
    EXPECT_EQ(kobctl::values_text(b.devices[0].values), "mode=2 resolution=16 position=-1234");
    // One failed channel keeps its place in the list, "10,11,12,err 258", so the position in the
    // list still tells the channel.
    EXPECT_EQ(kobctl::values_text(b.devices[2].values),
              "mode=1 position=0,100,200,300 resolution=1,2,3,4 cmr=10,11,12,err 258");
    std::vector<kob::value_cell> all_failed;
    for (int ch = 0; ch < 4; ch++)
        all_failed.push_back(cell("position", ch, 0, 258));
    // When all four channels fail with the same status, the list collapses to a single entry
    // instead of repeating it.
    EXPECT_EQ(kobctl::values_text(all_failed), "position=err 258");
    EXPECT_EQ(kobctl::values_text({}), "-");
}

// A device's reading stops at an exchange that failed: the values after it
// were not read. They show "?", are null in JSON, and are no errors of
// their own.
TEST(Values, ValuesNotReadShowAsUnknownAndAreNoErrors)
{
    kob::device_report nq7 = device(5, kob::FAMILY_NQ7, 0x0400, 0);
    nq7.values = {cell("mode", -1, 1)};
    for (int ch = 0; ch < 4; ch++)
        nq7.values.push_back(cell("position", ch, 100 * ch));
    nq7.values.push_back(cell("resolution", 0, 0, 258));
    // Adds the seven unread cells: cmr for channels 0 to 3 and resolution for 1 to 3. They are
    // built directly because cell() would mark them as read. push_back stores a copy, so renaming
    // the cell afterwards leaves the stored cmr untouched.
    for (int ch = 0; ch < 4; ch++) {
        kob::value_cell unread;
        unread.name = "cmr";
        unread.channel = ch;
        nq7.values.push_back(unread);
        if (ch > 0) {
            unread.name = "resolution";
            nq7.values.push_back(unread);
        }
    }
    nq7.stopped = true;
    // Resolution mixes a failure with unread channels and is listed in full, while the four unread
    // cmr cells collapse to one "?".
    EXPECT_EQ(kobctl::values_text(nq7.values), "mode=1 position=0,100,200,300 resolution=err 258,?,?,? cmr=?");

    kob::scan_result b = fixture_bus();
    b.devices = {nq7};
    json j = kobctl::scan_json(b);
    const json &d = j["devices"][0];
    EXPECT_TRUE(d["channels"][1]["resolution"].is_null());
    EXPECT_TRUE(d["channels"][0]["cmr"].is_null());
    // Stops the test here when the count is off, as the next line indexes the first error. One
    // failed and seven unread cells must give one error.
    ASSERT_EQ(d["errors"].size(), 1u);
    EXPECT_EQ(d["errors"][0]["value"], "resolution");
    std::string text = kobctl::scan_text(b);
    EXPECT_TRUE(has(text, "errors:\n  address 5, resolution of channel 0 (Some): 258  (KOB_WAIT_TIMEOUT) it failed\n"))
        << text;
    EXPECT_FALSE(has(text, "cmr of channel")) << text;

    // Reduces the device to its mode cell and marks that as unread. Its value is still 1, so info
    // must go by the flag and not by the number.
    b.devices[0].values.resize(1);
    b.devices[0].values[0].read = false;
    EXPECT_TRUE(has(kobctl::info_text(b), "    mode        ?\n")) << kobctl::info_text(b);
}

TEST(Scan, TextDecodesTheInfoWords)
{
    std::string text = kobctl::scan_text(fixture_bus());
    // The line is put together from several sources: init_called gives "initialised now",
    // comm_port's answer 1 gives COM1, and the first number is the count of 4, not the three
    // devices listed.
    EXPECT_TRUE(has(text, "4 devices on the bus (initialised now with InitializeKOB(1, 0); COM1, digital, 9600 baud)\n"))
        << text;
    EXPECT_TRUE(has(text, "(only 3 of them answer at an address from 1 to 254)\n")) << text;
    EXPECT_TRUE(has(text, "ADDRESS  FAMILY   MODEL   SERIAL  VERSION  STATUS          VALUES\n")) << text;
    EXPECT_TRUE(has(text, "      1  Q4         400    10001  1.0      moving          mode=2 resolution=16 position=-1234\n"))
        << text;
    EXPECT_TRUE(has(text, "      3  P6         500    20003  2.3      -               input=200\n")) << text;
    // The flags are wider than the STATUS column. The row is not cut: its values move to the
    // right, still two blanks after the flags.
    EXPECT_TRUE(has(text, "      5  NQ7        700    40005  4.0      asleep,clocks_stopped  mode=1 position=0,100,200,300"))
        << text;
    EXPECT_TRUE(has(text, "errors:\n  address 5, cmr of channel 3 (Some): 258  (KOB_WAIT_TIMEOUT) it failed\n")) << text;
}

TEST(Scan, JsonHasNamedFieldsForEveryWord)
{
    json j = kobctl::scan_json(fixture_bus());
    EXPECT_EQ(j["command"], "scan");
    EXPECT_EQ(j["ok"], false);   // one value failed
    EXPECT_EQ(j["exit"], 1);
    EXPECT_EQ(j["error"], "call_failed");
    EXPECT_EQ(j["error_text"], "address 5: Some returned 258  (KOB_WAIT_TIMEOUT): it failed");
    EXPECT_EQ(j["initialized_before"], false);
    EXPECT_EQ(j["initialized_now"], true);
    EXPECT_EQ(j["comm_port"], 1);
    EXPECT_EQ(j["device_count"], 4);
    const json &q4 = j["devices"][0];
    // The whole object is compared, so a field added to or dropped from a device breaks this. The
    // version appears decoded as "1.0" and raw as 256, which is 0x0100.
    EXPECT_EQ(q4, (json{{"address", 1}, {"family", "Q4"}, {"family_id", 1}, {"model", 400}, {"serial", 10001},
                        {"version", "1.0"}, {"version_word", 256}, {"positions", 1}, {"baud_rate", 9600},
                        {"status_bits", 4}, {"status_flags", {"moving"}},
                        {"values", {{"mode", 2}, {"resolution", 16}, {"position", -1234}}}}));
    const json &nq7 = j["devices"][2];
    EXPECT_EQ(nq7["status_flags"], (json{"asleep", "clocks_stopped"}));
    ASSERT_EQ(nq7["channels"].size(), 4u);
    // One entry per channel gathers what the cells hold separately: for channel 2 the position 100
    // * 2, the resolution 2 + 1 and the cmr 10 + 2.
    EXPECT_EQ(nq7["channels"][2], (json{{"channel", 2}, {"position", 200}, {"resolution", 3}, {"cmr", 12}}));
    // A failed value is null in its channel's entry; the status and message are found in the
    // device's errors, by value name and channel.
    EXPECT_TRUE(nq7["channels"][3]["cmr"].is_null());
    EXPECT_EQ(nq7["errors"][0], (json{{"value", "cmr"}, {"channel", 3}, {"call", "Some"}, {"status", 258},
                                      {"message", "it failed"}}));
    for (const json &d : j["devices"])
        EXPECT_FALSE(d.contains("info")) << "no bare info arrays";
}

TEST(Scan, StopsAtAFailedInitialisation)
{
    kob::scan_result b;
    b.init_called = true;
    b.init_status = 1000101;
    b.init_message = "";
    // A failed initialisation makes the scan a failed one although it has no devices and no
    // questions with errors.
    EXPECT_TRUE(kob::scan_failed(b));
    EXPECT_EQ(kobctl::scan_text(b).rfind("InitializeKOB(1, 0) = 1000101  (KOB_ERR_INIT_NO_ACK)\n", 0), 0u);
    json j = kobctl::scan_json(b);
    EXPECT_EQ(j["init"]["status"], 1000101);
    EXPECT_EQ(j["exit"], 1);
    // Questions the scan never got to ask are null, not 0.
    EXPECT_TRUE(j["comm_port"].is_null());
    EXPECT_TRUE(j["analog"].is_null());
    EXPECT_TRUE(j["device_count"].is_null());
}

// The probing ends at an address whose exchange failed: the table shows
// the devices found so far and that address, and says where it stopped
// instead of claiming the rest answer nowhere.
TEST(Scan, StoppedAtAnAddressWhoseExchangeFailed)
{
    kob::scan_result b = fixture_bus();
    kob::device_report silent;
    silent.address = 2;
    silent.with_info = true;
    silent.info_status = 258;
    silent.info_message = "WaitForSingleObject returned: WAIT_ABANDONED or WAIT_TIMEOUT";
    silent.stopped = true;
    // The braced list copies the first device before the assignment replaces the old contents, so
    // reading from b.devices on the right-hand side works.
    b.devices = {b.devices[0], silent};
    b.stopped_at = 2;
    std::string text = kobctl::scan_text(b);
    EXPECT_TRUE(has(text, "(the scan stopped at address 2, whose exchange failed)\n")) << text;
    // The count is still 4 and two entries are listed, but addresses after 2 were not probed, so
    // the sentence about how many answer must be absent.
    EXPECT_FALSE(has(text, "(only ")) << text;
    // Without info words there is no family or model: the row shows "?" and the failed call where
    // the decoded columns would be.
    EXPECT_TRUE(has(text, "      2  ?       (GetAllDeviceInfo returned 258)\n")) << text;
    json j = kobctl::scan_json(b);
    EXPECT_EQ(j["stopped_at"], 2);
    EXPECT_EQ(j["exit"], 1);
    EXPECT_EQ(j["error_text"], "address 2: GetAllDeviceInfo returned 258  (KOB_WAIT_TIMEOUT): WaitForSingleObject "
                               "returned: WAIT_ABANDONED or WAIT_TIMEOUT");
    // The key exists just for a scan that stopped; a complete one leaves it out instead of giving
    // null or 0.
    EXPECT_FALSE(kobctl::scan_json(fixture_bus()).contains("stopped_at"));
}

// A question before the count whose exchange failed ends the scan: its
// failure is all the text shows.
TEST(Scan, StoppedAtAQuestion)
{
    kob::scan_result b;
    for (kob::question *q : {&b.initialized, &b.comm_port})
        q->asked = true;
    b.initialized.answer = 1;
    b.comm_port.export_name = "GetCommPort";
    b.comm_port.answer = 1000100;
    // The flag marks the answer as a failure code. Because of it comm_port is null in the JSON
    // below, and 1000100 does not appear as a port number.
    b.comm_port.failed = true;
    b.comm_port.message = "Server timeout \nMake sure KOB32Srv has not been closed";
    EXPECT_EQ(kobctl::scan_text(b), "GetCommPort() = 1000100  (KOB_ERR_LOCK_TIMEOUT)\n"
                                    "    error text: Server timeout \n"
                                    "                Make sure KOB32Srv has not been closed\n");
    json j = kobctl::scan_json(b);
    EXPECT_EQ(j["exit"], 1);
    EXPECT_TRUE(j["comm_port"].is_null());
    EXPECT_TRUE(j["analog"].is_null());
    EXPECT_TRUE(j["device_count"].is_null());
    EXPECT_EQ(j["errors"][0]["call"], "GetCommPort");
}

TEST(Info, EverythingAboutOneDevice)
{
    kob::scan_result b = fixture_bus();
    b.devices = {b.devices[2]};
    std::string text = kobctl::info_text(b);
    // The prefix shows the bus's state first and then the device with its article, "an NQ7"; the
    // details follow one per line.
    EXPECT_EQ(text.rfind("(the bus was not initialised: InitializeKOB(1, 0) = 0)\nan NQ7 at address 5\n", 0), 0u)
        << text;
    for (const char *line : {"    model       700\n", "    serial      40005\n", "    version     4.0 (0x0400)\n",
                             "    positions   4\n", "    baud rate   9600\n",
                             "    status      asleep,clocks_stopped (bits 0x3)\n", "    mode        1\n",
                             "    channel 0   position=0 resolution=1 cmr=10\n",
                             "    channel 3   position=300 resolution=4 cmr=err 258\n"})
        EXPECT_TRUE(has(text, line)) << line << "in:\n" << text;
    EXPECT_EQ(kobctl::info_json(b)["device"]["serial"], 40005);

    kob::scan_result missing;
    kob::device_report none;
    none.address = 9;
    // 3002 has no symbolic name, so the text below shows the bare number without a name in
    // parentheses. It starts with the failed call, as this scan has no initialisation to report.
    none.info_status = 3002;
    none.info_message = "no device at address 9 (GetAllDeviceInfo)";
    missing.devices = {none};
    EXPECT_EQ(kobctl::info_text(missing), "GetAllDeviceInfo(9, ...) = 3002\n"
                                          "    error text: no device at address 9 (GetAllDeviceInfo)\n");
    json j = kobctl::info_json(missing);
    EXPECT_EQ(j["exit"], 1);
    EXPECT_EQ(j["device"]["info_status"], 3002);
}

// ---- Watching ----------------------------------------------------------------------

TEST(Watch, AbsoluteTimesAndOneLinePerDevice)
{
    kobctl::local_time t;
    t.year = 2025, t.month = 6, t.day = 1, t.hour = 14, t.minute = 3, t.second = 5, t.millisecond = 7;
    // The sign belongs to the whole offset: -150 minutes are 2 hours and 30 minutes behind,
    // written -02:30. Dividing with the sign left in would give a negative minute part as well.
    t.utc_offset_minutes = -150;
    EXPECT_EQ(kobctl::iso_time(t), "2025-06-01T14:03:05.007-02:30");
    t.utc_offset_minutes = 120;
    EXPECT_EQ(kobctl::iso_time(t), "2025-06-01T14:03:05.007+02:00");
    EXPECT_EQ(kobctl::clock_time(t), "14:03:05.007");

    kobctl::watch_reading r;
    r.time = t;
    r.number = 2;
    r.count = 10;
    r.interval_ms = 250;
    kob::scan_result b = fixture_bus();
    r.devices = {b.devices[0], b.devices[1]};
    kob::device_report gone;
    // A device that is gone has an address and a failed info_status but no family or values, so
    // its line shows "?" for the family, the status as an error and "-" for the values.
    gone.address = 7;
    gone.info_status = 3002;
    r.devices.push_back(gone);
    EXPECT_EQ(kobctl::watch_lines(r), "2025-06-01T14:03:05.007+02:00 1 Q4 moving mode=2 resolution=16 position=-1234\n"
                                      "2025-06-01T14:03:05.007+02:00 3 P6 - input=200\n"
                                      "2025-06-01T14:03:05.007+02:00 7 ? err 3002 -\n");
    std::string table = kobctl::watch_table(r);
    EXPECT_EQ(table.rfind("14:03:05.007  reading 2 of 10, every 250 ms\nADDRESS  FAMILY  STATUS          VALUES\n", 0), 0u)
        << table;
    EXPECT_TRUE(has(table, "      3  P6      -               input=200\n")) << table;
    // The table says why a cell failed, as a scan does.
    EXPECT_TRUE(has(table, "      7  ?       err 3002        -\nerrors:\n  address 7, GetAllDeviceInfo: 3002 \n"))
        << table;
    json j = kobctl::watch_json(r);
    EXPECT_EQ(j["time"], "2025-06-01T14:03:05.007+02:00");
    EXPECT_EQ(j["reading"], 2);
    EXPECT_EQ(j["exit"], 1);   // device 7 is gone
    EXPECT_EQ(j["error_text"], "address 7: GetAllDeviceInfo returned 3002");
    // A reading's JSON is shorter than a scan's: the device has its family, status and values, but
    // no model, serial, version or baud rate.
    EXPECT_EQ(j["devices"][1], (json{{"address", 3}, {"family", "P6"}, {"status_bits", 0}, {"status_flags", json::array()},
                                     {"values", {{"input", 200}}}}));
}

// watch --csv: a header, then one line per reading with the UTC time and
// epoch milliseconds, one column per value; a value that failed or was not
// read is an empty cell, and a later reading fills the first one's columns.
TEST(Watch, CsvColumnsPerValueWithUtcAndEpochMilliseconds)
{
    kob::scan_result b = fixture_bus();
    kobctl::watch_reading first;
    // The CSV takes its time from utc and epoch_ms; the local time field stays unset here. The two
    // agree: 12:03:05.009 is 43385009 ms after the midnight that lies at 1748736000000.
    first.utc.year = 2025, first.utc.month = 6, first.utc.day = 1, first.utc.hour = 12, first.utc.minute = 3;
    first.utc.second = 5, first.utc.millisecond = 9;
    first.epoch_ms = 1748779385009;
    first.devices = {b.devices[0], b.devices[2]};
    // The columns are fixed by the first reading: address, value name and, for a channel value,
    // the channel number joined on, as in 5.cmr3. Passing the same list to each line keeps the
    // cells under their headings.
    std::vector<kobctl::csv_column> columns = kobctl::watch_csv_columns(first);
    EXPECT_EQ(kobctl::watch_csv_header(columns),
              "time_utc,epoch_ms,1.mode,1.resolution,1.position,5.mode,5.position0,5.position1,5.position2,"
              "5.position3,5.resolution0,5.cmr0,5.resolution1,5.cmr1,5.resolution2,5.cmr2,5.resolution3,5.cmr3\n");
    EXPECT_EQ(kobctl::watch_csv_line(first, columns),
              "2025-06-01T12:03:05.009Z,1748779385009,2,16,-1234,1,0,100,200,300,1,10,2,11,3,12,4,\n")
        << "the failed cmr3 is an empty cell";

    kobctl::watch_reading later = first;
    later.epoch_ms += 500;
    // Changes the data without touching the columns: position becomes 77, resolution is emptied by
    // its read flag, and the NQ7 is replaced by a report without values. Its 13 columns stay in
    // the line as empty cells, since dropping them would make this row shorter than the header.
    later.devices[0].values[2].value = 77;
    later.devices[0].values[1].read = false;                 // not read: empty
    later.devices[1] = kob::device_report();                 // the NQ7 did not answer
    // The address has to be set again, because the fresh report has lost it and the columns name
    // their device by address.
    later.devices[1].address = 5;
    later.devices[1].info_status = 258;
    EXPECT_EQ(kobctl::watch_csv_line(later, columns),
              "2025-06-01T12:03:05.009Z,1748779385509,2,,77,,,,,,,,,,,,,\n");
}

} // namespace

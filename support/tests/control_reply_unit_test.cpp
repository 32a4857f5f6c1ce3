// Reading the simulator's control replies, and showing their results to
// people.
#include <string>

#include <gtest/gtest.h>

#include "control_reply.h"

namespace {

using json = nlohmann::ordered_json;

// Two tables of cases follow a control reply from its line of JSON to the text a person sees. The
// first test runs parse_control_reply on good, failed and malformed lines. The second hands
// results straight to control_result_text, so a parser failure cannot hide a formatting one.
// `json` is the ordered kind, so the keys of an expected text stand in the order they are written
// in the row.
TEST(ControlReply, ReadsOkAndErrorRepliesAndRefusesTheRest)
{
    // `result_or_error` is read in three ways: the dumped result when `ok` is true, the error
    // message when a parsed reply has `ok` false, and the start of the refusal when `parsed` is
    // false. In refused rows `ok` is not looked at.
    struct row { const char *line; bool parsed, ok; const char *result_or_error; };
    const row rows[] = {
        {"{\"ok\":true,\"result\":\"bus baud=9600\\n\"}\n", true, true, "\"bus baud=9600\\n\""},
        {"{\"ok\":true,\"result\":{\"address\":1}}\r\n", true, true, "{\"address\":1}"},
        {"{\"ok\":true,\"result\":null}", true, true, "null"},
        {"{\"ok\":false,\"error\":\"no device at address 9\"}", true, false, "no device at address 9"},
        {"", false, false, "the reply is not JSON"},
        {"{\"ok\":tru", false, false, "the reply is not JSON"},
        {"[1,2]", false, false, "the reply has no \"ok\""},
        {"{\"ok\":1,\"result\":2}", false, false, "the reply has no \"ok\""},
        {"{\"ok\":true}", false, false, "the reply has no \"result\""},
        {"{\"ok\":false,\"error\":5}", false, false, "the reply has no \"error\""},
    };
    for (const row &r : rows) {
        kob::control_reply reply;
        std::string why;
        EXPECT_EQ(kob::parse_control_reply(r.line, reply, &why), r.parsed) << r.line;
        // A position of 0 from find() means `why` begins with the expected words, so more detail
        // may follow them. The reply's fields are not checked after a refusal.
        if (!r.parsed) {
            EXPECT_EQ(why.find(r.result_or_error), 0u) << r.line << " -> " << why;
            continue;
        }
        EXPECT_EQ(reply.ok, r.ok);
        if (r.ok)
            EXPECT_EQ(reply.result.dump(), r.result_or_error);
        else
            EXPECT_EQ(reply.error, r.result_or_error);
    }
}

TEST(ControlReply, ResultsAsPeopleReadThem)
{
    // A plain literal makes a JSON string; objects need json::parse. In key=value text a string
    // with a blank or a comma is quoted: "a,b" is, since commas part the items of a list, while
    // output stays bare. An object directly under the result gets its own "removed:" line, but
    // inside a list's item it is flattened to b.c=2.
    struct row { json result; const char *text; };
    const row rows[] = {
        {"bus baud=9600\ndevice address=1 family=Q4\n", "bus baud=9600\ndevice address=1 family=Q4\n"},
        {"no newline", "no newline\n"},
        {json::array({"bus -- the bus", "help -- this list"}), "bus -- the bus\nhelp -- this list\n"},
        {json::array(), ""},
        {json::parse("{\"address\":1,\"family\":\"Q4\",\"position\":1234}"), "address=1 family=Q4 position=1234\n"},
        {json::parse("{\"file\":\"my bus.txt\",\"devices\":5}"), "file=\"my bus.txt\" devices=5\n"},
        {json::parse("{\"rule\":\"--delay Q4GetPosition:250\"}"), "rule=\"--delay Q4GetPosition:250\"\n"},
        {json::parse("{\"removed\":{\"address\":3,\"family\":\"P6\"}}"), "removed: address=3 family=P6\n"},
        {json::parse("{\"rule\":\"--delay 28:5\",\"rules\":[\"--delay 28:5\",\"--no-answer 6\"]}"),
         "rule=\"--delay 28:5\"\nrules:\n  --delay 28:5\n  --no-answer 6\n"},
        {json::parse("{\"cleared\":2,\"rules\":[]}"), "cleared=2\nrules: none\n"},
        {json::parse("{\"address\":5,\"positions\":[0,-3,5,0],\"clocks_running\":[true,false],"
                     "\"volatile_mode\":null,\"input\":\"a,b\"}"),
         "address=5 positions=0,-3,5,0 clocks_running=true,false volatile_mode=null input=\"a,b\"\n"},
        // `state`: the bus on one line, then each list under its name.
        {json::parse("{\"initialised\":true,\"port\":1,\"devices\":[{\"address\":1,\"positions\":[7]},"
                     "{\"address\":3,\"input\":\"output\"}],\"clients\":[{\"id\":\"0x10\",\"caption\":\"my app\"}],"
                     "\"faults\":[]}"),
         "initialised=true port=1\ndevices:\n  address=1 positions=7\n  address=3 input=output\n"
         "clients:\n  id=0x10 caption=\"my app\"\nfaults: none\n"},
        {json::parse("[{\"a\":1,\"b\":{\"c\":2}}]"), "a=1 b.c=2\n"},
        {json::parse("{}"), "none\n"},
    };
    for (const row &r : rows)
        EXPECT_EQ(kob::control_result_text(r.result), r.text) << r.result.dump();
}

} // namespace

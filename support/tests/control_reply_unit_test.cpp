// Reading the simulator's control replies, and showing their results to
// people.
#include <string>

#include <gtest/gtest.h>

#include "control_reply.h"

namespace {

using json = nlohmann::ordered_json;

TEST(ControlReply, ReadsOkAndErrorRepliesAndRefusesTheRest)
{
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
    struct row { json result; const char *text; };
    const row rows[] = {
        {"bus baud=9600\ndevice address=1 family=Q4\n", "bus baud=9600\ndevice address=1 family=Q4\n"},
        {"no newline", "no newline\n"},
        {json::array({"bus -- the bus", "help -- this list"}), "bus -- the bus\nhelp -- this list\n"},
        {json::array(), ""},
        {json::parse("{\"address\":1,\"family\":\"Q4\",\"position\":1234}"), "address=1 family=Q4 position=1234\n"},
        {json::parse("{\"file\":\"my bus.txt\",\"devices\":5}"), "file=\"my bus.txt\" devices=5\n"},
        {json::parse("{\"rule\":\"--delay Q4GetPosition:250\"}"), "rule=\"--delay Q4GetPosition:250\"\n"},
        {json::parse("{\"removed\":{\"address\":3}}"), "{\n  \"removed\": {\n    \"address\": 3\n  }\n}\n"},
        {json::parse("[{\"a\":1}]"), "[\n  {\n    \"a\": 1\n  }\n]\n"},
        {json::parse("{}"), "{}\n"},
    };
    for (const row &r : rows)
        EXPECT_EQ(kob::control_result_text(r.result), r.text) << r.result.dump();
}

} // namespace

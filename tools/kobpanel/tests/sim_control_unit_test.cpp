// The Simulator page: the command lines its fields make, and what it makes
// of the control channel's replies. Also the panel's command line.
#include <gtest/gtest.h>

#include <string>

#include "options.h"
#include "sim_control.h"

using namespace kobpanel;

TEST(SimCommands, FieldsMakeTheLinesTheChannelTakes)
{
    std::string line, error;
    auto check = [&](bool made, const char *expected) {
        if (made)
            EXPECT_EQ(line, expected);
        else
            EXPECT_EQ(error, expected);
    };
    check(make_move_command("1", "", "1234", &line, &error), "move 1 1234");
    check(make_move_command(" 5 ", "2", "-0x10", &line, &error), "move 5 2 -0x10");
    check(make_speed_command("2", "", "0", &line, &error), "speed 2 0");
    check(make_speed_command("4", "1", "-250", &line, &error), "speed 4 1 -250");
    check(make_input_command("3", "0x81", &line, &error), "input 3 0x81");
    check(make_add_command("NQ7", "9", " speed0=50  serial=7 ", &line, &error), "add NQ7 9 speed0=50  serial=7");
    check(make_add_command("Q4", "12", "", &line, &error), "add Q4 12");
    check(make_remove_command("9", &line, &error), "remove 9");
    check(make_fault_command("delay", "Q4GetPosition:1500", &line, &error), "fault delay Q4GetPosition:1500");
    check(make_fault_command("no-answer", "28", &line, &error), "fault no-answer 28");
    check(make_fault_command("fail", "28:3002:gone away", &line, &error), "fault fail 28:3002:gone away");
    check(check_command_line("  bus ", &line, &error), "bus");

    line = "untouched";
    check(make_move_command("", "", "1", &line, &error), "address: enter a number");
    check(make_move_command("255", "", "1", &line, &error), "address: 255 is out of range 1..254");
    check(make_move_command("1", "4", "1", &line, &error), "channel: 4 is out of range 0..3");
    check(make_move_command("1", "", "far", &line, &error), "position: 'far' is not a number (decimal, or hex with 0x)");
    check(make_speed_command("1", "", "4294967296", &line, &error),
          "speed: 4294967296 is out of range -2147483648..2147483647");
    check(make_add_command("", "1", "", &line, &error), "family: choose Q4, P6, LX9 or NQ7");
    check(make_add_command("Q4", "1", "a=1\nremove 2", &line, &error), "keys: one line of key=value words");
    check(make_fault_command("slow", "28:5", &line, &error), "fault: choose delay, no-answer or fail");
    check(make_fault_command("delay", "", &line, &error), "rule: enter CODE:MS, e.g. Q4GetPosition:1500");
    check(check_command_line("", &line, &error), "command: enter a command (help lists them)");
    check(check_command_line("bus\nremove 1", &line, &error), "command: one line of text");
    check(check_command_line(std::string(1024, 'x'), &line, &error),
          "the command is longer than 1023 characters");
    EXPECT_EQ(line, "untouched") << "a refused command leaves the line as it was";
    EXPECT_TRUE(check_command_line(std::string(1023, 'x'), &line, &error)) << "1023 and its \n are 1024 bytes";
}

TEST(SimReplies, OkResultsErrorsAndLinesThatAreNoReply)
{
    control_reply r = parse_control_reply("{\"ok\":true,\"result\":\"bus baud=9600\\n\"}");
    EXPECT_TRUE(r.valid && r.ok);
    EXPECT_EQ(result_text(r.result), "bus baud=9600\n");

    r = parse_control_reply("{\"ok\":true,\"result\":{\"devices\":[]}}");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(result_text(r.result), "{\"devices\":[]}");

    r = parse_control_reply("{\"ok\":false,\"error\":\"no device at address 9\"}");
    EXPECT_TRUE(r.valid);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "no device at address 9");

    for (const char *bad : {"", "ok", "[true]", "{\"result\":1}", "{\"ok\":\"yes\"}", "{\"ok\":true"}) {
        r = parse_control_reply(bad);
        EXPECT_FALSE(r.valid) << bad;
        EXPECT_FALSE(r.ok) << bad;
        EXPECT_FALSE(r.error.empty()) << bad;
    }
}

TEST(SimReplies, TheStateListsDevicesWithTheirOtherFields)
{
    nlohmann::json state = nlohmann::json::parse(R"({
        "initialized": true,
        "devices": [
            {"address": 2, "family": "Q4", "position": 120, "speed": 100},
            {"address": 5, "family": "NQ7", "positions": [0, 1, 2, 3], "mode": 0},
            "not a device"
        ],
        "rules": ["delay Q4GetPosition:1500", {"fail": 28}]
    })");
    sim_state s = parse_state(state);
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.initialized, 1);
    ASSERT_EQ(s.devices.size(), 2u);
    EXPECT_EQ(s.devices[0].address, 2);
    EXPECT_EQ(s.devices[0].family, "Q4");
    EXPECT_EQ(s.devices[0].details, "position=120, speed=100");
    EXPECT_EQ(s.devices[1].details, "mode=0, positions=0/1/2/3");
    EXPECT_EQ(s.rules, (std::vector<std::string>{"delay Q4GetPosition:1500", "{\"fail\":28}"}));
    EXPECT_EQ(state_summary(s), "bus initialised, 2 devices, faults: delay Q4GetPosition:1500; {\"fail\":28}");

    sim_state empty = parse_state(nlohmann::json::parse(R"({"initialised": false})"));
    EXPECT_EQ(state_summary(empty), "bus not initialised, 0 devices, no fault rules");
    EXPECT_FALSE(parse_state(nlohmann::json("text")).valid);
}

TEST(Options, TheCommandLine)
{
    options o = parse_options({});
    EXPECT_EQ(o.interval_ms, 100);
    EXPECT_EQ(o.settings_ms, 1000);
    EXPECT_EQ(o.plot_seconds, 30);
    EXPECT_TRUE(o.error.empty());

    o = parse_options({"--interval", "250", "--plot-seconds", "0x3c", "--size", "1200x800", "--settings-interval", "500"});
    EXPECT_TRUE(o.error.empty()) << o.error;
    EXPECT_EQ(o.interval_ms, 250);
    EXPECT_EQ(o.plot_seconds, 60);
    EXPECT_EQ(o.settings_ms, 500);
    EXPECT_EQ(o.width, 1200);
    EXPECT_EQ(o.height, 800);
    EXPECT_TRUE(parse_options({"--help"}).help);

    const std::pair<std::vector<std::string>, const char *> bad[] = {
        {{"--interval"}, "--interval needs a value (10..60000)"},
        {{"--interval", "9"}, "--interval: 9 is out of range 10..60000"},
        {{"--interval", "fast"}, "--interval: 'fast' is not a number"},
        {{"--plot-seconds", "4"}, "--plot-seconds: 4 is out of range 5..3600"},
        {{"--size", "100x100"}, "--size needs WIDTHxHEIGHT, e.g. 1000x700 (at least 400x300)"},
        {{"--size"}, "--size needs WIDTHxHEIGHT, e.g. 1000x700 (at least 400x300)"},
        {{"-x"}, "unknown option '-x'"},
    };
    for (const auto &b : bad)
        EXPECT_EQ(parse_options(b.first).error, b.second);
}

// The Simulator page: the command lines its fields make, and what it makes
// of the control channel's replies. Also the panel's command line.
#include <gtest/gtest.h>

#include <string>

#include "options.h"
#include "sim_control.h"

using namespace kobpanel;

// The make_ functions and check_command_line return whether the fields made a command: on true the
// line holds it, on false the error says why. The good fields come first, the refused ones after
// the line is set to a marker.
TEST(SimCommands, FieldsMakeTheLinesTheChannelTakes)
{
    std::string line, error;
    // The make call is an argument, so it has run before the body reads line or error. The result
    // picks which string is compared: a command wrongly accepted is held against the expected
    // error text, and so fails.
    auto check = [&](bool made, const char *expected) {
        if (made)
            EXPECT_EQ(line, expected);
        else
            EXPECT_EQ(error, expected);
    };
    // An empty channel is left out of the line, without a gap: address 1 and position 1234 give
    // "move 1 1234".
    check(make_move_command("1", "", "1234", &line, &error), "move 1 1234");
    // Spaces around the address go, but a number stays as it was typed: -0x10 is not turned into
    // -16.
    check(make_move_command(" 5 ", "2", "-0x10", &line, &error), "move 5 2 -0x10");
    check(make_speed_command("2", "", "0", &line, &error), "speed 2 0");
    check(make_speed_command("4", "1", "-250", &line, &error), "speed 4 1 -250");
    check(make_input_command("3", "0x81", &line, &error), "input 3 0x81");
    check(make_input_command("3", "output", &line, &error), "input 3 output");
    check(make_input_command("3", "out", &line, &error),
          "input: 'out' is not a whole number (decimal, or hex with 0x) or the word output");
    // Only the outer spaces of the keys are trimmed; the two between the words stay.
    check(make_add_command("NQ7", "9", " speed0=50  serial=7 ", &line, &error), "add NQ7 9 speed0=50  serial=7");
    check(make_add_command("Q4", "12", "", &line, &error), "add Q4 12");
    check(make_remove_command("9", &line, &error), "remove 9");
    check(make_fault_command("delay", "Q4GetPosition:1500", &line, &error), "fault delay Q4GetPosition:1500");
    check(make_fault_command("no-answer", "28", &line, &error), "fault no-answer 28");
    check(make_fault_command("fail", "28:3002:gone away", &line, &error), "fault fail 28:3002:gone away");
    check(check_command_line("  bus ", &line, &error), "bus");

    // A marker that no command equals. The refusals below must not write to line, which is checked
    // after the last of them.
    line = "untouched";
    check(make_move_command("", "", "1", &line, &error), "address: '' is not a whole number (decimal, or hex with 0x)");
    check(make_move_command("255", "", "1", &line, &error), "address: '255' is out of range 1..254");
    check(make_move_command("1", "4", "1", &line, &error), "channel: '4' is out of range 0..3");
    check(make_move_command("1", "", "far", &line, &error), "position: 'far' is not a whole number (decimal, or hex with 0x)");
    // 4294967296 is 2^32, which cut to 32 bits would be 0, a valid speed. The refusal shows that
    // the range is checked on the wider value.
    check(make_speed_command("1", "", "4294967296", &line, &error),
          "speed: '4294967296' is out of range -2147483648..2147483647");
    check(make_add_command("", "1", "", &line, &error), "family: choose Q4, P6, LX9 or NQ7");
    // A line break in the keys would put "remove 2" on a line of its own, so it is refused rather
    // than passed on.
    check(make_add_command("Q4", "1", "a=1\nremove 2", &line, &error), "keys: one line of key=value words");
    check(make_fault_command("slow", "28:5", &line, &error), "fault: choose delay, no-answer or fail");
    check(make_fault_command("delay", "", &line, &error), "rule: enter CODE:MS, e.g. Q4GetPosition:1500");
    check(check_command_line("", &line, &error), "command: enter a command (help lists them)");
    check(check_command_line("bus\nremove 1", &line, &error), "command: one line of text");
    check(check_command_line(std::string(1025, 'x'), &line, &error), "the command is longer than 1024 bytes");
    EXPECT_EQ(line, "untouched") << "a refused command leaves the line as it was";
    // The longest command taken, one byte under the refusal above. It comes after the marker's
    // check because a success overwrites line.
    EXPECT_TRUE(check_command_line(std::string(1024, 'x'), &line, &error));
}

TEST(SimReplies, TheStateListsDevicesWithTheirPositionsSpeedsAndTheRest)
{
    // As the simulator's `state` gives it.
    nlohmann::ordered_json state = nlohmann::ordered_json::parse(R"({
        "initialised": true, "port": 1, "analog": false, "baud": 9600, "q4_asleep": false, "strobes": 0,
        "devices": [
            {"address": 2, "family": "Q4", "model": 400, "serial": 10002, "version": 256,
             "positions": [120], "speeds": [100], "clocks_running": [true], "mode": 0, "resolution": 1},
            {"address": 3, "family": "P6", "model": 600, "serial": 20001, "version": 512,
             "input": "output", "input_value": 5, "output": 5, "initial_output": 0, "motors": 0, "initial_motors": 0},
            {"address": 5, "family": "NQ7", "model": 700, "serial": 40001, "version": 1024,
             "positions": [0, 1, -2, 3], "speeds": [0, 0, 5, 0], "clocks_running": [true, false, true, true],
             "mode": 0, "volatile_mode": null, "resolutions": [1, 1, 1, 1], "cmr": [0, 0, 0, 0]},
            "not a device"
        ],
        "clients": [{"id": "0x10000000", "caption": "kobpanel"}],
        "faults": ["delay Q4GetPosition:1500", "fail 28:3002:gone"]
    })");
    // The ordered JSON type keeps the keys as they were written, and the details below are
    // expected in that order.
    sim_state s = parse_state(state);
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.initialized, 1);
    // The array has four entries; the bare string is skipped without making the state invalid.
    // ASSERT, since the next line indexes the first three devices.
    ASSERT_EQ(s.devices.size(), 3u);
    const sim_device &q4 = s.devices[0], &p6 = s.devices[1], &nq7 = s.devices[2];
    // Compared as one vector, so a failure prints the five fields together. Model, serial and
    // version do not appear in the details, nor does this device's single running clock.
    EXPECT_EQ((std::vector<std::string>{std::to_string(q4.address), q4.family, q4.positions, q4.speeds, q4.details}),
              (std::vector<std::string>{"2", "Q4", "120", "100", "mode=0, resolution=1"}));
    EXPECT_EQ(p6.positions, "");
    EXPECT_EQ(p6.details, "input=output, input_value=5, output=5, initial_output=0, motors=0, initial_motors=0");
    // One value per channel, joined by slashes in channel order.
    EXPECT_EQ(nq7.positions, "0/1/-2/3");
    EXPECT_EQ(nq7.speeds, "0/0/5/0");
    // Here clocks_running is shown, with one of the four false, while the null volatile_mode is
    // left out.
    EXPECT_EQ(nq7.details, "clocks_running=true/false/true/true, mode=0, resolutions=1/1/1/1, cmr=0/0/0/0");
    // The count is of the devices kept, 3 and not 4, and the port number 1 reads as COM1.
    EXPECT_EQ(state_summary(s), "bus initialised on COM1, 9600 baud, 3 devices, 1 client, faults: delay "
                                "Q4GetPosition:1500; fail 28:3002:gone");

    // Without clients, baud or faults keys, and with a null port, the summary drops the port, baud
    // and client parts but still says that there are no fault rules.
    sim_state empty = parse_state(nlohmann::ordered_json::parse(R"({"initialised": false, "port": null, "devices": []})"));
    EXPECT_EQ(state_summary(empty), "bus not initialised, 0 devices, no fault rules");
    // This builds a JSON string value, it does not parse one: valid JSON that is not an object
    // gives an invalid state.
    EXPECT_FALSE(parse_state(nlohmann::ordered_json("text")).valid);
}

TEST(Options, TheCommandLine)
{
    options o = parse_options({});
    EXPECT_EQ(o.interval_ms, 100);
    EXPECT_EQ(o.settings_ms, 1000);
    EXPECT_EQ(o.plot_seconds, 30);
    EXPECT_TRUE(o.error.empty());

    // Options may come in any order here, and numbers may be hex: 0x3c is 60 seconds.
    o = parse_options({"--interval", "250", "--plot-seconds", "0x3c", "--size", "1200x800", "--settings-interval", "500"});
    EXPECT_TRUE(o.error.empty()) << o.error;
    EXPECT_EQ(o.interval_ms, 250);
    EXPECT_EQ(o.plot_seconds, 60);
    EXPECT_EQ(o.settings_ms, 500);
    EXPECT_EQ(o.width, 1200);
    EXPECT_EQ(o.height, 800);
    EXPECT_TRUE(parse_options({"--help"}).help);

    // Values just outside a range (9 under 10, 4 under 5), missing values and an unknown option. A
    // missing size and one that is too small share a message.
    const std::pair<std::vector<std::string>, const char *> bad[] = {
        {{"--interval"}, "--interval needs a value (10..60000)"},
        {{"--interval", "9"}, "--interval: '9' is out of range 10..60000"},
        {{"--interval", "fast"}, "--interval: 'fast' is not a whole number (decimal, or hex with 0x)"},
        {{"--plot-seconds", "4"}, "--plot-seconds: '4' is out of range 5..3600"},
        {{"--size", "100x100"}, "--size needs WIDTHxHEIGHT, e.g. 1000x700 (at least 400x300)"},
        {{"--size"}, "--size needs WIDTHxHEIGHT, e.g. 1000x700 (at least 400x300)"},
        {{"-x"}, "unknown option '-x'"},
    };
    // The error is empty when the options are good, so a bad value let through fails here too.
    for (const auto &b : bad)
        EXPECT_EQ(parse_options(b.first).error, b.second);
}

TEST(SimReplies, AResultShowsAsTextNotAsJson)
{
    using json = nlohmann::ordered_json;
    // Lists read differently by place: values under a key are joined by commas ([0,2] gives "0,
    // 2"), a list that is the whole result gets one line per entry, and objects in a list get one
    // indented line each. An empty list or object reads "none"; a null is "-" under a key but
    // empty text as the whole result.
    const struct {
        const char *what;
        const char *result;
        const char *text;
    } rows[] = {
        {"move", R"({"address":1,"family":"Q4","position":1234})", "address: 1\nfamily: Q4\nposition: 1234"},
        {"fault", R"({"rule":"--delay Q4GetPosition:1500","rules":["--delay Q4GetPosition:1500"]})",
         "rule: --delay Q4GetPosition:1500\nrules: --delay Q4GetPosition:1500"},
        {"fault clear", R"({"cleared":1,"rules":[]})", "cleared: 1\nrules: none"},
        {"remove", R"({"removed":{"address":9,"family":"Q4","positions":[5],"volatile_mode":null,"speeds":[0,2]}})",
         "removed:\n  address: 9\n  family: Q4\n  positions: 5\n  volatile_mode: -\n  speeds: 0, 2"},
        {"help", R"(["move ADDRESS [CHANNEL] POSITION","state"])", "move ADDRESS [CHANNEL] POSITION\nstate"},
        {"bus", R"("device address=1 family=Q4\n")", "device address=1 family=Q4"},
        {"a list of objects", R"({"clients":[{"id":3,"caption":"kobpanel"},{"id":4,"caption":"a b"}]})",
         "clients:\n  id=3 caption=kobpanel\n  id=4 caption=a b"},
        {"a value", "true", "true"},
        {"nothing", "null", ""},
        {"an empty object", R"({"x":{}})", "x: none"},
    };
    for (const auto &r : rows) {
        std::string text = reply_text(json::parse(r.result));
        EXPECT_EQ(text, r.text) << r.what;
        EXPECT_EQ(text.find('{'), std::string::npos) << r.what << ": no JSON braces";
    }
}

// The control channel's commands against a simulator state, checked through
// the request block the way a client of the library sees the result; bad
// requests get an error and change nothing. And the splitting of a
// connection's bytes into request lines.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_file.h"
#include "kob/block.h"
#include "control.h"
#include "options.h"
#include "control_commands.h"

using namespace kobsim;
using json = control_json;

namespace {

// Runs control command lines and library requests against one simulator state held in memory, so
// that what a command changed is read back as a client would read it. The fixture loads the
// default bus and initialises it; after that control_run and serve_request work on the same
// server, with the same fault rules and at the same moment. Time is a plain number handed to each
// call, and a device moves only when a test adds to it. A saved bus takes two steps, the command
// first and control_finish_save after it. The last test needs no state: it feeds pieces of bytes
// to a line reader and compares the lines that come out.
const int64_t SECOND = 1000000000;

// A struct, so its members are public: the checks in the command table are plain lambdas that take
// the fixture as an argument and use its block, clock and state directly.
struct SimControl : ::testing::Test {
    // Held by pointer so that a test can put a whole other state in its place: the command table
    // resets it for each row, and the round trip swaps in the reloaded bus. The helpers go through
    // st at each call and so follow the change.
    std::unique_ptr<sim_state> st{new sim_state()};
    uint8_t block[KOB_BLOCK_MIN_SIZE] = {};
    // In nanoseconds. Tests step it by whole seconds, so a speed in counts per second gives an
    // exact position without sleeping: 100 counts/s over 2 * SECOND is 200 counts.
    int64_t now = 10 * SECOND;

    void SetUp() override
    {
        // Load first, then initialise: server_load starts the bus afresh, and device calls are
        // refused until InitializeKOB has succeeded. The command table calls this method by hand
        // as well, so it must work on a new state at a later clock.
        server_load(st->s, default_bus_setup(), now);
        ASSERT_EQ(call(2, 1, 0).result, 0);   // InitializeKOB
    }

    // One request of the library, as the request loop serves it (with the
    // fault rules).
    reply call(int32_t code, int32_t w4 = 0, int32_t w8 = 0)
    {
        // All three words are written on each call, zeros included, so an argument left out is 0
        // and never the one a previous call put there. The rest of the block is not cleared here.
        kob_block_set_word(block, KOB_OFF_CODE, code);
        kob_block_set_word(block, KOB_OFF_WORD4, w4);
        kob_block_set_word(block, KOB_OFF_WORD8, w8);
        exchange e;
        // The state's own rules are passed along, so a rule added by a `fault` command acts on the
        // very next call. The returned action, which holds the delay and whether to answer at all,
        // is dropped here; tests that need it call serve_request themselves.
        serve_request(st->s, block, now, st->rules.data(), (int)st->rules.size(), e);
        return e.r;
    }
    int32_t get(int32_t code, int32_t device)
    {
        // For calls that take a device address and give their value in the first reply word. The
        // check is EXPECT, since ASSERT cannot be used in a function that returns a value: after a
        // failure the word is still returned, and the caller's comparison may fail too.
        reply r = call(code, device);
        EXPECT_EQ(r.result, 0) << "code " << code << ": " << r.message;
        return r.word[0];
    }
    // Uses the same clock as call, so no time passes between a command and the read after it
    // unless the test advances now.
    control_outcome run(const std::string &line) { return control_run(*st, line, now); }
};

TEST_F(SimControl, CommandsChangeTheBusAsTheLibrarySeesIt)
{
    // The result is matched as a piece of the dumped JSON, so a row names only the part it cares
    // about. A row without a check, such as `state` or `help`, is judged by its result alone.
    struct row {
        const char *line;
        const char *result;                       // part of the result's JSON
        std::function<void(SimControl &)> check;  // what the library sees afterwards
    };
    const row rows[] = {
        {"move 1 1234", "\"position\":1234", [](SimControl &t) { EXPECT_EQ(t.get(28, 1), 1234); }},
        {"MOVE 1 0x10", "\"position\":16", [](SimControl &t) { EXPECT_EQ(t.get(28, 1), 16); }},
        {"move 5 2 -70", "\"channel\":2", [](SimControl &t) {
             // Codes 85, 86 and 87 read channels 1, 2 and 3 of an NQ7, so 86 is the channel the
             // command named.
             EXPECT_EQ(t.get(86, 5), -70);
             // Another channel of the same device must stay where it was; a command that moved
             // them all would pass the line above.
             EXPECT_EQ(t.get(84, 5), 0);
         }},
        {"move 4 2 99", "\"channel\":2", [](SimControl &t) {
             // 52 reads the second position of an LX9 and 51 the first, which must still be 0.
             EXPECT_EQ(t.get(52, 4), 99);
             EXPECT_EQ(t.get(51, 4), 0);
         }},
        {"speed 1 100", "\"speed\":100", [](SimControl &t) {
             // Two seconds at 100 counts/s from position 0 give the 200 below.
             t.now += 2 * SECOND;
             EXPECT_EQ(t.get(28, 1), 200);
             // The answer is in the result itself, where 1 is not an error, so this goes through
             // call; get would report it as a failure.
             EXPECT_EQ(t.call(11).result, 1);   // GetBusyStatus: moving
         }},
        {"speed 2 0", "\"speed\":0", [](SimControl &t) {
             // Read before the clock moves, so the check is that the device stands still, wherever
             // it stood when its speed became 0.
             int32_t at = t.get(28, 2);
             t.now += 3 * SECOND;
             EXPECT_EQ(t.get(28, 2), at);
         }},
        {"speed 5 3 -10", "\"channel\":3", [](SimControl &t) {
             t.now += SECOND;
             EXPECT_EQ(t.get(87, 5), -10);
         }},
        {"input 3 77", "\"input\":77", [](SimControl &t) { EXPECT_EQ(t.get(40, 3), 77); }},
        {"input 4 output", "\"input\":\"output\"", [](SimControl &t) {
             // With the input tied to the output, the value written by 61 comes back through 60.
             // The next row gives the same device a fixed input instead, at the top of its 16-bit
             // range.
             EXPECT_EQ(t.call(61, 4, 4321).result, 0);
             EXPECT_EQ(t.get(60, 4), 4321);
         }},
        {"input 4 65535", "\"input\":65535", [](SimControl &t) { EXPECT_EQ(t.get(60, 4), 65535); }},
        {"add Q4 9 model=401 serial=99 position=5", "\"address\":9", [](SimControl &t) {
             // The default bus has five devices, so one more makes 6. The count comes as the
             // call's result, not in a reply word.
             EXPECT_EQ(t.call(6).result, 6);   // GetNumberOfDevices
             EXPECT_EQ(t.get(28, 9), 5);
             // The reply words of GetDeviceInfo are family, model, serial and version, so index 2
             // is the serial given in the command.
             EXPECT_EQ(t.call(7, 9).word[2], 99);
         }},
        {"add nq7 254", "\"family\":\"NQ7\"", [](SimControl &t) { EXPECT_EQ(t.get(85, 254), 0); }},
        {"remove 3", "\"removed\":{\"address\":3", [](SimControl &t) {
             // The address must now answer as if nothing had been there, and the count drops from
             // 5 to 4.
             EXPECT_EQ(t.call(40, 3).result, RESULT_NO_DEVICE);
             EXPECT_EQ(t.call(6).result, 4);
         }},
        {"fault fail GetCommPort:4321:port broken", "\"rule\":\"--fail GetCommPort:4321:port broken\"",
         [](SimControl &t) {
             // The injected result and message take the place of the port number this call would
             // otherwise return.
             reply r = t.call(4);
             EXPECT_EQ(r.result, 4321);
             EXPECT_STREQ(r.message, "port broken");
         }},
        {"fault no-answer q4getmode", "\"--no-answer Q4GetMode\"", [](SimControl &t) {
             // Code 24 is Q4GetMode. The request is built by hand because call returns only the
             // reply, and a missing answer shows only in the action.
             kob_block_set_word(t.block, KOB_OFF_CODE, 24);
             exchange e;
             action a = serve_request(t.st->s, t.block, t.now, t.st->rules.data(), (int)t.st->rules.size(), e);
             EXPECT_FALSE(a.answer);
         }},
        {"fault delay 28:250", "\"--delay Q4GetPosition:250\"", [](SimControl &t) {
             // Code 28 is Q4GetPosition, the name the rule is listed under although the command
             // gave the number. The delay, too, is read from the action.
             kob_block_set_word(t.block, KOB_OFF_CODE, 28);
             kob_block_set_word(t.block, KOB_OFF_WORD4, 1);
             exchange e;
             action a = serve_request(t.st->s, t.block, t.now, t.st->rules.data(), (int)t.st->rules.size(), e);
             EXPECT_EQ(a.delay_ms, 250u);
         }},
        {"state", "\"devices\":[{\"address\":1", nullptr},
        {"help", "\"move ADDRESS [CHANNEL] POSITION", nullptr},
        {"bus", "bus baud=9600\\ndevice address=1 family=Q4", nullptr},
        {"fault list", "[]", nullptr},
        {"fault clear", "\"cleared\":0", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        // Each row starts from a new state, since rows would disturb each other: the device added
        // at 9 would change the count after `remove 3`, and `fault list` expects no rules at all.
        // The clock is not set back; it keeps what earlier rows added, and SetUp loads the new bus
        // at that time.
        TearDown();
        st.reset(new sim_state());
        SetUp();
        control_outcome o = run(r.line);
        // A refused command has no result to search, so the test stops here; the trace above names
        // the row.
        ASSERT_TRUE(o.ok) << o.error;
        std::string shown = o.result.dump();
        EXPECT_NE(shown.find(r.result), std::string::npos) << shown;
        if (r.check) r.check(*this);
    }
}

// What a command sets belongs to the bus, as if the device had been moved by hand, while a
// position set by the application lasts only until the next initialisation.
TEST_F(SimControl, MovedAndPluggedDevicesSurviveInitialisation)
{
    ASSERT_TRUE(run("move 1 1234").ok);
    ASSERT_TRUE(run("speed 5 1 7").ok);
    ASSERT_TRUE(run("add P6 20 input=9").ok);
    ASSERT_TRUE(run("input 3 12").ok);
    // Sets the Q4 to 55. The initialisation below must bring back 1234, the commanded position,
    // and neither 55 nor 0.
    ASSERT_EQ(call(29, 1, 55).result, 0);   // the application sets its own position
    ASSERT_EQ(call(2, 1, 0).result, 0);     // and initialises again
    EXPECT_EQ(get(28, 1), 1234);
    EXPECT_EQ(get(40, 20), 9);
    EXPECT_EQ(get(40, 3), 12);
    // The clock has not moved since `speed 5 1 7`, so one second makes exactly 7 counts, and the
    // speed has outlived the second initialisation.
    now += SECOND;
    EXPECT_EQ(get(85, 5), 7);
    ASSERT_EQ(call(10).result, 0);          // ResetKOB
    EXPECT_EQ(get(28, 1), 1234);
}

// A device plugged in without its identity is one like the default bus's
// of its family, with a serial no device of that family has.
TEST_F(SimControl, APluggedDeviceTakesItsFamilysDefaults)
{
    // The three numbers expected once the defaults are filled in; a value given in the line
    // replaces its default and leaves the others alone.
    struct row { const char *line; int32_t model, serial, version; };
    const row rows[] = {
        {"add P6 30", 600, 20002, 0x0200},              // 20001 is the P6 at 3
        {"add P6 31", 600, 20003, 0x0200},
        {"add NQ7 32 cmr=5", 700, 40002, 0x0400},
        {"add LX9 33 serial=7", 900, 7, 0x0300},
        {"add Q4 34 model=401 version=0x0105", 401, 10003, 0x0105},   // 10001 and 10002 are taken
        {"add Q4 35 serial=10001", 400, 10001, 0x0100},               // as given, even a taken one
    };
    // All rows run on one state, and their order matters: the P6 at 30 takes serial 20002, so the
    // next one without a serial gets 20003.
    for (const row &r : rows) {
        control_outcome o = run(r.line);
        ASSERT_TRUE(o.ok) << r.line << ": " << o.error;
        EXPECT_EQ(o.result["model"], r.model) << r.line;
        EXPECT_EQ(o.result["serial"], r.serial) << r.line;
        EXPECT_EQ(o.result["version"], r.version) << r.line;
    }
    // GetDeviceInfo tells the application the same.
    reply info = call(7, 30);
    ASSERT_EQ(info.result, 0);
    // The first word, 2, is the family code of a P6; model, serial and version follow. The extra
    // parentheses keep the preprocessor from taking the commas inside the braces for further macro
    // arguments.
    EXPECT_EQ((std::vector<int32_t>(info.word, info.word + 4)), (std::vector<int32_t>{2, 600, 20002, 0x0200}));
}

// The clients check a request's shape from the shared table before they
// send it: each command takes as many words as the table says, no fewer
// and no more.
TEST_F(SimControl, EachCommandTakesTheWordsTheSharedTableSays)
{
    // Walks the shared table itself, so a command added there is tested without a change here.
    // Both sides are asked about the same line: the simulator through run, the client's check
    // through control_command_for.
    for (size_t i = 0; i < kob::control_command_count; i++) {
        const kob::control_command &c = kob::control_command_rows[i];
        // The second word is an empty string for commands that have none, so the head is one word,
        // as in `move`, or two, as in `fault delay`.
        std::string head = std::string(c.name) + (*c.sub ? std::string(" ") + c.sub : "");
        // Builds the head followed by n words that are all 1: request(2) for move is `move 1 1`.
        // Only the number of words matters to these checks.
        auto request = [&](int n) {
            std::string line = head;
            for (int k = 0; k < n; k++) line += " 1";
            return line;
        };
        std::string error;
        // One word too few must be refused by both sides. A command that may stand alone has no
        // such case. Here rfind with position 0 tests whether the error begins with the usage
        // text.
        if (c.min_words > 0) {
            std::string line = request(c.min_words - 1);
            EXPECT_EQ(run(line).error.rfind("usage: ", 0), 0u) << line << " -> " << run(line).error;
            EXPECT_EQ(kob::control_command_for(kob::control_words(line), &error), nullptr) << line;
        }
        // A negative maximum means that there is no upper bound, so there is nothing that is too
        // long to try.
        if (c.max_words >= 0) {
            std::string line = request(c.max_words + 1);
            EXPECT_EQ(run(line).error.rfind("usage: ", 0), 0u) << line << " -> " << run(line).error;
            EXPECT_EQ(kob::control_command_for(kob::control_words(line), &error), nullptr) << line;
        }
        // Goes through each allowed count; without an upper bound it tries the minimum and two
        // more.
        for (int n = c.min_words; n <= (c.max_words < 0 ? c.min_words + 2 : c.max_words); n++) {
            std::string line = request(n);
            control_outcome o = run(line);
            // Only a usage error is ruled out. The request may still fail for its content: `move 1
            // 1 1` has an allowed count, but a Q4 has no channels. The state is shared by the
            // whole loop, so an earlier `remove 1` may also have taken the device away.
            EXPECT_NE(o.error.rfind("usage: ", 0), 0u) << line << " -> " << o.error;
            // Compares addresses: the lookup must return this very row of the table, which is why
            // c is a reference and not a copy.
            EXPECT_EQ(kob::control_command_for(kob::control_words(line), &error), &c) << line << ": " << error;
        }
    }
    // `help` lists every command of the table, in its order.
    std::vector<std::string> names;
    // Keeps the first word of each help line, which is the command's name.
    for (const std::string &line : control_commands()) names.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(names, kob::control_command_names());
}

TEST_F(SimControl, FaultRulesAddUpAndClearByCode)
{
    // Four rules on three codes: 28 has two, 4 has one, and 0x18 is 24, Q4GetMode.
    for (const char *line : {"fault delay 28:250", "fault no-answer 28", "fault fail 4:9", "fault delay 0x18:10"})
        ASSERT_TRUE(run(line).ok) << line;
    control_outcome list = run("fault list");
    ASSERT_TRUE(list.ok);
    // Listed in the order they were added, with codes shown as names and the default message
    // filled in where none was given.
    EXPECT_EQ(list.result, json({"--delay Q4GetPosition:250", "--no-answer Q4GetPosition", "--fail GetCommPort:9:injected fault",
                                 "--delay Q4GetMode:10"}));
    // Clearing by name also finds rules that were given by number. Both rules on 28 go, the delay
    // and the missing answer, which leaves two.
    control_outcome cleared = run("fault clear Q4GetPosition");
    ASSERT_TRUE(cleared.ok);
    EXPECT_EQ(cleared.result["cleared"], 2);
    EXPECT_EQ(st->rules.size(), 2u);
    EXPECT_TRUE(run("fault clear").ok);
    EXPECT_TRUE(st->rules.empty());
    // The result is the port number, 1, from the InitializeKOB(1, 0) in SetUp; with the rule in
    // place it would have been 9.
    EXPECT_EQ(call(4).result, 1);   // GetCommPort answers again
}

TEST_F(SimControl, BadRequestsGetAnErrorAndChangeNothing)
{
    // One rule is set beforehand, so that a bad request which cleared, replaced or added rules
    // would show.
    ASSERT_TRUE(run("fault delay 28:5").ok);
    // The line is a std::string because some rows are put together: the last is 7 characters and
    // 1020 digits, 1027 bytes, just past the bound of 1024. The error is a part of the message,
    // not always the whole of it.
    struct row { std::string line; const char *error; };
    const row rows[] = {
        {"", "empty request"},
        {"   \t", "empty request"},
        {"frobnicate 1", "unknown command 'frobnicate' (help lists the commands)"},
        {"mvoe 1 5", "unknown command 'mvoe' (did you mean move?)"},
        {"fault delya 28:5", "unknown fault 'delya' (did you mean delay?)"},
        {"move", "usage: move ADDRESS [CHANNEL] POSITION"},
        {"move 1", "usage: move ADDRESS [CHANNEL] POSITION"},
        {"move 1 2 3 4", "usage: move"},
        {"move 9 5", "no device at address 9"},
        {"move 0 5", "address: '0' is out of range 1..254"},
        {"move 255 5", "address: '255' is out of range 1..254"},
        {"move x 5", "address: 'x' is not a whole number (decimal, or hex with 0x)"},
        {"move 1 2 3", "a Q4 at address 1 has one position: move ADDRESS POSITION"},
        {"move 5 7", "an NQ7 at address 5 has channels 0..3: move ADDRESS CHANNEL POSITION"},
        {"move 5 4 1", "channel: '4' is out of range 0..3 (an NQ7 at address 5 has channels 0..3)"},
        {"move 4 0 1", "channel: '0' is out of range 1..2 (an LX9 at address 4 has positions 1 and 2)"},
        {"move 4 1", "an LX9 at address 4 has positions 1 and 2"},
        {"move 3 1", "a P6 at address 3 has no position"},
        {"move 1 4294967296", "position: '4294967296' is out of range -2147483648..2147483647"},
        {"move 1 12abc", "position: '12abc' is not a whole number"},
        {"speed 1 x", "speed: 'x' is not a whole number"},
        {"speed 3 5", "a P6 at address 3 has no position"},
        {"speed 5 1", "an NQ7 at address 5 has channels 0..3: speed ADDRESS CHANNEL COUNTS_PER_S"},
        {"input 1 5", "a Q4 at address 1 has no input (P6 and LX9 devices have)"},
        {"input 3 256", "input: '256' is out of range 0..255"},
        {"input 4 65536", "input: '65536' is out of range 0..65535"},
        {"input 3 -1", "input: '-1' is out of range 0..255"},
        {"input 3", "usage: input ADDRESS VALUE"},
        {"add Q4 1", "address 1 is in use by a Q4"},
        {"add Q4 5", "address 5 is in use by an NQ7"},
        {"add Q5 9", "unknown family 'Q5' (Q4, P6, LX9, NQ7)"},
        {"add Q4 9 foo=1", "unknown key 'foo' for a Q4"},
        {"add Q4 9 address=10", "key 'address' given twice"},
        {"add NQ7 9 position4=1", "unknown key 'position4' for an NQ7"},
        {"add Q4 300", "address: '300' is out of range 1..254"},
        {"add Q4 9 mode=9", "mode: '9' is out of range 0..3"},
        {"add Q4 9 # comment", "comments belong in bus files"},
        {"add Q4", "usage: add FAMILY ADDRESS [key=value...]"},
        {"remove 9", "no device at address 9"},
        {"remove", "usage: remove ADDRESS"},
        {"remove 1 2", "usage: remove ADDRESS"},
        {"fault", "usage: fault delay CODE:MS"},
        {"fault fail 28:0", "fault fail 28:0: RESULT 0 is success, not a failure"},
        {"fault fail 28", "fault fail needs CODE:RESULT[:MESSAGE], not '28'"},
        {"fault delay 28", "fault delay needs CODE:MS"},
        {"fault delay 28:600001", "fault delay 28:600001: MS: '600001' is out of range 0..600000"},
        {"fault no-answer 28:5", "fault no-answer takes a command only, not '28:5'"},
        {"fault no-answer 28 29", "usage: fault no-answer CODE"},
        {"fault bogus 28", "unknown fault 'bogus'"},
        {"fault fail NoSuch:1", "unknown command 'NoSuch' in 'NoSuch:1'"},
        {"fault clear NoSuch", "unknown command 'NoSuch'"},
        {"fault list all", "usage: fault list"},
        {"bus now", "usage: bus"},
        {"state all", "usage: state"},
        {"help me", "usage: help"},
        {"save", "usage: save FILE"},
        {"save \"\"", "usage: save FILE"},
        {std::string("move 1 \x01"), "the request is not text"},
        {"move 1 \xC3\x28", "the request is not text"},
        {"move 1 \xED\xA0\x80", "the request is not text"},   // a surrogate
        {"move 1 \xC0\xAF", "the request is not text"},       // overlong
        {"move 1 " + std::string(1020, '1'), "the request is longer than 1024 bytes"},
    };
    std::unique_ptr<sim_state> before(new sim_state());
    memcpy(&before->s, &st->s, sizeof st->s);   // bytes, padding included, for the comparison
    // The state is not renewed between rows, so the first row that changes something fails under
    // its own name. The clock stands still too, which leaves the command as the only possible
    // cause.
    for (const row &r : rows) {
        control_outcome o = run(r.line);
        EXPECT_FALSE(o.ok) << r.line;
        EXPECT_FALSE(o.changed) << r.line;
        EXPECT_NE(o.error.find(r.error), std::string::npos) << r.line << " -> " << o.error;
        // Comparing raw bytes covers the whole server without a list of its fields, so a field
        // added later is included.
        EXPECT_EQ(memcmp(&before->s, &st->s, sizeof st->s), 0) << r.line << " changed the bus";
        // ASSERT, because the next line reads rules[0], which must exist.
        ASSERT_EQ(st->rules.size(), 1u) << r.line << " changed the rules";
        EXPECT_EQ(fault_text(st->rules[0]), "--delay Q4GetPosition:5");
        // The reply line says it plainly.
        json reply = json::parse(control_reply_line(o));
        // The reply is parsed back from its text, so the error must survive quoting, also where it
        // repeats parts of the request.
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["error"], o.error);
    }
}

TEST_F(SimControl, BusTextRoundTripsTheStateNow)
{
    // Changes from both sides, commands and library calls, are mixed before the bus is written
    // out, since the text has to hold the sum of them.
    ASSERT_TRUE(run("move 1 1234").ok);
    ASSERT_TRUE(run("speed 2 -30").ok);
    ASSERT_TRUE(run("add LX9 40 input=5 position1=7").ok);
    ASSERT_EQ(call(43, 3, 9).result, 0);    // P6SetInitialOutput
    ASSERT_EQ(call(41, 3, 200).result, 0);  // P6SetOutput
    ASSERT_EQ(call(8, 4, 44).result, 0);    // SetDeviceAddress 4 -> 44
    ASSERT_EQ(call(9, 19200).result, 0);    // SetBaudRate
    // Gives the device at 2 time to travel 60 counts at -30 counts/s, so the round trip includes a
    // device in motion.
    now += 2 * SECOND;
    control_outcome o = run("bus");
    ASSERT_TRUE(o.ok);
    std::string text = o.result.get<std::string>();
    EXPECT_NE(text.find("bus baud=19200\n"), std::string::npos) << text;
    EXPECT_NE(text.find("device address=1 family=Q4 model=400 serial=10001 version=0x0100 mode=0 resolution=1 "
                        "position=1234 speed=0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("device address=44 family=LX9"), std::string::npos) << text;
    // The current output, 200, and the initial one, 9, are kept apart in the text; the end of the
    // test needs both.
    EXPECT_NE(text.find("output=200 motors=0 initial_output=9 input=output"), std::string::npos) << text;

    // Loaded again, it is the same bus: the same text, the same answers.
    std::unique_ptr<bus_setup> setup(new bus_setup());
    char error[256];
    ASSERT_TRUE(parse_bus_text(text.data(), text.size(), *setup, error, sizeof error)) << error;
    std::unique_ptr<sim_state> again(new sim_state());
    // Loaded at the same now as the text was written, so the moving device has no time to travel
    // before the texts are compared.
    server_load(again->s, *setup, now);
    EXPECT_EQ(control_run(*again, "bus", now).result.get<std::string>(), text);
    // From here call and get talk to the reloaded bus, which is fresh and must be initialised
    // again before devices answer.
    std::swap(st, again);
    ASSERT_EQ(call(2, 1, 0).result, 0);
    EXPECT_EQ(get(28, 1), 1234);
    // The input still follows the output after loading, so it reads the 200 set before the save.
    EXPECT_EQ(get(40, 3), 200);
    EXPECT_EQ(get(51, 40), 7);
    // The value is less important than the answer: get also checks for result 0, so the device
    // must be found at its new address 44.
    EXPECT_EQ(get(54, 44), 0);
    // Initialising kept the output at 200; the reset puts it back to the initial value from the
    // text.
    ASSERT_EQ(call(10).result, 0);          // ResetKOB: the initial output
    EXPECT_EQ(get(40, 3), 9);
}

TEST_F(SimControl, SaveWritesTheBusFileOutsideTheRun)
{
    char path[] = "/tmp/kobsim_save_XXXXXX";
    // mkstemp both picks an unused name and creates the file. Only the name is wanted, so the
    // descriptor is closed at once and the save overwrites an empty file.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(run("move 2 77").ok);
    // The quotes make the path one word of the request; the result below shows it without them.
    control_outcome o = run(std::string("save \"") + path + "\"");
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.result["file"], path);
    EXPECT_EQ(o.result["devices"], 5);
    // So far the outcome only carries the text; control_finish_save does the writing. The text is
    // copied first, so the comparison does not depend on what that call leaves in the outcome.
    std::string text = o.save_text;
    control_finish_save(o);
    EXPECT_TRUE(o.ok) << o.error;
    FILE *f = fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    // Must hold the whole bus file: a longer one would be cut off here and the comparison would
    // fail.
    char buf[8192];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    unlink(path);
    EXPECT_EQ(std::string(buf, n), text);

    // The command succeeds even with a folder that does not exist, because no file is touched yet.
    // The finishing step then turns the outcome into a failure and fills in the error.
    control_outcome bad = run("save /nonexistent-folder/x.bus");
    ASSERT_TRUE(bad.ok);
    control_finish_save(bad);
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.error.find("cannot write /nonexistent-folder/x.bus: "), std::string::npos) << bad.error;
}

TEST_F(SimControl, StateShowsDevicesClientsAndRules)
{
    ASSERT_TRUE(run("fault fail 28:7:x").ok);
    // Registers a client by hand in a block of its own: the identifier goes into the first word
    // and the caption behind it. The 7 bytes copied are six characters and the closing NUL.
    uint8_t reg[KOB_BLOCK_MIN_SIZE] = {};
    kob_block_set_word(reg, KOB_OFF_CODE, KOB_CMD_REGISTER);
    kob_block_set_word(reg, KOB_OFF_WORD4, 0x10000000);
    memcpy(reg + KOB_OFF_CAPTION, "app \xFF\xFE", 7);   // any bytes: the reply stays valid JSON
    exchange e;
    handle_request(st->s, reg, now, e);
    ASSERT_EQ(call(30, 1).result, 0);   // Q4StopClocks
    json j = control_state(*st, now);
    EXPECT_EQ(j["initialised"], true);
    EXPECT_EQ(j["port"], 1);
    EXPECT_EQ(j["devices"].size(), 5u);
    // Devices come in the order of their addresses, so index 0 is the Q4 at 1, whose clocks were
    // just stopped, index 2 the P6 at 3 and index 4 the NQ7 at 5.
    EXPECT_EQ(j["devices"][0]["clocks_running"], json({false}));
    EXPECT_EQ(j["devices"][4]["family"], "NQ7");
    EXPECT_EQ(j["devices"][4]["positions"].size(), 4u);
    EXPECT_EQ(j["devices"][2]["input"], "output");
    EXPECT_EQ(j["clients"][0]["id"], "0x10000000");
    EXPECT_EQ(j["faults"], json({"--fail Q4GetPosition:7:x"}));
    control_outcome o = run("state");
    std::string line = control_reply_line(o);
    ASSERT_EQ(line.back(), '\n');
    // The first newline must be the last character: requests and replies are split at newlines, so
    // one inside would cut the reply in two.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    EXPECT_NO_THROW(json::parse(line));
    // Also fixes the order of the keys, with ok in front, which a comparison of parsed JSON would
    // not notice.
    const std::string head = "{\"ok\":true,\"result\":{\"initialised\":true,";
    EXPECT_EQ(line.compare(0, head.size(), head), 0) << line;
}

TEST(SimControlLines, RequestsSplitAtNewlinesWithinTheBound)
{
    struct row {
        const char *what;
        std::vector<std::string> pieces;   // as they arrive
        std::vector<std::string> seen;     // lines, or "TOO_LONG" / "NOT_TEXT"
        bool partial;                      // an unfinished line left
    };
    // The bound counts the line without its ending: max followed by CR LF is accepted although the
    // CR makes it one byte longer, while one more character of text is refused.
    const std::string max(CONTROL_LINE_MAX, 'a'), over(CONTROL_LINE_MAX + 1, 'a');
    const row rows[] = {
        {"one line", {"bus\n"}, {"bus"}, false},
        {"crlf", {"bus\r\n"}, {"bus"}, false},
        {"two in one piece", {"bus\nstate\n"}, {"bus", "state"}, false},
        {"split anywhere", {"mo", "ve 1 ", "5\nst", "ate"}, {"move 1 5"}, true},
        {"an empty line", {"\n"}, {""}, false},
        {"exactly the bound", {max + "\n"}, {max}, false},
        {"the bound with crlf", {max + "\r\n"}, {max}, false},
        {"one byte over", {over + "\n", "bus\n"}, {"TOO_LONG", "bus"}, false},
        {"long, in pieces, refused once", {over, over, over, "\nbus\n"}, {"TOO_LONG", "bus"}, false},
        {"not text", {"move 1 \x01\n", "bus\n"}, {"NOT_TEXT", "bus"}, false},
        {"cut UTF-8", {"input 3 \xC3\n"}, {"NOT_TEXT"}, false},
        {"UTF-8 is text", {"save b\xC3\xBCs.bus\n"}, {"save b\xC3\xBCs.bus"}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A new reader for each row, since an unfinished line or a refusal in progress is carried
        // from one feed to the next.
        control_line_reader reader;
        std::vector<std::string> seen;
        for (const std::string &p : r.pieces) {
            reader.feed(p.data(), p.size());
            std::string line;
            // Asks until there is nothing more, as one piece can complete several lines or none.
            // With "mo", "ve 1 " and "5\nst", the first line comes out only after the third piece,
            // and "st" waits for more.
            for (control_line_reader::status s; (s = reader.next(line)) != control_line_reader::NONE;)
                seen.push_back(s == control_line_reader::LINE ? line : s == control_line_reader::TOO_LONG ? "TOO_LONG"
                                                                                                            : "NOT_TEXT");
        }
        EXPECT_EQ(seen, r.seen);
        // True only where bytes without a newline are left over, as with the "state" that never
        // got its ending.
        EXPECT_EQ(reader.partial(), r.partial);
    }
}

}  // namespace

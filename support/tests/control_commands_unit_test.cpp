// The shape of a control request, checked before it is sent: the command
// a request names, and what is wrong with one that names none.
#include <gtest/gtest.h>

#include <string>

#include "control_commands.h"
#include "suggest.h"

namespace {

TEST(ControlCommand, TheRowARequestNames)
{
    struct row { const char *line, *usage; };
    // Case and extra blanks make no difference to the command found, and words in square brackets
    // may be left out. The message of fault fail may contain blanks, so its further words are not
    // counted as too many. Quotes keep a file name with a blank together as one word.
    const row rows[] = {
        {"move 1 1234", "move ADDRESS [CHANNEL] POSITION"},
        {"MOVE 5 2 700", "move ADDRESS [CHANNEL] POSITION"},
        {"  fault \tFail 28:4711:relay 3 stuck", "fault fail CODE:RESULT[:MESSAGE]"},
        {"fault clear", "fault clear [CODE]"},
        {"fault clear 28", "fault clear [CODE]"},
        {"add P6 30", "add FAMILY ADDRESS [key=value...]"},
        {"add P6 30 input=7 output=1", "add FAMILY ADDRESS [key=value...]"},
        {"save \"my bus.bus\"", "save FILE"},
        {"state", "state"},
    };
    for (const row &r : rows) {
        // The usage is handed out on success too, and must be the one of the row returned.
        std::string error, usage;
        const kob::control_command *c = kob::control_command_for(kob::control_words(r.line), &error, &usage);
        ASSERT_NE(c, nullptr) << r.line << ": " << error;
        EXPECT_STREQ(c->usage, r.usage) << r.line;
        EXPECT_EQ(usage, r.usage) << r.line;
    }
}

TEST(ControlCommand, WhatIsWrongWithOneThatNamesNone)
{
    struct row { const char *line, *error, *usage; };
    // Missing words are counted against the required ones: move needs 2, so "move 1" lacks 1,
    // while its optional channel raises the upper limit to 3. A bare or misspelt fault matches no
    // single form, so its usage joins those of the whole group.
    const row rows[] = {
        {"", "no command given", ""},
        {"frobnicate", "unknown command 'frobnicate'", ""},
        {"mvoe 1 2", "unknown command 'mvoe' (did you mean move?)", ""},
        {"stat", "unknown command 'stat' (did you mean state?)", ""},
        {"move", "move needs ADDRESS [CHANNEL] POSITION: 2 words are missing", "move ADDRESS [CHANNEL] POSITION"},
        {"move 1", "move needs ADDRESS [CHANNEL] POSITION: 1 word is missing", "move ADDRESS [CHANNEL] POSITION"},
        {"move 5 1 2 3", "move takes ADDRESS [CHANNEL] POSITION, got 4 words", "move ADDRESS [CHANNEL] POSITION"},
        {"bus now", "bus takes no words, got 1 word", "bus"},
        {"fault", "fault needs one of delay, no-answer, fail, list, clear",
         "fault delay CODE:MS | fault no-answer CODE | fault fail CODE:RESULT[:MESSAGE] | fault list | "
         "fault clear [CODE]"},
        {"fault delya 28:5", "unknown fault 'delya' (did you mean delay?): one of delay, no-answer, fail, list, clear",
         "fault delay CODE:MS | fault no-answer CODE | fault fail CODE:RESULT[:MESSAGE] | fault list | "
         "fault clear [CODE]"},
        {"fault clear 28 29", "fault clear takes [CODE], got 2 words", "fault clear [CODE]"},
        {"fault delay", "fault delay needs CODE:MS: 1 word is missing", "fault delay CODE:MS"},
    };
    for (const row &r : rows) {
        // Filled beforehand to show that usage is emptied when the command is unknown, so a
        // caller's old text does not remain.
        std::string error, usage = "left";
        EXPECT_EQ(kob::control_command_for(kob::control_words(r.line), &error, &usage), nullptr) << r.line;
        EXPECT_EQ(error, r.error) << r.line;
        EXPECT_EQ(usage, r.usage) << r.line;
    }
}

TEST(Suggest, TheClosestNameWithinAQuarterOfTheWord)
{
    const std::vector<std::string> names = {"--json", "--help", "--version", "--init", "--interval"};
    EXPECT_EQ(kob::closest_word("--jsn", names), "--json");
    EXPECT_EQ(kob::closest_word("--JSON", names), "--json") << "case is no difference";
    // Two swapped letters cost 2 edits, as there is no edit for a swap. The 10 characters of the
    // word allow just that: 10 / 4 is 2.
    EXPECT_EQ(kob::closest_word("--intreval", names), "--interval");
    // The 12 characters allow 3 edits, and no name is that near.
    EXPECT_EQ(kob::closest_word("--frobnicate", names), "");
    EXPECT_EQ(kob::did_you_mean("--hlep", names), " (did you mean --help?)");
    // Even one letter is allowed 2 edits, but the names here are far longer than that.
    EXPECT_EQ(kob::did_you_mean("x", names), "");
    // Two letters replaced, k by s and e by i, and a g added.
    EXPECT_EQ(kob::edit_distance("kitten", "sitting"), 3u);
}

} // namespace

// The simulator's control commands as they are written: the words each
// takes, its usage line and what it does. The simulator's `help` lists
// them from here, and its clients (kobctl sim, the completion) check a
// request's shape before sending it, so that a misspelt or incomplete
// command is a usage error with a suggestion rather than a refusal. What
// the words mean (addresses, numbers) only the running simulator knows.
#ifndef KOB_SUPPORT_CONTROL_COMMANDS_H
#define KOB_SUPPORT_CONTROL_COMMANDS_H

#include <stddef.h>

#include <string>
#include <vector>

namespace kob {

struct control_command {
    const char *name;       // "move"; "fault" for each fault rule command
    const char *sub;        // the word after the name ("delay" of "fault delay"), "" for none
    int min_words;          // words after the name (and sub)
    int max_words;          // -1: any number (a text with blanks: a file name, a message)
    const char *usage;      // "move ADDRESS [CHANNEL] POSITION"
    const char *summary;    // what it does, for `help`
};

// In the order `help` lists them; the rows of one name follow each other.
extern const control_command control_command_rows[];
extern const size_t control_command_count;

// The command names once each, in order, and the words that follow "fault".
std::vector<std::string> control_command_names();
std::vector<std::string> control_sub_words(const std::string &name);

// The request line split as the simulator splits it: at blanks and tabs.
std::vector<std::string> control_words(const std::string &line);

// The row a request's words (control_words) name, when they are as many as
// it takes. Otherwise nullptr, and *error says what is wrong in one line:
// "unknown command 'mvoe' (did you mean move?)", "move takes ADDRESS
// [CHANNEL] POSITION: 1 word is missing" and so on; *usage (when given) the
// usage lines of the command that was meant, joined by " | ", or "" when
// none was recognised. Names in any case.
const control_command *control_command_for(const std::vector<std::string> &words, std::string *error,
                                           std::string *usage = nullptr);

} // namespace kob

#endif

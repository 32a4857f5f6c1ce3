// The simulator's control commands (control_commands.h).
#include "control_commands.h"

#include <strings.h>

#include "suggest.h"

namespace kob {

const control_command control_command_rows[] = {
    {"bus", "", 0, 0, "bus", "the bus as it is now, as a bus file"},
    {"save", "", 1, -1, "save FILE", "write that bus file to FILE (a relative name from the simulator's current folder)"},
    {"move", "", 2, 3, "move ADDRESS [CHANNEL] POSITION",
     "set a position as if the device had moved (Q4: no channel; LX9: 1 or 2; NQ7: 0..3)"},
    {"speed", "", 2, 3, "speed ADDRESS [CHANNEL] COUNTS_PER_S", "move at that speed (0 stops)"},
    {"input", "", 2, 2, "input ADDRESS VALUE|output",
     "a P6's or LX9's input: a value, or the output looped back"},
    {"add", "", 2, -1, "add FAMILY ADDRESS [key=value...]",
     "plug in a device (the keys of a bus file's device line; model, serial and version default to the "
     "default bus's device of that family)"},
    {"remove", "", 1, 1, "remove ADDRESS", "unplug a device"},
    {"fault", "delay", 1, 1, "fault delay CODE:MS", "fault rules as --delay, --no-answer, --fail"},
    {"fault", "no-answer", 1, 1, "fault no-answer CODE", ""},
    {"fault", "fail", 1, -1, "fault fail CODE:RESULT[:MESSAGE]", ""},
    {"fault", "list", 0, 0, "fault list", ""},
    {"fault", "clear", 0, 1, "fault clear [CODE]", ""},
    {"state", "", 0, 0, "state", "the whole bus, its clients and the fault rules"},
    {"help", "", 0, 0, "help", "this list"},
};
const size_t control_command_count = sizeof control_command_rows / sizeof control_command_rows[0];

std::vector<std::string> control_command_names()
{
    std::vector<std::string> names;
    for (const control_command &c : control_command_rows)
        if (names.empty() || names.back() != c.name)
            names.push_back(c.name);
    return names;
}

std::vector<std::string> control_sub_words(const std::string &name)
{
    std::vector<std::string> subs;
    for (const control_command &c : control_command_rows)
        if (*c.sub && strcasecmp(c.name, name.c_str()) == 0)
            subs.push_back(c.sub);
    return subs;
}

std::vector<std::string> control_words(const std::string &line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            i++;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

namespace {

std::string usage_of(const std::string &name)
{
    std::string u;
    for (const control_command &c : control_command_rows)
        if (strcasecmp(c.name, name.c_str()) == 0)
            u += (u.empty() ? "" : " | ") + std::string(c.usage);
    return u;
}

std::string count_text(size_t n)
{
    return std::to_string(n) + (n == 1 ? " word" : " words");
}

} // namespace

const control_command *control_command_for(const std::vector<std::string> &words, std::string *error,
                                           std::string *usage)
{
    if (usage)
        usage->clear();
    if (words.empty()) {
        *error = "no command given";
        return nullptr;
    }
    const std::string &name = words[0];
    std::vector<std::string> subs = control_sub_words(name);
    bool known = false;
    for (const std::string &n : control_command_names())
        known = known || strcasecmp(n.c_str(), name.c_str()) == 0;
    if (!known) {
        *error = "unknown command '" + name + "'" + did_you_mean(name, control_command_names());
        return nullptr;
    }
    if (usage)
        *usage = usage_of(name);
    size_t skip = 1;
    const control_command *row = nullptr;
    if (subs.empty()) {
        for (const control_command &c : control_command_rows)
            if (strcasecmp(c.name, name.c_str()) == 0)
                row = &c;
    } else {
        std::string list;
        for (const std::string &s : subs)
            list += (list.empty() ? "" : ", ") + s;
        if (words.size() < 2) {
            *error = name + " needs one of " + list;
            return nullptr;
        }
        for (const control_command &c : control_command_rows)
            if (strcasecmp(c.name, name.c_str()) == 0 && strcasecmp(c.sub, words[1].c_str()) == 0)
                row = &c;
        if (!row) {
            *error = "unknown " + name + " '" + words[1] + "'" + did_you_mean(words[1], subs) + ": one of " + list;
            return nullptr;
        }
        skip = 2;
        if (usage)
            *usage = row->usage;
    }
    size_t given = words.size() - skip;
    std::string command = std::string(row->name) + (*row->sub ? " " + std::string(row->sub) : "");
    std::string takes = std::string(row->usage).substr(command.size());
    if ((int)given < row->min_words) {
        size_t missing = (size_t)row->min_words - given;
        *error = command + " needs" + takes + ": " + count_text(missing) + (missing == 1 ? " is" : " are") +
                 " missing";
        return nullptr;
    }
    if (row->max_words >= 0 && (int)given > row->max_words) {
        *error = command + (row->max_words == 0 ? " takes no words" : " takes" + takes) + ", got " +
                 count_text(given);
        return nullptr;
    }
    return row;
}

} // namespace kob

// The bash completion (kobctl-completion.bash) offers what kobctl takes:
// its lists are the export list's, the views', the options' and the
// simulator's control commands', and bash completes with them.
#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "device_info.h"
#include "control_commands.h"

namespace {

using words = std::vector<std::string>;

// The script's path is built from this source's own path as the compiler saw it, so the source
// tree must still be in place when the test runs, and a relative path holds only from the
// directory of the build.
std::string completion_file()
{
    std::string here = __FILE__;
    return here.substr(0, here.find_last_of('/')) + "/../kobctl-completion.bash";
}

// The script's word lists: _kobctl_NAME="w1 w2 ..." (over several lines).
std::map<std::string, words> lists()
{
    // A script that can't be opened leaves the text empty and the map with it, which the caller
    // reports as "no word lists".
    std::ifstream in(completion_file());
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    std::map<std::string, words> r;
    size_t at = 0;
    // The leading newline in the pattern takes assignments at the start of a line and passes over
    // uses of a list further along one.
    while ((at = s.find("\n_kobctl_", at)) != std::string::npos) {
        size_t eq = s.find('=', at);
        size_t open = eq + 1;
        // What isn't followed by ="..." is stepped over by one character, past its newline, so
        // that the same place isn't found again.
        if (eq == std::string::npos || s[open] != '"') {
            at++;
            continue;
        }
        size_t close = s.find('"', open + 1);
        std::istringstream items(s.substr(open + 1, close - open - 1));
        words w;
        for (std::string item; items >> item;)
            w.push_back(item);
        // 9 is the length of "\n_kobctl_": for "\n_kobctl_sim=" the name is the 3 characters
        // between there and the equals sign, "sim".
        r[s.substr(at + 9, eq - at - 9)] = w;
        at = close;
    }
    return r;
}

TEST(Completion, ItsListsAreKobctls)
{
    // Not const, because l[...] makes an empty list for a name the script lacks, and the
    // comparison then fails with both lists printed. The vectors are compared in order, so the
    // script must keep the program's order too.
    std::map<std::string, words> l = lists();
    ASSERT_FALSE(l.empty()) << "no word lists in " << completion_file();
    words exports;
    for (const kob::export_row &r : kob::export_rows)
        exports.push_back(r.name);
    EXPECT_EQ(l["exports"], exports);
    words views = kobctl::view_names();
    views.push_back("help");
    EXPECT_EQ(l["views"], views);
    EXPECT_EQ(l["options"], kobctl::program_options());
    for (const std::string &v : kobctl::view_names())
        EXPECT_EQ(l["options_" + v], kobctl::view_options(v)) << v;
    EXPECT_EQ(l["sim"], kob::control_command_names());
    EXPECT_EQ(l["sim_fault"], kob::control_sub_words("fault"));
    words families;
    // Counts on the family numbers being consecutive from FAMILY_Q4 to FAMILY_NQ7.
    for (int32_t f = kob::FAMILY_Q4; f <= kob::FAMILY_NQ7; f++)
        families.push_back(kob::family_name(f));
    EXPECT_EQ(l["families"], families);
    for (const std::string &action : l["log"]) {
        kobctl::parsed p = kobctl::parse_command_line({"log", action, "x.log"});
        EXPECT_TRUE(p.ok) << action << ": " << p.error;
    }
    // Each action of settings is one kobctl takes.
    for (const std::string &action : l["settings"]) {
        kobctl::parsed p = kobctl::parse_command_line({"settings", action, "x.bus"});
        EXPECT_TRUE(p.ok) << action << ": " << p.error;
    }
}

// What bash offers for a command line typed so far (the last word is the
// one being completed; a line that ends in a blank completes a new word).
std::string complete(const std::string &line)
{
    // The typed line arrives as $0, the first argument after the script of bash -c. read drops a
    // trailing blank, hence the empty word added: "kobctl sim " becomes three words, with
    // COMP_CWORD 2.
    std::string script = "source \"" + completion_file() +
                         "\"; read -ra COMP_WORDS <<< \"$0\"; [[ \"$0\" == *\" \" ]] && COMP_WORDS+=(\"\"); "
                         "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _kobctl; echo \"${COMPREPLY[*]}\"";
    // Single quotes keep the outer shell from expanding the script, so neither the script nor a
    // line may hold one. Error output joins the answer and makes the comparison fail.
    FILE *f = popen(("bash -c '" + script + "' '" + line + "' 2>&1").c_str(), "r");
    if (!f)
        return "?";
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, f))
        out += buf;
    pclose(f);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(Completion, BashCompletesWithThem)
{
    if (system("bash -c true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no bash";
    struct row { const char *line, *offered; };
    const row rows[] = {
        {"kobctl Q4GetPos", "Q4GetPosition"},
        {"kobctl NQ7GetA", "NQ7GetAllPositions NQ7GetAllPositionsOrdered"},
        {"kobctl sett", "settings"},
        {"kobctl --js", "--json"},
        {"kobctl sim ", "bus save move speed input add remove fault state help"},
        {"kobctl --json sim fault ", "delay no-answer fail list clear"},
        {"kobctl sim add ", "Q4 P6 LX9 NQ7"},
        {"kobctl watch 2 --c", "--count --csv"},
        {"kobctl settings restore x.bus --d", "--dry-run"},
        {"kobctl channel ", "status reset"},
        {"kob se", "settings server"},
        {"kobctl lo", "log"},
        {"kobctl log ", "show stats"},
        {"kobctl log show --f", "--failed"},
        {"kobctl log stats app.log --call Q4GetP", "Q4GetPosition"},
        {"kobctl log show --call Unr", "Unregister"},
        {"kobctl log show --device ", ""},
    };
    // The offers are compared as one string joined by blanks, so their order counts; "" means that
    // nothing is offered.
    for (const row &r : rows)
        EXPECT_EQ(complete(r.line), r.offered) << r.line;
}

} // namespace

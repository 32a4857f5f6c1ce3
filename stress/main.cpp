// kobstress: stress and fault runs of the library under many client
// processes and threads. Without a role word it orchestrates the runs and
// prints the summary table; "client" and "serve" are the roles it starts.
// Copied under the server's name KOBSrv32.EXE it is the launcher that the
// first-load scenario lets the library start.
#include "stress.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    std::string self = stress::exe_path();
    std::string name = self.substr(self.find_last_of("\\/") + 1);
    if (!_stricmp(name.c_str(), "KOBSrv32.EXE"))
        return stress::run_launcher();
    if (argc > 1 && !strcmp(argv[1], "client"))
        return stress::run_client(stress::args::parse(argc, argv, 2));
    if (argc > 1 && !strcmp(argv[1], "serve"))
        return stress::run_standin(stress::args::parse(argc, argv, 2));
    if (argc > 1 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        printf("kobstress [--procs P] [--threads T] [--calls N] [--seed S] [--short]\n"
               "          [--scenarios all|load,kill-lock-holder,kill-client-in-call,kill-server,\n"
               "                       late-answer-probe,late-answers-under-load,load-unload-cycles,\n"
               "                       concurrent-first-loads,replace-server]\n"
               "          [--server auto|sim|standin] [--cycles C] [--cycle-procs N] [--kills K]\n"
               "          [--late-ms MS] [--late-per-client N] [--probes N] [--first-loaders N]\n"
               "          [--recover-s S] [--margin-ms MS] [--deadline-s S]\n");
        return 0;
    }
    return stress::run_orchestrator(stress::args::parse(argc, argv, 1));
}

// kobstress: stress and fault runs of the library under many client
// processes and threads. Without a role word it orchestrates the runs and
// prints the summary table; "client" and "serve" are the roles it starts.
// Copied under the server's name KOBSrv32.EXE it is the launcher that the
// first-load scenario lets the library start.
#include "stress.h"

#include <string.h>
#include <iostream>

int main(int argc, char **argv)
{
    std::string self = stress::exe_path();
    std::string name = self.substr(self.find_last_of("\\/") + 1);
    if (!_stricmp(name.c_str(), "KOBSrv32.EXE"))
        return stress::run_launcher();
    stress::command_line cl;
    int code = stress::parse_command_line(argc, argv, &cl, std::cout, std::cerr);
    if (code >= 0)
        return code;
    switch (cl.what) {
    case stress::role::client:
        return stress::run_client(cl.client);
    case stress::role::serve:
        return stress::run_standin(cl.serve);
    case stress::role::orchestrator:
        break;
    }
    return stress::run_orchestrator(cl.run);
}

// kobpanel.exe: a live panel of the KOB bus. It loads KOBDrv32.dll at run
// time (support/win32/library.h), as kobctl does, so that a library that
// cannot be loaded gets a clear message instead of the system's "entry
// point not found", and the exit status says which way it failed.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "options.h"
#include "panel.h"
#include "wide.h"
#include "win32/library.h"

namespace {

using kobpanel::narrow;
using kobpanel::widen;

const wchar_t BOX_TITLE[] = L"kobpanel";

// A message for people: a box (the program has no console), and the same
// line on standard error when it has one (a script that started it).
void tell(const std::string &message, UINT icon)
{
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err && err != INVALID_HANDLE_VALUE) {
        std::string line = "kobpanel: " + message + "\n";
        DWORD n = 0;
        WriteFile(err, line.data(), (DWORD)line.size(), &n, NULL);
    }
    MessageBoxW(NULL, widen(message).c_str(), BOX_TITLE, icon | MB_OK);
}

// kobctl's texts for a load that failed, with the exit status that goes
// with each.
int load_failed(kob::load_result r, const std::string &detail)
{
    std::string message = kob::load_failure_text(r, detail, "kobpanel");
    int code = r == kob::LOAD_REFUSED ? kobpanel::EXIT_NO_SERVER : kobpanel::EXIT_NO_LIBRARY;
    tell(message, MB_ICONERROR);
    return code;
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show)
{
    std::vector<std::string> args;
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; argv && i < argc; i++)
        args.push_back(narrow(argv[i]));
    if (argv)
        LocalFree(argv);

    kobpanel::options opt = kobpanel::parse_options(args);
    if (!opt.error.empty()) {
        tell(opt.error + "\n\n" + kobpanel::usage_text(), MB_ICONERROR);
        return kobpanel::EXIT_BAD_ARGUMENTS;
    }
    if (opt.help) {
        MessageBoxW(NULL, widen(kobpanel::usage_text()).c_str(), BOX_TITLE, MB_ICONINFORMATION | MB_OK);
        return kobpanel::EXIT_OK;
    }

    kob::library lib;
    std::string detail;
    kob::load_result r = kob::load_library(kob::library_file_name(), &lib, &detail);
    if (r != kob::LOAD_OK)
        return load_failed(r, detail);
    return kobpanel::run_panel(instance, opt, lib, show);
}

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
#include "win32/library.h"

namespace {

const char *const SERVER_FILE = "KOBSrv32.EXE";
const wchar_t BOX_TITLE[] = L"kobpanel";

std::wstring widen(const std::string &s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), NULL, 0);
    std::wstring w(n, L'\0');
    if (n)
        MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), &w[0], n);
    return w;
}

std::string narrow(const wchar_t *w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, NULL, 0, NULL, NULL);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, NULL, NULL);
    return s;
}

bool file_exists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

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
    const std::string dll = kob::library_file_name();
    const std::string folder = kob::program_folder();
    std::string message;
    int code = kobpanel::EXIT_NO_LIBRARY;
    switch (r) {
    case kob::LOAD_NOT_FOUND:
        if (!file_exists(folder + dll))
            message = "cannot load " + dll + ": there is no " + dll + " beside kobpanel (in " + folder + ")";
        else
            message = "cannot load " + dll + ": " + detail + " (not a library for this 32-bit program?)";
        break;
    case kob::LOAD_REFUSED:
        code = kobpanel::EXIT_NO_SERVER;
        if (file_exists(folder + SERVER_FILE))
            message = "cannot load " + dll + ": the server " + SERVER_FILE +
                      " beside the DLL did not start or did not answer";
        else
            message = "cannot load " + dll + ": the server " + SERVER_FILE +
                      " could not be started \xe2\x80\x94 is it beside the DLL?";
        break;
    case kob::LOAD_INCOMPLETE:
        message = "cannot use " + dll + ": " + detail + " (is it another library of that name?)";
        break;
    case kob::LOAD_OK:
        break;
    }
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

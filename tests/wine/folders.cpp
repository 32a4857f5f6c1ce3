// Folders and files of the Wine tests (folders.h).
#include "folders.h"

#include "win32/library.h"

#include <windows.h>

#include <fstream>
#include <sstream>

#ifndef KOB_TEST_SIMULATOR
#error "KOB_TEST_SIMULATOR: the Windows path of the simulator the tests run"
#endif

namespace harness {

// Finds the library and the simulator the tests run, and makes, fills, reads and clears their
// working folders. The library's path is put together at run time from the program's own folder,
// while the simulator's is fixed when the tests are built. make_temp_dir hands out a path ending
// in a backslash, so that a file name can be appended directly; remove_tree takes the path in that
// form or without the backslash.
std::string dll_path()
{
    return kob::program_folder() + kob::library_file_name();
}

std::string simulator_path()
{
    return KOB_TEST_SIMULATOR;
}

std::string file_name(const std::string &path)
{
    // With no separator in the path, find_last_of gives npos and npos + 1 wraps to 0, so the whole
    // string is returned.
    return path.substr(path.find_last_of("\\/") + 1);
}

std::string program_name()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    return file_name(std::string(path, n < sizeof path ? n : 0));
}

std::string make_temp_dir(const char *tag)
{
    static unsigned counter;
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    for (;;) {
        std::string dir = std::string(base) + "kob-" + tag + "-" +
                          std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
        if (CreateDirectoryA(dir.c_str(), NULL))
            return dir + "\\";
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return std::string();
    }
}

void remove_tree(const std::string &dir)
{
    // Without this an empty path would search "\*", the root of the current drive, and delete what
    // it finds there.
    if (dir.empty())
        return;
    std::string root = dir;
    if (root.back() == '\\' || root.back() == '/')
        root.pop_back();
    WIN32_FIND_DATAA fd;
    HANDLE f = FindFirstFileA((root + "\\*").c_str(), &fd);
    if (f != INVALID_HANDLE_VALUE) {
        do {
            std::string name = fd.cFileName;
            if (name == "." || name == "..")
                continue;
            std::string path = root + "\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(path);
            else
                DeleteFileA(path.c_str());
        } while (FindNextFileA(f, &fd));
        FindClose(f);
    }
    RemoveDirectoryA(root.c_str());
}

bool copy_file(const std::string &from, const std::string &to)
{
    return CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace harness

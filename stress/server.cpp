// Starting, stopping and killing the server of a scenario, and the bus it
// serves: Q4 devices at addresses 1..n, then NQ7 devices of four channels.
#include "server.h"
#include "kob/block.h"

#include <stdio.h>
#include <string.h>

namespace stress {

HANDLE spawn(const std::string &cmdline)
{
    return kob::spawn(cmdline, CREATE_NO_WINDOW);
}

bool objects_exist()
{
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, KOB_NAME_BLOCK);
    HANDLE a = OpenEventA(SYNCHRONIZE, FALSE, KOB_NAME_ACKNOWLEDGE);
    bool both = m && a;
    if (m)
        CloseHandle(m);
    if (a)
        CloseHandle(a);
    return both;
}

// Objects of an earlier scenario vanish once its last process has gone.
bool wait_objects(bool exist, DWORD ms)
{
    for (DWORD waited = 0; waited < ms; waited += 50) {
        if (objects_exist() == exist)
            return true;
        Sleep(50);
    }
    return objects_exist() == exist;
}

static const int FAMILY_Q4 = 1, FAMILY_NQ7 = 4;

// Writes the bus twice: as a bus file for the simulator and as the
// "address family model serial version" list the clients check
// GetDeviceInfo against (and the stand-in answers from).
static bool write_bus(const std::string &bus_path, const std::string &info_path, int q4, int nq7)
{
    FILE *bus = fopen(bus_path.c_str(), "w");
    FILE *info = fopen(info_path.c_str(), "w");
    if (!bus || !info) {
        if (bus)
            fclose(bus);
        if (info)
            fclose(info);
        return false;
    }
    fprintf(bus, "# written by kobstress: still devices only\nbus baud=9600\n");
    for (int i = 0; i < q4 + nq7; i++) {
        int address = 1 + i;
        bool is_q4 = i < q4;
        int model = is_q4 ? 400 : 700, serial = 50000 + address, version = 0x100 + address;
        fprintf(bus, "device address=%d family=%s model=%d serial=%d version=%d\n", address,
                is_q4 ? "Q4" : "NQ7", model, serial, version);
        fprintf(info, "%d %d %d %d %d\n", address, is_q4 ? FAMILY_Q4 : FAMILY_NQ7, model, serial,
                version);
    }
    bool ok = fclose(bus) == 0;
    return fclose(info) == 0 && ok;
}

static bool file_exists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

static std::string sim_path() { return program_folder() + "KOBSrv32.EXE"; }

bool server::prepare(const server_options &o, const std::string &folder)
{
    opt = o;
    dir = folder;
    kind = opt.kind == "auto" ? (file_exists(sim_path()) ? "sim" : "standin") : opt.kind;
    counts_path = dir + "\\server-counts.txt";
    trace_path = dir + "\\server-trace.txt";
    info_file = dir + "\\infos.txt";
    bus_file = dir + "\\stress.bus";
    int nq7 = (opt.devices + 3) / 4;
    if (opt.devices + nq7 > 100)
        return false;   // the bus holds at most 100 devices
    return wait_objects(false, 15000) && write_bus(bus_file, info_file, opt.devices, nq7);
}

std::string server::command() const
{
    std::string late = opt.late_ms
        ? " --delay " + std::to_string(LATE_COMMAND) + ":" + std::to_string(opt.late_ms) : "";
    std::string cmd;
    // Every scenario traces the requests the server runs: the orchestrator
    // holds the trace to what the clients sent.
    if (kind == "sim") {
        cmd = "\"" + sim_path() + "\" --bus \"" + bus_file + "\" --trace \"" + trace_path + "\"" + late;
    } else {
        cmd = "\"" + exe_path() + "\" serve --infos \"" + info_file + "\" --counts \"" + counts_path +
              "\" --trace \"" + trace_path + "\"" + late;
    }
    return cmd;
}

bool server::start(const server_options &o, const std::string &folder)
{
    if (!prepare(o, folder))
        return false;
    process = spawn(command());
    return process && wait_objects(true, 15000);
}

bool server::start_again()
{
    if (process)
        CloseHandle(process);
    process = spawn(command());
    return process != NULL;
}

bool server::take(DWORD pid)
{
    process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE, pid);
    return process != NULL;
}

DWORD server::exit_code() const
{
    DWORD code = STILL_ACTIVE;
    if (!process || !GetExitCodeProcess(process, &code))
        return STILL_ACTIVE;
    return code;
}

void server::stop()
{
    if (!process)
        return;
    if (kind == "sim") {
        kob::wait_exit_code(spawn("\"" + sim_path() + "\" --stop"), 10000);
    } else if (HANDLE ev = OpenEventA(EVENT_MODIFY_STATE, FALSE, STANDIN_STOP)) {
        SetEvent(ev);
        CloseHandle(ev);
    }
    if (WaitForSingleObject(process, 10000) != WAIT_OBJECT_0) {
        kill();
        return;
    }
    CloseHandle(process);
    process = NULL;
}

void server::kill()
{
    if (!process)
        return;
    kob::end_process(process);
    process = NULL;
}

// Register and unregister requests the server took: the simulator's trace
// has one line per exchange, the stand-in writes its two counters.
bool server::counts(client_counts *out) const
{
    FILE *f = fopen((kind == "sim" ? trace_path : counts_path).c_str(), "r");
    if (!f)
        return false;
    char line[1024];
    bool found = false;
    while (fgets(line, sizeof line, f)) {
        long v = 0;
        if (kind == "sim") {
            found = true;
            if (strstr(line, "(50000)"))
                out->registers++;
            else if (strstr(line, "(50001)"))
                out->unregisters++;
        } else if (sscanf(line, "registers %ld", &v) == 1) {
            out->registers = v, found = true;
        } else if (sscanf(line, "unregisters %ld", &v) == 1) {
            out->unregisters = v;
        }
    }
    fclose(f);
    return found;
}

bool server::traced(std::map<std::string, long> *requests) const
{
    FILE *f = fopen(trace_path.c_str(), "r");
    if (!f)
        return false;
    char line[4096];
    std::string key;
    while (fgets(line, sizeof line, f))
        if (trace_request(line, &key))
            (*requests)[key]++;
    fclose(f);
    return true;
}

void server::cleanup()
{
    stop();
    DeleteFileA(counts_path.c_str());
    DeleteFileA(trace_path.c_str());
    DeleteFileA(info_file.c_str());
    DeleteFileA(bus_file.c_str());
}

} // namespace stress

namespace stress {

// Under the name KOBSrv32.EXE, in a folder of its own beside a client and
// the library: the library starts this program when it finds no server.
// It appends "launch <its pid> <server pid>" to the log named in the
// environment, starts the real server from the command there and exits;
// the orchestrator counts the lines.
int run_launcher()
{
    char log[MAX_PATH], cmd[2048];
    DWORD nl = GetEnvironmentVariableA(LAUNCH_LOG_VARIABLE, log, sizeof log);
    DWORD nc = GetEnvironmentVariableA(SERVER_COMMAND_VARIABLE, cmd, sizeof cmd);
    if (!nl || nl >= sizeof log || !nc || nc >= sizeof cmd)
        return 1;
    HANDLE server = spawn(cmd);
    DWORD server_pid = server ? GetProcessId(server) : 0;
    char line[64];
    int len = snprintf(line, sizeof line, "launch %lu %lu\n", (unsigned long)GetCurrentProcessId(),
                       (unsigned long)server_pid);
    // Several launchers may append at once: one whole line per write, and
    // a retry while another has the file open.
    for (int tries = 0; tries < 200; tries++) {
        HANDLE f = CreateFileA(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (f != INVALID_HANDLE_VALUE) {
            DWORD wrote = 0;
            WriteFile(f, line, (DWORD)len, &wrote, NULL);
            CloseHandle(f);
            break;
        }
        Sleep(10);
    }
    if (server)
        CloseHandle(server);
    return server ? 0 : 2;
}

} // namespace stress

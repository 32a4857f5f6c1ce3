// Several programs loading the library at the same moment with no server
// running, the real simulator beside the library: every load succeeds, and
// exactly one server is started. The loaders are released together by one
// manual-reset event (starts one after the other would hide the race), and
// they belong to a job before they are released, so the job counts every
// process they start.
#include "harness.h"
#include "kob/block.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include <vector>

namespace {

const unsigned LOADERS = 8;
const int ROUNDS = 3;

// Lines of the simulator's trace for one command, e.g. " Register(50000)".
int trace_lines(const std::string &text, const std::string &command)
{
    int n = 0;
    for (size_t at = text.find(command); at != std::string::npos; at = text.find(command, at + 1))
        n++;
    return n;
}

class first_loads : public ::testing::Test {
protected:
    std::string dir;
    void TearDown() override
    {
        SetEnvironmentVariableA("KOBSIM_OPTIONS", NULL);
        harness::remove_tree(dir);
        EXPECT_EQ(rec::objects_left(), std::vector<std::string>());
    }
};

TEST_F(first_loads, eight_processes_at_once_all_load_and_one_server_starts)
{
    ASSERT_EQ(rec::objects_left(), std::vector<std::string>()) << "a server runs already";
    dir = harness::make_temp_dir("first");
    ASSERT_FALSE(dir.empty());
    const std::string dll = kob::library_file_name();
    ASSERT_TRUE(harness::copy_file(harness::dll_path(), dir + dll));
    ASSERT_TRUE(harness::copy_file(harness::simulator_path(), dir + KOB_SERVER_PROGRAM))
        << "no simulator at " << harness::simulator_path();
    const std::string trace = dir + "trace.txt";
    // The simulator the library starts inherits this environment. It stays
    // the process the library started (--foreground: no detached copy when
    // it finds this test's output pipes), so each server is one process of
    // the job.
    SetEnvironmentVariableA("KOBSIM_OPTIONS", ("--foreground --trace \"" + trace + "\"").c_str());
    const std::string client = harness::kobclient_command(dir + dll, 0, "gate");

    for (int round = 0; round < ROUNDS; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        HANDLE job = CreateJobObjectA(NULL, NULL);
        ASSERT_NE(job, (HANDLE)NULL);
        harness::client_steer steer;
        ASSERT_TRUE(steer.ok());
        std::vector<HANDLE> loaders;
        // A loader loads only once released, so it is in the job before it
        // can start anything.
        for (unsigned i = 0; i < LOADERS; i++) {
            HANDLE p = kob::spawn(client);
            ASSERT_NE(p, (HANDLE)NULL);
            loaders.push_back(p);
            ASSERT_TRUE(AssignProcessToJobObject(job, p)) << "error " << GetLastError();
        }
        ASSERT_TRUE(steer.wait_ready(LOADERS, loaders)) << "the loaders did not get ready";
        steer.go();
        bool all_done = steer.wait_done(LOADERS, loaders, 30000);
        EXPECT_TRUE(all_done) << "not every load attempt finished";
        // Every loader still holds its library: every server started is
        // counted, also one that gave up at once.
        uint32_t processes = kob::job_process_count(job);
        EXPECT_EQ(LOADERS + 1, processes) << "servers started: " << (int)processes - (int)LOADERS;
        steer.allow_unload();
        for (unsigned i = 0; i < LOADERS; i++)
            EXPECT_EQ(0, kob::wait_exit_code(loaders[i], 30000)) << "loader " << i << " (100: its load failed)";

        // The simulator stops cleanly, so its trace is whole.
        EXPECT_EQ(0, kob::run("\"" + dir + KOB_SERVER_PROGRAM + "\" --stop", 15000));
        TerminateJobObject(job, 1);   // whatever is left of the round
        CloseHandle(job);
        for (double t0 = kob::now_ms(); !rec::objects_left().empty() && kob::now_ms() - t0 < 10000;)
            Sleep(20);
        std::string text = harness::read_file(trace);
        EXPECT_EQ((int)LOADERS, trace_lines(text, " Register(")) << text;
        EXPECT_EQ((int)LOADERS, trace_lines(text, " Unregister(")) << text;
        DeleteFileA(trace.c_str());
        ASSERT_EQ(rec::objects_left(), std::vector<std::string>()) << "the bus objects outlived the round";
    }
}

} // namespace

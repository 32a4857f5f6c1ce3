// Other processes on the bus, as a test starts and steers them: the lock
// holder (lockholder.exe) and second clients (kobclient.exe).
#ifndef KOB_TEST_OTHER_CLIENTS_H
#define KOB_TEST_OTHER_CLIENTS_H

#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "client_calls.h"

namespace harness {

// Another process takes the bus lock and keeps it for ms; returns once it
// owns the lock, with its process handle (NULL on failure). It exits 0
// after releasing the lock.
HANDLE hold_lock(uint32_t ms);
// Another process takes the bus lock and exits without releasing it.
bool abandon_lock();

// The command line of kobclient.exe (kobclient.cpp tells the modes), by
// default the one beside the test program.
std::string kobclient_command(const std::string &dll, uint32_t delay_ms = 0, const std::string &mode = "",
                              const std::string &arg = "", const std::string &program = "");
const int CLIENT_LOAD_FAILED = 100;   // kobclient's exit code when its load failed

// The objects through which a test steers kobclient.exe processes in the
// modes gate, next and retry (kobclient.cpp): created here, opened by the
// clients. One set at a time.
class client_steer {
public:
    client_steer();
    ~client_steer();
    bool ok() const { return ok_; }
    // Waits until n clients have released the ready (or done) semaphore;
    // false after timeout_ms or when one of the processes ended first.
    bool wait_ready(unsigned n, const std::vector<HANDLE> &processes, uint32_t timeout_ms = 20000);
    bool wait_done(unsigned n, const std::vector<HANDLE> &processes, uint32_t timeout_ms = 20000);
    void go();             // releases every client waiting for the go signal
    void allow_unload();   // lets loaded gate clients unload
    calls::report report() const;   // what a next or retry client wrote
private:
    bool wait_count(HANDLE semaphore, unsigned n, const std::vector<HANDLE> &processes,
                    uint32_t timeout_ms);
    HANDLE ready_ = NULL, done_ = NULL, go_ = NULL, unload_ = NULL, mapping_ = NULL;
    calls::report *report_ = NULL;
    bool ok_ = false;
};

} // namespace harness

#endif

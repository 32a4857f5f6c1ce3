// The control channel's client (control_pipe.h).
#include "control_pipe.h"

namespace kobpanel {

namespace {

// Sends one text line at a time over a named pipe and waits for one line back, with a single
// deadline covering connecting, writing and reading. request opens the pipe through connect when
// none is held and leaves it open after an answer, so the next request can reuse it. Reads and
// writes are overlapped and share one event, which lets wait_io give up on them at the deadline;
// so one operation at most may be pending. After a failed exchange the handle is closed, so a late
// reply cannot be taken for the answer to the next command.
const char *const PIPE_NAME = "\\\\.\\pipe\\KOB32SimControl";
// A reply line is a JSON object; the bus file text of `bus` is the longest.
const size_t REPLY_MAX = 1 << 20;

// The signed difference still works when GetTickCount wraps to zero, after about 49.7 days: a
// deadline of 0x00000010 seen at 0xFFFFFFF0 leaves 32 ms. A deadline already passed comes out
// negative and counts as 0.
DWORD left_until(DWORD deadline)
{
    LONG left = (LONG)(deadline - GetTickCount());
    return left > 0 ? (DWORD)left : 0;
}

} // namespace

void control_pipe::close()
{
    if (pipe_ != INVALID_HANDLE_VALUE) {
        CancelIo(pipe_);
        CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
    }
}

bool control_pipe::connect(DWORD timeout_ms, std::string *error, bool *absent)
{
    *absent = false;
    if (!event_)
        event_ = CreateEventW(NULL, TRUE, FALSE, NULL);
    DWORD deadline = GetTickCount() + timeout_ms;
    for (;;) {
        pipe_ = CreateFileA(PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
        if (pipe_ != INVALID_HANDLE_VALUE)
            return true;
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            *absent = true;
            *error = "no simulator control channel (\\\\.\\pipe\\KOB32SimControl)";
            return false;
        }
        // Every instance is taken: wait a little for one to come free.
        DWORD left = left_until(deadline);
        if (code == ERROR_PIPE_BUSY && left > 0) {
            // Waiting reserves nothing: another client may take the free instance first, so the
            // loop goes back to CreateFileA and may find the pipe busy again.
            WaitNamedPipeA(PIPE_NAME, left < 200 ? left : 200);
            continue;
        }
        *error = code == ERROR_PIPE_BUSY ? "the control channel is busy"
                                         : "cannot open the control channel (system error " + std::to_string(code) + ")";
        return false;
    }
}

bool control_pipe::wait_io(OVERLAPPED *ov, DWORD deadline, DWORD *bytes)
{
    if (WaitForSingleObject(ov->hEvent, left_until(deadline)) != WAIT_OBJECT_0) {
        // The cancelled operation may still be using ov and the caller's buffer, so the blocking
        // GetOverlappedResult waits until the system has let go of both before this returns.
        CancelIo(pipe_);
        GetOverlappedResult(pipe_, ov, bytes, TRUE);
        return false;
    }
    return GetOverlappedResult(pipe_, ov, bytes, FALSE) != 0;
}

control_pipe::outcome control_pipe::request(const std::string &line, DWORD timeout_ms, std::string *reply,
                                            std::string *error)
{
    DWORD deadline = GetTickCount() + timeout_ms;
    // A connection kept from an earlier request may have been closed by a
    // simulator that has stopped since: then try once more on a new one.
    for (int attempt = 0; attempt < 2; attempt++) {
        // Only a connection kept from before earns a second attempt; a failure on one just opened
        // is reported at once.
        bool fresh = pipe_ == INVALID_HANDLE_VALUE;
        if (fresh) {
            bool absent = false;
            if (!connect(left_until(deadline), error, &absent))
                return absent ? NO_SIMULATOR : FAILED;
        }
        std::string out = line + "\n";
        OVERLAPPED ov = {};
        ov.hEvent = event_;
        ResetEvent(event_);
        DWORD n = 0;
        bool written = WriteFile(pipe_, out.data(), (DWORD)out.size(), &n, &ov) ||
                       (GetLastError() == ERROR_IO_PENDING && wait_io(&ov, deadline, &n));
        if (!written || n != out.size()) {
            close();
            if (!fresh)
                continue;
            *error = "the control channel did not take the command";
            return FAILED;
        }
        std::string got;
        char buf[4096];
        for (;;) {
            size_t nl = got.find('\n');
            if (nl != std::string::npos) {
                got.resize(nl);
                if (!got.empty() && got.back() == '\r')
                    got.pop_back();
                *reply = got;
                return ANSWERED;
            }
            // Checked before each read, so got can pass the limit by at most one buffer of 4096
            // bytes.
            if (got.size() > REPLY_MAX) {
                close();
                *error = "the control channel's reply has no end";
                return FAILED;
            }
            ov = OVERLAPPED{};
            ov.hEvent = event_;
            ResetEvent(event_);
            n = 0;
            bool read = ReadFile(pipe_, buf, sizeof buf, &n, &ov) ||
                        (GetLastError() == ERROR_IO_PENDING && wait_io(&ov, deadline, &n));
            if (!read || n == 0) {
                bool timed_out = left_until(deadline) == 0;
                close();
                if (!fresh && got.empty() && !timed_out)
                    break;   // the old connection was gone: once more, anew
                *error = timed_out ? "no reply from the control channel within " + std::to_string(timeout_ms) + " ms"
                                   : "the control channel closed without a reply";
                return FAILED;
            }
            got.append(buf, n);
        }
    }
    *error = "the control channel closed without a reply";
    return FAILED;
}

} // namespace kobpanel

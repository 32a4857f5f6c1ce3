// The control channel's client side (control_client.h): overlapped I/O on
// the pipe, so that every wait has its time-out.
#include "win32/control_client.h"

namespace kob {

namespace {

// How long before the simulator's idle close a connection is given up.
const DWORD CONTROL_IDLE_MARGIN_MS = 1000;

// Milliseconds left, or 0 once the deadline has passed. The signed view of the difference keeps
// this right when GetTickCount wraps: with now 0xFFFFFF9C and deadline 0x64 the difference is 200,
// so 200 ms remain. It holds for time-outs below 2^31 ms.
DWORD left_until(DWORD deadline)
{
    DWORD now = GetTickCount();
    return (int32_t)(deadline - now) > 0 ? deadline - now : 0;
}

// Finishes an overlapped read or write by the deadline; cancels it after.
// Returns 0 with *bytes set, or the error (WAIT_TIMEOUT on the time-out).
DWORD finish_io(HANDLE pipe, OVERLAPPED &ov, BOOL started, DWORD deadline, DWORD *bytes)
{
    // ERROR_IO_PENDING means the operation is under way; with another error it never started, so
    // there is nothing to wait for.
    if (!started && GetLastError() != ERROR_IO_PENDING)
        return GetLastError();
    if (WaitForSingleObject(ov.hEvent, left_until(deadline)) != WAIT_OBJECT_0) {
        CancelIo(pipe);
        // Cancelling only asks for the end. The blocking call waits for it, because ov and the
        // read buffer are on the caller's stack and the system may write to them until then.
        GetOverlappedResult(pipe, &ov, bytes, TRUE);
        return WAIT_TIMEOUT;
    }
    if (!GetOverlappedResult(pipe, &ov, bytes, FALSE))
        return GetLastError();
    return 0;
}

std::string system_text(DWORD code) { return "error " + std::to_string(code); }

} // namespace

const char *control_status_text(control_status s)
{
    switch (s) {
    case CONTROL_OK: return "ok";
    case CONTROL_NO_SIMULATOR: return "no simulator is running";
    case CONTROL_BUSY: return "the simulator's control channel is busy";
    case CONTROL_TIMED_OUT: return "the simulator did not answer in time";
    case CONTROL_BROKEN: return "the connection to the simulator failed";
    case CONTROL_BAD_REQUEST: return "a request is one line";
    }
    return "?";
}

control_connection::~control_connection()
{
    close();
    if (event_)
        CloseHandle(event_);
}

// Can be called repeatedly. Unread bytes go with the pipe, so they cannot pass for a reply on the
// next connection; event_ stays for reuse.
void control_connection::close()
{
    if (pipe_ != INVALID_HANDLE_VALUE)
        CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
    pending_.clear();
}

// Records the text and drops the connection, since after a half-done exchange a late reply could
// be taken for the answer to the next request. A bad request is refused before any I/O, so there
// the connection stays usable.
control_status control_connection::fail(control_status s, const std::string &what)
{
    error_ = what;
    if (s != CONTROL_BAD_REQUEST)
        close();
    return s;
}

control_status control_connection::connect(uint32_t timeout_ms)
{
    close();
    // Created once and kept across connections; manual-reset, so exchange() resets it before each
    // operation.
    if (!event_ && !(event_ = CreateEventA(NULL, TRUE, FALSE, NULL)))
        return fail(CONTROL_BROKEN, "cannot create an event (" + system_text(GetLastError()) + ")");
    DWORD deadline = GetTickCount() + timeout_ms;
    // The deadline is looked at only after an attempt to open, so even a time-out of 0 tries once.
    for (;;) {
        pipe_ = CreateFileA(CONTROL_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, NULL);
        if (pipe_ != INVALID_HANDLE_VALUE) {
            error_.clear();
            last_used_ = GetTickCount();
            return CONTROL_OK;
        }
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
            return fail(CONTROL_NO_SIMULATOR, std::string("no simulator is running (no ") + CONTROL_PIPE_NAME + ")");
        if (err != ERROR_PIPE_BUSY)
            return fail(CONTROL_BROKEN, std::string("cannot open ") + CONTROL_PIPE_NAME + " (" + system_text(err) + ")");
        // Every instance is serving another client: wait for one.
        DWORD left = left_until(deadline);
        if (!left)
            return fail(CONTROL_BUSY, "the simulator's control channel is busy: all its " +
                                          std::to_string(CONTROL_CONNECTIONS_MAX) +
                                          " connections stayed in use for " + std::to_string(timeout_ms) +
                                          " ms; try again");
        // A successful wait reserves nothing: another client may take the instance first, hence
        // the loop back to CreateFileA. The sleep keeps a wait that fails at once from spinning.
        if (!WaitNamedPipeA(CONTROL_PIPE_NAME, left < 100 ? left : 100))
            Sleep(10);
    }
}

control_status control_connection::request(const std::string &line, std::string &reply, uint32_t timeout_ms)
{
    if (line.find('\n') != std::string::npos)
        return fail(CONTROL_BAD_REQUEST, "a request is one line: it holds a newline");
    DWORD deadline = GetTickCount() + timeout_ms;
    // The simulator closes a connection idle for CONTROL_IDLE_MS; one idle
    // for nearly that long is not used, so that the request never crosses
    // that close on its way.
    if (connected() && GetTickCount() - last_used_ > CONTROL_IDLE_MS - CONTROL_IDLE_MARGIN_MS)
        close();
    // Remembered before connecting, because only a reused connection can have gone stale while
    // idle; a failure on a new one is reported as it is.
    bool fresh = !connected();
    if (fresh) {
        control_status s = connect(timeout_ms);
        if (s != CONTROL_OK)
            return s;
    }
    control_status s = exchange(line, reply, deadline);
    // A connection the simulator closed while it was idle fails at the
    // write, before anything was sent: one more try on a new one.
    if (s == CONTROL_BROKEN && !fresh && unsent_) {
        // The second try gets only what remains of the first deadline: after 1200 of 5000 ms,
        // 3800.
        if ((s = connect(left_until(deadline))) != CONTROL_OK)
            return s;
        s = exchange(line, reply, deadline);
    }
    return s;
}

// Writes the whole line, then reads until a newline arrives, all against one deadline. Needs an
// open pipe and event_, which request() sees to through connect(). The reply is assigned only on
// success.
control_status control_connection::exchange(const std::string &line, std::string &reply, DWORD deadline)
{
    std::string out = line + "\n";
    size_t sent = 0;
    unsent_ = false;
    while (sent < out.size()) {
        OVERLAPPED ov = {};
        ov.hEvent = event_;
        ResetEvent(event_);
        DWORD n = 0;
        BOOL started = WriteFile(pipe_, out.data() + sent, (DWORD)(out.size() - sent), NULL, &ov);
        DWORD err = finish_io(pipe_, ov, started, deadline, &n);
        if (err == WAIT_TIMEOUT)
            return fail(CONTROL_TIMED_OUT, "the simulator did not take the request in time");
        if (err) {
            // True only when the very first write fails. If 12 of 20 bytes went out before the
            // error, sent is 12 and request() does not retry, so no request is repeated after part
            // of it was sent. A time-out also leaves it false.
            unsent_ = sent == 0;
            return fail(CONTROL_BROKEN, (sent ? "the connection broke while sending (" : "cannot send the request (") +
                                            system_text(err) + ")");
        }
        sent += n;
    }
    for (;;) {
        // Looks at kept bytes before reading more. With "ok\r\nne" pending, the newline is at 3,
        // the reply becomes "ok" and "ne" stays for later.
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            reply = pending_.substr(0, nl);
            if (!reply.empty() && reply.back() == '\r')
                reply.pop_back();
            pending_.erase(0, nl + 1);
            error_.clear();
            last_used_ = GetTickCount();
            return CONTROL_OK;
        }
        // Checked before each read, so pending_ never grows beyond CONTROL_REPLY_MAX plus one
        // 4096-byte buffer.
        if (pending_.size() > CONTROL_REPLY_MAX)
            return fail(CONTROL_BROKEN, "the reply is longer than " + std::to_string(CONTROL_REPLY_MAX) + " bytes");
        char buf[4096];
        OVERLAPPED ov = {};
        ov.hEvent = event_;
        ResetEvent(event_);
        DWORD n = 0;
        BOOL started = ReadFile(pipe_, buf, sizeof buf, NULL, &ov);
        DWORD err = finish_io(pipe_, ov, started, deadline, &n);
        if (err == WAIT_TIMEOUT)
            return fail(CONTROL_TIMED_OUT, "the simulator did not answer in time");
        if (err == ERROR_MORE_DATA)
            err = 0;
        // A read that succeeds with no bytes counts as a close too, as it brings the reply no
        // nearer.
        if (err || n == 0)
            return fail(CONTROL_BROKEN, "the simulator closed the connection before it answered" +
                                            (err ? " (" + system_text(err) + ")" : std::string()));
        pending_.append(buf, n);
    }
}

control_status control_request(const std::string &line, std::string &reply, uint32_t timeout_ms, std::string *error)
{
    control_connection c;
    control_status s = c.request(line, reply, timeout_ms);
    // Copied before c is destroyed; empty after a success, because exchange() clears it.
    if (error)
        *error = c.error();
    return s;
}

} // namespace kob

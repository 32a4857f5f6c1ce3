// The library's statuses and its question calls (statuses.h).
#include "statuses.h"

#include <string.h>

namespace kob {

namespace {

struct status_row {
    int32_t status;
    const char *symbol;
    const char *words;
};

const status_row STATUSES[] = {
    {KOB_OK, "KOB_OK", nullptr},
    {KOB_WAIT_ABANDONED, "KOB_WAIT_ABANDONED", "abandoned"},
    {KOB_WAIT_TIMEOUT, "KOB_WAIT_TIMEOUT", "time-out"},
    {KOB_WAIT_FAILED, "KOB_WAIT_FAILED", "wait failed"},
    {KOB_ERR_SIZEOUT_TOO_LARGE, "KOB_ERR_SIZEOUT_TOO_LARGE", "sizeout too large"},
    {KOB_ERR_SIZEIN_TOO_LARGE, "KOB_ERR_SIZEIN_TOO_LARGE", "sizein too large"},
    {KOB_ERR_CHANNEL_RANGE, "KOB_ERR_CHANNEL_RANGE", "channel out of range"},
    {KOB_ERR_LOCK_TIMEOUT, "KOB_ERR_LOCK_TIMEOUT", "bus lock time-out"},
    {KOB_ERR_INIT_NO_ACK, "KOB_ERR_INIT_NO_ACK", "no reply to InitializeKOB"},
};

// Returns the table row for a status, or null for an unknown one.
const status_row *find(int32_t status)
{
    for (const status_row &r : STATUSES)
        if (r.status == status)
            return &r;
    return nullptr;
}

const char *const QUESTIONS[] = {"IsInitialized", "GetCommPort", "IsAnalog", "GetNumberOfDevices", "GetBusyStatus"};

} // namespace

// Matches the exact, case-sensitive export name.
bool is_question(const export_row &row)
{
    for (const char *q : QUESTIONS)
        if (strcmp(q, row.name) == 0)
            return true;
    return false;
}

// True for failed waits and the lock time-out. The size and channel refusals and
// KOB_ERR_INIT_NO_ACK give false.
bool exchange_failed(int32_t status)
{
    return status == KOB_WAIT_ABANDONED || status == KOB_WAIT_TIMEOUT || status == KOB_WAIT_FAILED ||
           status == KOB_ERR_LOCK_TIMEOUT;
}

const char *status_symbol(int32_t status)
{
    const status_row *r = find(status);
    return r ? r->symbol : nullptr;
}

// Null for KOB_OK as well as for an unknown status; status_symbol tells the two apart.
const char *status_words(int32_t status)
{
    const status_row *r = find(status);
    return r ? r->words : nullptr;
}

// Strips the banner line. Text that doesn't start with the banner comes back unchanged.
std::string message_of(const std::string &error_text)
{
    const std::string head = "KOBDrv32.DLL version ";
    if (error_text.compare(0, head.size(), head) != 0)
        return error_text;
    size_t nl = error_text.find('\n');
    // Cuts at the first newline only, so a message of several lines stays whole: banner, "Server
    // timeout \n", "Make sure..." yields the last two. A banner with no newline yields an empty
    // string.
    return nl == std::string::npos ? std::string() : error_text.substr(nl + 1);
}

} // namespace kob

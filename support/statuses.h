// What the programs around the library know of its statuses and of the
// calls that answer through their status, once for kobctl and the panel.
#ifndef KOB_SUPPORT_STATUSES_H
#define KOB_SUPPORT_STATUSES_H

#include <stdint.h>

#include <string>

#include "exports.h"

namespace kob {

// The five exports that answer through their status (IsInitialized,
// GetCommPort, IsAnalog, GetNumberOfDevices, GetBusyStatus): any status
// but the exchange's own failures is their answer.
bool is_question(const export_row &row);

// For a question: whether a status is the library's own failure of the
// exchange (the lock was not had, or the reply did not come: 258, 128, -1,
// 1000100) rather than an answer. 1000101 is InitializeKOB's alone, so from
// a question it is the server's answer.
bool exchange_failed(int32_t status);

// A status of the library's own by its header symbol ("KOB_WAIT_TIMEOUT")
// and in a few words ("time-out"); nullptr for a server's code.
const char *status_symbol(int32_t status);
const char *status_words(int32_t status);

// The message of a GetLastErrorText text: what follows the banner's line.
// A text without the banner is the message as it is.
std::string message_of(const std::string &error_text);

} // namespace kob

#endif

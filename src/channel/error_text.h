// The process-wide error text: the message of the last failure.
#ifndef KOB_CHANNEL_ERROR_TEXT_H
#define KOB_CHANNEL_ERROR_TEXT_H

#include <stdint.h>

enum { KOB_ERROR_TEXT_BYTES = 512 };

// Replaces the error text with a fixed message (at most 511 characters).
void error_text_set(const char *message);
// Replaces the error text with "function <name> \nCommand aborted, <what>".
void error_text_set_aborted(const char *function, const char *what);
// Copies the server's message from the reply text area of `block` into the
// error text. Called with the access lock held.
void CopyServerMessage(unsigned char *block);
// Copies the newest whole message into out (512 bytes, NUL-terminated) and
// returns its ticket; 0 when there is none (out is then empty).
// GetLastErrorText's read, before it puts the banner ahead and cuts.
uint64_t error_text_read(char *out);

#endif

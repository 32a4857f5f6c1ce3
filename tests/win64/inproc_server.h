// A server that answers on a thread of the test program itself: it creates
// the five named objects, records every request block it is handed and
// answers through a function the test sets. Enough to watch what the 64-bit
// library writes, without a second process.
#ifndef KOB_TEST_INPROC_SERVER_H
#define KOB_TEST_INPROC_SERVER_H

#include <windows.h>
#include <stdint.h>

#include <array>
#include <functional>
#include <vector>

namespace inproc {

using block_image = std::array<uint8_t, 1024>;
// Writes the reply into the live block; the request is already recorded.
using answer_fn = std::function<void(uint8_t *block)>;

class server {
public:
    // Creates the objects (the started signal set, as a running server
    // leaves it) and starts the answering thread. ok() tells if all worked.
    server();
    ~server();
    bool ok() const { return thread_ != NULL; }

    void set_answer(answer_fn f);
    std::vector<block_image> records();

private:
    static DWORD WINAPI run(void *self);

    HANDLE started_ = NULL, mapping_ = NULL, lock_ = NULL;
    HANDLE request_ = NULL, acknowledge_ = NULL, thread_ = NULL;
    uint8_t *block_ = NULL;
    volatile LONG stop_ = 0;
    volatile LONG running_ = 0;
    CRITICAL_SECTION guard_;
    answer_fn answer_;
    std::vector<block_image> records_;
};

int32_t word(const block_image &b, unsigned offset);

} // namespace inproc

#endif

// The library as the Wine tests load it, and the fixture of the suites that
// share one recording server and one loaded library.
#ifndef KOB_TEST_SUITE_H
#define KOB_TEST_SUITE_H

#include <gtest/gtest.h>

#include <string>

#include "win32/library.h"

namespace harness {

// The error text through GetLastErrorText, checked on the way: it returns
// 0, writes nothing past the 512 bytes of the text and ends it with a NUL
// (a missing one shows as a 512-character text).
std::string error_text(const kob::library &lib);

// A suite that shares one recording server and one loaded library: both
// are set up once for the suite and torn down after it; every test checks
// first that they are there.
class suite_with_library : public ::testing::Test {
public:
    static kob::library lib;   // empty when the load failed
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
};

// A suite_with_library whose every test starts afresh (rec::fresh): an
// empty script with the default answer, no records, the sentinel in the
// block.
class suite_with_fresh_block : public suite_with_library {
protected:
    void SetUp() override;
};

// No request reached the server, and the block still holds the sentinel.
void expect_nothing_sent();

} // namespace harness

#endif

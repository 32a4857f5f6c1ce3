// The library as the Wine tests load it (suite.h).
#include "suite.h"

#include "folders.h"
#include "recorder_client.h"

#include <string.h>

namespace harness {

std::string error_text(const kob::library &lib)
{
    // The 64 bytes after the text area are filled with 0xCC, so an overrun shows as a changed byte
    // here.
    char buf[KOB_ERROR_TEXT_SIZE + 64];
    memset(buf, 0xCC, sizeof buf);
    EXPECT_EQ(0, lib.GetLastErrorText(buf));
    for (size_t i = KOB_ERROR_TEXT_SIZE; i < sizeof buf; i++)
        if ((uint8_t)buf[i] != 0xCC) {
            ADD_FAILURE() << "GetLastErrorText wrote byte " << i;
            break;
        }
    // This index is the first guard byte, so it is overwritten only after the loop has checked it.
    buf[KOB_ERROR_TEXT_SIZE] = 0;
    return std::string(buf);
}

kob::library suite_with_library::lib;

void suite_with_library::SetUpTestSuite()
{
    std::string error;
    // The load is tried only once the server is up, since && stops at a failed start.
    if (rec::start_server() && kob::load_library(dll_path(), &lib, &error) != kob::LOAD_OK)
        ADD_FAILURE() << error;
}

void suite_with_library::TearDownTestSuite()
{
    kob::unload_library(&lib);
    rec::stop_server();
}

void suite_with_library::SetUp()
{
    ASSERT_NE(0u, rec::server_pid()) << "recording server not running";
    ASSERT_TRUE(lib.module != NULL) << "library not loaded from " << dll_path();
}

void suite_with_fresh_block::SetUp()
{
    suite_with_library::SetUp();
    // An ASSERT in the base SetUp returns from that function alone, so its fatal failure is tested
    // here before the block is touched.
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(rec::block() != NULL);
    rec::fresh();
}

void expect_nothing_sent()
{
    EXPECT_EQ(0u, rec::records().size()) << "a request reached the server";
    EXPECT_EQ("", rec::block_diff(rec::block(), rec::sentinel_block())) << "the block was written";
}

} // namespace harness

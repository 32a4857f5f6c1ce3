// The 64-bit library against the recording server: what differs from the
// 32-bit build is the width of the module handle (the client identifier is
// its low 32 bits) and of every pointer the calls write through.
#include "harness.h"
#include "messages.h"

#include "KOBDrv32.h"
#include "kob/block.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

namespace {

struct Client64 : ::testing::Test {
    kob::library library;

    void SetUp() override
    {
        ASSERT_TRUE(rec::start_server());
        std::string error;
        ASSERT_EQ(kob::load_library(harness::dll_path(), &library, &error), kob::LOAD_OK) << error;
    }
    void TearDown() override
    {
        kob::unload_library(&library);
        rec::stop_server();
    }
};

TEST_F(Client64, RegisterAndUnregisterCarryLow32BitsOfModuleHandle)
{
    const uintptr_t handle = (uintptr_t)library.module;
    const int32_t expected_id = (int32_t)(uint32_t)handle;
    printf("module handle %p\n", (void *)library.module);   // low 32 bits are the identifier
    kob::unload_library(&library);

    std::vector<rec::request> seen = rec::records();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].code(), KOB_CMD_REGISTER);
    EXPECT_EQ(seen[0].word(KOB_OFF_WORD4), expected_id);
    const char *caption = (const char *)seen[0].block + KOB_OFF_CAPTION;
    EXPECT_LT(strnlen(caption, KOB_CAPTION_SIZE), (size_t)KOB_CAPTION_SIZE);
    EXPECT_EQ(seen[1].code(), KOB_CMD_UNREGISTER);
    EXPECT_EQ(seen[1].word(KOB_OFF_WORD4), expected_id);
}

// Nine arguments: on x64 the last five travel on the stack. The words at
// 8..36 must land in info1..info4, info8, info5, info6, info7.
TEST_F(Client64, GetAllDeviceInfoWritesEachWordThroughItsPointer)
{
    rec::answer a;
    a.set_words = true;
    for (int i = 0; i < 8; i++)
        a.words[i] = 101 + i;
    rec::script({a});

    int32_t info[8];
    for (int32_t &v : info)
        v = -7;
    EXPECT_EQ(library.GetAllDeviceInfo(-3, &info[0], &info[1], &info[2], &info[3], &info[4], &info[5], &info[6],
                                       &info[7]),
              0);
    const int32_t expected[8] = {101, 102, 103, 104, 106, 107, 108, 105};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(info[i], expected[i]) << "info" << i + 1;

    rec::request request = rec::records().back();
    EXPECT_EQ(request.code(), 16);
    EXPECT_EQ(request.word(KOB_OFF_WORD4), -3);
}

// Raw bytes both ways: the counts go into the block as 32-bit words, the
// bytes are copied from and to the caller's buffers.
TEST_F(Client64, McommandCopiesBytesBothWays)
{
    rec::answer a;
    a.set_raw = true;
    a.raw = {0xde, 0xad, 0xbe, 0xef};
    rec::script({a});

    const unsigned char command[3] = {0x10, 0x80, 0xff};
    unsigned char reply[6];
    memset(reply, 0x55, sizeof reply);
    EXPECT_EQ(library.Mcommand(command, 3, reply, 4), 0);
    const unsigned char expected[6] = {0xde, 0xad, 0xbe, 0xef, 0x55, 0x55};
    EXPECT_EQ(memcmp(reply, expected, sizeof reply), 0);

    rec::request request = rec::records().back();
    EXPECT_EQ(request.code(), 13);
    EXPECT_EQ(request.word(KOB_OFF_WORD4), 3);
    EXPECT_EQ(request.word(KOB_OFF_WORD8), 4);
    EXPECT_EQ(memcmp(request.block + KOB_OFF_RAW_REQUEST, command, sizeof command), 0);
}

// A failure's message travels through the 64-bit error text path as well.
TEST_F(Client64, ServerFailureLeavesItsMessageBehindTheBanner)
{
    rec::answer a;
    a.result = 4711;
    a.set_text = true;
    a.text = "device 9 does not answer";
    rec::script({a});

    int32_t position = 0;
    EXPECT_EQ(library.Q4GetPosition(9, &position), 4711);
    EXPECT_EQ(harness::error_text(library), kob::BANNER + "device 9 does not answer");
}

} // namespace

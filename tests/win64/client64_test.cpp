// The 64-bit library against a server answering on a thread of this
// program: what differs from the 32-bit build is the width of the module
// handle (the client identifier is its low 32 bits) and of every pointer
// the calls write through.
#include "inproc_server.h"
#include "messages.h"

#include "KOBDrv32.h"
#include "channel/block.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

namespace {

const char LIBRARY[] = "KOBDrv64.dll";

template <class F> F export_of(HMODULE m, const char *name)
{
    return (F)(void *)GetProcAddress(m, name);
}

// The server must run before the load: the register request is answered
// while the loader still holds the loader lock, when no new thread starts.
struct Client64 : ::testing::Test {
    inproc::server server;
    HMODULE library = NULL;

    void SetUp() override
    {
        ASSERT_TRUE(server.ok()) << "named objects exist already or could not be made";
        library = LoadLibraryA(LIBRARY);
        ASSERT_NE(library, (HMODULE)NULL) << "LoadLibrary error " << GetLastError();
    }
    void TearDown() override
    {
        if (library)
            FreeLibrary(library);
    }
    void unload()
    {
        FreeLibrary(library);
        library = NULL;
    }
};

TEST_F(Client64, RegisterAndUnregisterCarryLow32BitsOfModuleHandle)
{
    const uintptr_t handle = (uintptr_t)library;
    const int32_t expected_id = (int32_t)(uint32_t)handle;
    printf("module handle %p\n", (void *)library);   // low 32 bits are the identifier
    unload();

    std::vector<inproc::block_image> seen = server.records();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(inproc::word(seen[0], KOB_OFF_CODE), KOB_CMD_REGISTER);
    EXPECT_EQ(inproc::word(seen[0], KOB_OFF_WORD4), expected_id);
    const char *caption = (const char *)seen[0].data() + KOB_OFF_CAPTION;
    EXPECT_LT(strnlen(caption, KOB_CAPTION_SIZE), (size_t)KOB_CAPTION_SIZE);
    EXPECT_EQ(inproc::word(seen[1], KOB_OFF_CODE), KOB_CMD_UNREGISTER);
    EXPECT_EQ(inproc::word(seen[1], KOB_OFF_WORD4), expected_id);
}

// Nine arguments: on x64 the last five travel on the stack. The words at
// 8..36 must land in info1..info4, info8, info5, info6, info7.
TEST_F(Client64, GetAllDeviceInfoWritesEachWordThroughItsPointer)
{
    server.set_answer([](uint8_t *block) {
        for (int i = 0; i < 8; i++)
            kob_block_set_word(block, KOB_OFF_REPLY_WORDS + 4 * i, 101 + i);
    });
    auto get_all = export_of<decltype(&GetAllDeviceInfo)>(library, "GetAllDeviceInfo");
    ASSERT_TRUE(get_all);

    int32_t info[8];
    for (int32_t &v : info)
        v = -7;
    EXPECT_EQ(get_all(-3, &info[0], &info[1], &info[2], &info[3], &info[4], &info[5],
                      &info[6], &info[7]),
              0);
    const int32_t expected[8] = {101, 102, 103, 104, 106, 107, 108, 105};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(info[i], expected[i]) << "info" << i + 1;

    inproc::block_image request = server.records().back();
    EXPECT_EQ(inproc::word(request, KOB_OFF_CODE), 16);
    EXPECT_EQ(inproc::word(request, KOB_OFF_WORD4), -3);
}

// Raw bytes both ways: the counts go into the block as 32-bit words, the
// bytes are copied from and to the caller's buffers.
TEST_F(Client64, McommandCopiesBytesBothWays)
{
    server.set_answer([](uint8_t *block) {
        const uint8_t reply[4] = {0xde, 0xad, 0xbe, 0xef};
        memcpy(block + KOB_OFF_RAW_REPLY, reply, sizeof reply);
    });
    auto mcommand = export_of<decltype(&Mcommand)>(library, "Mcommand");
    ASSERT_TRUE(mcommand);

    const unsigned char command[3] = {0x10, 0x80, 0xff};
    unsigned char reply[6];
    memset(reply, 0x55, sizeof reply);
    EXPECT_EQ(mcommand(command, 3, reply, 4), 0);
    const unsigned char expected[6] = {0xde, 0xad, 0xbe, 0xef, 0x55, 0x55};
    EXPECT_EQ(memcmp(reply, expected, sizeof reply), 0);

    inproc::block_image request = server.records().back();
    EXPECT_EQ(inproc::word(request, KOB_OFF_CODE), 13);
    EXPECT_EQ(inproc::word(request, KOB_OFF_WORD4), 3);
    EXPECT_EQ(inproc::word(request, KOB_OFF_WORD8), 4);
    EXPECT_EQ(memcmp(request.data() + KOB_OFF_RAW_REQUEST, command, sizeof command), 0);
}

// A failure's message travels through the 64-bit error text path as well.
TEST_F(Client64, ServerFailureLeavesItsMessageBehindTheBanner)
{
    server.set_answer([](uint8_t *block) {
        kob_block_set_word(block, KOB_OFF_CODE, 4711);
        strcpy((char *)block + KOB_OFF_REPLY_TEXT, "device 9 does not answer");
    });
    auto get_position = export_of<decltype(&Q4GetPosition)>(library, "Q4GetPosition");
    auto get_text = export_of<decltype(&GetLastErrorText)>(library, "GetLastErrorText");
    ASSERT_TRUE(get_position && get_text);

    int32_t position = 0;
    EXPECT_EQ(get_position(9, &position), 4711);
    char text[KOB_ERROR_TEXT_SIZE];
    EXPECT_EQ(get_text(text), 0);
    EXPECT_EQ(std::string(text), kob::BANNER + "device 9 does not answer");
}

} // namespace

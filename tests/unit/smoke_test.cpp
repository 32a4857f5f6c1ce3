/*
 * Attaches against the OS double, sends one position read whose scripted reply places 77 at offset
 * 8, then detaches.
 */
#include "os_double.h"
#include "link/link.h"
#include "KOBDrv32.h"
#include <gtest/gtest.h>
TEST(Smoke, AttachAndCall) {
    dbl::reset();
    ASSERT_TRUE(link_attach((void *)0x10000000));
    dbl::s.on_request = [](unsigned char *b) { int32_t v = 0; memcpy(b, &v, 4); v = 77; memcpy(b + 8, &v, 4); };
    int32_t pos = 0;
    EXPECT_EQ(0, Q4GetPosition(3, &pos));
    EXPECT_EQ(77, pos);
    link_detach((void *)0x10000000);
}

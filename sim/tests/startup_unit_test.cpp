// What the simulator does with what it finds at start: start afresh, adopt
// the objects of a simulator that has ended, or refuse; and what it says.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "startup.h"

using namespace kobsim;

namespace {

// Each constant is one bit of startup_survey::existing, at the position of its OBJ_ number, so a
// set of found objects is built with |. B | L | R | A | S is all five, and 0 is none.
const unsigned B = 1u << OBJ_BLOCK, L = 1u << OBJ_LOCK, R = 1u << OBJ_REQUEST, A = 1u << OBJ_ACKNOWLEDGE,
               S = 1u << OBJ_STARTED;

// The rows fix an order of precedence. A held marker refuses whatever else exists, even beside a
// foreign block. With the marker not held, a foreign block refuses in its own way. Otherwise a
// block, lock, request or acknowledge object leads to adoption, while the started signal alone
// still counts as a fresh start.
TEST(SimStartup, PlanFromTheMarkerTheObjectsAndTheStamp)
{
    struct row { const char *what; marker_state marker; unsigned existing; block_state block; startup_plan plan; };
    const row rows[] = {
        {"nothing there", MARKER_NEW, 0, BLOCK_ABSENT, PLAN_FRESH},
        {"a loading client's started signal only", MARKER_NEW, S, BLOCK_ABSENT, PLAN_FRESH},
        {"marker abandoned, nothing else", MARKER_ABANDONED, 0, BLOCK_ABSENT, PLAN_FRESH},
        {"killed simulator, clients loaded", MARKER_NEW, B | L | R | A | S, BLOCK_SIMULATOR, PLAN_ADOPT},
        {"killed simulator, marker held open elsewhere", MARKER_ABANDONED, B | L | R | A | S, BLOCK_SIMULATOR,
         PLAN_ADOPT},
        {"marker free (its owner released it)", MARKER_FREE, B | L | R | A, BLOCK_SIMULATOR, PLAN_ADOPT},
        {"partial: no block yet", MARKER_ABANDONED, L | R, BLOCK_ABSENT, PLAN_ADOPT},
        {"partial: only the acknowledge signal", MARKER_NEW, A, BLOCK_ABSENT, PLAN_ADOPT},
        {"live simulator", MARKER_HELD, B | L | R | A | S, BLOCK_SIMULATOR, PLAN_REFUSE},
        {"live simulator still starting", MARKER_HELD, 0, BLOCK_ABSENT, PLAN_REFUSE},
        {"live simulator beside another server's block", MARKER_HELD, B, BLOCK_FOREIGN, PLAN_REFUSE},
        {"another server's block", MARKER_NEW, B | L | R | A | S, BLOCK_FOREIGN, PLAN_REFUSE_FOREIGN},
        {"another server's block, marker abandoned", MARKER_ABANDONED, B, BLOCK_FOREIGN, PLAN_REFUSE_FOREIGN},
    };
    for (const row &r : rows) {
        // The last field is the process id from the stamp. It is 7 in every row, also where no
        // block exists, so no expected plan here depends on it.
        startup_survey s = {r.marker, r.existing, r.block, 7};
        EXPECT_EQ(plan_startup(s), r.plan) << r.what;
    }
}

// The text is compared whole, so a changed word or object order fails. With the marker held, the
// ending follows the number of objects found: several "exist", one "exists", none "has not created
// its objects yet". A foreign block selects the other sentence. The owner id 9 in the first row
// appears nowhere in the text.
TEST(SimStartup, RefusalNamesWhatExists)
{
    struct row { startup_survey s; const char *text; };
    const row rows[] = {
        {{MARKER_HELD, B | L | R | A | S, BLOCK_SIMULATOR, 9},
         "KOBSrv32: another simulator is running: it holds KOB32SimRunning, and KOB32FileMap, KOB32AccessMutex, "
         "KOB32Request, KOB32Acknowledge, KOB32Started exist (stop it with KOBSrv32.EXE --stop)\n"},
        {{MARKER_HELD, R, BLOCK_ABSENT, 0},
         "KOBSrv32: another simulator is running: it holds KOB32SimRunning, and KOB32Request exists (stop it with "
         "KOBSrv32.EXE --stop)\n"},
        {{MARKER_HELD, 0, BLOCK_ABSENT, 0},
         "KOBSrv32: another simulator is running: it holds KOB32SimRunning and has not created its objects yet (stop "
         "it with KOBSrv32.EXE --stop)\n"},
        {{MARKER_NEW, B | S, BLOCK_FOREIGN, 0},
         "KOBSrv32: KOB32FileMap was not made by this simulator (KOB32FileMap, KOB32Started exist): another server "
         "runs, or ran and its clients still hold its objects; the simulator takes over only a simulator's objects\n"},
    };
    for (const row &r : rows) EXPECT_EQ(refusal_message(r.s), r.text);
}

TEST(SimStartup, AdoptionSaysWhatWasFoundOnTheRecord)
{
    // The part that depends on the survey: object names in the order of their bits, the marker
    // state (MARKER_NEW reads as "gone") and the owner's process id, 1234.
    const std::string head =
        "KOBSrv32: KOB32FileMap, KOB32AccessMutex, KOB32Request, KOB32Acknowledge, KOB32Started exist but no "
        "simulator runs (KOB32SimRunning gone): the simulator (process 1234) that made them has ended; adopting "
        "them\n";
    const std::string tail = "KOBSrv32: the bus starts afresh and is not initialised: clients call InitializeKOB again\n";
    const std::string voided = "KOBSrv32: a request the ended server had taken and never answered was voided: its "
                               "client, if it still waits, returns 258 at once\n";
    const std::string pending = "KOBSrv32: a request sent to the ended server and never taken is the first this "
                                "simulator takes: its client gets its own reply\n";
    const std::string other = "KOBSrv32: the exchange record is another library version's: this simulator keeps no "
                              "record, and its clients are not kept in step with late replies\n";
    // The fields of channel_found are, in order: whether the exchange record is of this library
    // version, its epoch, whether a taken request was voided, and whether a pending request waits.
    struct row { const char *what; channel_found c; std::string middle; };
    // The last row sets both request flags but expects neither sentence: once the record is
    // another version's, only that is said.
    const row rows[] = {
        {"idle channel", {true, 2, false, false}, ""},
        {"a taken request voided", {true, 2, true, false}, voided},
        {"a pending request taken first", {true, 2, false, true}, pending},
        {"another version's record: nothing else said", {false, 0, true, true}, other},
    };
    startup_survey whole = {MARKER_NEW, B | L | R | A | S, BLOCK_SIMULATOR, 1234};
    for (const row &r : rows) EXPECT_EQ(adoption_message(whole, r.c), head + r.middle + tail) << r.what;

    // Only the lock exists, so the verb is singular and the other four names are listed as created
    // anew. With no block there is no stamp to read, so the text says "the server" and gives no
    // process id.
    startup_survey partial = {MARKER_ABANDONED, L, BLOCK_ABSENT, 0};
    EXPECT_EQ(adoption_message(partial, {true, 1, false, false}),
              "KOBSrv32: KOB32AccessMutex exists but no simulator runs (KOB32SimRunning abandoned): the server that "
              "made them has ended; adopting them (created anew: KOB32FileMap, KOB32Request, KOB32Acknowledge, "
              "KOB32Started)\n" + tail);
}

// The same findings as one line of key=value fields for the trace, with fixed words so that a
// program can read it.
TEST(SimStartup, AdoptionTraceLine)
{
    char line[512];
    startup_survey whole = {MARKER_NEW, B | L | R | A | S, BLOCK_SIMULATOR, 32};
    // 1500123456 ns is printed as 1.500123: whole seconds, then microseconds, with the last three
    // digits dropped. With all five objects found, created= shows a dash.
    size_t n = format_adoption_trace(line, sizeof line, 1500123456LL, whole, {true, 3, true, false});
    EXPECT_STREQ(line, "1.500123 adopt objects=KOB32FileMap,KOB32AccessMutex,KOB32Request,KOB32Acknowledge,"
                       "KOB32Started created=- marker=gone owner=32 epoch=3 taken_request=voided "
                       "pending_request=none\n");
    EXPECT_EQ(n, strlen(line));
    // The existing and created lists complement each other: L | R leaves the block, the
    // acknowledge signal and the started signal to create.
    startup_survey partial = {MARKER_FREE, L | R, BLOCK_ABSENT, 0};
    format_adoption_trace(line, sizeof line, 0, partial, {true, 7, false, true});
    EXPECT_STREQ(line, "0.000000 adopt objects=KOB32AccessMutex,KOB32Request created=KOB32FileMap,KOB32Acknowledge,"
                       "KOB32Started marker=free owner=0 epoch=7 taken_request=none pending_request=taken\n");
    // With the version flag false the epoch reads "other", and both requests read "none" although
    // their flags are set.
    format_adoption_trace(line, sizeof line, 0, partial, {false, 0, true, true});
    EXPECT_NE(strstr(line, " epoch=other taken_request=none pending_request=none\n"), nullptr) << line;
    // The line is far longer than 12 bytes. It is cut to 11 characters plus the terminator, and
    // the last one kept, at index 10, is still the newline, so a following line would not run into
    // it.
    char small[12];
    n = format_adoption_trace(small, sizeof small, 0, partial, {true, 1, false, false});
    EXPECT_EQ(n, 11u);
    EXPECT_EQ(small[10], '\n');
}

TEST(SimStartup, StampLiesBeyondTheExchangeAndReadsBack)
{
    // Static storage keeps its bytes between runs in one process, so the memset gives a repeated
    // test a blank block again.
    static uint8_t block[SIM_BLOCK_SIZE];
    memset(block, 0, sizeof block);
    uint32_t pid = 0;
    EXPECT_FALSE(read_stamp(block, pid));
    // The id has its top bit set and four different bytes, so a sign extension or swapped bytes
    // would show when it is read back.
    stamp_block(block, 0xABCD1234u);
    // ASSERT stops at the first changed byte, where EXPECT could report up to 1024 failures.
    for (int i = 0; i < 1024; i++) ASSERT_EQ(block[i], 0) << "the stamp touched byte " << i << " of the exchange";
    EXPECT_TRUE(read_stamp(block, pid));
    EXPECT_EQ(pid, 0xABCD1234u);
    // One flipped bit at the start of the stamp is enough for it to be no longer recognised.
    block[SIM_STAMP_OFFSET] ^= 1;
    EXPECT_FALSE(read_stamp(block, pid));
}

}  // namespace

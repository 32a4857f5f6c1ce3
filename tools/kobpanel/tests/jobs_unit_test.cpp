// The worker's queue and the poll schedule: what keeps polls from piling up
// behind a slow server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs.h"

using namespace kobpanel;

namespace {

// Checks job_queue and poll_schedule with three kinds of job. The queue tests push jobs with a
// flag saying whether one may replace a waiting job of its kind, then use drain to see the order
// left. The schedule tests pass the time in as a number, so they need no clock and no waiting;
// each start_due marks what it returns as out until finished is called for that kind.
enum { USER, LIVE, SETTINGS };

// Empties the queue as it reads, so the order can be checked once and the queue is reusable
// afterwards.
std::vector<std::string> drain(job_queue<std::string> &q)
{
    std::vector<std::string> r;
    std::string j;
    while (q.pop(&j))
        r.push_back(j);
    return r;
}

} // namespace

TEST(JobQueue, APollReplacesTheOneWaitingAndTheUsersCallsQueueInOrder)
{
    job_queue<std::string> q(8);
    EXPECT_EQ(q.push(LIVE, true, "live 1"), job_queue<std::string>::QUEUED);
    EXPECT_EQ(q.push(USER, false, "set a"), job_queue<std::string>::QUEUED);
    EXPECT_EQ(q.push(LIVE, true, "live 2"), job_queue<std::string>::REPLACED);
    EXPECT_EQ(q.push(SETTINGS, true, "settings"), job_queue<std::string>::QUEUED);
    EXPECT_EQ(q.push(USER, false, "set b"), job_queue<std::string>::QUEUED);
    EXPECT_EQ(q.push(LIVE, true, "live 3"), job_queue<std::string>::REPLACED);
    EXPECT_EQ(q.count(LIVE), 1u);
    EXPECT_EQ(q.count(USER), 2u);
    // The newest poll in the first one's place; the user's calls all there.
    EXPECT_EQ(drain(q), (std::vector<std::string>{"live 3", "set a", "settings", "set b"}));
    EXPECT_EQ(q.size(), 0u);
}

TEST(JobQueue, TheUsersCallsHaveABoundPollsDoNotCountToIt)
{
    job_queue<std::string> q(2);
    EXPECT_EQ(q.push(USER, false, "a"), job_queue<std::string>::QUEUED);
    EXPECT_EQ(q.push(USER, false, "b"), job_queue<std::string>::QUEUED);
    // The bound of 2 is reached, so the new call is refused and the two waiting stay as they are.
    EXPECT_EQ(q.push(USER, false, "c"), job_queue<std::string>::FULL);
    EXPECT_EQ(q.push(LIVE, true, "live"), job_queue<std::string>::QUEUED);
    EXPECT_EQ(drain(q), (std::vector<std::string>{"a", "b", "live"}));
    EXPECT_EQ(q.push(USER, false, "d"), job_queue<std::string>::QUEUED);
}

TEST(PollSchedule, APollStartsOnlyWhenTheLastOfItsKindHasComeBack)
{
    poll_schedule s;
    s.set_interval(LIVE, 100);
    s.set_interval(SETTINGS, 1000);
    EXPECT_EQ(s.start_due(0), (std::vector<int>{LIVE, SETTINGS})) << "both due at once";
    // The live interval has passed, but neither kind has been reported finished.
    EXPECT_TRUE(s.start_due(100).empty());
    EXPECT_TRUE(s.out(LIVE));
    // A slow server: the live poll takes 2.5 s; nothing of its kind starts
    // meanwhile, however many ticks pass.
    for (int t = 200; t < 2500; t += 100)
        for (int kind : s.start_due(t))
            EXPECT_NE(kind, LIVE) << t;
    s.finished(LIVE);
    EXPECT_EQ(s.start_due(2500), (std::vector<int>{LIVE})) << "missed ticks are not made up: one start";
    EXPECT_TRUE(s.start_due(2550).empty());
    s.finished(LIVE);
    EXPECT_TRUE(s.start_due(2550).empty()) << "the interval counts from the start";
    EXPECT_EQ(s.start_due(2600), (std::vector<int>{LIVE}));
}

TEST(PollSchedule, ATriggerIsDueAtOnceButNotWhileOneIsOut)
{
    poll_schedule s;
    s.set_interval(SETTINGS, 1000);
    EXPECT_EQ(s.start_due(0), (std::vector<int>{SETTINGS}));
    // A trigger while one is out is kept: it starts at 20, long before the interval ends at 1000,
    // and is then used up.
    s.trigger(SETTINGS);
    EXPECT_TRUE(s.start_due(10).empty());
    s.finished(SETTINGS);
    EXPECT_EQ(s.start_due(20), (std::vector<int>{SETTINGS}));
    s.finished(SETTINGS);
    EXPECT_TRUE(s.start_due(30).empty());

    s.enable(SETTINGS, false);
    s.trigger(SETTINGS);
    EXPECT_TRUE(s.start_due(5000).empty());
    s.enable(SETTINGS, true);
    // By now the interval since 20 has passed too, so this shows that disabling holds back a due
    // poll and enabling lets it go.
    EXPECT_EQ(s.start_due(5000), (std::vector<int>{SETTINGS}));
}

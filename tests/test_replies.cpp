// test_replies.cpp - one reply of a request in flight at a time, completion,
// and nobody left blocked at stop.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <thread>

#include "bus_helpers.h"
#include "core/server_options.h"
#include "core/reply_waiters.h"
#include "core/bus.h"

namespace {

constexpr uint32_t RECEIVER = 0x00060000;
constexpr uint32_t REPLIER = 0x42;
constexpr uint32_t R = 0x99;
// How long a post must stay blocked to count as blocked.
constexpr int BLOCKED_MS = 100;

int64_t monotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A post made on a thread of its own, so that the test can see it block.
class Poster {
public:
    Poster(FixturePlugin &plugin, Message message)
        : text(static_cast<const char *>(message.payload) ? std::string(static_cast<const char *>(message.payload),
                                                                         message.payloadSize)
                                                       : std::string()),
          thread([this, &plugin, message]() mutable {
              if (!text.empty())
                  message.payload = text.data();
              status = plugin.post(message).status;
              returnedNs = monotonicNs();
              done = true;
          })
    {
    }
    ~Poster() { thread.join(); }
    bool blocked() const
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(BLOCKED_MS));
        return !done;
    }
    bool returns() const { return waitUntil([this] { return done.load(); }); }

    std::atomic<int32_t> status{-100};
    std::atomic<int64_t> returnedNs{0};

private:
    std::string text;
    std::atomic<bool> done{false};
    std::thread thread;
};

// Receiver's Write: keeps the payloads that start with "keep", and takes
// its time over those that start with "slow".
void receiverHook(void *request, void *response, void *)
{
    auto *write = static_cast<WriteRequest *>(request);
    if (write->payload == nullptr || write->payloadSize < 4)
        return;
    if (std::memcmp(write->payload, "keep", 4) == 0)
        static_cast<WriteResponse *>(response)->retain = 1;
    if (std::memcmp(write->payload, "slow", 4) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

struct ReplyBus {
    TestHome home;
    std::unique_ptr<RunningCore> run;
    std::unique_ptr<FixturePlugin> receiver;

    ReplyBus()
    {
        home.addFixture("receiver.so", "id 0x00060000\nacceptsWrite 1\nmask2 0xFFFFFFFF\n");
        run = std::make_unique<RunningCore>(home);
        receiver = std::make_unique<FixturePlugin>(home.pluginsDir() + "/receiver.so");
        receiver->setHook(ENTRY_WRITE, &receiverHook, nullptr);
    }
    ~ReplyBus() { run->stop(); }

    Message reply(const std::string &text, uint32_t requestId = R) const
    {
        return textMessage(REPLIER, FLAG_MASK2, 0, text, requestId);
    }
    int32_t post(const Message &message) { return receiver->post(message).status; }
    int32_t request(uint32_t requestId = R) { return post(makeMessage(0, FLAG_MASK2, 0, nullptr, 0, requestId)); }
    int32_t complete(uint32_t requestId = R)
    {
        return post(makeMessage(0, FLAG_COMPLETE, 0, nullptr, 0, requestId));
    }
    // The bus copy the receiver got with text; waits for it.
    const void *received(const std::string &text)
    {
        EXPECT_TRUE(waitUntil([&] { return !callsCarrying(*receiver, ENTRY_WRITE, text).empty(); }));
        const auto got = callsCarrying(*receiver, ENTRY_WRITE, text);
        return got.empty() ? nullptr : got.front().payload;
    }
    int32_t release(const void *payload) { return post(releaseOf(payload, RECEIVER)); }
};

} // namespace

TEST(Replies, OnlyAnOpenedRequestTakesReplies)
{
    ReplyBus bus;
    EXPECT_EQ(bus.post(bus.reply("never opened")), POST_NO_REQUEST);
    EXPECT_EQ(bus.complete(0x500), POST_OK) << "completing an unopened ID changes nothing";
    EXPECT_EQ(bus.request(0x500), POST_OK);
    EXPECT_EQ(bus.post(bus.reply("fresh", 0x500)), POST_OK);
    EXPECT_NE(bus.received("fresh"), nullptr);
    EXPECT_TRUE(callsCarrying(*bus.receiver, ENTRY_WRITE, "never opened").empty());
    EXPECT_TRUE(waitUntil([&] { return bus.run->core.bus().payloads().copiesMade() == bus.run->core.bus().payloads().copiesFreed(); }))
        << "the refused reply's copy was given back";

    EXPECT_EQ(bus.complete(0x500), POST_OK);
    EXPECT_EQ(bus.post(bus.reply("after completion", 0x500)), POST_NO_REQUEST) << "refused at once";
}

TEST(Replies, BackToBackRepliesWaitForTheFirstToBeFreed)
{
    ReplyBus bus;
    ASSERT_EQ(bus.request(), POST_OK);
    ASSERT_EQ(bus.post(bus.reply("slow first")), POST_OK);
    ASSERT_EQ(bus.post(bus.reply("second")), POST_OK);
    const int64_t secondReturned = monotonicNs();
    bus.received("second");
    const FixtureCall first = callsCarrying(*bus.receiver, ENTRY_WRITE, "slow first").front();
    EXPECT_GT(secondReturned, first.returnedNs) << "the second post returned before the first was delivered";
}

TEST(Replies, AKeptReplyHoldsBackRepliesAndRequestsUntilReleased)
{
    ReplyBus bus;
    ASSERT_EQ(bus.request(), POST_OK);
    ASSERT_EQ(bus.post(bus.reply("keep 1")), POST_OK);
    const void *first = bus.received("keep 1");

    Poster second(*bus.receiver, bus.reply("keep 2"));
    EXPECT_TRUE(second.blocked());
    EXPECT_EQ(bus.release(first), POST_OK);
    ASSERT_TRUE(second.returns());
    EXPECT_EQ(second.status.load(), POST_OK);

    const void *kept = bus.received("keep 2");
    Poster request(*bus.receiver, makeMessage(0, FLAG_MASK2, 0, nullptr, 0, R));
    EXPECT_TRUE(request.blocked()) << "a request waits for the reply in flight too";
    EXPECT_EQ(bus.release(kept), POST_OK);
    ASSERT_TRUE(request.returns());
    EXPECT_EQ(request.status.load(), POST_OK);
}

TEST(Replies, CompletionRefusesEveryBlockedReplier)
{
    ReplyBus bus;
    ASSERT_EQ(bus.request(), POST_OK);
    ASSERT_EQ(bus.post(bus.reply("keep in flight")), POST_OK);
    const void *inFlight = bus.received("keep in flight");
    {
        Poster a(*bus.receiver, bus.reply("a")), b(*bus.receiver, bus.reply("b"));
        EXPECT_TRUE(a.blocked());
        EXPECT_TRUE(b.blocked());
        EXPECT_EQ(bus.complete(), POST_OK);
        ASSERT_TRUE(a.returns());
        ASSERT_TRUE(b.returns());
        EXPECT_EQ(a.status.load(), POST_NO_REQUEST);
        EXPECT_EQ(b.status.load(), POST_NO_REQUEST);
    }
    EXPECT_EQ(bus.release(inFlight), POST_OK);
    EXPECT_TRUE(waitUntil([&] { return bus.run->core.bus().payloads().copiesMade() == bus.run->core.bus().payloads().copiesFreed(); }));
}

TEST(Replies, NobodyStaysBlockedAtStop)
{
    ReplyBus bus;
    ASSERT_EQ(bus.request(), POST_OK);
    ASSERT_EQ(bus.post(bus.reply("keep forever")), POST_OK);
    const void *inFlight = bus.received("keep forever");
    {
        Poster replier(*bus.receiver, bus.reply("blocked reply"));
        Poster requester(*bus.receiver, makeMessage(0, FLAG_MASK2, 0, nullptr, 0, R));
        EXPECT_TRUE(replier.blocked());
        EXPECT_TRUE(requester.blocked());
        bus.run->stop();
        ASSERT_TRUE(replier.returns());
        ASSERT_TRUE(requester.returns());
        EXPECT_EQ(replier.status.load(), POST_NO_REQUEST);
        EXPECT_EQ(requester.status.load(), POST_OK);
    }
    // After the stop nothing waits: replies are refused (as every sourced
    // post is from the stop on), requests return.
    EXPECT_EQ(bus.request(0x7), POST_OK);
    EXPECT_EQ(bus.post(bus.reply("late", 0x7)), POST_STOPPING);
    EXPECT_EQ(bus.post(bus.reply("late")), POST_STOPPING);
    EXPECT_EQ(bus.release(inFlight), POST_OK);
    EXPECT_EQ(bus.run->core.bus().payloads().copiesMade(), bus.run->core.bus().payloads().copiesFreed());
}

// A null copy stands both for "no reply in flight" and for a payload-less
// reply in flight: only the latter may give the waiter back, however many
// payload-less messages of the same request ID are delivered meanwhile.
TEST(ReplyWaiterGate, PayloadlessDeliveriesOpenItOnlyForTheReplyInFlight)
{
    ReplyWaiters waiters{ServerOptions{}.blockedReplyAfter};
    waiters.openRequest(0);
    for (int i = 0; i < 5; ++i)
        waiters.releaseReply(0, nullptr); // deliveries of ID-0 messages that were no reply
    ASSERT_TRUE(waiters.acceptReply(0, nullptr));

    std::atomic<bool> accepted{false};
    std::thread second([&] { accepted = waiters.acceptReply(0, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(BLOCKED_MS));
    EXPECT_FALSE(accepted.load()) << "two replies in flight at once";
    waiters.releaseReply(0, nullptr); // the first reply's delivery ended
    EXPECT_TRUE(waitUntil([&] { return accepted.load(); }));
    waiters.shutDown();
    second.join();
}

// Only the copy in flight gives the waiter back: the end of a delivery of
// another copy with the request's ID (with a payload or without), or the
// release of another buffer, leaves the next reply waiting.
TEST(ReplyWaiterGate, OnlyTheCopyInFlightGivesItBack)
{
    int first = 0, other = 0, next = 0; // three bus copies, by address
    struct Case {
        const char *what;
        std::function<void(ReplyWaiters &)> release;
    } cases[] = {
        {"another copy's delivery ended", [&](ReplyWaiters &w) { w.releaseReply(R, &other); }},
        {"a payload-less delivery ended", [&](ReplyWaiters &w) { w.releaseReply(R, nullptr); }},
        {"another buffer was released", [&](ReplyWaiters &w) { w.releaseReplyAny(&other); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ReplyWaiters waiters{ServerOptions{}.blockedReplyAfter};
        waiters.openRequest(R);
        ASSERT_TRUE(waiters.acceptReply(R, &first));
        std::atomic<bool> accepted{false};
        std::thread second([&] { accepted = waiters.acceptReply(R, &next); });
        c.release(waiters);
        std::this_thread::sleep_for(std::chrono::milliseconds(BLOCKED_MS));
        EXPECT_FALSE(accepted.load()) << "a second reply let through while the first is in flight";
        waiters.releaseReply(R, &first);
        EXPECT_TRUE(waitUntil([&] { return accepted.load(); }));
        waiters.shutDown();
        second.join();
    }
}

// The count of open requests follows every way a request opens and ends:
// a second request or completion of one ID, a completion of an ID never
// opened, a request for a completed ID, forgetting, and the shutdown.
TEST(ReplyWaiterGate, OpenRequestsCountsEveryOpenedAndNotCompletedID)
{
    ReplyWaiters waiters{ServerOptions{}.blockedReplyAfter};
    struct Step {
        const char *what;
        std::function<void()> act;
        std::size_t open;
    };
    const Step steps[] = {
        {"open 1", [&] { waiters.openRequest(1); }, 1},
        {"open 1 again", [&] { waiters.openRequest(1); }, 1},
        {"open 2", [&] { waiters.openRequest(2); }, 2},
        {"complete 1", [&] { waiters.completeRequest(1); }, 1},
        {"complete 1 again", [&] { waiters.completeRequest(1); }, 1},
        {"complete 3, never opened", [&] { waiters.completeRequest(3); }, 1},
        {"open 1, completed", [&] { waiters.openRequest(1); }, 1},
        {"forget all", [&] { ASSERT_TRUE(waiters.forgetRequests()); }, 0},
        {"open 1 afresh", [&] { waiters.openRequest(1); }, 1},
        {"open 3", [&] { waiters.openRequest(3); }, 2},
        {"shut down", [&] { waiters.shutDown(); }, 0},
        {"complete 3 after shutdown", [&] { waiters.completeRequest(3); }, 0},
    };
    for (const Step &step : steps) {
        step.act();
        EXPECT_EQ(waiters.openRequests(), step.open) << "after " << step.what;
    }
}

namespace {

// A plugin thread that posts once and is cancelled by its plugin while the
// post waits.
struct CancelledPoster {
    FixturePlugin *plugin;
    Message message;
    std::atomic<bool> posting{false};
    std::atomic<bool> returned{false};
};

void *postOnce(void *argument)
{
    auto *poster = static_cast<CancelledPoster *>(argument);
    poster->posting = true;
    poster->plugin->post(poster->message);
    poster->returned = true;
    return nullptr;
}

} // namespace

// Cancelling a thread blocked in a post unwinds it through the core, which
// lets the unwind pass and is left as if the post had never been made.
TEST(Replies, PosterCancelledWhileBlockedLeavesTheProcessAndTheWaiterSound)
{
    LogCapture log;
    {
        ReplyBus bus;
        ASSERT_EQ(bus.request(), POST_OK);
        const std::string blockedText = "blocked reply";
        struct Case {
            const char *what;
            Message message;
        } cases[] = {
            {"a second reply", bus.reply(blockedText)},
            {"a request of the same ID", makeMessage(0, FLAG_MASK2, 0, nullptr, 0, R)},
        };
        int round = 0;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            const std::string kept = "keep " + std::to_string(++round);
            ASSERT_EQ(bus.post(bus.reply(kept)), POST_OK);
            const void *inFlight = bus.received(kept);

            CancelledPoster poster{bus.receiver.get(), c.message};
            pthread_t thread;
            ASSERT_EQ(pthread_create(&thread, nullptr, &postOnce, &poster), 0);
            // No cancellation point lies between the flag and the post's wait,
            // so the cancel takes effect inside that wait.
            ASSERT_TRUE(waitUntil([&] { return poster.posting.load(); }));
            ASSERT_EQ(pthread_cancel(thread), 0);
            void *exit = nullptr;
            ASSERT_EQ(pthread_join(thread, &exit), 0);
            EXPECT_EQ(exit, PTHREAD_CANCELED);
            EXPECT_FALSE(poster.returned.load());

            EXPECT_EQ(bus.release(inFlight), POST_OK);
            const std::string next = "next " + std::to_string(round);
            Poster after(*bus.receiver, bus.reply(next));
            ASSERT_TRUE(after.returns()) << "the cancelled post left the waiter taken";
            EXPECT_EQ(after.status.load(), POST_OK);
            bus.received(next);
            EXPECT_TRUE(callsCarrying(*bus.receiver, ENTRY_WRITE, blockedText).empty());
        }
        EXPECT_TRUE(allCopiesFreed(bus.run->core));
    }
    // The core is gone: its teardown found no post still counted inside.
    for (const auto &[level, text] : log.records())
        EXPECT_NE(text.rfind("core teardown:", 0), 0u) << text;
}

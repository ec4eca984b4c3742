// test_stress.cpp - many threads posting messages (small and medium
// copies), requests, replies and releases at once: every bus copy is freed
// exactly once and nothing hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bus_helpers.h"
#include "core/bus.h"
#include "memory/medium_block_pool.h"

namespace {

// Runs posters, requesters, repliers and releasers against one running core, then compares the
// payload copies made with those freed. Messages reach the two Keeper hooks, which retain some
// payloads and post their releases later, while requests reach the Replier hook, which posts
// replies until one is refused. The posting threads are joined first, then the copies must balance
// while the releasers still run, and only then are the releasers and the core stopped.
constexpr int POSTERS = 4, MESSAGES_PER_POSTER = 2000;
constexpr int REQUESTERS = 2, REQUESTS_PER_REQUESTER = 60, REPLIES_PER_REQUEST = 3;

// A receiver that keeps every other payload and lets go of it later from
// its own thread, or at once from inside the Write for some.
struct Keeper {
    // plugin and id must be set before start() and before the hook is installed, since both
    // threads read them without the lock.
    FixturePlugin *plugin = nullptr;
    uint32_t id = 0;
    std::mutex mutex;
    std::condition_variable work;
    // Guarded by mutex: write() adds at the back, the releaser takes from the front.
    std::deque<const void *> kept;
    std::atomic<bool> stopping{false};
    unsigned seen = 0; // delivery thread only
    std::thread releaser;

    static void write(void *request, void *response, void *user)
    {
        auto *self = static_cast<Keeper *>(user);
        // The order of the tests matters: seen goes up only for payloads that do not come from the
        // core. Of ten such payloads, the five odd ones are not retained, numbers 2, 4, 6 and 8 go
        // to the releaser, and number 10 is released from inside the Write.
        auto *block = static_cast<WriteRequest *>(request);
        // The core's own notices may still come after the releasers ended.
        if (block->payload == nullptr || block->sourceId == CORE_ID || ++self->seen % 2 != 0)
            return;
        static_cast<WriteResponse *>(response)->retain = 1;
        // This release is posted before the Write has returned, so it can be queued before the
        // caller has acted on retain.
        if (self->seen % 10 == 0) {
            self->plugin->post(releaseOf(block->payload, self->id));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->kept.push_back(block->payload);
        }
        self->work.notify_one();
    }

    void start()
    {
        releaser = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex);
            // Stopping alone does not end the loop: payloads still in kept are released first, or
            // their copies would never be freed.
            while (!stopping || !kept.empty()) {
                if (kept.empty()) {
                    // The short timeout matters because finish() sets stopping without a notify;
                    // an idle releaser sees the flag after about a millisecond.
                    work.wait_for(lock, std::chrono::milliseconds(1));
                    continue;
                }
                const void *payload = kept.front();
                kept.pop_front();
                // The lock is dropped around the post so that write(), on the delivery thread, can
                // add payloads meanwhile and is not held up by a slow post.
                lock.unlock();
                plugin->post(releaseOf(payload, id));
                lock.lock();
            }
        });
    }
    void finish()
    {
        stopping = true;
        if (releaser.joinable())
            releaser.join();
    }
};

// A replier that answers each request from its Read call thread.
struct Replier {
    FixturePlugin *plugin = nullptr;
    std::atomic<int> accepted{0}, refused{0};

    static void read(void *request, void *, void *user)
    {
        auto *self = static_cast<Replier *>(user);
        const uint32_t requestId = static_cast<ReadRequest *>(request)->requestId;
        // Replies are tied to their request by its id, so a Read without one gets no answer.
        if (requestId == 0)
            return;
        for (int i = 0; i < REPLIES_PER_REQUEST; ++i) {
            const int32_t status =
                self->plugin->post(textMessage(0x62, FLAG_MASK2, 0, "reply " + std::to_string(i), requestId)).status;
            (status == POST_OK ? self->accepted : self->refused)++;
            if (status != POST_OK)
                return; // completed: stop answering
        }
    }
};

} // namespace

TEST(BusStress, EveryCopyFreedOnceAndNothingHangs)
{
    const std::size_t pooledBefore = medium_blocks::blocksInPools();
    Keeper first, second;
    Replier replier;
    TestHome home;
    home.addFixture("k1.so", "id 0x00060000\nacceptsWrite 1\nmask2 0xFFFFFFFF\n");
    home.addFixture("k2.so", "id 0x61\nacceptsWrite 1\nmask2 0xFFFFFFFF\n");
    home.addFixture("r.so", "id 0x62\nacceptsRead 1\nmask3 0xFFFFFFFF\n");
    RunningCore run(home);
    FixturePlugin k1(home.pluginsDir() + "/k1.so"), k2(home.pluginsDir() + "/k2.so"),
        r(home.pluginsDir() + "/r.so");
    first.plugin = &k1;
    first.id = 0x00060000;
    second.plugin = &k2;
    second.id = 0x61;
    replier.plugin = &r;
    k1.setHook(ENTRY_WRITE, &Keeper::write, &first);
    k2.setHook(ENTRY_WRITE, &Keeper::write, &second);
    r.setHook(ENTRY_READ, &Replier::read, &replier);
    first.start();
    second.start();

    std::atomic<int> refusedPosts{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < POSTERS; ++p)
        threads.emplace_back([&, p] {
            FixturePlugin &as = p % 2 ? k1 : k2;
            for (int i = 0; i < MESSAGES_PER_POSTER; ++i) {
                std::string text = "message " + std::to_string(p) + "/" + std::to_string(i);
                // Every fifth a medium copy, which goes back to this poster's
                // pool, or is freed by its last holder once the poster ended.
                if (i % 5 == 0)
                    text.resize(4096 + (i * 7919 + p * 104729) % (120 * 1024), '.');
                const uint32_t flags = i % 7 == 0 ? FLAG_IOCTL_OTHERS | FLAG_MASK2 : FLAG_MASK2;
                refusedPosts += as.post(textMessage(0x100 + p, flags, 0, text)).status != POST_OK;
            }
        });
    for (int q = 0; q < REQUESTERS; ++q)
        threads.emplace_back([&, q] {
            for (int i = 0; i < REQUESTS_PER_REQUESTER; ++i) {
                const uint32_t requestId = 1 + q * REQUESTS_PER_REQUESTER + i;
                refusedPosts += r.post(textMessage(0, FLAG_MASK3, 0, "question", requestId)).status != POST_OK;
                // The first request waits for a reply to get through, so a slow
                // call thread cannot leave every reply to find its request done.
                if (i == 0)
                    waitUntil([&] { return replier.accepted.load() > 0; }, 10000);
                std::this_thread::yield();
                refusedPosts += r.post(makeMessage(0, FLAG_COMPLETE, 0, nullptr, 0, requestId)).status != POST_OK;
            }
        });
    for (std::thread &thread : threads)
        thread.join();

    PayloadHeap &heap = run.core.bus().payloads();
    EXPECT_TRUE(waitUntil([&] { return heap.copiesMade() == heap.copiesFreed(); }, 60000))
        << heap.copiesMade() << " made, " << heap.copiesFreed() << " freed";
    first.finish();
    second.finish();
    run.stop();
    EXPECT_EQ(refusedPosts.load(), 0);
    EXPECT_EQ(heap.copiesMade(), heap.copiesFreed());
    EXPECT_EQ(medium_blocks::blocksInPools(), pooledBefore) << "the ended posters' blocks were freed";
    EXPECT_GT(replier.accepted.load(), 0);
    EXPECT_GT(first.seen + second.seen, 0u) << "the receivers were called";
    k1.setHook(ENTRY_WRITE, nullptr, nullptr);
    k2.setHook(ENTRY_WRITE, nullptr, nullptr);
    r.setHook(ENTRY_READ, nullptr, nullptr);
}

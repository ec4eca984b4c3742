// test_payload_heap.cpp - bus copies of payloads: every copy freed once, and
// the pool of large buffers bounded and given back where its memory is due.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "memory/payload_heap.h"

namespace {

constexpr std::size_t LARGE = LargeBufferPool::LARGE_BUFFER;

void *failingAllocate(std::size_t) { return nullptr; }

} // namespace

TEST(LargeBufferPool, KeepsOnlyLargeBuffersWithinItsBoundsAndTakesOnlyFittingOnes)
{
    LargeBufferPool pool;
    void *small = std::malloc(LARGE / 2);
    EXPECT_FALSE(pool.keep(small)) << "small blocks are the allocator's business";
    std::free(small);

    // More than the pool may keep: the oldest go back to the allocator.
    for (int i = 0; i < 3 * LargeBufferPool::KEPT_BUFFERS; ++i)
        ASSERT_TRUE(pool.keep(std::malloc(LARGE * 4)));
    EXPECT_LE(pool.bytesKept(), LargeBufferPool::KEPT_BYTES);
    EXPECT_GE(pool.bytesKept(), LARGE * 4);

    EXPECT_EQ(pool.take(LARGE * 8), nullptr) << "too small for the copy";
    EXPECT_EQ(pool.take(LARGE), nullptr) << "four times the copy wastes too much";
    EXPECT_EQ(pool.take(LARGE / 2), nullptr) << "small copies never come from the pool";
    void *fits = pool.take(LARGE * 4);
    ASSERT_NE(fits, nullptr);
    std::memset(fits, 0x5A, LARGE * 4); // whole and writable
    std::free(fits);
}

TEST(LargeBufferPool, HandsAThreadBackTheBufferItWroteLast)
{
    LargeBufferPool pool;
    void *mine = std::malloc(LARGE);
    void *theirs = nullptr;
    pool.lend(mine);
    std::thread other([&] {
        theirs = std::malloc(LARGE);
        pool.lend(theirs);
    });
    other.join();
    ASSERT_TRUE(pool.keep(mine));
    ASSERT_TRUE(pool.keep(theirs)); // the newest
    EXPECT_EQ(pool.take(LARGE), mine);
    EXPECT_EQ(pool.take(LARGE), theirs) << "otherwise the newest that fits";
    std::free(mine);
    std::free(theirs);
}

TEST(PayloadHeap, LargeAndSmallCopiesAreWholeAndEachFreedOnce)
{
    PayloadHeap heap;
    std::vector<unsigned char> source(LARGE * 4 + 3);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<unsigned char>(i * 7);
    for (std::size_t size : {std::size_t(0), std::size_t(64), LARGE - 1, LARGE, LARGE * 4 + 3}) {
        // Round after round, so that later copies land in kept buffers.
        for (int round = 0; round < 3; ++round) {
            void *first = heap.copy(source.data(), size);
            void *second = heap.copy(source.data(), size);
            ASSERT_NE(first, nullptr);
            ASSERT_NE(second, nullptr);
            EXPECT_NE(first, second);
            EXPECT_EQ(std::memcmp(first, source.data(), size), 0) << size;
            EXPECT_EQ(std::memcmp(second, source.data(), size), 0) << size;
            heap.release(first);
            heap.release(second);
        }
    }
    EXPECT_EQ(heap.copiesMade(), 30u);
    EXPECT_EQ(heap.copiesFreed(), 30u);
}

TEST(PayloadHeap, AReplacedAllocatorIsAskedForLargeCopiesEvenWithBuffersKept)
{
    PayloadHeap heap;
    std::vector<unsigned char> source(LARGE, 1);
    heap.release(heap.copy(source.data(), source.size())); // now kept
    heap.allocate = &failingAllocate;
    EXPECT_EQ(heap.copy(source.data(), source.size()), nullptr);
    heap.allocate = &std::malloc;
    void *copy = heap.copy(source.data(), source.size());
    ASSERT_NE(copy, nullptr);
    heap.release(copy);
    EXPECT_EQ(heap.copiesMade(), heap.copiesFreed());
}

namespace {

// An allocator whose size class for any request below a large buffer is a
// large buffer, as tcmalloc's is for a 260,000-byte request.
void *roundingUpToLarge(std::size_t size)
{
    return std::malloc(size < LARGE ? LARGE : size);
}

// A copy just below the large size: made the small way, in a block that is
// large by its usable size.
constexpr std::size_t NEARLY_LARGE = 260000;

} // namespace

// Whether a copy is large is decided once, at the copy: a small copy whose
// block the allocator rounded up to a large size is still a small copy when
// it is released, so it never counts off a large copy that is still out.
TEST(PayloadHeap, AnAllocatorRoundedSmallCopyDoesNotCountOffALargeOne)
{
    PayloadHeap heap;
    heap.allocate = &roundingUpToLarge;
    std::vector<unsigned char> source(LARGE + 16, 3);
    void *large = heap.copy(source.data(), LARGE + 16);
    void *nearly = heap.copy(source.data(), NEARLY_LARGE);
    ASSERT_NE(large, nullptr);
    ASSERT_NE(nearly, nullptr);
    ASSERT_GE(malloc_usable_size(nearly), LARGE) << "the fixture rounds up";
    EXPECT_EQ(heap.largeCopiesOut(), 1u);
    heap.release(nearly);
    EXPECT_EQ(heap.largeCopiesOut(), 1u) << "the large copy is still out";
    heap.release(large);
    EXPECT_EQ(heap.largeCopiesOut(), 0u);
    EXPECT_EQ(heap.copiesFreed(), heap.copiesMade());
}

// Two threads copying and releasing large and rounded-up small copies at
// once: the count of large copies out stays between 0 and the two that can
// be out, and ends at 0.
TEST(PayloadHeap, LargeCopiesOutNeverGoBelowZeroWithTwoReleasingThreads)
{
    PayloadHeap heap;
    heap.allocate = &roundingUpToLarge;
    std::vector<unsigned char> source(LARGE + 16, 5);
    constexpr int ROUNDS = 2000;
    std::atomic<uint64_t> mostSeen{0};
    auto copyAndRelease = [&] {
        for (int round = 0; round < ROUNDS; ++round) {
            void *large = heap.copy(source.data(), LARGE + 16);
            void *nearly = heap.copy(source.data(), NEARLY_LARGE);
            heap.release(nearly);
            const uint64_t out = heap.largeCopiesOut();
            if (out > mostSeen.load())
                mostSeen.store(out);
            heap.release(large);
        }
    };
    std::thread first(copyAndRelease), second(copyAndRelease);
    first.join();
    second.join();
    EXPECT_GE(mostSeen.load(), 1u) << "a copy's own large copy was out while it looked";
    EXPECT_LE(mostSeen.load(), 2u) << "never wrapped below zero";
    EXPECT_EQ(heap.largeCopiesOut(), 0u);
    EXPECT_EQ(heap.copiesFreed(), heap.copiesMade());
}

// Medium copies: each posting thread's pool of blocks, returned to it by
// whichever thread releases them.
namespace {

constexpr std::size_t MEDIUM = 64 * 1024;

// Runs body on a thread of its own, so that it starts with a pool of its own
// and the pool closes when the body is done.
template <class Body> void onFreshThread(Body body)
{
    std::thread thread(body);
    thread.join();
}

// Runs make on an owner thread that then waits, and release on another
// thread, with a call that ends the owner thread when release wants it to.
template <class Make, class Release> void releasedAroundTheOwnersEnd(Make make, Release release)
{
    std::atomic<bool> made{false}, mayEnd{false};
    std::thread owner([&] {
        make();
        made = true;
        while (!mayEnd)
            std::this_thread::yield();
    });
    onFreshThread([&] {
        while (!made)
            std::this_thread::yield();
        release([&] {
            mayEnd = true;
            owner.join();
        });
    });
}

} // namespace

TEST(MediumBlockPool, BlockSizesCoverTheCopyWithAtMostAQuarterMore)
{
    const std::size_t sizes[] = {medium_blocks::MEDIUM_BLOCK, medium_blocks::MEDIUM_BLOCK + 1, 5120, 5121, 8191, 8192,
                                 8193, 41000, MEDIUM, MEDIUM + 1, LARGE - 1};
    for (std::size_t size : sizes) {
        const std::size_t bytes = medium_blocks::blockBytes(size);
        EXPECT_GE(bytes, size) << size;
        EXPECT_LE(bytes, size + size / 4 + 1) << size;
    }
    EXPECT_EQ(medium_blocks::blockBytes(LARGE - 1), LARGE);
    EXPECT_FALSE(medium_blocks::isMediumCopy(medium_blocks::MEDIUM_BLOCK - 1));
    EXPECT_FALSE(medium_blocks::isMediumCopy(LARGE));
}

// A block released on another thread comes back to the thread that made it,
// the last one released first, and only for a copy of its own size class.
TEST(MediumBlockPool, ReleasedBlocksGoBackToTheirOwnerNewestFirst)
{
    const std::size_t before = medium_blocks::blocksInPools(); // the main thread's, from earlier tests
    PayloadHeap heap;
    std::vector<unsigned char> source(MEDIUM, 9);
    onFreshThread([&] {
        void *first = heap.copy(source.data(), MEDIUM);
        void *second = heap.copy(source.data(), MEDIUM);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        onFreshThread([&] {
            heap.release(first);
            heap.release(second);
        });
        EXPECT_EQ(medium_blocks::figuresOfThisThread().keptBlocks, 2u);
        void *other = heap.copy(source.data(), MEDIUM / 2);
        EXPECT_NE(other, first) << "another size class";
        EXPECT_NE(other, second) << "another size class";
        void *again = heap.copy(source.data(), MEDIUM);
        EXPECT_EQ(again, second) << "the newest returned, warm in this thread's cache";
        EXPECT_EQ(std::memcmp(again, source.data(), MEDIUM), 0);
        EXPECT_EQ(heap.copy(source.data(), MEDIUM - 100), first) << "same size class";
        const medium_blocks::PoolFigures figures = medium_blocks::figuresOfThisThread();
        EXPECT_EQ(figures.ownedBlocks, 3u);
        EXPECT_EQ(figures.keptBlocks, 0u);
        heap.release(other);
        heap.release(again);
        heap.release(first);
        EXPECT_EQ(medium_blocks::figuresOfThisThread().keptBlocks, 3u) << "released on the owner thread itself";
    });
    EXPECT_EQ(medium_blocks::blocksInPools(), before) << "freed when the owner thread ended";
    EXPECT_EQ(heap.copiesMade(), 5u);
    EXPECT_EQ(heap.copiesFreed(), 5u);
}

// The owner uses its blocks on hand before it takes the returned ones back,
// and takes those back (rather than making new blocks) once none is on hand.
TEST(MediumBlockPool, BlocksOnHandGoFirstThenTheReturnedOnesAreTakenBack)
{
    PayloadHeap heap;
    std::vector<unsigned char> source(MEDIUM, 5);
    onFreshThread([&] {
        void *mine = heap.copy(source.data(), MEDIUM);
        void *returned[] = {heap.copy(source.data(), MEDIUM), heap.copy(source.data(), MEDIUM)};
        onFreshThread([&] {
            for (void *block : returned)
                heap.release(block);
        });
        heap.release(mine); // on hand
        EXPECT_EQ(heap.copy(source.data(), MEDIUM), mine) << "the block on hand first";
        EXPECT_EQ(heap.copy(source.data(), MEDIUM), returned[1]) << "then the newest returned";
        EXPECT_EQ(heap.copy(source.data(), MEDIUM), returned[0]);
        const medium_blocks::PoolFigures figures = medium_blocks::figuresOfThisThread();
        EXPECT_EQ(figures.ownedBlocks, 3u) << "no block was made while returned ones waited";
        EXPECT_EQ(figures.keptBlocks, 0u);
        heap.release(mine);
        for (void *block : returned)
            heap.release(block);
    });
    EXPECT_EQ(heap.copiesFreed(), heap.copiesMade());
}

// Blocks still out when their owner thread ends are freed, each once, by
// whoever releases them later (ASan finds a double free or a leak).
TEST(MediumBlockPool, BlocksReleasedAfterTheirOwnerEndedAreFreedOnce)
{
    const std::size_t before = medium_blocks::blocksInPools(); // the main thread's, from earlier tests
    PayloadHeap heap;
    std::vector<unsigned char> source(MEDIUM, 4);
    std::vector<void *> out;
    onFreshThread([&] {
        for (int i = 0; i < 6; ++i)
            out.push_back(heap.copy(source.data(), MEDIUM));
        heap.release(out.back()); // kept: freed when the thread ends
        out.pop_back();
    });
    EXPECT_EQ(medium_blocks::blocksInPools(), before + out.size());
    for (void *block : out) {
        EXPECT_EQ(std::memcmp(block, source.data(), MEDIUM), 0);
        heap.release(block);
    }
    EXPECT_EQ(medium_blocks::blocksInPools(), before);
    EXPECT_EQ(heap.copiesFreed(), heap.copiesMade());
}

// A thread owns at most OWNED_BYTES of pool blocks; copies beyond are
// ordinary blocks, whole and freed to the allocator at their release.
TEST(MediumBlockPool, AThreadOwnsNoMoreThanItsBound)
{
    const std::size_t before = medium_blocks::blocksInPools(); // the main thread's, from earlier tests
    PayloadHeap heap;
    std::vector<unsigned char> source(MEDIUM, 6);
    onFreshThread([&] {
        const std::size_t bound = medium_blocks::OWNED_BYTES / medium_blocks::blockBytes(MEDIUM);
        std::vector<void *> out;
        for (std::size_t i = 0; i < bound + 5; ++i) {
            out.push_back(heap.copy(source.data(), MEDIUM));
            ASSERT_NE(out.back(), nullptr);
        }
        medium_blocks::PoolFigures figures = medium_blocks::figuresOfThisThread();
        EXPECT_EQ(figures.ownedBlocks, bound);
        EXPECT_LE(figures.ownedBytes, medium_blocks::OWNED_BYTES);
        EXPECT_EQ(medium_blocks::blocksInPools(), before + bound);
        for (void *block : out) {
            EXPECT_EQ(std::memcmp(block, source.data(), MEDIUM), 0);
            heap.release(block);
        }
        figures = medium_blocks::figuresOfThisThread();
        EXPECT_EQ(figures.keptBlocks, bound) << "the ordinary ones went to the allocator";
        EXPECT_EQ(figures.ownedBlocks, bound);
    });
    EXPECT_EQ(heap.copiesFreed(), heap.copiesMade());
}

// No memory for a new pool block: no copy, and nothing owned or kept; a
// replaced allocator is asked even while the pool keeps a block that fits.
TEST(MediumBlockPool, AnAllocationThatFailsLeavesNothingBehind)
{
    const std::size_t before = medium_blocks::blocksInPools(); // the main thread's, from earlier tests
    onFreshThread([&] {
        EXPECT_EQ(medium_blocks::take(MEDIUM, &failingAllocate), nullptr);
        const medium_blocks::PoolFigures figures = medium_blocks::figuresOfThisThread();
        EXPECT_EQ(figures.ownedBlocks, 0u);
        EXPECT_EQ(figures.ownedBytes, 0u);
        EXPECT_EQ(medium_blocks::blocksInPools(), before);
    });
    PayloadHeap heap;
    std::vector<unsigned char> source(MEDIUM, 2);
    onFreshThread([&] {
        heap.release(heap.copy(source.data(), MEDIUM)); // now kept
        heap.allocate = &failingAllocate;
        EXPECT_EQ(heap.copy(source.data(), MEDIUM), nullptr);
        heap.allocate = &std::malloc;
    });
    EXPECT_EQ(heap.copiesFreed(), heap.copiesMade());
    EXPECT_EQ(medium_blocks::blocksInPools(), before);
}

// Blocks released inside a ReturnBatch wait on the releasing thread, one
// group per owner and size class, until the group is full, its place is
// wanted, or the scope ends; then they are back with their owner, newest
// first, as if released one by one.
TEST(MediumBlockPool, BatchedReturnsReachTheirOwnerAtTheScopesEndOrWhenFull)
{
    using medium_blocks::BATCH_BLOCKS;
    using medium_blocks::blocksBatchedOnThisThread;
    const std::size_t before = medium_blocks::blocksInPools(); // the main thread's, from earlier tests
    PayloadHeap heap;
    std::vector<unsigned char> source(MEDIUM, 3);
    // One block of each of nine size classes: with the group above, two
    // groups more than a releasing thread gathers at once.
    const std::size_t classSizes[] = {4096, 5120, 6144, 7168, 8192, 10240, 12288, 14336, 16384};
    onFreshThread([&] {
        std::vector<void *> same, mixed;
        for (int i = 0; i < BATCH_BLOCKS + 3; ++i)
            same.push_back(heap.copy(source.data(), MEDIUM));
        for (std::size_t size : classSizes)
            mixed.push_back(heap.copy(source.data(), size));
        onFreshThread([&] {
            {
                const medium_blocks::ReturnBatch scope;
                for (int i = 0; i < BATCH_BLOCKS - 1; ++i)
                    heap.release(same[i]);
                EXPECT_EQ(blocksBatchedOnThisThread(), std::size_t(BATCH_BLOCKS - 1));
                heap.release(same[BATCH_BLOCKS - 1]);
                EXPECT_EQ(blocksBatchedOnThisThread(), 0u) << "a full group goes back at once";
                for (std::size_t i = BATCH_BLOCKS; i < same.size(); ++i)
                    heap.release(same[i]);
                for (void *block : mixed)
                    heap.release(block);
                EXPECT_EQ(blocksBatchedOnThisThread(), std::size_t(medium_blocks::BATCH_GROUPS))
                    << "ten groups: the oldest two went back to make room";
            }
            EXPECT_EQ(blocksBatchedOnThisThread(), 0u) << "the scope's end handed every group back";
        });
        EXPECT_EQ(medium_blocks::figuresOfThisThread().keptBlocks, same.size() + mixed.size());
        void *again[] = {heap.copy(source.data(), MEDIUM), heap.copy(source.data(), MEDIUM),
                         heap.copy(source.data(), classSizes[0])};
        EXPECT_EQ(again[0], same.back()) << "the newest returned first";
        EXPECT_EQ(again[1], same[same.size() - 2]);
        EXPECT_EQ(again[2], mixed[0]);
        EXPECT_EQ(medium_blocks::figuresOfThisThread().ownedBlocks, same.size() + mixed.size())
            << "no block was made anew";
        for (void *block : again)
            heap.release(block);
    });
    EXPECT_EQ(medium_blocks::blocksInPools(), before);
    EXPECT_EQ(heap.copiesFreed(), heap.copiesMade());
}

// An owner that ends while its blocks wait in another thread's batch: they
// stay owned (the pool's record lives on) and are freed, each once, when
// the batch goes back (ASan finds a double free, a leak or a use of the
// freed record).
TEST(MediumBlockPool, BlocksBatchedForAnOwnerThatEndsMeanwhileAreFreedOnce)
{
    const std::size_t before = medium_blocks::blocksInPools(); // the main thread's, from earlier tests
    PayloadHeap heap;
    std::vector<unsigned char> source(MEDIUM, 5);
    std::vector<void *> out;
    const auto make = [&] {
        for (int i = 0; i < 5; ++i)
            out.push_back(heap.copy(source.data(), MEDIUM / (1 + i % 2)));
    };
    releasedAroundTheOwnersEnd(make, [&](auto endOwner) {
        {
            const medium_blocks::ReturnBatch scope;
            for (void *block : out)
                heap.release(block);
            EXPECT_EQ(medium_blocks::blocksBatchedOnThisThread(), out.size());
            endOwner();
            EXPECT_EQ(medium_blocks::blocksInPools(), before + out.size()) << "batched blocks stay owned";
        }
        EXPECT_EQ(medium_blocks::blocksInPools(), before) << "freed at the scope's end";
    });
    EXPECT_EQ(heap.copiesFreed(), heap.copiesMade());
}

// Posters on several threads, one releasing thread, and posters that end
// while their blocks are still out (TSan finds a race, ASan a block freed
// twice or lost), releasing one by one and in batches.
TEST(MediumBlockPool, PostersAndAReleaserOnOtherThreadsLoseNoBlock)
{
    const std::size_t before = medium_blocks::blocksInPools(); // the main thread's, from earlier tests
    PayloadHeap heap;
    constexpr int POSTERS = 4, COPIES = 3000, GENERATIONS = 3;
    std::vector<unsigned char> source(MEDIUM, 8);
    for (int generation = 0; generation < GENERATIONS; ++generation) {
        const bool batched = generation % 2 == 1;
        std::mutex mutex;
        std::vector<void *> handed;
        std::atomic<int> postersLeft{POSTERS};
        std::thread releaser([&] {
            for (;;) {
                std::vector<void *> batch;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    batch.swap(handed);
                }
                {
                    std::optional<medium_blocks::ReturnBatch> scope;
                    if (batched)
                        scope.emplace();
                    for (void *block : batch)
                        heap.release(block);
                }
                if (batch.empty() && postersLeft.load() == 0) {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (handed.empty())
                        return;
                }
            }
        });
        std::vector<std::thread> posters;
        for (int p = 0; p < POSTERS; ++p)
            posters.emplace_back([&, p] {
                for (int i = 0; i < COPIES; ++i) {
                    void *block = heap.copy(source.data(), MEDIUM / (1 + (i + p) % 3));
                    ASSERT_NE(block, nullptr);
                    std::lock_guard<std::mutex> lock(mutex);
                    handed.push_back(block);
                }
                postersLeft.fetch_sub(1);
            });
        for (std::thread &poster : posters)
            poster.join();
        releaser.join();
    }
    EXPECT_EQ(heap.copiesMade(), uint64_t(POSTERS) * COPIES * GENERATIONS);
    EXPECT_EQ(heap.copiesFreed(), heap.copiesMade());
    EXPECT_EQ(medium_blocks::blocksInPools(), before);
}

// Lent blocks (adopted buffers): no bound on how many are out, and back with
// their owner from another thread, newest first, until LENT_KEPT_BYTES of
// their class wait there; the rest are freed. Released on the owner thread
// they are on hand within the same bound. None is one of the copies' blocks.
TEST(MediumBlockPool, LentBlocksComeBackToTheirOwnerWithinTheKeptBound)
{
    using medium_blocks::LentBlock;
    const std::size_t before = medium_blocks::blocksInPools(); // the main thread's, from earlier tests
    onFreshThread([&] {
        const std::size_t kept = medium_blocks::LENT_KEPT_BYTES / medium_blocks::blockBytes(MEDIUM);
        const auto lentBlocks = [] { return medium_blocks::figuresOfThisThread().lentBlocks; };
        std::vector<LentBlock> out;
        for (std::size_t i = 0; i < kept + 5; ++i) {
            out.push_back(medium_blocks::lend(MEDIUM));
            ASSERT_NE(out.back().block, nullptr);
            ASSERT_NE(out.back().owner, nullptr);
            std::memset(out.back().block, int(i), MEDIUM); // whole and writable
        }
        EXPECT_EQ(lentBlocks(), kept + 5) << "more than the kept bound may be out";
        EXPECT_EQ(medium_blocks::figuresOfThisThread().ownedBlocks, 0u);
        EXPECT_EQ(medium_blocks::blocksInPools(), before) << "not in the table of copies' blocks";

        onFreshThread([&] {
            for (const LentBlock &lent : out)
                medium_blocks::giveBackLent(lent, MEDIUM);
        });
        EXPECT_EQ(lentBlocks(), kept) << "the five beyond the bound were freed";
        const LentBlock smaller = medium_blocks::lend(MEDIUM / 2);
        EXPECT_NE(smaller.block, out[kept - 1].block) << "another size class";
        std::vector<LentBlock> again;
        for (std::size_t i = 0; i < kept + 5; ++i)
            again.push_back(medium_blocks::lend(MEDIUM - 100));
        for (std::size_t i = 0; i < kept; ++i)
            ASSERT_EQ(again[i].block, out[kept - 1 - i].block) << "the returned ones first, newest first: " << i;
        EXPECT_EQ(lentBlocks(), kept + 5 + 1) << "five made anew, and the smaller class's one";

        for (const LentBlock &lent : again)
            medium_blocks::giveBackLent(lent, MEDIUM); // on the owner thread itself
        EXPECT_EQ(lentBlocks(), kept + 1) << "on hand within the same bound";
        const LentBlock last = medium_blocks::lend(MEDIUM);
        EXPECT_EQ(last.block, again[kept - 1].block) << "the newest on hand";
        medium_blocks::giveBackLent(last, MEDIUM);
        medium_blocks::giveBackLent(smaller, MEDIUM / 2);
    }); // the thread's end frees what it keeps (ASan finds a leak)
    EXPECT_EQ(medium_blocks::blocksInPools(), before);
}

// Lent blocks out when their owner ends, released later one by one and in a
// batch that waits past the end: each is freed once, with the pool's record
// after the last (ASan finds a double free, a leak or a use of the record).
TEST(MediumBlockPool, LentBlocksReleasedAfterTheirOwnerEndedAreFreedOnce)
{
    std::vector<medium_blocks::LentBlock> out;
    const auto sizeOf = [](int i) { return MEDIUM / (1 + i % 2); };
    const auto make = [&] {
        for (int i = 0; i < 6; ++i)
            out.push_back(medium_blocks::lend(sizeOf(i)));
    };
    releasedAroundTheOwnersEnd(make, [&](auto endOwner) {
        {
            const medium_blocks::ReturnBatch scope;
            for (int i = 0; i < 3; ++i)
                medium_blocks::giveBackLent(out[i], sizeOf(i));
            endOwner();
        } // the batch goes back to an ended owner: freed
        for (int i = 3; i < 6; ++i)
            medium_blocks::giveBackLent(out[i], sizeOf(i));
    });
}

// Addresses stay findable through the table's growth and the shifts of its
// erasures, in runs of neighbours that collide.
TEST(AddressTable, FindsEveryAddressUntilItIsErased)
{
    AddressTable<int> table;
    static char arena[4096 * 64];
    std::vector<const void *> addresses;
    for (std::size_t i = 0; i < 1000; ++i) // 16-byte neighbours and page strides
        addresses.push_back(arena + (i % 2 == 0 ? i * 16 : (i % 64) * 4096 + i / 64 * 16 + 8));
    for (std::size_t i = 0; i < addresses.size(); ++i)
        ASSERT_TRUE(table.insert(addresses[i], int(i)));
    EXPECT_FALSE(table.insert(addresses[7], -1)) << "an address is in the table once";
    EXPECT_EQ(*table.find(addresses[7]), 7);
    EXPECT_EQ(table.find(nullptr), nullptr);
    for (std::size_t i = 0; i < addresses.size(); i += 3)
        ASSERT_TRUE(table.erase(addresses[i]));
    EXPECT_FALSE(table.erase(addresses[0]));
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const int *value = table.find(addresses[i]);
        if (i % 3 == 0) {
            EXPECT_EQ(value, nullptr) << i;
            continue;
        }
        ASSERT_NE(value, nullptr) << i;
        EXPECT_EQ(*value, int(i));
    }
    for (std::size_t i = 0; i < addresses.size(); ++i)
        EXPECT_EQ(table.erase(addresses[i]), i % 3 != 0) << i;
    EXPECT_EQ(table.size(), 0u);
}

// Kept buffers: classes at most a quarter above the size asked, a buffer
// taken back only by its own store and only for its own class, and the
// stores' bytes bounded.
TEST(KeptBuffers, ClassesStoresAndBound)
{
    struct Class {
        std::size_t size, capacity;
    } classes[] = {
        {1, 1}, {16383, 16383}, {16384, 16384}, {65536, 65536}, {65537, 81920},
        {1048577, 1310720}, {KeptBuffers::LARGEST_KEPT, KeptBuffers::LARGEST_KEPT},
        {KeptBuffers::LARGEST_KEPT + 1, KeptBuffers::LARGEST_KEPT + 1},
    };
    for (const Class &c : classes)
        EXPECT_EQ(KeptBuffers::capacityFor(c.size), c.capacity) << c.size;

    KeptBuffers kept;
    const std::size_t MiB = 1 << 20;
    void *mine = std::malloc(MiB);
    kept.keep(3, mine, MiB);
    EXPECT_EQ(kept.take(4, MiB), nullptr) << "another store";
    EXPECT_EQ(kept.take(3, MiB + MiB / 4), nullptr) << "another class";
    EXPECT_EQ(kept.take(3, MiB), mine);
    EXPECT_EQ(kept.take(3, MiB), nullptr) << "taken once";
    std::free(mine);

    // A store full of one class makes room for another: the oldest go (the
    // leak check sees that they are freed).
    for (int i = 0; i < KeptBuffers::KEPT_BUFFERS; ++i)
        kept.keep(5, std::malloc(64 * 1024), 64 * 1024);
    void *newest = std::malloc(MiB);
    kept.keep(5, newest, MiB);
    EXPECT_EQ(kept.take(5, MiB), newest) << "a full store still keeps the newest";
    for (int i = 0; i < 100; ++i) // beyond a store's bound
        kept.keep(5, std::malloc(MiB), MiB);
    EXPECT_EQ(kept.bytesKept(), KeptBuffers::KEPT_BYTES);
    EXPECT_EQ(kept.take(5, 64 * 1024), nullptr) << "the oldest made room";
    kept.keep(6, std::malloc(MiB), MiB);
    EXPECT_EQ(kept.bytesKept(), KeptBuffers::KEPT_BYTES + MiB) << "each store has a bound of its own";
    std::free(newest);
    void *small = std::malloc(1024);
    kept.keep(0, small, 1024); // freed at once
    EXPECT_EQ(kept.take(0, 1024), nullptr);
}

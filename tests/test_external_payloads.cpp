// test_external_payloads.cpp - the table of external payloads: each one
// released once by its own release, never while another post of its address
// is on the bus, counted as the heap's; with posters and a releaser on other
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "memory/external_payloads.h"
#include "memory/payload_heap.h"

namespace {

// Addresses the table never reads through: heap-aligned, some close
// together, some far apart (as a device's ring of large frames).
const void *address(std::size_t i)
{
    const std::uintptr_t base = i % 2 == 0 ? 0x7f0000000000u : 0x560000000000u;
    const std::uintptr_t step = i % 2 == 0 ? 16u : (1u << 20);
    return reinterpret_cast<const void *>(base + (i / 2) * step);
}

// Releases counted per address index (the opaque).
std::vector<std::atomic<int>> *released = nullptr;
void countRelease(void *opaque) { ++(*released)[reinterpret_cast<std::uintptr_t>(opaque)]; }
void *opaqueOf(std::size_t i) { return reinterpret_cast<void *>(i); }

} // namespace

// Enough payloads that many parts hold more than their near places: every
// one is found again, refused while on the bus, released once and counted.
TEST(ExternalPayloads, EachIsReleasedOnceByItsOwnReleaseWhereverItIsKept)
{
    constexpr std::size_t COUNT = 3000;
    std::vector<std::atomic<int>> calls(COUNT);
    released = &calls;
    ExternalPayloads table;
    for (std::size_t i = 0; i < COUNT; ++i)
        ASSERT_TRUE(table.add(address(i), &countRelease, opaqueOf(i)));
    EXPECT_EQ(table.count(), COUNT);
    for (std::size_t i = 0; i < COUNT; ++i)
        EXPECT_FALSE(table.add(address(i), &countRelease, opaqueOf(i))) << "on the bus already: " << i;

    // Every third one forgotten (a refused post), every other let go; in an
    // order unlike the adds', so that near places free up while the table
    // beside still holds records of the same parts.
    for (std::size_t i = COUNT; i-- > 0;) {
        if (i % 3 == 0) {
            table.forget(address(i));
        } else if (i % 2 == 0) {
            EXPECT_TRUE(table.finish(address(i)));
        }
    }
    for (std::size_t i = 0; i < COUNT; ++i) {
        const bool gone = i % 3 == 0 || i % 2 == 0;
        EXPECT_EQ(calls[i].load(), i % 3 != 0 && i % 2 == 0 ? 1 : 0) << i;
        EXPECT_EQ(table.add(address(i), &countRelease, opaqueOf(i)), gone) << "added again only once gone: " << i;
    }
    for (std::size_t i = 0; i < COUNT; ++i)
        EXPECT_TRUE(table.finish(address(i)));
    for (std::size_t i = 0; i < COUNT; ++i) {
        EXPECT_FALSE(table.finish(address(i))) << "a second let-go finds nothing: " << i;
        EXPECT_EQ(calls[i].load(), i % 3 != 0 && i % 2 == 0 ? 2 : 1) << i;
    }
    EXPECT_EQ(table.count(), 0u);
    EXPECT_EQ(table.addedEver(), COUNT + COUNT / 3 + (COUNT - COUNT / 3) / 2);
    EXPECT_EQ(table.goneEver(), table.addedEver());
    EXPECT_FALSE(table.finish(address(COUNT + 1))) << "never one";
    released = nullptr;
}

// The heap counts an external payload as a block taken and let go, also
// when its post was refused, beside its copies.
TEST(ExternalPayloads, TheHeapCountsThemWithItsCopies)
{
    std::vector<std::atomic<int>> calls(2);
    released = &calls;
    PayloadHeap heap;
    char frames[2][64];
    PayloadHandover how;
    how.way = PayloadHandover::Way::External;
    how.release = &countRelease;
    how.opaque = opaqueOf(0);
    void *first = heap.take(frames[0], sizeof frames[0], how);
    ASSERT_EQ(first, frames[0]);
    EXPECT_EQ(heap.take(frames[0], sizeof frames[0], how), nullptr) << "on the bus already";
    EXPECT_FALSE(how.noMemory);
    how.opaque = opaqueOf(1);
    void *second = heap.take(frames[1], sizeof frames[1], how);
    void *copy = heap.copy(frames[1], sizeof frames[1]);
    EXPECT_EQ(heap.copiesMade(), 3u);
    EXPECT_EQ(heap.copiesFreed(), 0u);

    heap.giveBack(second, how); // refused: forgotten, not released
    heap.release(copy);
    EXPECT_EQ(heap.copiesFreed(), 2u);
    heap.release(first);
    EXPECT_EQ(heap.copiesFreed(), heap.copiesMade());
    EXPECT_EQ(heap.externalsOut(), 0u);
    EXPECT_EQ(calls[0].load(), 1);
    EXPECT_EQ(calls[1].load(), 0);
    released = nullptr;
}

// Posters on four threads add their payloads while another thread lets
// them go as soon as they are handed over: none lost, none released twice.
TEST(ExternalPayloads, PostersAndAReleaserOnOtherThreadsLoseNothing)
{
    constexpr std::size_t POSTERS = 4, EACH = 20000, RING = 64;
    std::vector<std::atomic<int>> calls(POSTERS * RING);
    released = &calls;
    ExternalPayloads table;
    std::mutex guard;
    std::deque<std::size_t> handed;
    std::atomic<std::size_t> finished{0};
    std::thread releaser([&] {
        while (finished.load() < POSTERS * EACH) {
            std::size_t i;
            {
                std::lock_guard<std::mutex> lock(guard);
                if (handed.empty())
                    continue;
                i = handed.front();
                handed.pop_front();
            }
            EXPECT_TRUE(table.finish(address(i)));
            finished.fetch_add(1);
        }
    });
    std::vector<std::thread> posters;
    for (std::size_t p = 0; p < POSTERS; ++p)
        posters.emplace_back([&, p] {
            // Each poster reuses a ring of its own addresses once they came back.
            for (std::size_t n = 0; n < EACH; ++n) {
                const std::size_t i = p * RING + n % RING;
                while (!table.add(address(i), &countRelease, opaqueOf(i)))
                    std::this_thread::yield(); // still on the bus
                std::lock_guard<std::mutex> lock(guard);
                handed.push_back(i);
            }
        });
    for (std::thread &poster : posters)
        poster.join();
    releaser.join();
    int total = 0;
    for (std::atomic<int> &one : calls)
        total += one.load();
    EXPECT_EQ(std::size_t(total), POSTERS * EACH);
    EXPECT_EQ(table.count(), 0u);
    EXPECT_EQ(table.addedEver(), POSTERS * EACH);
    EXPECT_EQ(table.goneEver(), POSTERS * EACH);
    released = nullptr;
}

// holder_registry.h - who still holds which payload buffer.
//
// For each payload address, its holder IDs (a holder recorded twice counts
// twice) and its size. It never owns or frees a buffer; it answers whether
// the last holder of a buffer is gone. The payloads are spread by address
// over shards, each with its own mutex and tree: a keep on the
// delivery thread and a release on a plugin's thread of two different
// payloads take two different locks, and neither costs more with many
// payloads held.
//
// The delivery thread records nothing for the holds that only last a
// delivery: the core's own hold and the hold of the plugin being called are
// kept in atomic words instead, and a holder is recorded only when a plugin
// answers that it keeps the buffer. Each delivery has a number, and the call
// hold names the delivery it belongs to beside its holder: a release that saw
// one delivery can end only that delivery's call hold, however far the
// delivery thread has moved on meanwhile. releaseHolder consults those words
// under the payload's shard lock, which every step for that payload takes,
// so every answer is the one a full record of all holds would give, while a
// delivery that nobody keeps costs no lock at all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

class HolderRegistry {
public:
    // Records holder for payload; a null payload records nothing.
    void addHolder(void *payload, uint32_t holder);
    // Removes every record of holder for payload. True when at least one was
    // removed and no holder of payload remains; true at once for null.
    // While payload is being delivered the core holds it: the answer is false,
    // and a release naming CORE_ID changes nothing.
    bool releaseHolder(void *payload, uint32_t holder);

    // Delivery thread only, in this order per message:
    // beginDelivery, then per call beginCall / endCall, then endDelivery.
    //
    // The core's hold on payload (of size bytes) for the whole delivery.
    void beginDelivery(void *payload, uint32_t size = 0);
    // The called plugin's hold, from just before its call.
    void beginCall(uint32_t holder);
    // After the call: a plugin that keeps the buffer keeps its hold (unless it
    // already released it during the call); otherwise its hold ends here.
    void endCall(bool keeps);
    // Ends the core's hold. True when the last holder is gone: the caller
    // frees the buffer (a null payload has nothing to free).
    bool endDelivery();

    // Test seam: when set, runs inside releaseHolder (under the lock) right
    // after its look at the payload being delivered.
    std::function<void()> afterDeliveringLook;

    // What each holder keeps now, beyond a delivery in progress: payloads
    // and their bytes (a payload only ever recorded by addHolder counts no
    // bytes).
    struct Kept {
        uint64_t payloads = 0;
        uint64_t bytes = 0;
    };
    std::map<uint32_t, Kept> keptByHolder();
    // Who holds payload now: recorded holders and the plugin being called
    // with it.
    std::vector<uint32_t> holdersOf(const void *payload);
    // Whether no payload is held or being delivered: nothing recorded, no
    // keep that could not be recorded, no core or call hold.
    bool holdsNothing();

private:
    // The holders recorded for one payload, and its size (0 until a keep
    // records it). A payload is seldom kept by more than one plugin: the
    // first holder lives inline, the others in a vector.
    class Held {
    public:
        uint32_t size = 0;
        // Throws only std::bad_alloc, and only when a holder is recorded
        // already (so an entry is never left empty by a failed add).
        void add(uint32_t holder);
        // Removes every record of holder; true when there was one.
        bool removeAll(uint32_t holder);
        bool empty() const { return !hasFirst; }
        template <class Visit> void forEach(Visit &&visit) const
        {
            if (!hasFirst)
                return;
            visit(first);
            for (uint32_t holder : others)
                visit(holder);
        }

    private:
        bool hasFirst = false;
        uint32_t first = 0;
        std::vector<uint32_t> others; // empty while !hasFirst
    };
    struct alignas(64) Shard {
        std::mutex mutex;
        std::map<const void *, Held> held; // no entry is empty
    };
    static constexpr std::size_t SHARDS = 16;
    Shard &shardOf(const void *payload)
    {
        // Fibonacci hashing: neighbouring blocks of any size class spread.
        const uint64_t mixed = uint64_t(reinterpret_cast<uintptr_t>(payload)) * 0x9E3779B97F4A7C15ull;
        return shards[mixed >> 60];
    }
    static_assert(SHARDS == 16, "shardOf takes the top four bits");
    bool dropCallHold(uint32_t delivery, uint32_t holder);
    // The call hold word: the delivery's number (bit 63 set, so never 0) in
    // the high half, the holder in the low half.
    static uint64_t callHoldOf(uint32_t delivery, uint32_t holder)
    {
        return (uint64_t(delivery | DELIVERY_NUMBER_MARK) << 32) | holder;
    }

    static constexpr uint32_t DELIVERY_NUMBER_MARK = 0x80000000u;

    Shard shards[SHARDS];
    // Keeps that could not be recorded for lack of memory: those buffers
    // are never freed, so the registry never holds nothing again.
    std::atomic<uint64_t> unrecordedKeeps{0};
    // The number of the current (or latest) delivery, raised before each
    // delivery's payload is published in delivering.
    std::atomic<uint32_t> deliveryNumber{0};
    // The payload the delivery thread is delivering, or null.
    std::atomic<const void *> delivering{nullptr};
    // callHoldOf(delivery, holder) while the called plugin holds delivering;
    // 0 otherwise.
    std::atomic<uint64_t> callHold{0};
    // Delivery thread only: whether this delivery recorded a holder, and
    // whether a keep could not be recorded (the buffer is then never freed).
    uint32_t deliveringSize = 0;
    bool recordedThisDelivery = false;
    bool keepUnrecorded = false;
};

// holder_registry.h - who still holds which payload buffer.
//
// A multiset of (payload address, holder ID) pairs. It never owns or frees a
// buffer; it answers whether the last holder of a buffer is gone.
//
// The delivery thread does not write pairs for the holds that only last a
// delivery: the core's own hold and the hold of the plugin being called are
// kept in atomic words instead, and a pair is recorded only when a plugin
// answers that it keeps the buffer. Each delivery has a number, and the call
// hold names the delivery it belongs to beside its holder: a release that saw
// one delivery can end only that delivery's call hold, however far the
// delivery thread has moved on meanwhile. releaseHolder consults those words
// under the registry mutex, so every answer is the one the full multiset
// would give, while a delivery that nobody keeps costs no lock at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

class HolderRegistry {
public:
    // Records the pair; a null payload records nothing.
    void addHolder(void *payload, uint32_t holder);
    // Removes every pair equal to (payload, holder). True when at least one
    // was removed and no pair for payload remains; true at once for null.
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

    // Test seam: when set, runs inside releaseHolder (under the mutex) right
    // after its look at the payload being delivered.
    std::function<void()> afterDeliveringLook;

    // What each holder keeps now, beyond a delivery in progress: payloads
    // and their bytes (a pair recorded by addHolder counts no bytes).
    struct Kept {
        uint64_t payloads = 0;
        uint64_t bytes = 0;
    };
    std::map<uint32_t, Kept> keptByHolder();
    // Who holds payload now: recorded pairs and the plugin being called with it.
    std::vector<uint32_t> holdersOf(const void *payload);
    // Whether no payload is held or being delivered: no pair, no size, no
    // core or call hold.
    bool holdsNothing();

private:
    bool anyPairFor(const void *payload) const;
    // Caller holds the mutex: payload has no pair left.
    void forgetSize(const void *payload) { sizes.erase(payload); }
    bool dropCallHold(uint32_t delivery, uint32_t holder);
    // The call hold word: the delivery's number (bit 63 set, so never 0) in
    // the high half, the holder in the low half.
    static uint64_t callHoldOf(uint32_t delivery, uint32_t holder)
    {
        return (uint64_t(delivery | DELIVERY_NUMBER_MARK) << 32) | holder;
    }

    static constexpr uint32_t DELIVERY_NUMBER_MARK = 0x80000000u;

    std::mutex mutex;
    std::multiset<std::pair<const void *, uint32_t>> pairs;
    // The number of the current (or latest) delivery, raised before each
    // delivery's payload is published in delivering.
    std::atomic<uint32_t> deliveryNumber{0};
    // The size of each payload that has pairs, for the report of what is kept.
    std::unordered_map<const void *, uint32_t> sizes;
    // The payload the delivery thread is delivering, or null.
    std::atomic<const void *> delivering{nullptr};
    // callHoldOf(delivery, holder) while the called plugin holds delivering;
    // 0 otherwise.
    std::atomic<uint64_t> callHold{0};
    // Delivery thread only: whether this delivery recorded a pair, and
    // whether a keep could not be recorded (the buffer is then never freed).
    uint32_t deliveringSize = 0;
    bool recordedThisDelivery = false;
    bool keepUnrecorded = false;
};

// holder_registry.cpp - who still holds which payload buffer.
#include "core/holder_registry.h"

#include <new>

#include <zelkserver/message.h>

void HolderRegistry::addHolder(void *payload, uint32_t holder)
{
    if (payload == nullptr)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    pairs.emplace(payload, holder);
}

bool HolderRegistry::holdsNothing()
{
    std::lock_guard<std::mutex> lock(mutex);
    return pairs.empty() && sizes.empty() && delivering.load(std::memory_order_acquire) == nullptr &&
           callHold.load(std::memory_order_acquire) == 0;
}

bool HolderRegistry::anyPairFor(const void *payload) const
{
    auto first = pairs.lower_bound({payload, 0});
    return first != pairs.end() && first->first == payload;
}

// Ends the called plugin's hold if it is holder's within that delivery.
// Caller holds the mutex or is the delivery thread.
bool HolderRegistry::dropCallHold(uint32_t delivery, uint32_t holder)
{
    uint64_t expected = callHoldOf(delivery, holder);
    return callHold.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

bool HolderRegistry::releaseHolder(void *payload, uint32_t holder)
{
    if (payload == nullptr)
        return true;
    std::lock_guard<std::mutex> lock(mutex);
    // The number first: a payload seen in delivering then belongs to this
    // delivery or a later one, whose call hold the number cannot match.
    const uint32_t delivery = deliveryNumber.load(std::memory_order_acquire);
    const bool beingDelivered = delivering.load(std::memory_order_acquire) == payload;
    if (afterDeliveringLook)
        afterDeliveringLook();
    if (beingDelivered && holder == CORE_ID)
        return false; // only the delivery itself ends the core's hold
    bool removed = pairs.erase({payload, holder}) != 0;
    if (beingDelivered) {
        dropCallHold(delivery, holder);
        return false;
    }
    if (!removed || anyPairFor(payload))
        return false;
    forgetSize(payload);
    return true;
}

void HolderRegistry::beginDelivery(void *payload, uint32_t size)
{
    deliveringSize = size;
    recordedThisDelivery = false;
    keepUnrecorded = false;
    deliveryNumber.store(deliveryNumber.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    delivering.store(payload, std::memory_order_release);
}

void HolderRegistry::beginCall(uint32_t holder)
{
    if (delivering.load(std::memory_order_relaxed) != nullptr)
        callHold.store(callHoldOf(deliveryNumber.load(std::memory_order_relaxed), holder),
                       std::memory_order_release);
}

void HolderRegistry::endCall(bool keeps)
{
    if (delivering.load(std::memory_order_relaxed) == nullptr)
        return;
    if (!keeps) {
        callHold.store(0, std::memory_order_release);
        return;
    }
    // Under the mutex, so that a release racing with this step either ends
    // the call hold or finds the recorded pair.
    std::lock_guard<std::mutex> lock(mutex);
    const uint64_t hold = callHold.exchange(0, std::memory_order_acq_rel);
    if (hold == 0)
        return; // released during its own call: nothing left to keep
    try {
        const void *payload = delivering.load(std::memory_order_relaxed);
        sizes[payload] = deliveringSize;
        pairs.emplace(payload, uint32_t(hold));
        recordedThisDelivery = true;
    } catch (const std::bad_alloc &) {
        keepUnrecorded = true; // never free what a plugin may still read
    }
}

bool HolderRegistry::endDelivery()
{
    const void *payload = delivering.load(std::memory_order_relaxed);
    if (payload == nullptr)
        return true;
    if (!recordedThisDelivery) {
        // No pair names this buffer, so no release can find one: the core's
        // hold is the last.
        delivering.store(nullptr, std::memory_order_release);
        return !keepUnrecorded;
    }
    std::lock_guard<std::mutex> lock(mutex);
    delivering.store(nullptr, std::memory_order_release);
    if (anyPairFor(payload))
        return false;
    forgetSize(payload);
    return !keepUnrecorded;
}

std::map<uint32_t, HolderRegistry::Kept> HolderRegistry::keptByHolder()
{
    std::map<uint32_t, Kept> kept;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto &[payload, holder] : pairs) {
        Kept &entry = kept[holder];
        ++entry.payloads;
        auto size = sizes.find(payload);
        if (size != sizes.end())
            entry.bytes += size->second;
    }
    return kept;
}

std::vector<uint32_t> HolderRegistry::holdersOf(const void *payload)
{
    std::vector<uint32_t> found;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto pair = pairs.lower_bound({payload, 0}); pair != pairs.end() && pair->first == payload; ++pair)
        found.push_back(pair->second);
    const uint64_t hold = callHold.load(std::memory_order_acquire);
    if (payload != nullptr && delivering.load(std::memory_order_acquire) == payload && hold != 0)
        found.push_back(uint32_t(hold));
    return found;
}

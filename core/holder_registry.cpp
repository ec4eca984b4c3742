// holder_registry.cpp - who still holds which payload buffer.
#include "core/holder_registry.h"

#include <algorithm>
#include <new>

#include <zelkserver/message.h>

void HolderRegistry::Held::add(uint32_t holder)
{
    if (!hasFirst) {
        first = holder;
        hasFirst = true;
        return;
    }
    others.push_back(holder);
}

bool HolderRegistry::Held::removeAll(uint32_t holder)
{
    const std::size_t before = others.size();
    others.erase(std::remove(others.begin(), others.end(), holder), others.end());
    bool removed = others.size() != before;
    if (hasFirst && first == holder) {
        removed = true;
        hasFirst = !others.empty();
        if (hasFirst) {
            first = others.back();
            others.pop_back();
        }
    }
    return removed;
}

void HolderRegistry::addHolder(void *payload, uint32_t holder)
{
    if (payload == nullptr)
        return;
    Shard &shard = shardOf(payload);
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.held[payload].add(holder);
}

bool HolderRegistry::holdsNothing()
{
    for (Shard &shard : shards) {
        std::lock_guard<std::mutex> lock(shard.mutex);
        if (!shard.held.empty())
            return false;
    }
    return unrecordedKeeps.load(std::memory_order_acquire) == 0 &&
           delivering.load(std::memory_order_acquire) == nullptr && callHold.load(std::memory_order_acquire) == 0;
}

// Ends the called plugin's hold if it is holder's within that delivery.
// Caller holds the payload's shard lock or is the delivery thread.
bool HolderRegistry::dropCallHold(uint32_t delivery, uint32_t holder)
{
    uint64_t expected = callHoldOf(delivery, holder);
    return callHold.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

bool HolderRegistry::releaseHolder(void *payload, uint32_t holder)
{
    if (payload == nullptr)
        return true;
    Shard &shard = shardOf(payload);
    std::lock_guard<std::mutex> lock(shard.mutex);
    // The number first: a payload seen in delivering then belongs to this
    // delivery or a later one, whose call hold the number cannot match.
    const uint32_t delivery = deliveryNumber.load(std::memory_order_acquire);
    const bool beingDelivered = delivering.load(std::memory_order_acquire) == payload;
    if (afterDeliveringLook)
        afterDeliveringLook();
    if (beingDelivered && holder == CORE_ID)
        return false; // only the delivery itself ends the core's hold
    bool removed = false;
    bool lastGone = false;
    if (auto entry = shard.held.find(payload); entry != shard.held.end()) {
        removed = entry->second.removeAll(holder);
        lastGone = entry->second.empty();
        if (lastGone)
            shard.held.erase(entry);
    }
    if (beingDelivered) {
        dropCallHold(delivery, holder);
        return false;
    }
    return removed && lastGone;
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
    const void *payload = delivering.load(std::memory_order_relaxed);
    if (payload == nullptr)
        return;
    if (!keeps) {
        callHold.store(0, std::memory_order_release);
        return;
    }
    // Under the payload's lock, so that a release racing with this step
    // either ends the call hold or finds the recorded holder.
    Shard &shard = shardOf(payload);
    std::lock_guard<std::mutex> lock(shard.mutex);
    const uint64_t hold = callHold.exchange(0, std::memory_order_acq_rel);
    if (hold == 0)
        return; // released during its own call: nothing left to keep
    try {
        Held &held = shard.held[payload];
        held.size = deliveringSize;
        held.add(uint32_t(hold));
        recordedThisDelivery = true;
    } catch (const std::bad_alloc &) {
        // Never free what a plugin may still read.
        keepUnrecorded = true;
        unrecordedKeeps.fetch_add(1, std::memory_order_release);
    }
}

bool HolderRegistry::endDelivery()
{
    const void *payload = delivering.load(std::memory_order_relaxed);
    if (payload == nullptr)
        return true;
    if (!recordedThisDelivery) {
        // No holder of this buffer is recorded, so no release can find one:
        // the core's hold is the last.
        delivering.store(nullptr, std::memory_order_release);
        return !keepUnrecorded;
    }
    Shard &shard = shardOf(payload);
    std::lock_guard<std::mutex> lock(shard.mutex);
    delivering.store(nullptr, std::memory_order_release);
    if (shard.held.count(payload) != 0)
        return false;
    return !keepUnrecorded;
}

std::map<uint32_t, HolderRegistry::Kept> HolderRegistry::keptByHolder()
{
    std::map<uint32_t, Kept> kept;
    for (Shard &shard : shards) {
        std::lock_guard<std::mutex> lock(shard.mutex);
        for (const auto &[payload, held] : shard.held)
            held.forEach([&kept, size = held.size](uint32_t holder) {
                Kept &entry = kept[holder];
                ++entry.payloads;
                entry.bytes += size;
            });
    }
    return kept;
}

std::vector<uint32_t> HolderRegistry::holdersOf(const void *payload)
{
    std::vector<uint32_t> found;
    if (payload == nullptr)
        return found;
    Shard &shard = shardOf(payload);
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (auto entry = shard.held.find(payload); entry != shard.held.end())
        entry->second.forEach([&found](uint32_t holder) { found.push_back(holder); });
    const uint64_t hold = callHold.load(std::memory_order_acquire);
    if (delivering.load(std::memory_order_acquire) == payload && hold != 0)
        found.push_back(uint32_t(hold));
    return found;
}

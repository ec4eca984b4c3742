// holder_registry.h - who still holds which payload buffer.
//
// A multiset of (payload address, holder ID) pairs. It never owns or frees a
// buffer; it answers whether the last holder of a buffer is gone.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

class HolderRegistry {
public:
    // Records the pair; a null payload records nothing.
    void addHolder(void *payload, uint32_t holder);
    // Removes every pair equal to (payload, holder). True when at least one
    // was removed and no pair for payload remains; true at once for null.
    bool releaseHolder(void *payload, uint32_t holder);

private:
    std::mutex mutex;
    std::multiset<std::pair<const void *, uint32_t>> pairs;
};

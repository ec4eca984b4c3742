// source_registry.cpp - registering named sources and finding them again.
#include "statistics/source_registry.h"

#include <algorithm>

#include <zelkserver/plugin_sources.h>

// Hands out IDs for named sources and finds their counters again. Registration runs under a mutex:
// it returns the ID already held by the same owner and name, or copies the current list, adds the
// source and publishes the copy. Lookups take no lock; they load the current list and read it,
// which works because a list is not changed once published.
bool SourceRegistry::goodName(const std::string &name)
{
    if (name.empty() || name.size() >= ZELK_SOURCE_NAME_BYTES)
        return false;
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative,
    // compare below 0x20 and be refused.
    return std::none_of(name.begin(), name.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; });
}

uint32_t SourceRegistry::registerSource(uint32_t owner, const std::string &name,
                                        const std::function<bool(uint32_t)> &taken, bool &isNew)
{
    isNew = false;
    if (!goodName(name))
        return 0;
    std::lock_guard<std::mutex> lock(mutex);
    const List *now = current.load(std::memory_order_acquire);
    if (now != nullptr)
        for (const auto &source : now->inOrder)
            if (source->owner == owner && source->name == name)
                return source->id;
    // taken() runs with the mutex held, so it must not register a source itself. nextId only moves
    // forward, so a skipped ID is not tried again.
    while (nextId <= ZELK_SOURCE_ID_LAST && taken(nextId))
        ++nextId;
    if (nextId > ZELK_SOURCE_ID_LAST || nextId < ZELK_SOURCE_ID_FIRST)
        return 0;
    auto source = std::make_shared<RegisteredSource>();
    source->id = nextId++;
    source->owner = owner;
    source->name = name;
    source->counters = std::make_shared<PluginStatistics>();

    auto next = std::make_unique<List>();
    if (now != nullptr)
        next->inOrder = now->inOrder;
    next->inOrder.push_back(source);
    // The index is rebuilt from inOrder; its raw pointers stay valid because the same list shares
    // ownership of the sources.
    for (const auto &entry : next->inOrder)
        next->byId.emplace_back(entry->id, entry->counters.get());
    std::sort(next->byId.begin(), next->byId.end());
    // Release makes the finished list visible to readers that load it with acquire.
    current.store(next.get(), std::memory_order_release);
    everPublished.push_back(std::move(next));
    isNew = true;
    return source->id;
}

PluginStatistics *SourceRegistry::countersOf(uint32_t id) const
{
    const List *now = current.load(std::memory_order_acquire);
    if (now == nullptr)
        return nullptr;
    auto found = std::lower_bound(now->byId.begin(), now->byId.end(),
                                  std::make_pair(id, static_cast<PluginStatistics *>(nullptr)));
    return found != now->byId.end() && found->first == id ? found->second : nullptr;
}

const RegisteredSource *SourceRegistry::at(std::size_t index) const
{
    const List *now = current.load(std::memory_order_acquire);
    return now != nullptr && index < now->inOrder.size() ? now->inOrder[index].get() : nullptr;
}

std::size_t SourceRegistry::size() const
{
    const List *now = current.load(std::memory_order_acquire);
    return now != nullptr ? now->inOrder.size() : 0;
}

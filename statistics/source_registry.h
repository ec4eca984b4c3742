// source_registry.h - the bus sources plugins registered with names: an ID
// each, its owner, its counters. Readers (delivery, refusing posters, the
// statistics calls) look sources up without a lock in an immutable list;
// a registration publishes a new list and keeps the old ones for the life
// of the registry, so a reader never finds its list gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "statistics/plugin_counts.h"

struct RegisteredSource {
    uint32_t id = 0;
    uint32_t owner = 0;
    std::string name;
    std::shared_ptr<PluginStatistics> counters;
};

class SourceRegistry {
public:
    // The ID for (owner, name): the one given before, or the next free one
    // that taken() says no plugin has. 0 for a refused name or when the
    // range is used up.
    // isNew says whether the ID was given out now.
    uint32_t registerSource(uint32_t owner, const std::string &name, const std::function<bool(uint32_t)> &taken,
                            bool &isNew);

    // Any thread, no lock: the counters of a registered ID, or null.
    PluginStatistics *countersOf(uint32_t id) const;
    // Any thread, no lock: source index in registration order, or null.
    const RegisteredSource *at(std::size_t index) const;
    std::size_t size() const;

    // Whether a name can be registered (1 to 63 bytes, no control byte).
    static bool goodName(const std::string &name);

private:
    struct List {
        std::vector<std::shared_ptr<RegisteredSource>> inOrder;
        std::vector<std::pair<uint32_t, PluginStatistics *>> byId; // sorted
    };

    std::mutex mutex; // registering threads only
    std::vector<std::unique_ptr<List>> everPublished;
    std::atomic<const List *> current{nullptr};
    uint32_t nextId = 0xFE000001u;
};

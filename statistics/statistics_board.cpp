// statistics_board.cpp - published rows, attribution of posts, the sample.
#include "statistics/statistics_board.h"

#include <algorithm>

#include <wx/log.h>

// Keeps the published plugin rows and decides which row a post counts for. A source ID is looked
// up among the plugins' rows first, then among the registered sources, and falls back to the
// unattributed row. Delivery remembers its last result, while refused posts look theirs up each
// time. The scheduler's sample and the watchdog's time pass through atomics, whose store order
// tells readers what they may rely on.
PublishedRows::PublishedRows(std::vector<PublishedRow> published) : rows(std::move(published))
{
    byId.reserve(rows.size());
    for (const PublishedRow &row : rows)
        byId.emplace_back(row.id, row.counters.get());
    std::sort(byId.begin(), byId.end());
}

PluginStatistics *PublishedRows::countersOf(uint32_t id) const
{
    // The null pointer makes the key sort ahead of the real entry with the same ID, so lower_bound
    // lands on that entry.
    auto found = std::lower_bound(byId.begin(), byId.end(), std::make_pair(id, static_cast<PluginStatistics *>(nullptr)));
    return found != byId.end() && found->first == id ? found->second : nullptr;
}

void StatisticsBoard::publish(std::unique_ptr<PublishedRows> rows)
{
    const PublishedRows *published = rows.get();
    {
        std::lock_guard<std::mutex> lock(publishedMutex);
        everPublished.push_back(std::move(rows));
    }
    // The delivery thread starts after this: its remembered source starts over.
    lastSource = 0;
    // Source 0 pairs with the unattributed row, so the shortcut in countPostedSourcedBy holds from
    // the start.
    lastCounters = &unattributedRow;
    unknownSeen.clear();
    current.store(published, std::memory_order_release);
}

PluginStatistics *StatisticsBoard::rowOf(uint32_t sourceId) const
{
    const PublishedRows *published = rows();
    PluginStatistics *found = published != nullptr ? published->countersOf(sourceId) : nullptr;
    return found != nullptr ? found : registered.countersOf(sourceId);
}

void StatisticsBoard::lookUpSource(uint32_t sourceId)
{
    PluginStatistics *found = rowOf(sourceId);
    lastSource = sourceId;
    // The insert comes last in the condition, so an ID is marked as seen only when it is really
    // logged.
    lastCounters = found != nullptr ? found : &unattributedRow;
    // A source no plugin has and none registered is taken all the same; it
    // is said once, so that a plugin posting with made-up IDs shows.
    if (found == nullptr && sourceId != CORE_ID && rows() != nullptr && unknownSeen.insert(sourceId).second)
        wxLogMessage("messages from source ID 0x%08X, which is neither a loaded plugin's nor a registered "
                     "source's, are taken and counted as unattributed",
                     sourceId);
}

void StatisticsBoard::countRefused(int kind, int32_t status, uint32_t sourceId)
{
    // This runs on posting threads, so it must not touch lastSource or lastCounters.
    PluginStatistics *row = kind == MESSAGE_SOURCED ? rowOf(sourceId) : nullptr;
    (row != nullptr ? *row : unattributedRow).countRefused(kind, status);
}

void StatisticsBoard::storeSample(const BusCounts &counts)
{
    for (std::size_t k = 0; k < BUS_COUNTERS; ++k)
        sample.slot[k].store(counts.value[k], std::memory_order_relaxed);
    // The number goes up after the values: a reader that sees sample 5 here then reads values from
    // sample 5 or later. A plain load and store suffice with one writer.
    samples.store(samples.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

int64_t StatisticsBoard::insideMs(uint64_t call) const
{
    if (call == 0 || watchedCall.load(std::memory_order_acquire) != call)
        return 0;
    return std::max<int64_t>(0, watchedInsideMs.load(std::memory_order_relaxed));
}
